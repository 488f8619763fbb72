// Handle of one database. Needs the GIL.
#include "clients/arango/database.hpp"

#include "clients/arango/arango_errors.hpp"
#include "core/percent_encoding.hpp"

namespace qv::arango {

namespace {

// The type test comes first, so a name that is not a str raises TypeError before any request is
// made.
std::string encoded(nb::handle value, const char* what) { return core::percent_encode(text_arg(value, what)); }

}  // namespace

bool Database::has_database(nb::handle name) {
  // Called for its type test alone; the name itself is searched for as a Python object below.
  text_arg(name, "name");
  PyObject* error_type = error_types().server_error;
  Reply reply = connection_->send_checked(error_type, HttpMethod::get, "/_api/database");
  nb::object names = body_item(reply, "result");
  // body_item gives None for a missing "result", so a reply without the list raises instead of
  // reading as "no such database".
  if (!PyList_Check(names.ptr())) raise_unusable_reply(error_type, reply, "no list of databases");
  // Returns 1, 0 or -1, where -1 means a comparison raised and the Python error is pending.
  int found = PySequence_Contains(names.ptr(), name.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

bool Database::create_database(nb::handle name) {
  text_arg(name, "name");
  nb::dict body;
  body["name"] = name;
  connection_->send_checked(error_types().server_error, HttpMethod::post, "/_api/database", to_json(body));
  return true;
}

// False comes only from a 404 with kCollectionNotFound; an unknown database or any other error
// raises.
bool Database::has_collection(nb::handle name) {
  return connection_
      ->send_or_missing(error_types().server_error, kCollectionNotFound, HttpMethod::get,
                        "/_api/collection/" + encoded(name, "name"))
      .has_value();
}

Collection Database::create_collection(nb::handle name, bool edge) {
  // Checks the type before the name goes into the body, and keeps the text for the returned
  // handle.
  std::string text = text_arg(name, "name");
  nb::dict body;
  body["name"] = name;
  // ArangoDB's collection types: 3 for edges, 2 for documents.
  body["type"] = nb::int_(edge ? 3 : 2);
  connection_->send_checked(error_types().server_error, HttpMethod::post, "/_api/collection", to_json(body));
  return Collection(connection_, text);
}

// Makes no request, so a collection that does not exist shows up only when the handle is used.
Collection Database::collection(nb::handle name) { return Collection(connection_, text_arg(name, "name")); }

bool Database::has_graph(nb::handle name) {
  return connection_
      ->send_or_missing(error_types().server_error, kGraphNotFound, HttpMethod::get,
                        "/_api/gharial/" + encoded(name, "name"))
      .has_value();
}

Graph Database::create_graph(nb::handle name, nb::handle edge_definitions, nb::handle orphan_collections) {
  std::string text = text_arg(name, "name");
  nb::dict body;
  body["name"] = name;
  // With None the list stays empty and is still sent, whereas orphanCollections is left out
  // altogether.
  nb::list definitions;
  if (!edge_definitions.is_none()) {
    for (nb::handle def : edge_definitions) {
      nb::dict item;
      // Renames the caller's keys to the server's: "edge_collection": "knows" is sent as
      // "collection": "knows". A missing key raises KeyError before anything is sent, and other
      // keys are dropped.
      item["collection"] = def["edge_collection"];
      item["from"] = def["from_vertex_collections"];
      item["to"] = def["to_vertex_collections"];
      definitions.append(item);
    }
  }
  body["edgeDefinitions"] = definitions;
  if (!orphan_collections.is_none()) body["orphanCollections"] = orphan_collections;
  connection_->send_checked(error_types().server_error, HttpMethod::post, "/_api/gharial", to_json(body));
  return Graph(connection_, text);
}

Graph Database::graph(nb::handle name) { return Graph(connection_, text_arg(name, "name")); }

}  // namespace qv::arango
