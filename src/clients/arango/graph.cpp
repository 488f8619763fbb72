// Handle of one named graph. Needs the GIL.
#include "clients/arango/graph.hpp"

#include "clients/arango/arango_errors.hpp"
#include "core/percent_encoding.hpp"
#include "py/pyvalue.hpp"

namespace qv::arango {

namespace {

/// The gharial body of one edge definition, as create and replace send it.
std::string edge_definition_body(nb::handle collection, nb::handle from, nb::handle to) {
  // The values go into the body as given, with no check of their types here. "knows", ["a"], ["b"]
  // gives {"collection": "knows", "from": ["a"], "to": ["b"]}.
  nb::dict body;
  body["collection"] = collection;
  body["from"] = from;
  body["to"] = to;
  return to_json(body);
}

}  // namespace

// path_ is built from the member name_, since the parameter has been moved from by then; this
// needs name_ declared before path_.
Graph::Graph(std::shared_ptr<Connection> connection, std::string name)
    : connection_(std::move(connection)), name_(std::move(name)), path_("/_api/gharial/" + core::percent_encode(name_)) {}

// Sends a GET at each call and caches nothing. A reply without an "edgeDefinitions" list reads as
// a graph with no definitions, so callers can loop without a check.
nb::object Graph::definitions_raw() {
  Reply reply = connection_->send_checked(error_types().server_error, HttpMethod::get, path_);
  nb::object graph = body_item(reply, "graph");
  if (PyDict_Check(graph.ptr())) {
    // A borrowed pointer owned by `graph`: nb::borrow adds the reference that keeps the list alive
    // after return.
    PyObject* defs = PyDict_GetItemString(graph.ptr(), "edgeDefinitions");
    if (defs && PyList_Check(defs)) return nb::borrow(defs);
  }
  return nb::list();
}

nb::object Graph::edge_definitions() {
  nb::list out;
  for (nb::handle def : definitions_raw()) {
    nb::dict item;
    item["edge_collection"] = def["collection"];
    item["from_vertex_collections"] = def["from"];
    item["to_vertex_collections"] = def["to"];
    out.append(item);
  }
  return out;
}

// Costs one GET per call; names are compared with Python equality.
bool Graph::has_edge_definition(nb::handle name) {
  for (nb::handle def : definitions_raw())
    if (qv::py::py_eq(def["collection"], name)) return true;
  return false;
}

// text_arg runs before the POST, so an argument it refuses sends nothing.
Collection Graph::create_edge_definition(nb::handle edge_collection, nb::handle from_vertex_collections,
                                         nb::handle to_vertex_collections) {
  std::string name = text_arg(edge_collection, "edge_collection");
  connection_->send_checked(error_types().server_error, HttpMethod::post, path_ + "/edge",
                            edge_definition_body(edge_collection, from_vertex_collections, to_vertex_collections));
  return Collection(connection_, name);
}

// The collection is named twice: percent-encoded in the path and unencoded in the body.
Collection Graph::replace_edge_definition(nb::handle edge_collection, nb::handle from_vertex_collections,
                                          nb::handle to_vertex_collections) {
  std::string name = text_arg(edge_collection, "edge_collection");
  connection_->send_checked(error_types().server_error, HttpMethod::put,
                            path_ + "/edge/" + core::percent_encode(name),
                            edge_definition_body(edge_collection, from_vertex_collections, to_vertex_collections));
  return Collection(connection_, name);
}

}  // namespace qv::arango
