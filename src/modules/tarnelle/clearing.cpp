// Index clearing: one repository's index data (in a fixed order, with counts), every index
// collection at once, or one repository's dependency edges. Each removal is one server-side
// statement; nothing is rolled back when a later step fails.
#include "clearing.hpp"

#include "state_support.hpp"

#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

constexpr const char* kEntityIds = "FOR e IN code_entities FILTER e.repo == @repo RETURN e._id";
constexpr const char* kEntityFiles = "FOR e IN code_entities FILTER e.repo == @repo RETURN DISTINCT e.file";
constexpr const char* kCommitIds = "FOR c IN commits FILTER c.repo == @repo RETURN c._id";

constexpr const char* kRemoveRelationships = R"(FOR r IN relationships
    FILTER r.repo == @repo
       OR (r.repo == null AND r.file IN @repo_files)
    REMOVE r IN relationships
    RETURN 1)";

constexpr const char* kRemoveFileContains = R"(FOR e IN file_contains
    FILTER e.repo == @repo OR e._to IN @entity_ids
    REMOVE e IN file_contains)";

constexpr const char* kRemoveModifiedIn = R"(FOR e IN modified_in
    FILTER e.repo == @repo
       OR e._from IN @entity_ids
       OR e._to IN @commit_ids
    REMOVE e IN modified_in)";

constexpr const char* kRemoveCommitTouches = R"(FOR e IN commit_touches
    FILTER e.repo == @repo OR e._from IN @commit_ids
    REMOVE e IN commit_touches)";

constexpr const char* kRemoveEntities = "FOR e IN code_entities FILTER e.repo == @repo REMOVE e IN code_entities RETURN 1";
constexpr const char* kRemoveCommits = "FOR c IN commits FILTER c.repo == @repo REMOVE c IN commits RETURN 1";

constexpr const char* kResetCommitProgress = R"(FOR r IN repos
    FILTER r._key == @repo_key
    UPDATE r WITH {
        last_commit_sha: null,
        last_embedded_commit_sha: null,
        last_summarized_commit_sha: null
    } IN repos)";

constexpr const char* kRemoveRepoFiles = "FOR f IN files FILTER f.repo == @repo REMOVE f IN files";

constexpr const char* kRemoveOrphanFiles = R"(FOR f IN files
    LET has_contains = FIRST(
        FOR e IN file_contains
            FILTER e._from == f._id
            LIMIT 1
            RETURN 1
    )
    LET has_touches = FIRST(
        FOR e IN commit_touches
            FILTER e._to == f._id
            LIMIT 1
            RETURN 1
    )
    FILTER has_contains == null AND has_touches == null
    REMOVE f IN files)";

constexpr const char* kRemoveSymbols = R"(FOR s IN symbol_nodes
    FILTER s.repo == @repo
    REMOVE s IN symbol_nodes
    RETURN 1)";

constexpr const char* kRemoveMerkle = "FOR m IN merkle_tree FILTER m.repo == @repo REMOVE m IN merkle_tree RETURN 1";

constexpr const char* kRemoveDependencyEdges = R"(FOR d IN repo_dependencies
    FILTER d._from == CONCAT('repo_metadata/', @repo)
       OR d._to == CONCAT('repo_metadata/', @repo)
    REMOVE d IN repo_dependencies)";

constexpr const char* kRemoveOwnDependencyEdges = R"(FOR d IN repo_dependencies
    FILTER d._from == CONCAT('repo_metadata/', @repo)
       OR (@include_incoming AND d._to == CONCAT('repo_metadata/', @repo))
    REMOVE d IN repo_dependencies
    RETURN 1)";

/// The collections a full clear empties, with their keys in the result.
constexpr std::pair<const char*, const char*> kIndexCollections[] = {
    {"code_entities", "entities"},
    {"relationships", "relationships"},
    {"symbol_nodes", "symbol_nodes"},
    {"files", "files"},
    {"commits", "commits"},
    {"embedding_cache", "embedding_cache"},
    {"file_baselines", "file_baselines"},
    {"indexing_checkpoints", "indexing_checkpoints"},
    {"change_detection_state", "change_detection_state"},
    {"repos", "repos"},
    {"repo_metadata", "repo_metadata"},
    {"repo_dependencies", "repo_dependencies"},
};

