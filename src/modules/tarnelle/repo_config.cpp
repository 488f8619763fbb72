// Repository configuration documents in `repos`: the host's commit options and progress markers
// beside the fencing fields that the fenced entity upsert owns.
#include "repo_config.hpp"

#include "state_support.hpp"

#include <array>
#include <utility>

#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

constexpr const char* kListRepos =
    "FOR r IN repos\n"
    "    RETURN r";

/// The configuration under `key` belongs to another repository (the key rule is lossy).
bool other_repo_config(nb::handle self, nb::handle doc, nb::handle repo, nb::handle key) {
  return held_by_other(doc, "name", repo, key, [&](nb::handle name) { return key_rule(self, name); });
}

}  // namespace

nb::object get_repo_config(nb::handle self, nb::handle repo) {
  nb::object repos = collection(self, "repos");
  nb::object key = key_rule(self, repo);
  std::optional<nb::object> stored = read_if_present(repos, key);
  if (!stored) return nb::none();
  nb::object doc = self.attr("_coerce_doc")(*stored);
  return other_repo_config(self, doc, repo, key) ? nb::none() : doc;  // another repository's, under one key
}

namespace {

/// The stored configuration of `repo` under `key`, None when there is none (anything but a map
/// counts as none); ValueError when another repository's configuration holds the key.
nb::object stored_repo_config(nb::handle self, nb::handle repos, nb::handle repo, nb::handle key) {
  nb::object stored = nb::none();
  if (std::optional<nb::object> read = read_if_present(repos, key); read && PyDict_Check(read->ptr()))
    stored = *read;
  if (other_repo_config(self, stored, repo, key))
    raise_key_held("repos", key, describe_repo(repo), describe_repo(py_get(stored, "name", nb::none())));
  return stored;
}

/// Writes what one upsert sets: an update of just those fields when the document exists,
/// otherwise an insert of the whole document without the fencing and revision fields.
void write_repo_config(nb::handle repos, nb::handle key, nb::handle doc, nb::handle patch) {
  if (qv::py::py_truthy(repos.attr("has")(key))) {
    // Without merging: a map such as version_stamp is stored as given, not merged into the old one.
    repos.attr("update")(patch, "merge"_a = false);
    return;
  }
  // Missing now: either new, or deleted since the read. Insert what was read and set, except
  // the fencing fields and the database's own revision fields.
  nb::dict insert;
  if (PyDict_Merge(insert.ptr(), doc.ptr(), 1) < 0) throw nb::python_error();
  for (const char* dropped : {"_id", "_rev", "last_lock_token", "last_lock_owner_id", "lock_fenced_at"})
    insert.attr("pop")(dropped, nb::none());
  repos.attr("insert")(insert);
}

}  // namespace

nb::object upsert_repo_config(nb::handle self, nb::handle repo, nb::handle path, nb::handle ingest_commits,
                              nb::handle summarize_commits, nb::handle embed_commits, nb::handle commit_limit,
                              nb::handle last_commit_sha, nb::handle last_embedded_commit_sha,
                              nb::handle last_summarized_commit_sha, nb::handle indexed_at, nb::handle version_stamp,
                              nb::handle generations) {
  nb::object repos = collection(self, "repos");
  nb::object key = key_rule(self, repo);
  nb::object doc = stored_repo_config(self, repos, repo, key);
  if (doc.is_none()) {
    nb::dict fresh;
    fresh["_key"] = key;
    fresh["name"] = repo;
    doc = fresh;
  }

  // Only the fields this call sets are written back: the fencing fields in the document read above
  // may be older than what a concurrent fenced write has stored since.
  const std::array<std::pair<const char*, nb::handle>, 11> fields{{
      {"path", path},
      {"ingest_commits", ingest_commits},
      {"summarize_commits", summarize_commits},
      {"embed_commits", embed_commits},
      {"commit_limit", commit_limit},
      {"last_commit_sha", last_commit_sha},
      {"last_embedded_commit_sha", last_embedded_commit_sha},
      {"last_summarized_commit_sha", last_summarized_commit_sha},
      {"indexed_at", indexed_at},
      {"version_stamp", version_stamp},
      {"generations", generations},
  }};
  nb::dict patch;
  patch["_key"] = key;
  for (const auto& [name, value] : fields) {
    if (value.is_none()) continue;
    doc[name] = value;
    patch[name] = value;
  }
  write_repo_config(repos, key, doc, patch);
  return doc;
}

nb::object list_repos(nb::handle self) {
  try {
    return aql_dicts(self, kListRepos, nb::none());
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::list();
  }
}

bool delete_repo_config(nb::handle self, nb::handle repo) {
  nb::object repos = collection(self, "repos");
  nb::object key = key_rule(self, repo);
  std::optional<nb::object> stored = read_if_present(repos, key);
  if (!stored) return false;
  if (other_repo_config(self, self.attr("_coerce_doc")(*stored), repo, key)) return false;
  repos.attr("delete")(key);
  return true;
}

}  // namespace qv::tarnelle
