// Shared declarations of vossik's translation units: the module handle, helpers that reach
// late-bound module attributes (settings, logger, the Qdrant client and its models), and
// the QdrantStorage bodies bound in vossik_module.cpp.
#pragma once

#include "py/coro.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace qv::vossik {

namespace nb = nanobind;
using py::Coro;

/// The module object (lives for the life of the process).
extern nb::handle g_module;

/// Empty C++ side of QdrantStorage: its state lives in instance attributes (`_client`,
/// `_collection`, `_dimension`, `_schema_type`) so a host or a test may read or replace it.
struct QdrantStorage {};

/// `module.models.<name>`, looked up at each call.
nb::object model(const char* name);
/// `self.client`: the property, so an unconnected store raises its RuntimeError.
nb::object client_of(nb::handle self);
/// The not-connected error unless `self._client` is set (the `client` property).
nb::object storage_client(nb::handle self);
/// A field condition on `key` matching exactly `value`.
nb::object match_value(const char* key, nb::handle value);
/// Filter(must=[...]).
nb::object must_filter(nb::list conditions);
/// True for ordinary errors (Exception); cancellation and exits are not caught.
bool is_ordinary(const nb::python_error& e);
/// str(e.value()) as std::string.
std::string error_text(const nb::python_error& e);

// store.cpp
void storage_init(nb::handle self);
Coro storage_connect(nb::object self);
Coro storage_close(nb::object self);
Coro detect_schema(nb::object self);
Coro ensure_collection(nb::object self);
Coro create_payload_indices(nb::object self);
Coro recreate_collection_hybrid(nb::object self);
Coro get_qdrant();
Coro reset_qdrant();

// points.cpp
nb::object build_payload(nb::handle self, nb::handle entity);
nb::object build_lock_update_filter(nb::handle self, nb::handle lock_token);
Coro upsert_hybrid(nb::object self, nb::object entities, nb::object dense_vectors, nb::object sparse_vectors,
                   nb::object update_filter, nb::object ordering);
Coro upsert_entities(nb::object self, nb::object entities, nb::object embeddings);

// queries.cpp
nb::object build_filter(nb::handle self, nb::handle filters);
Coro hybrid_search(nb::object self, nb::object dense_query, nb::object sparse_query, nb::object top_k,
                   nb::object filters);
Coro search(nb::object self, nb::object query_vector, nb::object top_k, nb::object filters);
Coro sparse_search(nb::object self, nb::object sparse_query, nb::object top_k, nb::object filters);

// maintenance.cpp
Coro delete_by_file(nb::object self, nb::object file_path, nb::object repo_name);
Coro delete_by_ids(nb::object self, nb::object point_ids);
Coro delete_by_repo(nb::object self, nb::object repo_name);
Coro update_file_path(nb::object self, nb::object old_path, nb::object new_path, nb::object repo_name);
nb::object scroll_all_points(nb::object self, nb::object repo_name, nb::object batch_size);
Coro count_points(nb::object self, nb::object repo_name, nb::object batch_size);
Coro count_points_by_repo(nb::object self, nb::object repo_name, nb::object batch_size);
Coro get_stats(nb::object self);

}  // namespace qv::vossik