/// db.aql.execute(query[, bind_vars=...]) for statements whose rows are not read.
void execute(nb::handle self, const char* aql, nb::handle bind_vars) {
  nb::object aql_api = db(self).attr("aql");
  if (bind_vars.is_none())
    aql_api.attr("execute")(aql);
  else
    aql_api.attr("execute")(aql, "bind_vars"_a = bind_vars);
}

/// Every row of the query as text.
nb::list text_rows(nb::handle self, const char* aql, nb::handle bind_vars) {
  nb::list texts;
  for (nb::handle row : aql_list(self, aql, bind_vars)) texts.append(qv::py::py_str(row));
  return texts;
}

bool non_empty(nb::handle list) { return PyObject_Length(list.ptr()) > 0; }

/// collection.has(key) then collection.delete(key); true when a document was deleted. With `repo`
/// (a key made by the lossy key rule), the document is read as it is tested for, and another
/// repository's document under the key is kept.
bool delete_if_present(nb::handle self, const char* name, nb::handle key, nb::handle repo = nb::none()) {
  nb::object coll = collection(self, name);
  if (repo.is_none()) {
    if (!qv::py::py_truthy(coll.attr("has")(key))) return false;
  } else {
    std::optional<nb::object> stored = read_if_present(coll, key);
    if (!stored) return false;
    if (held_by_other(self.attr("_coerce_doc")(*stored), "repo", repo, key,
                      [&](nb::handle other) { return key_rule(self, other); }))
      return false;
  }
  coll.attr("delete")(key);
  return true;
}

/// The ids one clearing reads before anything is removed.
struct RepoIds {
  nb::list entity_ids;
  nb::list repo_files;
  nb::list commit_ids;
};

/// Relationship, contains, entity-to-commit and commit-to-file edges of the repository (and of
/// its entities, files and commits); the relationships removed are counted in `result`.
void remove_repo_edges(nb::handle self, nb::handle repo, const RepoIds& ids, nb::dict result) {
  // relationship edges of the repository, and those without one whose file is the repository's
  if (has_collection(self, "relationships")) {
    nb::dict bind;
    bind["repo"] = repo;
    bind["repo_files"] = ids.repo_files;
    result["relationships"] = py_len(aql_list(self, kRemoveRelationships, bind));
  }
  // contains edges of the repository or into its entities
  if (has_collection(self, "file_contains") && non_empty(ids.entity_ids)) {
    nb::dict bind;
    bind["repo"] = repo;
    bind["entity_ids"] = ids.entity_ids;
    execute(self, kRemoveFileContains, bind);
  }
  // entity-to-commit edges of the repository, its entities or its commits
  if (has_collection(self, "modified_in") && (non_empty(ids.entity_ids) || non_empty(ids.commit_ids))) {
    nb::dict bind;
    bind["repo"] = repo;
    bind["entity_ids"] = ids.entity_ids;
    bind["commit_ids"] = ids.commit_ids;
    execute(self, kRemoveModifiedIn, bind);
  }
  // commit-to-file edges of the repository or its commits
  if (has_collection(self, "commit_touches") && non_empty(ids.commit_ids)) {
    nb::dict bind;
    bind["repo"] = repo;
    bind["commit_ids"] = ids.commit_ids;
    execute(self, kRemoveCommitTouches, bind);
  }
}

/// The commits, and the commit progress markers of the configuration (its fencing fields stay).
void remove_commits(nb::handle self, nb::handle repo, nb::handle by_repo, nb::dict result) {
  result["commits"] = py_len(aql_list(self, kRemoveCommits, by_repo));
  nb::object repo_key = key_rule(self, repo);
  nb::object repos = collection(self, "repos");
  // Another repository's configuration under the same key (the key rule is lossy) keeps its markers.
  std::optional<nb::object> config = read_if_present(repos, repo_key);
  if (config && !held_by_other(self.attr("_coerce_doc")(*config), "name", repo, repo_key,
                               [&](nb::handle other) { return key_rule(self, other); })) {
    nb::dict bind;
    bind["repo_key"] = repo_key;
    execute(self, kResetCommitProgress, bind);
  }
}

