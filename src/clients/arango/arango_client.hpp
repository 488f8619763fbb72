// The blocking ArangoDB client: server, database, collection, AQL and named-graph handles with the
// calls a python-arango user knows. Every request goes through one HttpSession per client with the
// GIL released; names in a path are percent-encoded; errors are raised as the types of
// arango_errors.hpp. The Python binding lives in the tarnelle module.
#pragma once

#include "clients/arango/http_session.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

namespace qv::arango {

namespace nb = nanobind;

/// A parsed reply: the status and the JSON body (None when the body was empty or not JSON; then
/// `text` holds its first bytes for messages).
struct Reply {
  long status = 0;
  nb::object body;
  std::string text;
};

/// Requests against one database with one set of credentials, over the client's session.
class Connection {
 public:
  Connection(std::shared_ptr<HttpSession> session, std::string database, std::string username,
             std::string password);

  /// One exchange; `api_path` is appended to "/_db/<database>". Raises the transport error.
  Reply send(HttpMethod method, const std::string& api_path, const std::optional<std::string>& body = std::nullopt,
             const std::string& if_match = {});

  /// send() that raises `error_type` for an error reply.
  Reply send_checked(PyObject* error_type, HttpMethod method, const std::string& api_path,
                     const std::optional<std::string>& body = std::nullopt, const std::string& if_match = {});

  const std::string& database() const { return database_; }
  const std::string& base_url() const { return session_->base_url(); }

 private:
  std::shared_ptr<HttpSession> session_;
  std::string database_;
  std::string prefix_;  // "/_db/<encoded name>"
  std::string username_;
  std::string password_;
};

/// True when the reply is an error: status >= 400, or a body with "error": true.
bool is_error_reply(const Reply& reply);

/// Raises `error_type` with the reply's code, number and message.
[[noreturn]] void raise_reply_error(PyObject* error_type, const Reply& reply);

/// Wire JSON of a Python value (compact, UTF-8).
std::string to_json(nb::handle value);

class Collection {
 public:
  Collection(std::shared_ptr<Connection> connection, std::string name);
  const std::string& name() const { return name_; }

  bool has(nb::handle document);
  nb::object get(nb::handle document);
  nb::object insert(nb::handle document, bool return_new, bool silent, bool overwrite);
  nb::object update(nb::handle document, bool check_rev, bool merge, bool keep_none, bool return_new, bool silent);
  nb::object replace(nb::handle document, bool check_rev, bool return_new, bool silent);
  nb::object remove(nb::handle document, nb::handle rev, bool check_rev, bool ignore_missing, bool return_old,
                    bool silent);
  nb::object count();
  bool truncate();
  nb::object add_index(nb::handle data);

 private:
  /// "/_api/document/<collection>/<key>" for a key, an id of this collection or a document map.
  std::string document_path(nb::handle document, std::string* rev_out);

  std::shared_ptr<Connection> connection_;
  std::string name_;
  std::string encoded_name_;
};

class Aql {
 public:
  explicit Aql(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  /// Runs the query and reads its cursor to the end; returns every row in order as one list.
  nb::object execute(nb::handle query, bool count, nb::handle batch_size, nb::handle ttl, nb::handle bind_vars);

 private:
  std::shared_ptr<Connection> connection_;
};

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
  std::string name_;
  std::string path_;  // "/_api/gharial/<encoded name>"
};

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
  std::shared_ptr<Connection> connection_;
};

class Client {
 public:
  /// `hosts`: one URL, a comma-separated list or a sequence of URLs; the first is used.
  explicit Client(nb::handle hosts);
  Database db(nb::handle name, nb::handle username, nb::handle password);
  void close();
  const std::string& base_url() const { return session_->base_url(); }

 private:
  std::shared_ptr<HttpSession> session_;
};

}  // namespace qv::arango
