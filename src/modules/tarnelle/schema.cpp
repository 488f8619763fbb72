// The schema every connect brings the database up to: twelve collections, nineteen indexes and
// the named graph code_graph with its four edge definitions. Creates only what is missing.
#include "schema.hpp"

#include "tarnelle.hpp"

#include "py/pyvalue.hpp"

#include <initializer_list>

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

// Holds the wanted database layout as constant tables and brings a live database up to it.
// ensure_collections creates the collections before it asks for indexes, because each index
// request needs a collection handle. ensure_graph either creates the graph whole or adds and
// replaces single edge definitions. An ordinary error while adding an index is logged and passed
// over in ensure_index, whereas errors from creating collections or from the graph calls reach the
// caller.
constexpr const char* kDocumentCollections[] = {"code_entities",  "symbol_nodes",   "commits",
                                                "files",          "embedding_cache", "file_baselines",
                                                "indexing_checkpoints", "repos"};
constexpr const char* kEdgeCollections[] = {"relationships", "modified_in", "file_contains", "commit_touches"};

struct IndexSpec {
  const char* collection;
  const char* type;
  // An initializer_list only refers to its elements. They stay alive here because the specs are
  // namespace-scope constants initialised in place; a list assigned to this field later would
  // dangle.
  std::initializer_list<const char*> fields;
  bool unique;
};

// Requested in this order on every connect; the server answers an identical existing index with
// that index and changes nothing.
const IndexSpec kIndexes[] = {
    {"code_entities", "hash", {"file"}, false},
    {"code_entities", "hash", {"name"}, false},
    {"code_entities", "hash", {"repo"}, false},
    {"commits", "hash", {"commit_sha"}, false},
    {"commits", "hash", {"repo", "commit_sha"}, true},
    {"commits", "hash", {"repo"}, false},
    {"symbol_nodes", "persistent", {"repo"}, false},
    {"symbol_nodes", "persistent", {"name"}, false},
    {"symbol_nodes", "persistent", {"repo", "kind", "name"}, false},
    {"relationships", "persistent", {"repo"}, false},
    {"relationships", "persistent", {"from_name"}, false},
    {"relationships", "persistent", {"to_name"}, false},
    {"relationships", "persistent", {"repo", "from_name"}, false},
    {"relationships", "persistent", {"repo", "to_name"}, false},
    {"relationships", "persistent", {"repo", "file"}, false},
    {"relationships", "persistent", {"_from", "repo", "type"}, false},
    {"relationships", "persistent", {"_to", "repo", "type"}, false},
    {"file_baselines", "persistent", {"repo"}, false},
    {"file_baselines", "persistent", {"repo", "file"}, true},
};

// One edge collection with the vertex collections its edges may start from and end in. The order
// within `from` and `to` carries no meaning, as ensure_graph sorts both sides before comparing.
struct EdgeDefinition {
  const char* edge_collection;
  std::initializer_list<const char*> from;
  std::initializer_list<const char*> to;
};

const EdgeDefinition kGraphDefinitions[] = {
    {"relationships", {"code_entities", "files", "symbol_nodes"}, {"code_entities", "files", "symbol_nodes"}},
    {"modified_in", {"code_entities"}, {"commits"}},
    {"file_contains", {"files"}, {"code_entities"}},
    {"commit_touches", {"commits"}, {"files"}},
};

constexpr const char* kGraphName = "code_graph";

nb::list names(std::initializer_list<const char*> items) {
  nb::list out;
  for (const char* item : items) out.append(nb::str(item));
  return out;
}

nb::dict index_body(const IndexSpec& index) {
  nb::dict body;
  body["type"] = index.type;
  body["fields"] = names(index.fields);
  body["unique"] = nb::bool_(index.unique);
  return body;
}

nb::dict definition_body(const EdgeDefinition& def) {
  nb::dict body;
  body["edge_collection"] = def.edge_collection;
  body["from_vertex_collections"] = names(def.from);
  body["to_vertex_collections"] = names(def.to);
  return body;
}

