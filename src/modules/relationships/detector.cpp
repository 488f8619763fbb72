// RelationshipDetector: repository metadata scans and dependency matching through the native core,
// persisted as `repo_metadata` documents and `repo_dependencies` edges.
#include "relationships.hpp"

#include <string>

#include "clients/arango/document_writes.hpp"
#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::relationships {

namespace {

using qv::py::LogLevel;
using qv::py::py_truthy;

// Scans a repository through the native core, matches its dependencies against the stored metadata
// of the indexed repositories, and writes metadata documents and dependency edges to the graph.
// Detection only returns relationship dicts; a caller hands them to store_relationships, which
// clears the source repositories' old edges before writing new ones. Matching reads the `name` and
// `package_names` that store_repo_metadata saved, so a repository can be matched by its packages
// only after its metadata is stored. JSON text carries the data to and from the native core.
constexpr const char* kAllRepos =
    "FOR doc IN repo_metadata RETURN { name: doc.name, package_names: doc.package_names || [] }";

// Removes one repository's outgoing dependency edges.
constexpr const char* kClearOutgoing =
    "\n"
    "                    FOR d IN repo_dependencies\n"
    "                        FILTER d._from == CONCAT('repo_metadata/', @repo)\n"
    "                        REMOVE d IN repo_dependencies\n"
    "                    ";

// Counted in bytes, which equal characters here because dependency_edge_key emits ASCII only.
constexpr size_t kMaxEdgeKeyLength = 254;

/// The native core, bound by name at every call.
nb::object bind_core() { return qv::py::py_import("quorvane_core_py"); }

/// The scan through the instance's `_scan_metadata`, or None (after the warning) when the native
/// core, one of its functions or fenwary cannot be bound.
nb::object scan_or_warn(nb::handle self, nb::handle repo_path, const char* warning) {
  // The core is bound inside the try, so a failed import ends here too. Import and attribute
  // errors raised deeper in the scan are treated alike; other errors, such as malformed JSON,
  // reach the caller.
  try {
    return self.attr("_scan_metadata")(bind_core(), repo_path);
  } catch (nb::python_error& e) {
    if (!is_import_or_attribute_error(e)) throw;
    qv::py::log(g_module, LogLevel::warning, warning);
    // The result is an invalid handle, not Python's None, so callers must test is_valid() before
    // using it.
    return nb::object();
  }
}

/// Every row of the all-repositories query; an empty list when it fails for any reason.
nb::object all_repo_rows(nb::handle client) {
  try {
    nb::object result = client.attr("db").attr("aql").attr("execute")(kAllRepos);
    // Draining the result inside the try also covers errors raised while rows are fetched, and
    // gives json_dumps a plain list. After a failure, detection goes on with no candidate
    // repositories.
    PyObject* rows = PySequence_List(result.ptr());
    if (!rows) throw nb::python_error();
    return nb::steal(rows);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::list();
  }
}

/// One RepoRelationship from one DependencyMatch; KeyError for a missing key.
nb::dict relationship_of(nb::handle match) {
  // The core's `edge_type` becomes `type` here. The resulting keys are the ones
  // store_relationships reads, so the detected list can be passed to it unchanged.
  nb::dict rel;
  rel["from_repo"] = py_getitem(match, "from_repo");
  rel["to_repo"] = py_getitem(match, "to_repo");
  rel["type"] = py_getitem(match, "edge_type");
  rel["via"] = py_getitem(match, "via");
  rel["package"] = py_getitem(match, "package");
  return rel;
}

/// datetime.now(timezone.utc).isoformat() through the module's `datetime` and `timezone`.
nb::object utc_now_iso() { return qv::py::py_utc_now_iso(g_module.attr("datetime"), g_module.attr("timezone")); }

Py_ssize_t length_of(nb::handle value) {
  Py_ssize_t n = PyObject_Length(value.ptr());
  // A negative length means a Python exception is already set; nb::python_error picks it up.
  if (n < 0) throw nb::python_error();
  return n;
}

/// The source repositories of a relationship store, each once, in first-seen order.
nb::dict source_repos(nb::handle relationships, nb::handle from_repo) {
  // A dict serves as an ordered set: with from_repo "a" and relationships from "b", "a" and "b",
  // the keys are "a", "b". Since from_repo is added before the walk, an empty relationship list
  // still clears that repository's edges.
  nb::dict sources;
  if (py_truthy(from_repo)) sources[from_repo] = nb::none();
  for (nb::handle rel : relationships) {
    nb::object name = py_get(rel, "from_repo", nb::none());
    if (py_truthy(name)) sources[name] = nb::none();
  }
  return sources;
}

void clear_outgoing(nb::handle db, nb::handle repo) {
  // A failed clear is logged and storing continues, so old edges may remain beside the new ones.
  // Edges that enter the repository from others are untouched by the query.
  try {
    nb::dict bind;
    bind["repo"] = repo;
    db.attr("aql").attr("execute")(kClearOutgoing, "bind_vars"_a = bind);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_text(LogLevel::debug,
             py_str_concat({nb::str("Failed to clear existing dependencies for "), repo, nb::str(": "), e.value()}));
  }
}

}  // namespace

