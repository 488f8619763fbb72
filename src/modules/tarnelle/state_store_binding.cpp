// Binding of the repository state store's methods on ArangoClient, in three runs that
// tarnelle_module.cpp places at their spots in the class's source order.
#include "state_store_binding.hpp"

#include "baselines.hpp"
#include "change_detection.hpp"
#include "checkpoints.hpp"
#include "clearing.hpp"
#include "commit_search.hpp"
#include "commits.hpp"
#include "embedding_cache.hpp"
#include "repo_config.hpp"
#include "tarnelle.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

// Attaches the free functions of the repository state store to ArangoClient as Python methods.
// Each of the three binders adds one run of methods to the class object it gets by reference, and
// the module entry calls them between its own runs, so the class has to exist before any of them
// is called. No state is kept here: a call hands the instance to the C++ function as its first
// argument and the rest as plain handles, with None let through. The Python names, some with a
// leading underscore that the C++ names lack, are the ones attribute calls on the instance must
// use.
void bind_commit_documents(nb::class_<ArangoClient>& cls) {
  // nanobind wants one _a entry for each parameter after self, so a parameter added to one of
  // these functions needs its entry here or the build fails. Entries in the wrong order still
  // compile, but then keywords reach the wrong parameters.
  cls.def("_commit_key", &commit_key, "commit_sha"_a.none(), "repo"_a.none() = nb::none())
      .def("upsert_commit", &upsert_commit, "commit"_a.none())
      .def("get_commit", &get_commit, "commit_sha"_a.none(), "repo"_a.none() = nb::none())
      .def("update_commit_summary", &update_commit_summary, "commit_sha"_a.none(), "summary"_a.none() = nb::none(),
           "embedding"_a.none() = nb::none(), "repo"_a.none() = nb::none())
      .def("add_commit_file_edge", &add_commit_file_edge, "commit_sha"_a.none(), "file_path"_a.none(),
           "repo"_a.none() = nb::none())
      .def("add_modified_in_edges", &add_modified_in_edges, "file_path"_a.none(), "commit_sha"_a.none(),
           "repo"_a.none() = nb::none());
}

// In save_change_detection_state only repo can be passed by position, because nb::kw_only makes
// the four arguments after it keyword-only. The C++ function still receives them in the order
// listed, so that order must match its parameters.
void bind_commit_search_state_baselines(nb::class_<ArangoClient>& cls) {
  // Defaults become Python objects once, when the method is bound:
  // get_commits_for_file("src/a.py") reaches C++ with limit as the int 10 and repo as None.
  cls.def("get_commits_for_file", &get_commits_for_file, "file_path"_a.none(), "limit"_a.none() = 10,
          "repo"_a.none() = nb::none())
      .def("search_commits_semantic", &search_commits_semantic, "file_path"_a.none(), "query_embedding"_a.none(),
           "limit"_a.none() = 10, "repo"_a.none() = nb::none())
      .def("search_commits_text", &search_commits_text, "file_path"_a.none(), "query"_a.none(),
           "limit"_a.none() = 10, "repo"_a.none() = nb::none())
      .def("get_commit_embedding_stats", &get_commit_embedding_stats, "repo"_a.none(),
           "file_path"_a.none() = nb::none())
      .def("get_commit_summary_stats", &get_commit_summary_stats, "repo"_a.none())
      .def("count_commits_with_embeddings", &count_commits_with_embeddings, "repo"_a.none(), "commit_shas"_a.none())
      .def("_cosine_similarity", &cosine_similarity, "a"_a.none(), "b"_a.none())
      .def("save_change_detection_state", &save_change_detection_state, "repo"_a.none(), nb::kw_only(),
           "stat_cache"_a.none() = nb::none(), "trie"_a.none() = nb::none(), "root_hash"_a.none() = "",
           "scan_config_fingerprint"_a.none() = "")
      .def("load_change_detection_state", &load_change_detection_state, "repo"_a.none())
      .def("_file_baseline_key", &file_baseline_key, "repo"_a.none(), "file_path"_a.none())
      .def("upsert_file_baseline", &upsert_file_baseline, "document"_a.none())
      .def("upsert_file_baselines_batch", &upsert_file_baselines_batch, "documents"_a.none())
      .def("get_file_baseline", &get_file_baseline, "repo"_a.none(), "file_path"_a.none())
      .def("delete_file_baseline", &delete_file_baseline, "repo"_a.none(), "file_path"_a.none())
      .def("move_file_baseline", &move_file_baseline, "repo"_a.none(), "old_path"_a.none(), "new_path"_a.none())
      .def("clear_file_baselines", &clear_file_baselines, "repo"_a.none());
}

// In upsert_repo_config every argument but repo defaults to None, so the C++ function cannot tell
// an omitted setting from one passed as None.
void bind_clearing_cache_checkpoints_configs(nb::class_<ArangoClient>& cls) {
  // A call with the repository alone arrives with clear_commits True and clear_repo_metadata
  // False, so a caller has to ask for the second flag explicitly.
  cls.def("clear_repo_index_data", &clear_repo_index_data, "repo"_a.none(), "clear_commits"_a.none() = true,
          "clear_repo_metadata"_a.none() = false)
      .def("clear_all_index_data", &clear_all_index_data)
      .def("clear_repo_dependency_edges", &clear_repo_dependency_edges, "repo"_a.none(),
           "include_incoming"_a.none() = true)
      .def("get_cached_embeddings", &get_cached_embeddings, "content_hashes"_a.none(), "model"_a.none() = nb::none())
      .def("cache_embeddings", &cache_embeddings, "entries"_a.none())
      .def("save_indexing_checkpoint", &save_indexing_checkpoint, "repo"_a.none(), "batch_index"_a.none(),
           "files_completed"_a.none(), "stats"_a.none(), "tree_hash"_a.none() = nb::none(),
           "head_sha"_a.none() = nb::none(), "rust_checkpoint"_a.none() = nb::none(),
           "generation_id"_a.none() = nb::none())
      .def("get_indexing_checkpoint", &get_indexing_checkpoint, "repo"_a.none())
      .def("delete_indexing_checkpoint", &delete_indexing_checkpoint, "repo"_a.none())
      .def("get_repo_config", &get_repo_config, "repo"_a.none())
      .def("upsert_repo_config", &upsert_repo_config, "repo"_a.none(), "path"_a.none() = nb::none(),
           "ingest_commits"_a.none() = nb::none(), "summarize_commits"_a.none() = nb::none(),
           "embed_commits"_a.none() = nb::none(), "commit_limit"_a.none() = nb::none(),
           "last_commit_sha"_a.none() = nb::none(), "last_embedded_commit_sha"_a.none() = nb::none(),
           "last_summarized_commit_sha"_a.none() = nb::none(), "indexed_at"_a.none() = nb::none(),
           "version_stamp"_a.none() = nb::none(), "generations"_a.none() = nb::none())
      .def("list_repos", &list_repos)
      .def("delete_repo_config", &delete_repo_config, "repo"_a.none());
}

}  // namespace qv::tarnelle
