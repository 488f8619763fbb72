// Python binding of the blocking ArangoDB client as tarnelle.ArangoDBClient, with the handle
// classes and the error classes nested in it. The surface follows python-arango's names.
#include "arango_binding.hpp"

#include "tarnelle.hpp"

#include "clients/arango/arango_client.hpp"
#include "clients/arango/arango_errors.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

using namespace nanobind::literals;
namespace arango = qv::arango;

namespace qv::tarnelle {

// The client class is bound first because it is the scope of all that follows: Python reaches the
// others as `ArangoDBClient.Collection` and so on. The order among the handle classes is free, as
// nanobind looks up a returned type when the call is made; `db` can thus be defined before
// StandardDatabase is.
void bind_arango_client(nb::module_& m) {
  auto client = nb::class_<arango::Client>(m, "ArangoDBClient",
                                           "Blocking ArangoDB client over a small pool of keep-alive HTTP connections.");
  // The `.none()` mark lets request_timeout be None, which means no limit; `hosts` has no such
  // mark, so nanobind answers None there with a TypeError.
  client.def(nb::init<nb::handle, nb::handle>(), "hosts"_a = "http://127.0.0.1:8529",
             "request_timeout"_a.none() = arango::kDefaultRequestTimeout)
      .def("db", &arango::Client::db, "name"_a = "_system", "username"_a = "root", "password"_a = "",
           "Handle of a database, authenticating with HTTP Basic credentials.")
      .def("close", &arango::Client::close, "Release the connections; requests in flight and later ones fail.")
      .def_prop_ro("request_timeout", &arango::Client::request_timeout,
                   "Seconds one request may take in all, or None for no limit.")
      .def("__repr__", [](arango::Client& c) { return "<ArangoDBClient " + c.base_url() + ">"; });

  // No exception types are made here: the existing class objects are also hung on the client
  // class, so a caller can write `except client.ArangoServerError` without a further import.
  // nb::handle owns nothing; setting the attribute takes the reference that the client class
  // holds.
  const arango::ErrorTypes& errors = arango::error_types();
  client.attr("ArangoError") = nb::handle(errors.arango_error);
  client.attr("ArangoServerError") = nb::handle(errors.server_error);
  client.attr("ArangoTransportError") = nb::handle(errors.transport_error);
  client.attr("DocumentParseError") = nb::handle(errors.document_parse_error);
  client.attr("DocumentInsertError") = nb::handle(errors.document_insert_error);
  client.attr("DocumentUpdateError") = nb::handle(errors.document_update_error);
  client.attr("DocumentDeleteError") = nb::handle(errors.document_delete_error);
  // The Python name differs from the C++ field here, so a search for one does not find the other.
  client.attr("AQLQueryExecuteError") = nb::handle(errors.aql_query_error);

  // There is no nb::init, so Python code cannot construct a Collection and gets it from a database
  // handle. nanobind pairs the argument names with the C++ parameters by position: swapping two
  // flags such as return_new and silent would still compile but exchange their meaning for
  // callers. `delete` is bound to `remove` because delete is a C++ keyword.
  nb::class_<arango::Collection>(client, "Collection", "Handle of one collection; requests go out per call.")
      .def_prop_ro("name", &arango::Collection::name)
      .def("has", &arango::Collection::has, "document"_a)
      .def("get", &arango::Collection::get, "document"_a)
      .def("insert", &arango::Collection::insert, "document"_a, "return_new"_a = false, "silent"_a = false,
           "overwrite"_a = false)
      .def("update", &arango::Collection::update, "document"_a, "check_rev"_a = true, "merge"_a = true,
           "keep_none"_a = true, "return_new"_a = false, "silent"_a = false)
      .def("replace", &arango::Collection::replace, "document"_a, "check_rev"_a = true, "return_new"_a = false,
           "silent"_a = false)
      .def("delete", &arango::Collection::remove, "document"_a, "rev"_a.none() = nb::none(), "check_rev"_a = true,
           "ignore_missing"_a = false, "return_old"_a = false, "silent"_a = false)
      .def("count", &arango::Collection::count)
      .def("truncate", &arango::Collection::truncate)
      .def("add_index", &arango::Collection::add_index, "data"_a)
      .def("__repr__", [](arango::Collection& c) { return "<Collection " + c.name() + ">"; });

  // bind_vars is the fifth argument, so callers should name it: in `execute(q, {"repo": "x"})` the
  // dict lands in `count`, while `execute(q, bind_vars={"repo": "x"})` binds it.
  nb::class_<arango::Aql>(client, "AQL", "AQL execution on one database.")
      .def("execute", &arango::Aql::execute, "query"_a, "count"_a = false, "batch_size"_a.none() = nb::none(),
           "ttl"_a.none() = nb::none(), "bind_vars"_a.none() = nb::none(),
           "Run the query and return every row of its cursor as one list.");

  // Creating and replacing an edge definition take the same three arguments, none with a default,
  // so a replacement has to state both vertex collection lists again.
  nb::class_<arango::Graph>(client, "Graph", "Handle of one named graph.")
      .def_prop_ro("name", &arango::Graph::name)
      .def("edge_definitions", &arango::Graph::edge_definitions)
      .def("has_edge_definition", &arango::Graph::has_edge_definition, "name"_a)
      .def("create_edge_definition", &arango::Graph::create_edge_definition, "edge_collection"_a,
           "from_vertex_collections"_a, "to_vertex_collections"_a)
      .def("replace_edge_definition", &arango::Graph::replace_edge_definition, "edge_collection"_a,
           "from_vertex_collections"_a, "to_vertex_collections"_a)
      .def("__repr__", [](arango::Graph& g) { return "<Graph " + g.name() + ">"; });

  // `name` and `aql` are properties, while `collection` and `graph` are calls, so a query reads
  // `db.aql.execute(q)` and a document read `db.collection("c").get(key)`. Renaming an argument
  // here breaks callers that pass it by keyword, even when the C++ signature stays the same.
  nb::class_<arango::Database>(client, "StandardDatabase", "Handle of one database.")
      .def_prop_ro("name", &arango::Database::name)
      .def_prop_ro("aql", &arango::Database::aql)
      .def("has_database", &arango::Database::has_database, "name"_a)
      .def("create_database", &arango::Database::create_database, "name"_a)
      .def("has_collection", &arango::Database::has_collection, "name"_a)
      .def("create_collection", &arango::Database::create_collection, "name"_a, "edge"_a = false)
      .def("collection", &arango::Database::collection, "name"_a)
      .def("has_graph", &arango::Database::has_graph, "name"_a)
      .def("create_graph", &arango::Database::create_graph, "name"_a, "edge_definitions"_a.none() = nb::none(),
           "orphan_collections"_a.none() = nb::none())
      .def("graph", &arango::Database::graph, "name"_a)
      .def("__repr__", [](arango::Database& d) { return "<StandardDatabase " + d.name() + ">"; });
}

}  // namespace qv::tarnelle
