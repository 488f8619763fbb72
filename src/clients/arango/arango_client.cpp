// The blocking ArangoDB client. Needs the GIL except inside HttpSession::perform, around which
// Connection::send releases it.
#include "clients/arango/arango_client.hpp"

#include "clients/arango/arango_errors.hpp"
#include "core/percent_encoding.hpp"
#include "py/json_reader.hpp"
#include "py/json_writer.hpp"
#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::arango {

namespace {

/// Text of a name argument; anything else is refused with TypeError.
std::string text_arg(nb::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  // The copy owns its bytes, so it stays usable while the GIL is released.
  return std::string(qv::py::py_utf8(value));
}

std::string encoded(nb::handle value, const char* what) { return core::percent_encode(text_arg(value, what)); }

// Last resort for an error text: raise_reply_error turns to it when the reply has neither an
// errorMessage nor kept body text. A status without a case here, such as 418, gives "HTTP error".
const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "HTTP error";
  }
}

// Looks up one top-level field of a reply. A missing body, a body that is not a map, an absent key
// and a JSON null come out alike as None, so callers need one test for "not there".
nb::object body_item(const Reply& reply, const char* key) {
  if (!reply.body.is_valid() || !PyDict_Check(reply.body.ptr())) return nb::none();
  PyObject* item = PyDict_GetItemString(reply.body.ptr(), key);  // borrowed
  // The dict just lends the item; a reference of our own keeps it alive after the reply is
  // overwritten or goes out of scope.
  return item ? nb::borrow(item) : nb::none();
}

/// A 404 that names the missing thing itself (by its error number), not an unknown database or
/// route. A reply without a body (HEAD) cannot say more than its status.
bool is_missing(const Reply& reply, long error_num) {
  if (reply.status != 404) return false;
  nb::object number = body_item(reply, "errorNum");
  // Without an errorNum the status alone decides. With one it must match: Collection::get passes
  // 1202, so a 404 carrying 1203 (no such collection) is not a missing document and ends up raised
  // as an error.
  return number.is_none() || (PyLong_Check(number.ptr()) && PyLong_AsLong(number.ptr()) == error_num);
}

constexpr long kDocumentNotFound = 1202;
constexpr long kCollectionNotFound = 1203;
constexpr long kGraphNotFound = 1924;

/// Query string flag: "true" or "false".
const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string to_json(nb::handle value) { return qv::py::json_dumps(value, qv::py::kWire); }

// ---- Connection ----

Connection::Connection(std::shared_ptr<HttpSession> session, std::string database, std::string username,
                       std::string password)
    : session_(std::move(session)),
      database_(std::move(database)),
      prefix_("/_db/" + core::percent_encode(database_)),
      username_(std::move(username)),
      password_(std::move(password)) {}

