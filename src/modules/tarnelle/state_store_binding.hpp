// The repository state store's bindings on ArangoClient, in three runs placed in the class's source order.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include "tarnelle.hpp"

namespace qv::tarnelle {

namespace nb = nanobind;

/// Commit documents and edges (after the orphan symbol clean-up).
void bind_commit_documents(nb::class_<ArangoClient>& cls);
/// Commit search, change-detection state and file baselines (after the relationship line-range removal).
void bind_commit_search_state_baselines(nb::class_<ArangoClient>& cls);
/// Clearing, embedding cache, checkpoints and configurations (after the entity path move).
void bind_clearing_cache_checkpoints_configs(nb::class_<ArangoClient>& cls);

}  // namespace qv::tarnelle
