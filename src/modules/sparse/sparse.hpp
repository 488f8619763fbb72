// Shared declarations of quorvane.sparse: the module handle and the service bodies.
#pragma once

#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>

namespace qv::sparse {

namespace nb = nanobind;

/// The module object; `quorvane_core_py`, `settings`, `SparseResult` and the slot
/// `_sparse_service` are its attributes, looked up at every use.
extern nb::handle g_module;

/// Empty C++ side of SparseEmbeddingService; its one field `_profile_json` is an attribute.
struct SparseEmbeddingService {};

/// The SparseResult dataclass, made with the host's dataclasses module.
nb::object make_sparse_result_class();

void service_init(nb::handle self);
nb::object profile_version(nb::handle self);
nb::object embed_single(nb::handle self, nb::handle text);
nb::object embed_batch(nb::handle self, nb::handle texts);
nb::object embed_batch_list(nb::handle self, nb::handle texts, nb::handle batch_size);
nb::object get_sparse_service();
void reset_sparse_service();

}  // namespace qv::sparse
