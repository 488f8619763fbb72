// quorvane.storage.vossik: the Qdrant vector store (QdrantStorage) on the host's event loop.
#include "clients/qdrant/qdrant_client.hpp"
#include "vossik.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace vs = qv::vossik;

namespace {

using qv::py::self_of;

// Binds the free functions of this namespace as methods; each receives the Python object as self
// and calls its siblings through attributes, so an override in a subclass or on an instance is
// honoured. The none() marks let Python's None reach the C++ bodies, which need it for optional
// filters, locks and repository names.
void bind_storage(nb::module_& m) {
  // The C++ struct has no fields, so dynamic_attr is what gives instances a dictionary; without it
  // the first assignment in storage_init would fail.
  nb::class_<vs::QdrantStorage> cls(m, "QdrantStorage", nb::dynamic_attr(), nb::is_weak_referenceable(),
                                    "The system's client of its Qdrant collection (one point per code entity).");
  // Class attributes that the queries read through self. They must stay equal to the vector names
  // ensure_collection uses, or searches on a new collection would name a vector it does not have.
  cls.attr("DENSE_VECTOR_NAME") = "dense";
  cls.attr("SPARSE_VECTOR_NAME") = "sparse";
  cls.def("__init__",
          [](vs::QdrantStorage* p) {
            // nanobind has already allocated the memory, so the object is built in place. Only
            // then is its Python wrapper looked up and given its attributes.
            new (p) vs::QdrantStorage();
            vs::storage_init(self_of(p));
          })
      .def("connect", &vs::storage_connect, "Open a client for settings.qdrant_url and ensure the collection.")
      .def("close", &vs::storage_close, "Close the client when one is held (it stays in _client).")
      .def_prop_ro(
          "client", [](nb::handle self) { return vs::storage_client(self); },
          "The asynchronous Qdrant client; RuntimeError before connect().")
      .def("detect_schema", &vs::detect_schema, "The collection's kind: 'hybrid', 'dense_only' or 'missing' (cached).")
      .def("_ensure_collection", &vs::ensure_collection)
      .def("_create_payload_indices", &vs::create_payload_indices)
      .def("recreate_collection_hybrid", &vs::recreate_collection_hybrid,
           "Delete the collection and create it again with the hybrid schema.")
      .def("_build_filter", &vs::build_filter, "filters"_a.none())
      .def("_build_payload", &vs::build_payload, "entity"_a.none())
      .def("build_lock_update_filter", &vs::build_lock_update_filter, "lock_token"_a.none(),
           "The fencing update filter for a writer's token, or None.")
      .def("upsert_hybrid", &vs::upsert_hybrid, "entities"_a.none(), "dense_vectors"_a.none(),
           "sparse_vectors"_a.none(), "update_filter"_a.none() = nb::none(), "ordering"_a.none() = nb::none(),
           "Write points with both named vectors, under an optional update filter.")
      .def("upsert_entities", &vs::upsert_entities, "entities"_a.none(), "embeddings"_a.none(),
           "Write points with the dense vector only (older collections).")
      .def("hybrid_search", &vs::hybrid_search, "dense_query"_a.none(), "sparse_query"_a.none(),
           "top_k"_a.none() = 10, "filters"_a.none() = nb::none(), "Dense and sparse retrieval fused by RRF.")
      .def("search", &vs::search, "query_vector"_a.none(), "top_k"_a.none() = 10, "filters"_a.none() = nb::none(),
           "Dense retrieval.")
      .def("sparse_search", &vs::sparse_search, "sparse_query"_a.none(), "top_k"_a.none() = 10,
           "filters"_a.none() = nb::none(), "Sparse retrieval (hybrid collections only).")
      .def("delete_by_file", &vs::delete_by_file, "file_path"_a.none(), "repo_name"_a.none() = nb::none())
      .def("delete_by_ids", &vs::delete_by_ids, "point_ids"_a.none())
      .def("delete_by_repo", &vs::delete_by_repo, "repo_name"_a.none())
      .def("update_file_path", &vs::update_file_path, "old_path"_a.none(), "new_path"_a.none(),
           "repo_name"_a.none() = nb::none())
      .def("scroll_all_points", &vs::scroll_all_points, "repo_name"_a.none() = nb::none(),
           "batch_size"_a.none() = 100, "Pages of point records (an asynchronous iterator).")
      .def("count_points", &vs::count_points, "repo_name"_a.none() = nb::none(), "batch_size"_a.none() = 1000)
      .def("count_points_by_repo", &vs::count_points_by_repo, "repo_name"_a.none() = nb::none(),
           "batch_size"_a.none() = 1000)
      .def("get_stats", &vs::get_stats, "Collection statistics; a fallback map on any failure.");
}

}  // namespace

// Runs once at import and fills the module in dependency order: the handle, then the client types
// and settings, then the storage class and its shared slot, and last the passes over everything
// bound.
QV_MODULE(vossik, m) {
  qv::py::init_module(m);
  // Set early because the bound functions reach settings, models and the shared slot through this
  // handle. It holds no reference of its own.
  vs::g_module = m;
  // Load-time bindings, looked up again at every use so a host or a test may replace them.
  qv::qdrant::bind_qdrant_client(m);
  // Imported at load, so a configuration module that cannot be imported makes this module's import
  // fail rather than a later call.
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  m.attr("logger") = qv::py::get_logger("quorvane.storage.vossik");
  bind_storage(m);
  // The slot has to exist as None before get_qdrant runs, since that function tests the attribute
  // and a missing one would raise instead of starting a connection.
  m.attr("_qdrant_storage") = nb::none();
  m.def("get_qdrant", &vs::get_qdrant, "The process-wide QdrantStorage, connected on first use.");
  m.def("reset_qdrant", &vs::reset_qdrant, "Close the process-wide QdrantStorage and empty its slot.");
  // Exposes to Python the function that the three searches call directly in C++. Replacing this
  // module attribute therefore does not change what those searches run.
  m.def("_query_hits", &vs::query_hits, "client"_a, "collection_name"_a, "query"_a.none(), "using"_a.none(),
        "prefetch"_a.none(), "query_filter"_a.none(), "limit"_a,
        "client.query_points(..., with_payload=True) as the store's search hits (also hybrid search's).");
  // The naming and stub passes take the module as it stands, so new functions must be bound above
  // this point to be included.
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
  qv::qdrant::adopt_client_methods();  // the stub wrapped query_points: that is the class's own now
}
