// AQL execution: runs a query and reads its cursor to the end.
#pragma once

#include "clients/arango/connection.hpp"

#include <memory>

namespace qv::arango {

class Aql {
 public:
  explicit Aql(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  /// Runs the query and reads its cursor to the end; returns every row in order as one list.
  nb::object execute(nb::handle query, bool count, nb::handle batch_size, nb::handle ttl, nb::handle bind_vars);

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace qv::arango
