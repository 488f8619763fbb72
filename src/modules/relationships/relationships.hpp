// Shared declarations of quorvane.indexer.relationships: cross-repository dependency detection
// (detector.cpp) and search-scope resolution (resolver.cpp).
//
// Operations are free functions taking the instance as `self`. The resolver's cache lives in the
// instance's __dict__; the graph client (`get_arango`), fenwary, the native core and the other
// operations are reached through Python attributes at call time, so a host or a test can replace
// any of them.
#pragma once

#include <nanobind/nanobind.h>

#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

namespace qv::relationships {

namespace nb = nanobind;

/// The module object, set once at import.
extern nb::handle g_module;

/// The C++ sides of the two classes hold nothing.
struct RelationshipDetector {};
struct ContextResolver {};

// ---- plumbing (support.cpp) ----

/// The module's current `get_arango()`.
nb::object get_arango();
/// json.dumps / json.loads through the module's `json`.
nb::object json_dumps(nb::handle value);
nb::object json_loads(nb::handle text);
/// A finished text to the module's logger at `level`, with no arguments.
inline void log_text(qv::py::LogLevel level, nb::handle text) { qv::py::log_text(g_module, level, text); }
using py::is_import_or_attribute_error;
using py::is_ordinary_error;
using py::py_str_concat;
using py::py_get;
using py::py_getitem;
using py::py_len;

// ---- RelationshipDetector (detector.cpp) ----
nb::object scan_metadata(nb::handle core, nb::handle repo_path);
nb::list detect_cross_repo_dependencies(nb::handle self, nb::handle repo_name, nb::handle repo_path);
void store_repo_metadata(nb::handle self, nb::handle repo_name, nb::handle repo_path);
nb::int_ store_relationships(nb::handle self, nb::handle relationships, nb::handle from_repo);
nb::object get_relationship_detector();

/// The dependency-edge key: from_repo, type, to_repo, package and via joined with "__", every
/// code point outside [A-Za-z0-9_-] replaced by "_", cut to 254 characters.
nb::str dependency_edge_key(nb::handle from_repo, nb::handle type, nb::handle to_repo, nb::handle package,
                            nb::handle via);

// ---- ContextResolver and linked repositories (resolver.cpp) ----
void resolver_init(nb::handle self);
nb::object resolve_repo_from_path(nb::handle self, nb::handle file_path);
nb::list get_workspace_repos(nb::handle self, nb::handle workspace);
nb::dict resolve_search_scope(nb::handle self, nb::handle repo, nb::handle workspace, nb::handle file_context,
                              nb::handle expand_linked);
nb::list get_linked_repos(nb::handle repo_name);
nb::object get_context_resolver();

}  // namespace qv::relationships