nb::str dependency_edge_key(nb::handle from_repo, nb::handle type, nb::handle to_repo, nb::handle package,
                            nb::handle via) {
  nb::str sep("__");
  nb::str joined = py_str_concat({from_repo, sep, type, sep, to_repo, sep, package, sep, via});
  const Py_ssize_t n = PyUnicode_GET_LENGTH(joined.ptr());
  const int kind = PyUnicode_KIND(joined.ptr());
  const void* data = PyUnicode_DATA(joined.ptr());
  std::string key;
  key.reserve(std::min<size_t>(static_cast<size_t>(n), kMaxEdgeKeyLength));
  // The walk goes by code point, not UTF-8 byte, so "é" becomes one underscore rather than two.
  // For example "app", "npm", "lib", "@x/y", "package.json" gives
  // "app__npm__lib___x_y__package_json". The loop stops at the length limit, so parts beyond it do
  // not influence the key.
  for (Py_ssize_t i = 0; i < n && key.size() < kMaxEdgeKeyLength; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    key.push_back(kept ? static_cast<char>(c) : '_');
  }
  return nb::str(key.data(), key.size());
}

nb::object scan_metadata(nb::handle core, nb::handle repo_path) {
  // A missing fenwary or build_scan_config raises here, before the core is called; scan_or_warn
  // turns that into its warning.
  nb::object build_scan_config = qv::py::py_import("quorvane.fenwary").attr("build_scan_config");
  nb::dict request;
  request["repo_path"] = qv::py::py_str(repo_path);
  request["scan_config"] = build_scan_config(repo_path);
  nb::object reply = core.attr("scan_repo_metadata")(json_dumps(request));
  return json_loads(reply);
}

nb::list detect_cross_repo_dependencies(nb::handle self, nb::handle repo_name, nb::handle repo_path) {
  nb::object client = get_arango();
  nb::object scan = scan_or_warn(self, repo_path, "Rust scan_repo_metadata unavailable, skipping dependency detection");
  if (!scan.is_valid()) return nb::list();

  nb::object rows = all_repo_rows(client);

  nb::object matches;
  // The core is bound again because find_repo_dependencies may be absent even when the scan
  // function exists. That case yields an empty list without a second warning.
  try {
    nb::dict request;
    request["from_repo"] = repo_name;
    request["repo_metadata"] = scan;
    request["all_repos"] = rows;
    matches = json_loads(bind_core().attr("find_repo_dependencies")(json_dumps(request)));
  } catch (nb::python_error& e) {
    if (!is_import_or_attribute_error(e)) throw;
    return nb::list();
  }

  nb::list relationships;
  // This runs outside the try, so a match lacking a key raises KeyError instead of returning a
  // partial list.
  for (nb::handle match : matches) relationships.append(relationship_of(match));
  return relationships;
}

