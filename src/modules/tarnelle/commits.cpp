// Commit documents in `commits`, their commit_touches edges to file vertices and the modified_in
// edges from code entities. Writes are test-then-update-or-insert; no fencing token is carried.
#include "commits.hpp"

#include "state_support.hpp"

#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

// Keys commits and edges by text built from repository, sha, path or entity key and passed through
// the instance's key rule, so writing the same item again reaches the same document. Commit writes
// and lookups that name a repository also check whose document a key hit is, because a matching
// key alone does not prove it. The summary update finds its target through get_commit and so
// inherits those checks. The edge functions compute the commit's id from _commit_key without
// reading the commit, and they log ordinary failures, whereas the commit functions let database
// errors reach the caller.
constexpr const char* kCommitBySha =
    "FOR c IN commits\n"
    "FILTER c.commit_sha == @sha\n"
    "LIMIT 1\n"
    "RETURN c";

// Only a null @repo lifts the repository filter; an empty string is compared like any other value.
constexpr const char* kEntityKeysOfFile =
    "FOR e IN code_entities\n"
    "FILTER e.file == @file_path\n"
    "FILTER @repo == null OR e.repo == @repo\n"
    "RETURN e._key";

/// has(key) then update(doc) or insert(doc) on one collection handle.
void upsert_by_key(nb::handle coll, nb::handle key, nb::handle doc) {
  update_or_insert(coll, key, doc);
}

/// The instance's key rule as text, for keys that are joined into other keys and ids.
nb::str key_text(nb::handle self, nb::handle text) { return qv::py::py_str(key_rule(self, text)); }

// Presence decides, not content: a commit_sha that is present but empty still wins over _key.
nb::str sha_of(nb::handle commit) {
  if (map_contains(commit, "commit_sha")) return qv::py::py_str(commit["commit_sha"]);
  if (map_contains(commit, "_key")) return qv::py::py_str(commit["_key"]);
  return nb::str("");
}

/// True when the commit document `doc` stored under `key` is another repository's: it records a
/// repository other than `repo` whose own commit key is `key` (the key rule is lossy, and forks
/// share their shas).
bool other_commit(nb::handle self, nb::handle doc, nb::handle key, nb::handle sha, nb::handle repo) {
  // A document that records no differing repository is accepted without computing a key.
  if (!records_other(doc, "repo", repo)) return false;
  // Rebuilds the key from the document's own sha and repository, with the caller's values filling
  // in what it does not record. Equality means two repositories' commits reduce to one key and the
  // other one holds it; a different result does not count as a conflict.
  nb::object own = self.attr("_commit_key")(recorded_or(doc, "commit_sha", sha), recorded_or(doc, "repo", repo));
  return qv::py::py_eq(own, key);
}

nb::str describe_commit(nb::handle sha, nb::handle repo) {
  return nb::str("commit {!r} of repository {!r}").format(qv::py::py_str(sha), qv::py::py_str(repo));
}

}  // namespace

nb::object commit_key(nb::handle self, nb::handle commit_sha, nb::handle repo) {
  // Repository "app" and sha "abc" give "app__abc" before the key rule; a null or empty repository
  // gives just "abc".
  if (!repo.is_none() && qv::py::py_truthy(repo))
    return key_rule(self, py_str_concat({qv::py::py_str(repo), nb::str("__"), qv::py::py_str(commit_sha)}));
  return key_rule(self, qv::py::py_str(commit_sha));
}