/// File nodes, symbol vertices, merkle entries, file baselines and the change-detection state.
void remove_file_state(nb::handle self, nb::handle repo, nb::handle by_repo, nb::dict result) {
  // the repository's file nodes, then every orphaned file node of any repository
  if (has_collection(self, "files")) {
    execute(self, kRemoveRepoFiles, by_repo);
    execute(self, kRemoveOrphanFiles, nb::none());
  }
  if (has_collection(self, "symbol_nodes")) result["symbol_nodes"] = py_len(aql_list(self, kRemoveSymbols, by_repo));
  // merkle tree entries: written by nothing here; best effort
  if (has_collection(self, "merkle_tree")) {
    try {
      aql_list(self, kRemoveMerkle, by_repo);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
  }
  // file baselines, through the instance's own clearing
  if (has_collection(self, "file_baselines")) result["file_baselines"] = self.attr("clear_file_baselines")(repo);
  // the change-detection state document, counted when there was one
  if (has_collection(self, "change_detection_state") &&
      delete_if_present(self, "change_detection_state", key_rule(self, repo), repo))
    result["change_detection_state"] = 1;
}

/// The repository's metadata and dependency edges. Metadata is keyed by the raw repository name;
/// named by "_key" it is a key even when it holds a "/" (as a bare text it would be read as a
/// document id).
void remove_metadata(nb::handle self, nb::handle repo, nb::handle by_repo) {
  nb::dict metadata_key;
  metadata_key["_key"] = repo;
  if (has_collection(self, "repo_metadata")) delete_if_present(self, "repo_metadata", metadata_key);
  if (has_collection(self, "repo_dependencies")) execute(self, kRemoveDependencyEdges, by_repo);
}

}  // namespace

nb::object clear_repo_index_data(nb::handle self, nb::handle repo, nb::handle clear_commits,
                                 nb::handle clear_repo_metadata) {
  // The name goes into queries and keys; anything but text would clear the documents that have no
  // repository before an error surfaced.
  if (!PyUnicode_Check(repo.ptr())) {
    PyErr_Format(PyExc_TypeError, "repo must be str, not %s", Py_TYPE(repo.ptr())->tp_name);
    throw nb::python_error();
  }
  // the counts reported, each 0 until its step runs
  nb::dict result;
  for (const char* name : {"entities", "relationships", "symbol_nodes", "commits", "file_baselines"})
    result[name] = 0;
  nb::dict by_repo;
  by_repo["repo"] = repo;

  // the ids, read before anything is removed
  RepoIds ids{text_rows(self, kEntityIds, by_repo), text_rows(self, kEntityFiles, by_repo),
              text_rows(self, kCommitIds, by_repo)};
  // the edges, which name those ids
  remove_repo_edges(self, repo, ids, result);
  // the code entities (no collection test: a missing collection is an error)
  result["entities"] = py_len(aql_list(self, kRemoveEntities, by_repo));
  // commits, when asked
  if (qv::py::py_truthy(clear_commits)) remove_commits(self, repo, by_repo, result);
  // files, symbols and the per-file state
  remove_file_state(self, repo, by_repo, result);
  // metadata and dependency edges, when asked
  if (qv::py::py_truthy(clear_repo_metadata)) remove_metadata(self, repo, by_repo);
  return result;
}

nb::object clear_all_index_data(nb::handle self) {
  nb::dict result;
  for (const auto& [name, key] : kIndexCollections) result[key] = 0;
  for (const auto& [name, key] : kIndexCollections) {
    if (!has_collection(self, name)) continue;
    nb::object coll = collection(self, name);
    nb::object count = nb::int_(0);
    try {
      nb::object answer = coll.attr("count")();
      if (PyLong_Check(answer.ptr())) count = answer;
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
    result[key] = count;
    int positive = PyObject_RichCompareBool(count.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    if (!positive) continue;
    try {
      coll.attr("truncate")();
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      nb::str statement = py_str_concat({nb::str("FOR d IN "), nb::str(name), nb::str(" REMOVE d IN "), nb::str(name)});
      db(self).attr("aql").attr("execute")(statement);
    }
  }
  if (has_collection(self, "merkle_tree")) {
    try {
      collection(self, "merkle_tree").attr("truncate")();
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
  }
  return result;
}

nb::object clear_repo_dependency_edges(nb::handle self, nb::handle repo, nb::handle include_incoming) {
  if (!has_collection(self, "repo_dependencies")) return nb::int_(0);
  nb::dict bind;
  bind["repo"] = repo;
  bind["include_incoming"] = include_incoming;
  return py_len(aql_list(self, kRemoveOwnDependencyEdges, bind));
}

}  // namespace qv::tarnelle