// Sorts a new list and leaves the argument untouched. Anything that is not iterable, such as None,
// raises TypeError.
nb::object sorted(nb::handle items) {
  nb::object out = nb::steal(PySequence_List(items.ptr()));
  if (!out.is_valid() || PyList_Sort(out.ptr()) < 0) throw nb::python_error();
  return out;
}

}  // namespace

void ensure_collections(nb::handle self) {
  for (const char* name : kDocumentCollections)
    if (!has_collection(self, name)) db(self).attr("create_collection")(name, "edge"_a = false);
  for (const char* name : kEdgeCollections)
    if (!has_collection(self, name)) db(self).attr("create_collection")(name, "edge"_a = true);

  // Handles in the order code_entities, commits, symbol_nodes, relationships, file_baselines.
  const char* current = nullptr;
  nb::object handle;
  for (const IndexSpec& index : kIndexes) {
    // Fetches a handle only when the collection changes from one row to the next, so the nineteen
    // rows need five fetches. Keep rows of one collection adjacent; a split group would still work
    // but fetch its handle again.
    if (!current || std::string_view(current) != index.collection) {
      current = index.collection;
      handle = collection(self, index.collection);
    }
    self.attr("_ensure_index")(handle, index_body(index));
  }
}

// An ordinary failure leaves the index missing and lets the connect go on. For example, stored
// duplicates of (repo, file) make the server refuse the unique index on file_baselines, and
// uniqueness is then not enforced there.
void ensure_index(nb::handle, nb::handle collection, nb::handle index) {
  try {
    collection.attr("add_index")(index);
  } catch (nb::python_error& e) {
    // Exceptions that do not count as ordinary must still reach the caller.
    if (!is_ordinary_error(e)) throw;
    nb::str message = nb::str("Unable to ensure index on {}: {}").format(collection.attr("name"), error_text(e));
    log_debug(message.c_str());
  }
}

void ensure_graph(nb::handle self) {
  nb::object database = db(self);
  if (!qv::py::py_truthy(database.attr("has_graph")(kGraphName))) {
    nb::list definitions;
    for (const EdgeDefinition& def : kGraphDefinitions) definitions.append(definition_body(def));
    db(self).attr("create_graph")(kGraphName, "edge_definitions"_a = definitions);
    // A graph created just now already has all four definitions, so there is nothing to compare.
    return;
  }

  nb::object graph = db(self).attr("graph")(kGraphName);
  nb::object listed = graph.attr("edge_definitions")();
  // Maps each edge collection to its listed definition; entries that are not dicts are skipped.
  nb::dict by_name;
  PyObject* iterator = PyObject_GetIter(listed.ptr());
  if (iterator) {
    nb::object it = nb::steal(iterator);
    for (nb::handle entry : it)
      if (PyDict_Check(entry.ptr())) by_name[py_get(entry, "edge_collection", nb::none())] = entry;
  } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();  // not iterable: no listed definitions
  } else {
    throw nb::python_error();
  }

  // Walks only the wanted definitions, so extra ones already in the graph are left alone.
  for (const EdgeDefinition& def : kGraphDefinitions) {
    if (!qv::py::py_truthy(graph.attr("has_edge_definition")(def.edge_collection))) {
      graph.attr("create_edge_definition")(def.edge_collection, names(def.from), names(def.to));
      continue;
    }
    // A definition the graph reports but the listing lacks counts as having empty vertex lists.
    // These never match the wanted ones, so it is replaced.
    nb::object current = py_get(by_name, def.edge_collection, nb::dict());
    nb::object current_from = sorted(py_get(current, "from_vertex_collections", nb::list()));
    nb::object current_to = sorted(py_get(current, "to_vertex_collections", nb::list()));
    // Sorting both sides keeps a mere difference in order from causing a write: files,
    // symbol_nodes, code_entities equals code_entities, files, symbol_nodes. A missing or
    // additional vertex collection on either side replaces the whole definition.
    if (!qv::py::py_eq(current_from, sorted(names(def.from))) || !qv::py::py_eq(current_to, sorted(names(def.to))))
      graph.attr("replace_edge_definition")(def.edge_collection, names(def.from), names(def.to));
  }
}

}  // namespace qv::tarnelle