nb::object upsert_commit(nb::handle self, nb::handle commit) {
  nb::object commits = collection(self, "commits");
  // Must be read before _key is overwritten below, since a map without commit_sha takes its sha
  // from _key.
  nb::str sha = sha_of(commit);
  nb::object repo = py_get(commit, "repo", nb::none());
  nb::object repo_arg = is_empty(repo) ? nb::none() : nb::object(qv::py::py_str(repo));
  nb::object key = self.attr("_commit_key")(sha, repo_arg);
  // The caller's map keeps the key, also when the write below fails.
  commit["_key"] = key;
  // With no repository there is no ownership to compare, so whatever is stored under the bare key
  // is updated.
  if (repo_arg.is_none()) {
    upsert_by_key(commits, key, commit);
    return key;
  }
  // Fetches the document instead of testing for the key, because the ownership check needs its
  // recorded repository and sha.
  nb::object stored = self.attr("_coerce_doc")(commits.attr("get")(key));
  if (stored.is_none()) {
    commits.attr("insert")(commit);
  } else if (other_commit(self, stored, key, sha, repo_arg)) {
    // Refuses the write, so the other repository's commit stays as it was.
    raise_key_held("commits", key, describe_commit(sha, repo_arg),
                   describe_commit(recorded_or(stored, "commit_sha", sha), py_get(stored, "repo", nb::none())));
  } else {
    commits.attr("update")(named_by_key(commit));
  }
  return key;
}

nb::object get_commit(nb::handle self, nb::handle commit_sha, nb::handle repo) {
  nb::object commits = collection(self, "commits");
  const bool repo_given = !is_empty(repo);
  // the repository-scoped key
  if (repo_given) {
    nb::object key = self.attr("_commit_key")(commit_sha, repo);
    // A missing, non-map or foreign document here is not final: the lookup goes on to the bare
    // key.
    if (std::optional<nb::object> stored = read_if_present(commits, key)) {
      nb::object doc = self.attr("_coerce_doc")(*stored);
      if (!doc.is_none() && !other_commit(self, doc, key, commit_sha, repo)) return doc;
    }
  }
  // the repository-less key, accepted only when its document belongs to the repository
  nb::object bare_key = self.attr("_commit_key")(commit_sha, nb::none());
  if (std::optional<nb::object> stored = read_if_present(commits, bare_key)) {
    nb::object doc = self.attr("_coerce_doc")(*stored);
    if (doc.is_none()) return nb::none();
    // The match is strict: a bare-key document that records no repository is rejected when one was
    // asked for.
    if (repo_given && !qv::py::py_eq(py_get(doc, "repo", nb::none()), repo)) return nb::none();
    return doc;
  }
  // without a repository: any document with that sha
  if (!repo.is_none()) return nb::none();
  nb::dict bind;
  bind["sha"] = commit_sha;
  nb::object rows = aql_dicts(self, kCommitBySha, bind);
  // The query has no sort, so when several repositories share the sha, which one is returned is
  // unspecified.
  if (PyObject_Length(rows.ptr()) <= 0) return nb::none();
  return rows[0];
}

bool update_commit_summary(nb::handle self, nb::handle commit_sha, nb::handle summary, nb::handle embedding,
                           nb::handle repo) {
  nb::object doc = self.attr("get_commit")(commit_sha, "repo"_a = repo);
  if (doc.is_none()) return false;
  nb::object stored_key = py_get(doc, "_key", nb::none());
  nb::str key = stored_key.is_none() ? nb::str("") : qv::py::py_str(stored_key);
  if (PyUnicode_GET_LENGTH(key.ptr()) == 0) return false;
  // The patch carries only the key and the values supplied, so a null argument leaves the stored
  // field alone. With both null the update is still sent and the result is true.
  nb::dict patch;
  patch["_key"] = key;
  if (!summary.is_none()) patch["summary"] = summary;
  if (!embedding.is_none()) patch["embedding"] = embedding;
  collection(self, "commits").attr("update")(patch);
  return true;
}

