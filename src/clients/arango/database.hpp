// Handle of one database: databases, collections, graphs and AQL.
#pragma once

#include "clients/arango/aql.hpp"
#include "clients/arango/collection.hpp"
#include "clients/arango/graph.hpp"

#include <memory>
#include <string>

namespace qv::arango {

// Hands out Aql, Collection and Graph objects that share its Connection, and so its database and
// credentials. Copies of a Database share it as well.
class Database {
 public:
  explicit Database(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  const std::string& name() const { return connection_->database(); }

  Aql aql() const { return Aql(connection_); }
  bool has_database(nb::handle name);
  bool create_database(nb::handle name);
  bool has_collection(nb::handle name);
  Collection create_collection(nb::handle name, bool edge);
  Collection collection(nb::handle name);
  bool has_graph(nb::handle name);
  Graph create_graph(nb::handle name, nb::handle edge_definitions, nb::handle orphan_collections);
  Graph graph(nb::handle name);

 private:
  // Shared ownership lets a handle outlive the Database it came from. It must not be null, as
  // name() reads through it unchecked.
  std::shared_ptr<Connection> connection_;
};

}  // namespace qv::arango
