// quorvane.storage.tarnelle: the graph store's ArangoDB client. Bindings only: the operations
// live in one source file per concern (see tarnelle.hpp); this file fixes the module's contents
// and the class's methods in their order.
#include "arango_binding.hpp"
#include "backfill.hpp"
#include "cleanup.hpp"
#include "dependencies.hpp"
#include "diagnostics.hpp"
#include "entities.hpp"
#include "file_contains.hpp"
#include "lookups.hpp"
#include "reconcile.hpp"
#include "relationships.hpp"
#include "removals.hpp"
#include "schema.hpp"
#include "state_store_binding.hpp"
#include "tarnelle.hpp"
#include "vertices.hpp"


#include "py/pyvalue.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace tn = qv::tarnelle;

namespace {

// Assembles the Python module: its slots, the ArangoClient class and get_arango. A method call on
// the class goes through nanobind to a free function that takes the instance as a handle, and such
// functions also call one another through the instance's attributes, so the names bound here serve
// C++ callers too. Shared state sits in the instance's __dict__ and in the module's slots, which
// are reached through g_module. The module entry sets that handle before it fills the slots and
// binds the class, and it applies the stub docs last. The helper builds the list published as
// NON_CODE_TYPES.
nb::list non_code_types() {
  nb::list types;
  for (const char* kind : {"file", "run_instruction", "from_instruction", "copy_instruction", "expose_instruction",
                           "workdir_instruction"})
    types.append(nb::str(kind));
  return types;
}

}  // namespace