void store_repo_metadata(nb::handle self, nb::handle repo_name, nb::handle repo_path) {
  nb::object client = get_arango();
  nb::object scan = scan_or_warn(self, repo_path, "Rust scan_repo_metadata unavailable, skipping metadata update");
  if (!scan.is_valid()) return;

  // The database is touched only after a successful scan, so a skipped scan neither creates the
  // collection nor alters a stored document.
  nb::object db = client.attr("db");
  if (!py_truthy(db.attr("has_collection")("repo_metadata"))) db.attr("create_collection")("repo_metadata");

  nb::dict record;
  // The name doubles as the document key because edges address their ends as "repo_metadata/" plus
  // the name; a different key would leave those edges pointing at no document.
  record["_key"] = repo_name;
  record["name"] = repo_name;
  record["path"] = qv::py::py_str(repo_path);
  record["package_names"] = py_get(scan, "package_names", nb::list());
  record["package_types"] = py_get(scan, "package_types", nb::list());
  record["language_types"] = py_get(scan, "language_types", nb::list());
  record["language_counts"] = py_get(scan, "language_counts", nb::dict());
  // The scan calls this field `dependencies`; the stored document uses another name.
  record["declared_dependencies"] = py_get(scan, "dependencies", nb::list());
  record["metadata_schema_version"] = g_module.attr("REPO_METADATA_SCHEMA_VERSION");
  record["metadata_updated_at"] = utc_now_iso();

  // An existing document is merged with the record: fields it lacks, and entries of sub-maps,
  // stay as stored.
  qv::arango::update_or_insert(db.attr("collection")("repo_metadata"), repo_name, record);

  nb::int_ dependencies(length_of(record["declared_dependencies"]));
  nb::int_ languages(length_of(record["language_types"]));
  log_text(LogLevel::info, py_str_concat({nb::str("Stored metadata for "), repo_name, nb::str(": "), dependencies,
                                        nb::str(" dependencies, "), languages, nb::str(" language types")}));
}

nb::int_ store_relationships(nb::handle, nb::handle given, nb::handle from_repo) {
  nb::object db = get_arango().attr("db");
  // The collection must be created as an edge collection, since its documents link vertices
  // through `_from` and `_to`.
  if (!py_truthy(db.attr("has_collection")("repo_dependencies")))
    db.attr("create_collection")("repo_dependencies", "edge"_a = true);
  nb::object edges = db.attr("collection")("repo_dependencies");

  // The relationships are walked twice (sources, then edges): a one-pass iterable read twice would
  // clear the sources' edges and write none, so it is read into a list once.
  PyObject* listed = PySequence_List(given.ptr());
  if (!listed) throw nb::python_error();
  nb::list relationships = nb::steal<nb::list>(listed);

  // Every source repository's outgoing edges are replaced as a whole by the given ones.
  for (nb::handle repo : source_repos(relationships, from_repo).keys()) clear_outgoing(db, repo);

  nb::str empty("");
  nb::str vertex_prefix("repo_metadata/");
  size_t count = 0;
  for (nb::handle rel : relationships) {
    // These three keys are required: a missing one raises KeyError and ends the call, after the
    // old edges were cleared. `package` and `via` may be absent.
    nb::object from = py_getitem(rel, "from_repo");
    nb::object type = py_getitem(rel, "type");
    nb::object to = py_getitem(rel, "to_repo");
    nb::object package = py_get(rel, "package", empty);
    // A missing `via` enters the key as empty text, while the edge itself stores "unknown".
    // Without package and via, "app", "npm", "lib" gives the key "app__npm__lib____".
    nb::object key = dependency_edge_key(from, type, to, package, py_get(rel, "via", empty));
    nb::dict edge;
    edge["_key"] = key;
    edge["_from"] = py_str_concat({vertex_prefix, from});
    edge["_to"] = py_str_concat({vertex_prefix, to});
    edge["type"] = type;
    edge["via"] = py_get(rel, "via", nb::str("unknown"));
    edge["package"] = package;
    // Each write has its own try, so one rejected edge is logged and the rest still go in. The
    // count covers successful writes, not distinct edges: two relationships with the same key
    // count twice.
    try {
      qv::arango::update_or_insert(edges, key, edge);
      ++count;
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      log_text(LogLevel::debug, py_str_concat({nb::str("Failed to store relationship: "), e.value()}));
    }
  }
  return nb::int_(count);
}

nb::object get_relationship_detector() {
  // The class is looked up on the module at first use, so a replacement set before then is the one
  // instantiated. Setting the attribute back to None makes the next call build a new instance.
  if (g_module.attr("_relationship_detector").is_none())
    nb::setattr(g_module, "_relationship_detector", g_module.attr("RelationshipDetector")());
  return g_module.attr("_relationship_detector");
}

}  // namespace qv::relationships
