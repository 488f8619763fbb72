// Repository configuration documents in `repos`.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object get_repo_config(nb::handle self, nb::handle repo);
nb::object upsert_repo_config(nb::handle self, nb::handle repo, nb::handle path, nb::handle ingest_commits,
                              nb::handle summarize_commits, nb::handle embed_commits, nb::handle commit_limit,
                              nb::handle last_commit_sha, nb::handle last_embedded_commit_sha,
                              nb::handle last_summarized_commit_sha, nb::handle indexed_at, nb::handle version_stamp,
                              nb::handle generations);
nb::object list_repos(nb::handle self);
bool delete_repo_config(nb::handle self, nb::handle repo);

}  // namespace qv::tarnelle