void add_commit_file_edge(nb::handle self, nb::handle commit_sha, nb::handle file_path, nb::handle repo) {
  if (!has_collection(self, "commit_touches")) return;
  nb::object edges = collection(self, "commit_touches");
  nb::object files = collection(self, "files");
  const bool repo_given = !is_empty(repo);
  nb::str path_text = qv::py::py_str(file_path);
  nb::str repo_text = repo_given ? qv::py::py_str(repo) : nb::str("");

  // The file vertex, inserted only when missing and never updated. Its key is the one _file_key
  // gives, built here from the key rule itself.
  nb::str file_key = repo_given ? key_text(self, py_str_concat({repo_text, nb::str("__"), path_text}))
                                : key_text(self, path_text);
  // Another writer can insert the vertex between this test and the insert. That failure is only
  // logged, and the edge is still written because its _to needs just the key.
  if (!qv::py::py_truthy(files.attr("has")(file_key))) {
    try {
      nb::dict node;
      node["_key"] = file_key;
      node["path"] = file_path;
      if (repo_given) node["repo"] = repo;
      files.attr("insert")(node);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      log_debug_text(py_str_concat({nb::str("Failed to insert file node "), file_key, nb::str(": "), error_text(e)}));
    }
  }

  nb::object ckey = self.attr("_commit_key")(commit_sha, repo);
  nb::str ckey_text = qv::py::py_str(ckey);
  nb::dict edge;
  edge["_from"] = py_str_concat({nb::str("commits/"), ckey_text});
  edge["_to"] = py_str_concat({nb::str("files/"), file_key});
  edge["file_path"] = file_path;
  if (repo_given) edge["repo"] = repo;
  // The repository can appear twice: "app", commit key "app__abc" and path "x.c" join to
  // "app__app__abc_x.c" before the key rule.
  nb::str edge_key = repo_given
                         ? key_text(self, py_str_concat({repo_text, nb::str("__"), ckey_text, nb::str("_"), path_text}))
                         : key_text(self, py_str_concat({ckey_text, nb::str("_"), path_text}));
  edge["_key"] = edge_key;
  try {
    upsert_by_key(edges, edge_key, edge);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_debug_text(
        py_str_concat({nb::str("Failed to upsert commit_touches edge "), edge_key, nb::str(": "), error_text(e)}));
  }
}

void add_modified_in_edges(nb::handle self, nb::handle file_path, nb::handle commit_sha, nb::handle repo) {
  if (!has_collection(self, "modified_in")) return;
  nb::object edges = collection(self, "modified_in");
  // Covers the query and the key building; a failure there ends the whole call with a log entry,
  // keeping edges already written.
  try {
    nb::dict bind;
    bind["file_path"] = file_path;
    bind["repo"] = repo;
    nb::object rows = aql_list(self, kEntityKeysOfFile, bind);
    nb::list entity_keys;
    for (nb::handle row : rows) entity_keys.append(qv::py::py_str(row));

    const bool repo_given = !is_empty(repo);
    nb::str repo_text = repo_given ? qv::py::py_str(repo) : nb::str("");
    nb::str ckey = qv::py::py_str(self.attr("_commit_key")(commit_sha, repo));
    for (nb::handle entity_key : entity_keys) {
      // Entity "e1" and commit key "app__abc" in repository "app" join to "app__e1_app__abc", so
      // each entity has one edge per commit and a repeated call updates it.
      nb::str edge_key = repo_given
                             ? key_text(self, py_str_concat({repo_text, nb::str("__"), entity_key, nb::str("_"), ckey}))
                             : key_text(self, py_str_concat({entity_key, nb::str("_"), ckey}));
      nb::dict edge;
      edge["_key"] = edge_key;
      edge["_from"] = py_str_concat({nb::str("code_entities/"), entity_key});
      edge["_to"] = py_str_concat({nb::str("commits/"), ckey});
      edge["type"] = "modified_in";
      if (repo_given) edge["repo"] = repo;
      // Caught per edge, so one failed write does not stop the remaining entities; errors that are
      // not ordinary pass through both handlers.
      try {
        upsert_by_key(edges, edge_key, edge);
      } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
        log_debug_text(
            py_str_concat({nb::str("Failed to upsert modified_in edge "), edge_key, nb::str(": "), error_text(e)}));
      }
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_debug_text(py_str_concat(
        {nb::str("Failed to build modified_in edges for "), qv::py::py_str(file_path), nb::str(": "), error_text(e)}));
  }
}

}  // namespace qv::tarnelle
