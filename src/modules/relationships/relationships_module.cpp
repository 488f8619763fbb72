// quorvane.indexer.relationships: cross-repository dependencies and search-scope resolution.
// Bindings only; the operations live in detector.cpp and resolver.cpp.
#include "relationships.hpp"

#include "py/pyvalue.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace rl = qv::relationships;

// Sets up the Python module at import: it stores the module handle, binds the libraries and
// services the operations look up by name, registers the two classes, and adds the shared-instance
// getters. The operations reach one another through these attributes too, so renaming a binding
// here breaks lookups in the operation code even though it still compiles.
QV_MODULE(relationships, m) {
  qv::py::init_module(m);
  rl::g_module = m;

  // Load-time bindings. fenwary and the native core are bound at each call that needs them.
  m.attr("json") = qv::py::py_import("json");
  m.attr("logging") = qv::py::py_import("logging");
  m.attr("re") = qv::py::py_import("re");
  nb::object datetime = qv::py::py_import("datetime");
  // The attribute holds the datetime class, not the module of the same name; detector.cpp passes
  // it with `timezone` to build its timestamps.
  m.attr("datetime") = datetime.attr("datetime");
  m.attr("timezone") = datetime.attr("timezone");
  m.attr("Path") = qv::py::py_import("pathlib").attr("Path");
  m.attr("get_arango") = qv::py::py_import("quorvane.storage.tarnelle").attr("get_arango");
  m.attr("logger") = qv::py::get_logger("quorvane.indexer.relationships");
  // Read each time metadata is stored, so a new value marks only documents written from then on.
  m.attr("REPO_METADATA_SCHEMA_VERSION") = 2;

  // `_scan_metadata` is static and receives the core as an argument, yet detection calls it
  // through the instance, so an override on the instance or a subclass takes effect.
  nb::class_<rl::RelationshipDetector>(m, "RelationshipDetector", nb::dynamic_attr(),
                                       "Finds and stores dependencies between indexed repositories.")
      .def(nb::init<>())
      .def("detect_cross_repo_dependencies", &rl::detect_cross_repo_dependencies, "repo_name"_a.none(),
           "repo_path"_a.none(), "The repository's dependencies on other indexed repositories, as the native core matches them.")
      .def("store_repo_metadata", &rl::store_repo_metadata, "repo_name"_a.none(), "repo_path"_a.none(),
           "Scan the repository and store its metadata document, keyed by its name.")
      .def_static("_scan_metadata", &rl::scan_metadata, "quorvane_core_py"_a.none(), "repo_path"_a.none(),
                  "The native core's metadata scan of the repository, parsed.")
      .def("store_relationships", &rl::store_relationships, "relationships"_a.none(), "from_repo"_a.none() = nb::none(),
           "Replace the source repositories' outgoing dependency edges; the number of edges written.");

  nb::class_<rl::ContextResolver>(m, "ContextResolver", nb::dynamic_attr(),
                                  "Decides which repositories a search covers.")
      .def("__init__",
           [](nb::pointer_and_handle<rl::ContextResolver> self) {
             // The object is constructed in nanobind's raw storage before resolver_init puts the
             // path cache into the instance's `__dict__`. Path resolution reads that cache first
             // and would raise AttributeError without it.
             new (self.p) rl::ContextResolver();
             rl::resolver_init(self.h);
           })
      .def("resolve_repo_from_path", &rl::resolve_repo_from_path, "file_path"_a.none(),
           "The indexed repository that holds the path, or None.")
      .def("get_workspace_repos", &rl::get_workspace_repos, "workspace"_a.none(),
           "The repository names of the workspace; empty when there is none.")
      .def("resolve_search_scope", &rl::resolve_search_scope, "repo"_a.none() = nb::none(),
           "workspace"_a.none() = nb::none(), "file_context"_a.none() = nb::none(), "expand_linked"_a.none() = true,
           "The repositories a search covers (None for all) and how they were chosen.");

  // Both attributes must exist before a getter runs: the getters compare them with None to decide
  // whether to create the instance, and a missing attribute would raise instead.
  m.attr("_relationship_detector") = nb::none();
  m.attr("_context_resolver") = nb::none();
  m.def("get_relationship_detector", &rl::get_relationship_detector, "The process-wide RelationshipDetector.");
  m.def("get_context_resolver", &rl::get_context_resolver, "The process-wide ContextResolver.");
  // resolve_search_scope calls this function through the module attribute, so replacing it here
  // also changes how searches are widened.
  m.def("get_linked_repos", &rl::get_linked_repos, "repo_name"_a.none(),
        "The repository followed by every repository linked to it by a dependency edge.");
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
