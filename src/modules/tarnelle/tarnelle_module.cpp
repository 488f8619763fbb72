// quorvane.storage.tarnelle: the graph store's ArangoDB client. Bindings only: the operations
// live in one source file per concern (see tarnelle.hpp); this file fixes the module's contents
// and the class's methods in their order.
#include "tarnelle.hpp"

#include "py/pyvalue.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace tn = qv::tarnelle;

namespace {

nb::list non_code_types() {
  nb::list types;
  for (const char* kind : {"file", "run_instruction", "from_instruction", "copy_instruction", "expose_instruction",
                           "workdir_instruction"})
    types.append(nb::str(kind));
  return types;
}

}  // namespace

NB_MODULE(tarnelle, m) {
  qv::py::init_module(m);
  tn::g_module = m;

  // Load-time bindings.
  tn::bind_arango_client(m);
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  m.attr("logger") = qv::py::get_logger("quorvane.storage.tarnelle");
  m.attr("NON_CODE_TYPES") = non_code_types();
  m.attr("StaleFenceTokenError") = tn::create_stale_fence_token_error(m);

  auto cls = nb::class_<tn::ArangoClient>(m, "ArangoClient", nb::dynamic_attr(),
                                          "The synchronous client of the code graph and repository state store.");
  cls.def("__init__",
          [](nb::pointer_and_handle<tn::ArangoClient> self) {
            new (self.p) tn::ArangoClient();
            tn::client_init(self.h);
          })
      // connection
      .def("connect", &tn::client_connect)
      .def("close", &tn::client_close)
      .def_prop_ro("db", &tn::client_db)
      // schema
      .def("_ensure_collections", &tn::ensure_collections)
      .def("_ensure_graph", &tn::ensure_graph)
      .def("_ensure_index", &tn::ensure_index, "collection"_a.none(), "index"_a.none())
      // query functions
      .def("_coerce_doc", &tn::client_coerce_doc, "value"_a.none())
      .def("_aql_list", &tn::client_aql_list, "aql"_a.none(), "bind_vars"_a.none() = nb::none())
      .def("_aql_dicts", &tn::client_aql_dicts, "aql"_a.none(), "bind_vars"_a.none() = nb::none())
      // code entities
      .def("upsert_entity", &tn::upsert_entity, "entity"_a.none())
      .def("upsert_entities_with_fencing", &tn::upsert_entities_with_fencing, "repo"_a.none(), "entities"_a.none(),
           "lock_token"_a.none(), "lock_owner_id"_a.none())
      // key rule
      .def("_sanitize_key", &tn::client_sanitize_key, "key"_a.none());

  m.attr("_arango_client") = nb::none();
  m.def("get_arango", &tn::get_arango, "The process-wide ArangoClient, connected on first use.");
}