// An error status does not raise here, a transport failure does. Callers for which some error
// replies are a valid answer use this directly; the others go through send_checked.
Reply Connection::send(HttpMethod method, const std::string& api_path, const std::optional<std::string>& body,
                       const std::string& if_match) {
  HttpRequest request;
  request.method = method;
  // With database "shop" and api_path "/_api/cursor" the target is "/_db/shop/_api/cursor", which
  // ties the request to this connection's database.
  request.target = prefix_ + api_path;
  // Points into the caller's optional without a copy; null stands for no body. The string outlives
  // the request because perform runs within this call.
  request.body = body ? &*body : nullptr;
  request.if_match = if_match;
  request.username = username_;
  request.password = password_;
  // Response bodies reuse one buffer per thread instead of returning a large one to the
  // system after every call and faulting fresh pages in for the next.
  thread_local std::string spare_body;
  request.body_buffer = &spare_body;

  HttpResponse response;
  // TransportFailure is caught while the GIL is released, when no Python exception may be created.
  // Its text is carried out of the block and raised below, once the GIL is held again.
  std::string failure;
  {
    nb::gil_scoped_release released;
    try {
      response = session_->perform(request);
    } catch (const TransportFailure& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) raise_transport_error(failure);

  Reply reply;
  reply.status = response.status;
  reply.body = nb::none();
  if (!response.body.empty()) {
    // The reader is given the capacity as well as the size, so room for the padding has to exist
    // behind the text. Reserving may move the buffer, hence data() is taken afterwards.
    response.body.reserve(response.body.size() + qv::py::json_padding());
    try {
      reply.body = qv::py::json_read_padded(response.body.data(), response.body.size(), response.body.capacity());
    } catch (nb::python_error&) {
      // Not JSON (a proxy's error page, say): keep a short prefix of the text for the message.
      reply.text = response.body.substr(0, 200);
    }
  }
  // Hands the buffer back for this thread's next call, unless it has grown past 256 MiB (256 << 20
  // bytes); keeping that would pin the memory for as long as the thread lives.
  if (response.body.capacity() <= (size_t(256) << 20)) spare_body = std::move(response.body);
  return reply;
}

Reply Connection::send_checked(PyObject* error_type, HttpMethod method, const std::string& api_path,
                               const std::optional<std::string>& body, const std::string& if_match) {
  Reply reply = send(method, api_path, body, if_match);
  if (is_error_reply(reply)) raise_reply_error(error_type, reply);
  return reply;
}

bool is_error_reply(const Reply& reply) {
  if (reply.status >= 400) return true;
  // Below 400 the body can still flag a failure. The test is for the True object itself, so a
  // missing field or a value such as 1 does not count as an error.
  nb::object error = body_item(reply, "error");
  return error.ptr() == Py_True;
}

void raise_reply_error(PyObject* error_type, const Reply& reply) {
  nb::object number = body_item(reply, "errorNum");
  nb::object message = body_item(reply, "errorMessage");
  // The server's own message wins, then the kept start of a non-JSON body, then the phrase for the
  // status: an HTML 502 page shows its first 200 bytes at most, an empty 503 reads "Service
  // Unavailable".
  if (message.is_none())
    message = nb::str(reply.text.empty() ? reason_phrase(reply.status) : reply.text.c_str());
  raise_server_error(error_type, reply.status, number, message);
}

// ---- Collection ----

Collection::Collection(std::shared_ptr<Connection> connection, std::string name)
    : connection_(std::move(connection)), name_(std::move(name)), encoded_name_(core::percent_encode(name_)) {}

// Turns a key, an ID or a document map into the route of that document and rejects an ID of
// another collection. rev_out may be null; it is written just when a map holds a string _rev, so
// callers pass an empty string, and one that stays empty means no revision.
std::string Collection::document_path(nb::handle document, std::string* rev_out) {
  std::string key;
  if (PyUnicode_Check(document.ptr())) {
    std::string text(qv::py::py_utf8(document));
    auto slash = text.find('/');
    if (slash == std::string::npos) {
      key = std::move(text);
    } else {
      // The text before the first slash is compared with the whole collection name. In collection
      // "users", "users/42" gives key "42", while "user/42" and "users2/42" are refused.
      if (text.compare(0, slash, name_) != 0)
        raise_document_parse_error("bad collection name in document ID \"" + text + "\"");
      key = text.substr(slash + 1);
    }
  } else if (PyDict_Check(document.ptr())) {
    PyObject* id = PyDict_GetItemString(document.ptr(), "_id");
    PyObject* k = PyDict_GetItemString(document.ptr(), "_key");
    // _id wins over _key when a map has both, and _key is then not checked.
    if (id) {
      if (!PyUnicode_Check(id)) raise_document_parse_error("field \"_id\" must be a string");
      std::string text(qv::py::py_utf8(id));
      // The length test comes first so that the index name_.size() stays inside the text. For
      // "users" that is position 5: "users/42" has the slash there, "users2/42" has a "2" and is
      // refused.
      if (text.size() <= name_.size() || text.compare(0, name_.size(), name_) != 0 || text[name_.size()] != '/')
        raise_document_parse_error("bad collection name in document ID \"" + text + "\"");
      key = text.substr(name_.size() + 1);
    } else if (k) {
      if (!PyUnicode_Check(k)) raise_document_parse_error("field \"_key\" must be a string");
      key = std::string(qv::py::py_utf8(k));
    } else {
      raise_document_parse_error("field \"_key\" or \"_id\" required");
    }
    if (rev_out) {
      PyObject* rev = PyDict_GetItemString(document.ptr(), "_rev");
      if (rev && PyUnicode_Check(rev)) *rev_out = std::string(qv::py::py_utf8(rev));
    }
  } else {
    raise_document_parse_error("document must be a key, a document ID or a document map");
  }
  // The key is one path segment: a "/" or "?" in it cannot reach another route.
  return "/_api/document/" + encoded_name_ + "/" + core::percent_encode(key);
}

bool Collection::has(nb::handle document) {
  // HEAD brings no body, so the status decides: a 404 has no errorNum to contradict it and means
  // false. Other errors are raised, not reported as absence.
  Reply reply = connection_->send(HttpMethod::head, document_path(document, nullptr));
  if (is_missing(reply, kDocumentNotFound)) return false;
  if (is_error_reply(reply)) raise_reply_error(error_types().server_error, reply);
  return true;
}

nb::object Collection::get(nb::handle document) {
  // Uses send because a 404 for the document itself is an answer here, None. A 404 for the
  // collection still raises.
  Reply reply = connection_->send(HttpMethod::get, document_path(document, nullptr));
  if (is_missing(reply, kDocumentNotFound)) return nb::none();
  if (is_error_reply(reply)) raise_reply_error(error_types().server_error, reply);
  return reply.body;
}

nb::object Collection::insert(nb::handle document, bool return_new, bool silent, bool overwrite) {
  if (!PyDict_Check(document.ptr())) raise_document_parse_error("document must be a map");
  // A key, if there is one, travels inside the body, so the route ends at the collection:
  // "/_api/document/users?returnNew=true&silent=false&overwrite=false".
  std::string path = "/_api/document/" + encoded_name_ + "?returnNew=" + flag(return_new) +
                     "&silent=" + flag(silent) + "&overwrite=" + flag(overwrite);
  Reply reply = connection_->send_checked(error_types().document_insert_error, HttpMethod::post, path,
                                          to_json(document));
  if (silent) return nb::bool_(true);
  return reply.body;
}

nb::object Collection::update(nb::handle document, bool check_rev, bool merge, bool keep_none, bool return_new,
                              bool silent) {
  std::string rev;
  // document_path fills rev while it builds the route. mergeObjects decides about nested maps:
  // with {a: {x: 1}} stored and {a: {y: 2}} sent, true gives {a: {x: 1, y: 2}} and false gives {a:
  // {y: 2}}. With keepNull=false a null attribute removes the stored one.
  std::string path = document_path(document, &rev) + "?keepNull=" + flag(keep_none) +
                     "&mergeObjects=" + flag(merge) + "&returnNew=" + flag(return_new) + "&silent=" + flag(silent);
  // Without check_rev the write is unconditional. With it, rev goes along as if_match, and a
  // document changed in the meantime is refused with 412, raised as document_update_error. A
  // document without _rev is written unconditionally either way.
  if (!check_rev) rev.clear();
  Reply reply = connection_->send_checked(error_types().document_update_error, HttpMethod::patch, path,
                                          to_json(document), rev);
  if (silent) return nb::bool_(true);
  return reply.body;
}

nb::object Collection::replace(nb::handle document, bool check_rev, bool return_new, bool silent) {
  std::string rev;
  std::string path =
      document_path(document, &rev) + "?returnNew=" + flag(return_new) + "&silent=" + flag(silent);
  if (!check_rev) rev.clear();
  // PUT stores the sent map as the whole document, so attributes missing from it are gone
  // afterwards; update uses PATCH and keeps them.
  Reply reply = connection_->send_checked(error_types().document_update_error, HttpMethod::put, path,
                                          to_json(document), rev);
  if (silent) return nb::bool_(true);
  return reply.body;
}

nb::object Collection::remove(nb::handle document, nb::handle rev, bool check_rev, bool ignore_missing,
                              bool return_old, bool silent) {
  std::string document_rev;
  std::string path =
      document_path(document, &document_rev) + "?returnOld=" + flag(return_old) + "&silent=" + flag(silent);
  // An explicit rev takes precedence over the _rev found in the document. Its type is checked even
  // if check_rev then discards both.
  if (!rev.is_none()) document_rev = text_arg(rev, "rev");
  if (!check_rev) document_rev.clear();
  Reply reply = connection_->send(HttpMethod::del, path, std::nullopt, document_rev);
  // This must come before the general error test, which would raise for the same 404. False thus
  // means there was nothing to delete.
  if (ignore_missing && is_missing(reply, kDocumentNotFound)) return nb::bool_(false);
  if (is_error_reply(reply)) raise_reply_error(error_types().document_delete_error, reply);
  // return_old has an effect only without silent; other successful removals give True.
  if (return_old && !silent) return body_item(reply, "old");
  return nb::bool_(true);
}

nb::object Collection::count() {
  Reply reply =
      connection_->send_checked(error_types().server_error, HttpMethod::get, "/_api/collection/" + encoded_name_ + "/count");
  // Gives None, not 0, when the reply has no count, so such a reply is not mistaken for an empty
  // collection.
  return body_item(reply, "count");
}

bool Collection::truncate() {
  connection_->send_checked(error_types().server_error, HttpMethod::put, "/_api/collection/" + encoded_name_ + "/truncate");
  return true;
}

nb::object Collection::add_index(nb::handle data) {
  if (!PyDict_Check(data.ptr())) {
    PyErr_SetString(PyExc_TypeError, "index data must be a map");
    throw nb::python_error();
  }
  Reply reply = connection_->send_checked(error_types().server_error, HttpMethod::post,
                                          "/_api/index?collection=" + encoded_name_, to_json(data));
  nb::dict out;
  if (PyDict_Check(reply.body.ptr())) {
    for (auto [key, value] : nb::borrow<nb::dict>(reply.body)) {
      if (PyUnicode_Check(key.ptr())) {
        std::string_view k = qv::py::py_utf8(key);
        if (k == "code" || k == "error") continue;
      }
      out[key] = value;
    }
  }
  return out;
}

// ---- Aql ----

namespace {

/// Text of a cursor or batch id as it goes into a path (the server sends ids as strings and batch
/// ids as numbers).
std::string path_segment(nb::handle value) { return core::percent_encode(std::string(qv::py::py_utf8(nb::str(value)))); }

/// Deletes a cursor the client no longer reads; a failure here is not the caller's concern (the
/// server drops the cursor at its TTL in any case), so it is swallowed.
void discard_cursor(Connection& connection, const std::string& cursor_path) noexcept {
  try {
    connection.send(HttpMethod::del, cursor_path);
  } catch (...) {
  }
}

}  // namespace

nb::object Aql::execute(nb::handle query, bool count, nb::handle batch_size, nb::handle ttl, nb::handle bind_vars) {
  text_arg(query, "query");
  nb::dict request;
  request["query"] = query;
  if (count) request["count"] = nb::bool_(true);
  if (!batch_size.is_none()) request["batchSize"] = batch_size;
  if (!ttl.is_none()) request["ttl"] = ttl;
  if (!bind_vars.is_none()) request["bindVars"] = bind_vars;
  // Every later batch is asked for by its number (POST /_api/cursor/<id>/<batch>), which the server
  // answers the same way when asked twice. libcurl re-sends a request once when a kept-alive
  // connection turns out dead before the answer; with the plain "next batch" call a re-send after
  // the server had already moved on would skip a batch without a word.
  nb::dict options;
  options["allowRetry"] = nb::bool_(true);
  request["options"] = options;
  PyObject* error_type = error_types().aql_query_error;
  Reply reply = connection_->send_checked(error_type, HttpMethod::post, "/_api/cursor", to_json(request));

  nb::object rows = body_item(reply, "result");
  if (!PyList_Check(rows.ptr())) rows = nb::list();
  // A result that fits in one batch comes without a cursor id: nothing is left on the server.
  nb::object id = body_item(reply, "id");
  if (id.is_none()) return rows;
  // With id "77" and nextBatchId 2 the next request goes to "/_api/cursor/77/2".
  const std::string cursor_path = "/_api/cursor/" + path_segment(id);
  try {
    while (qv::py::py_truthy(body_item(reply, "hasMore"))) {
      nb::object next = body_item(reply, "nextBatchId");
      // Servers before 3.11 know no batch numbers; there only the plain call exists.
      std::string path = next.is_none() ? cursor_path : cursor_path + "/" + path_segment(next);
      reply = connection_->send_checked(error_type, HttpMethod::post, path);
      nb::object batch = body_item(reply, "result");
      // A start index beyond the end is clamped to the length, so this appends in place and keeps
      // the row order: 1000 rows plus a batch of 500 make 1500. rows holds its own reference, so
      // replacing reply does not free the list.
      if (PyList_Check(batch.ptr()) && PyList_SetSlice(rows.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, batch.ptr()) < 0)
        throw nb::python_error();
    }
  } catch (...) {
    // A cursor abandoned half-read would otherwise hold its rows on the server until its TTL.
    discard_cursor(*connection_, cursor_path);
    // discard_cursor cannot throw, so the caller gets the error that broke off the reading and not
    // one from the clean-up.
    throw;
  }
  // With retries allowed the server keeps the last batch until told otherwise; a server that has
  // already dropped the cursor answers 404, which is fine here.
  discard_cursor(*connection_, cursor_path);
  return rows;
}

// ---- Graph ----

Graph::Graph(std::shared_ptr<Connection> connection, std::string name)
    : connection_(std::move(connection)), name_(std::move(name)), path_("/_api/gharial/" + core::percent_encode(name_)) {}

// Asks the server anew on each call, so the methods built on it see the current state; nothing is
// cached.
nb::object Graph::definitions_raw() {
  Reply reply = connection_->send_checked(error_types().server_error, HttpMethod::get, path_);
  nb::object graph = body_item(reply, "graph");
  if (PyDict_Check(graph.ptr())) {
    PyObject* defs = PyDict_GetItemString(graph.ptr(), "edgeDefinitions");
    if (defs && PyList_Check(defs)) return nb::borrow(defs);
  }
  return nb::list();
}

// Renames the server's fields to the names create_graph accepts, so the returned list can be
// passed to it as it is.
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

/// The gharial body of one edge definition, as create and replace send it.
static std::string edge_definition_body(nb::handle collection, nb::handle from, nb::handle to) {
  nb::dict body;
  body["collection"] = collection;
  body["from"] = from;
  body["to"] = to;
  return to_json(body);
}

bool Graph::has_edge_definition(nb::handle name) {
  for (nb::handle def : definitions_raw())
    if (qv::py::py_eq(def["collection"], name)) return true;
  return false;
}

Collection Graph::create_edge_definition(nb::handle edge_collection, nb::handle from_vertex_collections,
                                         nb::handle to_vertex_collections) {
  std::string name = text_arg(edge_collection, "edge_collection");
  // POST on the graph's "/edge" adds a definition. The handle is built after the check, so a
  // refused request gives the caller an exception and no Collection.
  connection_->send_checked(error_types().server_error, HttpMethod::post, path_ + "/edge",
                            edge_definition_body(edge_collection, from_vertex_collections, to_vertex_collections));
  return Collection(connection_, name);
}

Collection Graph::replace_edge_definition(nb::handle edge_collection, nb::handle from_vertex_collections,
                                          nb::handle to_vertex_collections) {
  std::string name = text_arg(edge_collection, "edge_collection");
  // PUT with the edge collection in the route replaces the definition that exists for it. The name
  // goes out twice, percent-encoded in the path and as plain text in the body.
  connection_->send_checked(error_types().server_error, HttpMethod::put,
                            path_ + "/edge/" + core::percent_encode(name),
                            edge_definition_body(edge_collection, from_vertex_collections, to_vertex_collections));
  return Collection(connection_, name);
}

// ---- Database ----

bool Database::has_database(nb::handle name) {
  // Called for the type check alone: without it a value of a wrong type would be looked up in the
  // list and read as an absent database.
  text_arg(name, "name");
  Reply reply = connection_->send_checked(error_types().server_error, HttpMethod::get, "/_api/database");
  nb::object names = body_item(reply, "result");
  return PyList_Check(names.ptr()) && PySequence_Contains(names.ptr(), name.ptr()) == 1;
}

bool Database::create_database(nb::handle name) {
  text_arg(name, "name");
  nb::dict body;
  body["name"] = name;
  connection_->send_checked(error_types().server_error, HttpMethod::post, "/_api/database", to_json(body));
  return true;
}

bool Database::has_collection(nb::handle name) {
  Reply reply = connection_->send(HttpMethod::get, "/_api/collection/" + encoded(name, "name"));
  // A 404 for an unknown database carries another number and still raises, so a wrong connection
  // does not look like a missing collection.
  if (is_missing(reply, kCollectionNotFound)) return false;
  if (is_error_reply(reply)) raise_reply_error(error_types().server_error, reply);
  return true;
}

Collection Database::create_collection(nb::handle name, bool edge) {
  std::string text = text_arg(name, "name");
  nb::dict body;
  body["name"] = name;
  // ArangoDB's collection types: 3 holds edges, 2 holds documents.
  body["type"] = nb::int_(edge ? 3 : 2);
  connection_->send_checked(error_types().server_error, HttpMethod::post, "/_api/collection", to_json(body));
  return Collection(connection_, text);
}

// Sends nothing: the handle is made whether or not the collection exists, and a wrong name shows
// on a later request.
Collection Database::collection(nb::handle name) { return Collection(connection_, text_arg(name, "name")); }

bool Database::has_graph(nb::handle name) {
  Reply reply = connection_->send(HttpMethod::get, "/_api/gharial/" + encoded(name, "name"));
  if (is_missing(reply, kGraphNotFound)) return false;
  if (is_error_reply(reply)) raise_reply_error(error_types().server_error, reply);
  return true;
}

Graph Database::create_graph(nb::handle name, nb::handle edge_definitions, nb::handle orphan_collections) {
  std::string text = text_arg(name, "name");
  nb::dict body;
  body["name"] = name;
  nb::list definitions;
  // None sends an empty list. Otherwise the caller's field names are mapped to the server's, the
  // reverse of Graph::edge_definitions. A definition that lacks one of the three fails here,
  // before a request goes out.
  if (!edge_definitions.is_none()) {
    for (nb::handle def : edge_definitions) {
      nb::dict item;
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

// ---- Client ----

Client::Client(nb::handle hosts) {
  std::string first;
  if (PyUnicode_Check(hosts.ptr())) {
    std::string text(qv::py::py_utf8(hosts));
    // The part before the first comma is used, so "a, b" connects to a and ignores b. Without a
    // comma, find returns npos and substr keeps the whole text.
    first = text.substr(0, text.find(','));
  } else {
    nb::object items = nb::list(hosts);
    if (nb::len(items) == 0) {
      PyErr_SetString(PyExc_ValueError, "hosts must name at least one server");
      throw nb::python_error();
    }
    first = text_arg(items[0], "host");
  }
  while (!first.empty() && first.front() == ' ') first.erase(first.begin());
  while (!first.empty() && first.back() == ' ') first.pop_back();
  try {
    session_ = std::make_shared<HttpSession>(parse_server_address(first));
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    throw nb::python_error();
  }
}

Database Client::db(nb::handle name, nb::handle username, nb::handle password) {
  // The handles share this client's one session, while the database and the credentials sit in the
  // Connection. No request is made, so a wrong name or password shows up with a later call.
  return Database(std::make_shared<Connection>(session_, text_arg(name, "name"), text_arg(username, "username"),
                                               text_arg(password, "password")));
}

void Client::close() {
  nb::gil_scoped_release released;  // waits for an exchange another thread may have in flight
  // The session is shared with the handles that db gave out, so closing it affects them too.
  session_->close();
}

}  // namespace qv::arango