QV_MODULE(tarnelle, m) {
  qv::py::init_module(m);
  // This comes before the class is bound, so no operation can run while the handle is unset:
  // settings and logger are both found through it. An nb::handle owns no reference, so it does not
  // keep the module alive by itself.
  tn::g_module = m;

  // Load-time bindings.
  tn::bind_arango_client(m);
  // The settings object is bound once, at import. Assigning a new object to this module's settings
  // attribute changes what the operations read, whereas replacing the attribute in quorvane.config
  // later does not reach this module.
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  // Write failures that ensure_file_node and ensure_symbol_node catch are logged through this
  // logger at debug level only. Both still return the vertex id, so a higher log level hides those
  // messages.
  m.attr("logger") = qv::py::get_logger("quorvane.storage.tarnelle");
  // The attribute holds one mutable list, so a change made by one reader is seen by the others
  // that fetch it from the module.
  m.attr("NON_CODE_TYPES") = non_code_types();
  m.attr("StaleFenceTokenError") = tn::create_stale_fence_token_error(m);

  // The class's methods in the stub's order. A comment naming the concern and its source file heads
  // each run of .defs; a new operation is one .def in its concern's run at its place in that order.
  auto cls = nb::class_<tn::ArangoClient>(m, "ArangoClient", nb::dynamic_attr(),
                                          "The synchronous client of the code graph and repository state store.");
  // The class needs nb::dynamic_attr because the C++ struct has no members and the fields live in
  // the instance's __dict__. Argument names in this chain matter to C++ as well: file_key_of in
  // vertices.cpp calls _file_key with the keyword repo, and resolve_entity_vertex calls
  // _entity_candidates with repo, file_path and limit. Renaming one of them here still compiles
  // and then raises TypeError at run time. The .none() marks let None through to the handle, where
  // nanobind would otherwise refuse the call.
  cls.def("__init__",
          [](nb::pointer_and_handle<tn::ArangoClient> self) {
            // nanobind hands __init__ storage that is allocated but not yet constructed, so the
            // struct is built in place at self.p before the instance is used. pointer_and_handle
            // is taken because both sides are needed: the storage here and the Python object for
            // client_init.
            new (self.p) tn::ArangoClient();
            // The fields are Python attributes, so client_init works on the handle and not on the
            // struct. If it throws, the empty struct leaves nothing on the C++ side to undo.
            tn::client_init(self.h);
          })
      // connection (client.cpp)
      .def("connect", &tn::client_connect, "Open the client and the database, then ensure the schema.")
      .def("close", &tn::client_close, "Close the ArangoDB client; the fields stay as they are.")
      .def_prop_ro("db", &tn::client_db, "The open database handle; RuntimeError before connect().")
      // schema (schema.cpp)
      .def("_ensure_collections", &tn::ensure_collections)
      .def("_ensure_graph", &tn::ensure_graph)
      .def("_ensure_index", &tn::ensure_index, "collection"_a.none(), "index"_a.none())
      // query functions (client.cpp)
      .def("_coerce_doc", &tn::client_coerce_doc, "value"_a.none())
      .def("_aql_list", &tn::client_aql_list, "aql"_a.none(), "bind_vars"_a.none() = nb::none())
      .def("_aql_dicts", &tn::client_aql_dicts, "aql"_a.none(), "bind_vars"_a.none() = nb::none())
      // code entities (entities.cpp)
      .def("upsert_entity", &tn::upsert_entity, "entity"_a.none())
      .def("upsert_entities_with_fencing", &tn::upsert_entities_with_fencing, "repo"_a.none(), "entities"_a.none(),
           "lock_token"_a.none(), "lock_owner_id"_a.none())
      .def("_record_fence", &tn::record_fence, "repo"_a.none(), "lock_token"_a.none(), "lock_owner_id"_a.none())
      // lookups (lookups.cpp)
      .def("get_entity", &tn::get_entity, "entity_id"_a.none())
      .def("get_entity_by_name", &tn::get_entity_by_name, "name"_a.none(), "file"_a.none() = nb::none(),
           "repo"_a.none() = nb::none())
      .def("entity_exists", &tn::entity_exists, "name"_a.none(), "repo"_a.none() = nb::none())
      .def("file_exists_in_entities", &tn::file_exists_in_entities, "file_path"_a.none(),
           "repo"_a.none() = nb::none())
      .def("get_entity_base_names_by_file", &tn::get_entity_base_names_by_file, "file_path"_a.none(),
           "repo"_a.none() = nb::none())
      // removals (removals.cpp)
      .def("delete_entities_by_file", &tn::delete_entities_by_file, "file_path"_a.none(), "repo"_a.none() = nb::none())
      // relationship edges (relationships.cpp)
      .def("_canonical_relationship_from_entity", &tn::canonical_relationship_from_entity, nb::kw_only(),
           "from_entity"_a.none(), "rel_type"_a.none(), "file_path"_a.none())
      .def("_relationship_edge_key", &tn::relationship_edge_key, nb::kw_only(), "repo"_a.none(),
           "file_path"_a.none(), "line"_a.none(), "from_entity"_a.none(), "rel_type"_a.none(), "to_entity"_a.none())
      // import-source path test (backfill.cpp)
      .def("_is_absolute_filesystem_path", &tn::is_absolute_filesystem_path, "value"_a.none())
      .def("add_relationship", &tn::add_relationship, "from_entity"_a.none(), "to_entity"_a.none(),
           "rel_type"_a.none(), "metadata"_a.none() = nb::none(), "from_vertex_id"_a.none() = nb::none(),
           "to_vertex_id"_a.none() = nb::none())
      .def("add_relationships_batch", &tn::add_relationships_batch, "relationships"_a.none(),
           "repo"_a.none() = nb::none())
      // file and symbol vertices, endpoint resolution (vertices.cpp)
      .def("_base_entity_name", &tn::base_entity_name, "entity_name"_a.none())
      .def("_file_key", &tn::file_key, "file_path"_a.none(), "repo"_a.none() = nb::none())
      .def("_file_vertex_id", &tn::file_vertex_id, "file_path"_a.none(), "repo"_a.none() = nb::none())
      .def("_ensure_file_node", &tn::ensure_file_node, "file_path"_a.none(), "repo"_a.none() = nb::none())
      .def("get_indexed_file_paths", &tn::get_indexed_file_paths, "repo"_a.none())
      .def("_symbol_key", &tn::symbol_key, "symbol_name"_a.none(), "repo"_a.none() = nb::none(),
           "kind"_a.none() = "symbol")
      .def("_ensure_symbol_node", &tn::ensure_symbol_node, "symbol_name"_a.none(), "repo"_a.none() = nb::none(),
           "kind"_a.none() = "symbol")
      .def("_entity_candidates", &tn::entity_candidates, "entity_name"_a.none(), "repo"_a.none() = nb::none(),
           "file_path"_a.none() = nb::none(), "limit"_a.none() = 10)
      .def("_resolve_entity_vertex", &tn::resolve_entity_vertex, "entity_name"_a.none(), "repo"_a.none() = nb::none(),
           "file_hint"_a.none() = nb::none())
      .def("_resolve_relationship_endpoint", &tn::resolve_relationship_endpoint, nb::kw_only(), "endpoint"_a.none(),
           "entity_name"_a.none(), "rel_type"_a.none(), "repo"_a.none(), "file_path"_a.none(),
           "explicit_vertex_id"_a.none() = nb::none())
      // relationship edges (relationships.cpp)
      .def("_relationship_resolution_status", &tn::relationship_resolution_status, "from_kind"_a.none(),
           "to_kind"_a.none(), "rel_type"_a.none())
      // key rule (client.cpp)
      .def("_sanitize_key", &tn::client_sanitize_key, "key"_a.none())
      // file-contains edges (file_contains.cpp)
      .def("add_file_contains_edge", &tn::add_file_contains_edge, "file_path"_a.none(), "entity_id"_a.none(),
           "repo"_a.none() = nb::none())
      .def("add_file_contains_edges_batch", &tn::add_file_contains_edges_batch, "edges"_a.none())
      // dependency lookup (dependencies.cpp)
      .def("find_dependencies", &tn::find_dependencies, "entity_name"_a.none(), "depth"_a.none() = nb::none(),
           "direction"_a.none() = "ANY", "repo"_a.none() = nb::none())
      // endpoint reconciliation (reconcile.cpp)
      .def("reconcile_relationship_endpoints", &tn::reconcile_relationship_endpoints, "repo"_a.none() = nb::none(),
           "limit"_a.none() = 50000)
      .def("reconcile_relationship_endpoints_scoped", &tn::reconcile_relationship_endpoints_scoped, nb::kw_only(),
           "repo"_a.none(), "changed_files"_a.none() = nb::none(), "impacted_names"_a.none() = nb::none(),
           "include_dangling"_a.none() = true, "limit"_a.none() = 50000)
      // relationship cleanup (cleanup.cpp)
      .def("cleanup_orphan_symbol_nodes", &tn::cleanup_orphan_symbol_nodes, "repo"_a.none() = nb::none(),
           "limit"_a.none() = 10000);
  // The chain is broken here so that the binder can add its methods to the same class object, and
  // it resumes on cls below. A name bound twice would not replace the first binding: nanobind adds
  // the second as an overload and tries the two in order. A method moved between this file and a
  // binder must therefore be removed from its old place.
  tn::bind_commit_documents(cls);  // _commit_key ... add_modified_in_edges (commits.cpp)
  // The two lookups by file differ in their default limit: get_entities_by_file passes 100 with
  // offset 0, get_entity_records_by_file passes 10000 and has no offset. Exchanging one for the
  // other changes how many rows a caller asks for even when the arguments look the same.
  cls
      // lookups (lookups.cpp)
      .def("get_entities_by_file", &tn::get_entities_by_file, "file_path"_a.none(), "repo"_a.none() = nb::none(),
           "entity_types"_a.none() = nb::none(), "limit"_a.none() = 100, "offset"_a.none() = 0,
           "include_text"_a.none() = false, "max_text_length"_a.none() = 2000)
      .def("get_entity_records_by_file", &tn::get_entity_records_by_file, "file_path"_a.none(),
           "repo"_a.none() = nb::none(), "limit"_a.none() = 10000)
      // removals (removals.cpp)
      .def("delete_entities_by_ids", &tn::delete_entities_by_ids, "entity_ids"_a.none())
      // relationship cleanup (cleanup.cpp)
      .def("delete_relationships_by_file_and_line_ranges", &tn::delete_relationships_by_file_and_line_ranges,
           "file_path"_a.none(), "line_ranges"_a.none(), "repo"_a.none() = nb::none());
  tn::bind_commit_search_state_baselines(cls);  // get_commits_for_file ... clear_file_baselines
  // repo may be left out here and then arrives as None, while move_file_baseline, bound in the run
  // above, requires it.
  cls
      .def("update_entity_path", &tn::update_entity_path, "old_path"_a.none(), "new_path"_a.none(),
           "repo"_a.none() = nb::none());
  tn::bind_clearing_cache_checkpoints_configs(cls);  // clear_repo_index_data ... delete_repo_config
  // In the counting methods an omitted repo and an explicit None look the same to the C++
  // function. get_relationship_confidence_by_file is the exception in this run: its repo has no
  // default, so leaving it out raises TypeError.
  cls
      // counts (diagnostics.cpp)
      .def("count_entities", &tn::count_entities, "repo"_a.none() = nb::none())
      .def("get_entity_counts_by_repo", &tn::get_entity_counts_by_repo, "repo"_a.none() = nb::none())
      // import-source backfill (backfill.cpp)
      .def("backfill_import_relationship_sources", &tn::backfill_import_relationship_sources,
           "repo"_a.none() = nb::none(), "limit"_a.none() = 50000)
      // diagnostics (diagnostics.cpp)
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

  // Importing the module builds no client. The slot is created as None so that a lookup on the
  // module finds an attribute even before the first get_arango call, instead of raising
  // AttributeError.
  m.attr("_arango_client") = nb::none();
  m.def("get_arango", &tn::get_arango, "The process-wide ArangoClient, connected on first use.");
  // This runs once the slots, the class with all its runs and get_arango are on the module, so the
  // stub entries are applied to the complete set of names.
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
