// quorvane.storage.tarnelle: the graph store's ArangoDB client. Bindings only: the operations
// live in one source file per concern (see tarnelle.hpp); this file fixes the module's contents
// and the class's methods in their order.
#include "tarnelle.hpp"

#include "backfill.hpp"
#include "cleanup.hpp"
#include "dependencies.hpp"
#include "diagnostics.hpp"
#include "reconcile.hpp"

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
      // import-source path test
      .def("_is_absolute_filesystem_path", &tn::is_absolute_filesystem_path, "value"_a.none())
      // key rule
      .def("_sanitize_key", &tn::client_sanitize_key, "key"_a.none())
      // dependency lookup
      .def("find_dependencies", &tn::find_dependencies, "entity_name"_a.none(), "depth"_a.none() = nb::none(),
           "direction"_a.none() = "ANY", "repo"_a.none() = nb::none())
      // endpoint reconciliation
      .def("reconcile_relationship_endpoints", &tn::reconcile_relationship_endpoints, "repo"_a.none() = nb::none(),
           "limit"_a.none() = 50000)
      .def("reconcile_relationship_endpoints_scoped", &tn::reconcile_relationship_endpoints_scoped, nb::kw_only(),
           "repo"_a.none(), "changed_files"_a.none() = nb::none(), "impacted_names"_a.none() = nb::none(),
           "include_dangling"_a.none() = true, "limit"_a.none() = 50000)
      // relationship cleanup
      .def("cleanup_orphan_symbol_nodes", &tn::cleanup_orphan_symbol_nodes, "repo"_a.none() = nb::none(),
           "limit"_a.none() = 10000)
      .def("delete_relationships_by_file_and_line_ranges", &tn::delete_relationships_by_file_and_line_ranges,
           "file_path"_a.none(), "line_ranges"_a.none(), "repo"_a.none() = nb::none())
      // counts
      .def("count_entities", &tn::count_entities, "repo"_a.none() = nb::none())
      .def("get_entity_counts_by_repo", &tn::get_entity_counts_by_repo, "repo"_a.none() = nb::none())
      // import-source backfill
      .def("backfill_import_relationship_sources", &tn::backfill_import_relationship_sources,
           "repo"_a.none() = nb::none(), "limit"_a.none() = 50000)
      // diagnostics
      .def("count_imports_with_absolute_from_name", &tn::count_imports_with_absolute_from_name,
           "repo"_a.none() = nb::none())
      .def("get_imports_with_absolute_from_name_counts_by_repo",
           &tn::get_imports_with_absolute_from_name_counts_by_repo, "repo"_a.none() = nb::none())
      .def("count_dangling_relationships", &tn::count_dangling_relationships, "repo"_a.none() = nb::none())
      .def("get_dangling_relationship_counts_by_repo", &tn::get_dangling_relationship_counts_by_repo,
           "repo"_a.none() = nb::none())
      .def("count_invalid_relationship_metadata", &tn::count_invalid_relationship_metadata,
           "repo"_a.none() = nb::none())
      .def("get_invalid_relationship_metadata_counts_by_repo", &tn::get_invalid_relationship_metadata_counts_by_repo,
           "repo"_a.none() = nb::none())
      .def("get_relationship_confidence_by_file", &tn::get_relationship_confidence_by_file, "repo"_a.none(),
           "file_paths"_a.none() = nb::none())
      .def("get_stats", &tn::get_stats);

  m.attr("_arango_client") = nb::none();
  m.def("get_arango", &tn::get_arango, "The process-wide ArangoClient, connected on first use.");
}
