// Commit search by file, by text and by embedding similarity, and coverage statistics.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object get_commits_for_file(nb::handle self, nb::handle file_path, nb::handle limit, nb::handle repo);
nb::object search_commits_semantic(nb::handle self, nb::handle file_path, nb::handle query_embedding,
                                   nb::handle limit, nb::handle repo);
nb::object search_commits_text(nb::handle self, nb::handle file_path, nb::handle query, nb::handle limit,
                               nb::handle repo);
nb::object get_commit_embedding_stats(nb::handle self, nb::handle repo, nb::handle file_path);
nb::object get_commit_summary_stats(nb::handle self, nb::handle repo);
nb::object count_commits_with_embeddings(nb::handle self, nb::handle repo, nb::handle commit_shas);
double cosine_similarity(nb::handle self, nb::handle a, nb::handle b);

}  // namespace qv::tarnelle
