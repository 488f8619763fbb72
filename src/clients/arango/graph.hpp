// Handle of one named graph: its edge definitions.
#pragma once

#include "clients/arango/collection.hpp"

#include <memory>
#include <string>

namespace qv::arango {

// Lists, tests, creates and replaces the edge definitions of one graph over a shared connection.
// Both readers go through definitions_raw(), which asks the server each time, so no definition is
// held here and none can go stale.
class Graph {
 public:
  Graph(std::shared_ptr<Connection> connection, std::string name);
  const std::string& name() const { return name_; }

  nb::object edge_definitions();
  bool has_edge_definition(nb::handle name);
  Collection create_edge_definition(nb::handle edge_collection, nb::handle from_vertex_collections,
                                    nb::handle to_vertex_collections);
  Collection replace_edge_definition(nb::handle edge_collection, nb::handle from_vertex_collections,
                                     nb::handle to_vertex_collections);

 private:
  nb::object definitions_raw();

  std::shared_ptr<Connection> connection_;
  // Must stay declared before path_, whose initializer reads it.
  std::string name_;
  std::string path_;  // "/_api/gharial/<encoded name>"
};

}  // namespace qv::arango
