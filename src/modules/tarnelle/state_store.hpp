// The repository state store half of ArangoClient: commits and their edges, commit search,
// change-detection state, file baselines, the embedding cache, indexing checkpoints, repository
// configurations and index clearing. Same conventions as tarnelle.hpp: free functions taking the
// instance as `self`, every database call and every other member an operation uses through the
// instance's Python attributes.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "tarnelle.hpp"

namespace qv::tarnelle {

// ---- helpers shared by the state store files (state_support.cpp) ----

/// The texts joined without separator (each must be a str).
nb::str join_text(std::initializer_list<nb::handle> parts);
/// key in map.
bool map_contains(nb::handle map, const char* key);
/// A finished text to the module's logger at debug level: no arguments, no traceback.
void log_debug_text(nb::handle text);
/// os.path.basename for a str; TypeError as basename gives it for anything else.
nb::str file_name_of(nb::handle path);
/// self._sanitize_key(text): the instance's key rule, looked up at every call so a host or a test
/// can replace it.
nb::object key_rule(nb::handle self, nb::handle text);


// ---- commit documents and commit edges (commits.cpp) ----
nb::object commit_key(nb::handle self, nb::handle commit_sha, nb::handle repo);
nb::object upsert_commit(nb::handle self, nb::handle commit);
nb::object get_commit(nb::handle self, nb::handle commit_sha, nb::handle repo);
bool update_commit_summary(nb::handle self, nb::handle commit_sha, nb::handle summary, nb::handle embedding,
                           nb::handle repo);
void add_commit_file_edge(nb::handle self, nb::handle commit_sha, nb::handle file_path, nb::handle repo);
void add_modified_in_edges(nb::handle self, nb::handle file_path, nb::handle commit_sha, nb::handle repo);

// ---- commit search and coverage statistics (commit_search.cpp) ----
nb::object get_commits_for_file(nb::handle self, nb::handle file_path, nb::handle limit, nb::handle repo);
nb::object search_commits_semantic(nb::handle self, nb::handle file_path, nb::handle query_embedding,
                                   nb::handle limit, nb::handle repo);
nb::object search_commits_text(nb::handle self, nb::handle file_path, nb::handle query, nb::handle limit,
                               nb::handle repo);
nb::object get_commit_embedding_stats(nb::handle self, nb::handle repo, nb::handle file_path);
nb::object get_commit_summary_stats(nb::handle self, nb::handle repo);
nb::object count_commits_with_embeddings(nb::handle self, nb::handle repo, nb::handle commit_shas);
double cosine_similarity(nb::handle self, nb::handle a, nb::handle b);

// ---- change-detection state (change_detection.cpp) ----
void save_change_detection_state(nb::handle self, nb::handle repo, nb::handle stat_cache, nb::handle trie,
                                 nb::handle root_hash, nb::handle scan_config_fingerprint);
nb::object load_change_detection_state(nb::handle self, nb::handle repo);

// ---- file baselines (baselines.cpp) ----
nb::object file_baseline_key(nb::handle self, nb::handle repo, nb::handle file_path);
nb::object upsert_file_baseline(nb::handle self, nb::handle document);
nb::object upsert_file_baselines_batch(nb::handle self, nb::handle documents);
nb::object get_file_baseline(nb::handle self, nb::handle repo, nb::handle file_path);
nb::object delete_file_baseline(nb::handle self, nb::handle repo, nb::handle file_path);
bool move_file_baseline(nb::handle self, nb::handle repo, nb::handle old_path, nb::handle new_path);
nb::object clear_file_baselines(nb::handle self, nb::handle repo);

// ---- index clearing (clearing.cpp) ----
nb::object clear_repo_index_data(nb::handle self, nb::handle repo, nb::handle clear_commits,
                                 nb::handle clear_repo_metadata);
nb::object clear_all_index_data(nb::handle self);
nb::object clear_repo_dependency_edges(nb::handle self, nb::handle repo, nb::handle include_incoming);

// ---- embedding cache (embedding_cache.cpp) ----
nb::object get_cached_embeddings(nb::handle self, nb::handle content_hashes, nb::handle model);
nb::object cache_embeddings(nb::handle self, nb::handle entries);

// ---- indexing checkpoints (checkpoints.cpp) ----
void save_indexing_checkpoint(nb::handle self, nb::handle repo, nb::handle batch_index, nb::handle files_completed,
                              nb::handle stats, nb::handle tree_hash, nb::handle head_sha,
                              nb::handle rust_checkpoint, nb::handle generation_id);
nb::object get_indexing_checkpoint(nb::handle self, nb::handle repo);
void delete_indexing_checkpoint(nb::handle self, nb::handle repo);

// ---- repository configurations (repo_config.cpp) ----
nb::object get_repo_config(nb::handle self, nb::handle repo);
nb::object upsert_repo_config(nb::handle self, nb::handle repo, nb::handle path, nb::handle ingest_commits,
                              nb::handle summarize_commits, nb::handle embed_commits, nb::handle commit_limit,
                              nb::handle last_commit_sha, nb::handle last_embedded_commit_sha,
                              nb::handle last_summarized_commit_sha, nb::handle indexed_at, nb::handle version_stamp,
                              nb::handle generations);
nb::object list_repos(nb::handle self);
bool delete_repo_config(nb::handle self, nb::handle repo);

// ---- binding, in the class's source order (state_store_binding.cpp) ----
/// Commit documents and edges (after the orphan symbol clean-up).
void bind_commit_documents(nb::class_<ArangoClient>& cls);
/// Commit search, change-detection state and file baselines (after the relationship line-range removal).
void bind_commit_search_state_baselines(nb::class_<ArangoClient>& cls);
/// Clearing, embedding cache, checkpoints and configurations (after the entity path move).
void bind_clearing_cache_checkpoints_configs(nb::class_<ArangoClient>& cls);

}  // namespace qv::tarnelle
