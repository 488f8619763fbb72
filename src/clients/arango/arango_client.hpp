// The blocking ArangoDB client: server, database, collection, AQL and named-graph handles with the
// calls a python-arango user knows. Every request goes through the client's HttpSession with the
// GIL released; names in a path are percent-encoded; errors are raised as the types of
// arango_errors.hpp. The Python binding lives in the tarnelle module.
//
// Including this header brings in the whole client; each class has its own header:
//   connection.hpp  Reply, Connection and the judging of replies
//   collection.hpp  Collection
//   aql.hpp         Aql
//   graph.hpp       Graph
//   database.hpp    Database
//   client.hpp      Client
#pragma once

#include "clients/arango/aql.hpp"
#include "clients/arango/arango_errors.hpp"
#include "clients/arango/client.hpp"
#include "clients/arango/collection.hpp"
#include "clients/arango/connection.hpp"
#include "clients/arango/database.hpp"
#include "clients/arango/graph.hpp"
#include "clients/arango/http_session.hpp"
