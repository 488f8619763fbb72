// AsyncQdrantClient: each method writes its REST request, sends it through the HTTP client
// on the running loop and turns the reply's "result" into model objects.
#include "clients/qdrant/qdrant_client.hpp"

#include "clients/qdrant/qdrant_hits.hpp"
#include "clients/qdrant/qdrant_models.hpp"
#include "core/percent_encoding.hpp"
#include "py/coro.hpp"
#include "py/json_reader.hpp"
#include "py/json_writer.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <optional>

namespace qv::qdrant {

namespace {

using py::Coro;
using namespace nb::literals;

PyObject* g_unexpected = nullptr;
PyObject* g_handling = nullptr;
PyObject* g_client_type = nullptr;
PyObject* g_models = nullptr;
PyObject* g_query_points = nullptr;  ///< the class's own query_points, to tell a replaced one

struct AsyncQdrantClient {
  std::shared_ptr<ClientState> state;
};

// ---- request writing ------------------------------------------------------------------

/// One path segment or query value, percent-encoded from str(value)'s UTF-8.
std::string segment(nb::handle value) {
  nb::str text = py::py_str(value);
  return core::percent_encode(py::py_utf8(text));
}

std::string collection_path(nb::handle name, const char* rest = "") {
  return "/collections/" + segment(name) + rest;
}

/// Builds a JSON object member by member, leaving out None values.
class Body {
 public:
  explicit Body(size_t reserve = 0) {
    out_.reserve(reserve);
    out_ += '{';
  }
  Body& field(const char* key, nb::handle v) {
    if (!v.is_valid() || v.is_none()) return *this;
    open(key);
    write_json(out_, v);
    return *this;
  }
  Body& vector(const char* key, nb::handle v) {
    if (!v.is_valid() || v.is_none()) return *this;
    open(key);
    write_vector(out_, v);
    return *this;
  }
  /// A query: a vector, sparse vector or point id becomes {"nearest": ...}; models go as they are.
  Body& query(const char* key, nb::handle v) {
    if (!v.is_valid() || v.is_none()) return *this;
    open(key);
    bool model = PyObject_TypeCheck(v.ptr(), (PyTypeObject*)model_type("NearestQuery").ptr()) ||
                 PyObject_TypeCheck(v.ptr(), (PyTypeObject*)model_type("FusionQuery").ptr());
    if (model) {
      write_json(out_, v);
    } else {
      out_ += "{\"nearest\":";
      write_vector(out_, v);
      out_ += '}';
    }
    return *this;
  }
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void open(const char* key) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string out_;
};

/// "?wait=true&ordering=weak" style query strings.
class Query {
 public:
  Query& flag(const char* key, nb::handle v) {
    if (!v.is_valid() || v.is_none()) return *this;
    return text(key, py_bool(v) ? "true" : "false");
  }
  Query& value(const char* key, nb::handle v) {
    if (!v.is_valid() || v.is_none()) return *this;
    // WriteOrdering(type=...) or an enum or a plain text/number
    nb::object x = nb::borrow(v);
    if (nb::hasattr(x, "type") && !PyUnicode_Check(x.ptr())) x = x.attr("type");
    if (!PyUnicode_CheckExact(x.ptr()) && !PyLong_CheckExact(x.ptr()) && nb::hasattr(x, "value")) x = x.attr("value");
    return text(key, segment(x));
  }
  std::string str() const { return q_; }

 private:
  static bool py_bool(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
  }
  Query& text(const char* key, const std::string& value) {
    q_ += q_.empty() ? '?' : '&';
    q_ += key;
    q_ += '=';
    q_ += value;
    return *this;
  }
  std::string q_;
};

// ---- exchange ------------------------------------------------------------------------------

/// A method's `timeout` (seconds the server may take) also bounds the request, as in qdrant-client;
/// None or a value that is not positive leaves the client's limit.
double request_timeout(nb::handle timeout) {
  if (!timeout.is_valid() || timeout.is_none()) return -1;
  double seconds = PyFloat_AsDouble(timeout.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return seconds > 0 ? seconds : -1;
}

http::Pending send(const std::shared_ptr<ClientState>& s, const char* method, std::string path, std::string body,
                   double timeout) {
  http::Request req;
  req.method = method;
  req.timeout = timeout;
  req.url = s->base + path;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!s->api_key.empty()) req.headers.emplace_back("api-key", s->api_key);
  req.body = std::move(body);
  return s->http->start(std::move(req));
}

/// Header text as httpx decodes it: UTF-8, or Latin-1 for bytes that are not UTF-8.
nb::str header_text(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict");
  if (!text) {
    PyErr_Clear();
    text = PyUnicode_DecodeLatin1(bytes.data(), (Py_ssize_t)bytes.size(), "strict");
  }
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

/// UnexpectedResponse for a status outside 2xx. A server may quote the request (its headers, its
/// URL) in the body or the headers: the client's secrets are taken out of all of it.
[[noreturn]] void raise_unexpected(const ClientState& s, const http::Response& r) {
  std::string body = s.secrets.scrub(r.body);
  nb::object content = nb::bytes(body.data(), body.size());
  std::string phrase;
  try {
    phrase = nb::cast<std::string>(nb::module_::import_("http").attr("HTTPStatus")(r.status).attr("phrase"));
  } catch (nb::python_error&) {
  }
  nb::object shown = body.size() <= 200 ? content
                                        : nb::object(nb::bytes(body.data(), 200) + nb::bytes(" (...)", 6));
  std::string status = std::to_string(r.status) + " " + (phrase.empty() ? "(Unrecognized Status Code)" : "(" + phrase + ")");
  std::string text = "Unexpected Response: " + status + "\nRaw response content:\n" +
                     nb::cast<std::string>(nb::repr(shown));
  nb::object exc = nb::handle(g_unexpected)(nb::str(text.c_str()));
  exc.attr("status_code") = r.status;
  exc.attr("reason_phrase") = phrase;
  exc.attr("content") = content;
  nb::dict headers;
  for (const auto& [k, v] : r.headers) headers[header_text(s.secrets.scrub(k))] = header_text(s.secrets.scrub(v));
  exc.attr("headers") = headers;
  py::raise_object(exc);
}

[[noreturn]] void raise_handling(const char* message, nb::object source) {
  nb::object exc = nb::handle(g_handling)(nb::str(message));
  exc.attr("source") = source;
  PyException_SetCause(exc.ptr(), Py_NewRef(source.ptr()));
  py::raise_object(exc);
}

/// ResponseHandlingException for a reply whose JSON does not have the shape of the method's result.
[[noreturn]] void bad_reply(const char* what) {
  std::string message = std::string("Qdrant reply does not match the expected result: ") + what;
  nb::object source = nb::handle(PyExc_ValueError)(nb::str(message.c_str()));
  raise_handling(message.c_str(), source);
}

/// The reply's "result", or the client's error: UnexpectedResponse for a status outside 2xx,
/// ResponseHandlingException for a body that is not a JSON object, and, as qdrant-client's
/// `assert result is not None`, AssertionError(`none_message`) for a null or missing result.
nb::object result_of(const ClientState& s, http::Response& r, const char* none_message) {
  if (r.status < 200 || r.status >= 300) raise_unexpected(s, r);
  nb::object doc;
  try {
    doc = py::json_read_padded(r.body.data(), r.body.size(), r.body.capacity());
  } catch (nb::python_error& e) {
    raise_handling("Qdrant reply is not valid JSON", nb::borrow(e.value()));
  }
  if (!PyDict_Check(doc.ptr())) bad_reply("the body is not a JSON object");
  PyObject* res = PyDict_GetItemString(doc.ptr(), "result");
  if (!res || res == Py_None) py::raise(PyExc_AssertionError, none_message);
  return nb::borrow(res);
}

/// result[key] when `result` is an object holding it with the JSON type `check` accepts.
nb::object member(nb::handle result, const char* key, int (*check)(PyObject*), const char* what) {
  if (!PyDict_Check(result.ptr())) bad_reply(what);
  PyObject* v = PyDict_GetItemString(result.ptr(), key);
  if (!v || !check(v)) bad_reply(what);
  return nb::borrow(v);
}

int is_list(PyObject* v) { return PyList_Check(v); }
int is_int(PyObject* v) { return PyLong_Check(v) && !PyBool_Check(v); }
int is_bool(PyObject* v) { return PyBool_Check(v); }
int is_any(PyObject*) { return 1; }

enum class Reply { boolean, update, query, scroll, collections, info, count, exists, hits };

nb::object convert(Reply kind, nb::handle result) {
  switch (kind) {
    case Reply::boolean:
      if (!PyBool_Check(result.ptr())) bad_reply("result is not a boolean");
      return nb::borrow(result);
    case Reply::update:
      member(result, "status", is_any, "result.status is missing");
      return update_result(result);
    case Reply::query: {
      nb::dict f;
      f["points"] = scored_points(member(result, "points", is_list, "result.points is not a list"));
      return make_model("QueryResponse", f);
    }
    case Reply::scroll: {
      nb::object points = member(result, "points", is_list, "result.points is not a list");
      PyObject* n = PyDict_GetItemString(result.ptr(), "next_page_offset");
      return nb::make_tuple(records(points), nb::borrow(n ? n : Py_None));
    }
    case Reply::collections:
      member(result, "collections", is_list, "result.collections is not a list");
      return collections_response(result);
    case Reply::info:
      if (!PyDict_Check(result.ptr())) bad_reply("result is not an object");
      return collection_info(result);
    case Reply::count: {
      nb::dict f;
      f["count"] = member(result, "count", is_int, "result.count is not an integer");
      return make_model("CountResult", f);
    }
    case Reply::exists:
      return member(result, "exists", is_bool, "result.exists is not a boolean");
    case Reply::hits:
      return hits_from_reply(convert(Reply::query, result));
  }
  return nb::none();
}

/// What a method's reply becomes, and qdrant-client's words for a reply without a result.
struct ReplyKind {
  Reply kind;
  const char* none_message;
};

Coro exchange(std::shared_ptr<ClientState> s, const char* method, std::string path, std::string body, ReplyKind reply,
              double timeout = -1) {
  const Reply kind = reply.kind;
  http::Pending call = send(s, method, std::move(path), std::move(body), timeout);
  co_await call.future();
  if (kind == Reply::hits) {
    // Hits straight from the reply's JSON when it has the plain shape; otherwise as below.
    http::Response& r = call.response();
    if (r.status >= 200 && r.status < 300) {
      nb::object hits = hits_from_body(r.body.data(), r.body.size(), r.body.capacity());
      if (hits.is_valid()) co_return hits;
    }
  }
  nb::object result = result_of(*s, call.response(), reply.none_message);
  co_return convert(kind, result);
}

std::shared_ptr<ClientState> state_of(nb::handle self) {
  return nb::cast<AsyncQdrantClient&>(self).state;
}

// ---- methods ------------------------------------------------------------------------------
// Each body writes its request on the first send (like qdrant-client, bad arguments
// surface when the coroutine runs) and awaits one exchange.

Coro get_collections(nb::object self) {
  nb::object r = co_await exchange(state_of(self), "GET", "/collections", {}, ReplyKind{Reply::collections, "Get collections returned None"});
  co_return r;
}

Coro get_collection(nb::object self, nb::object name) {
  nb::object r = co_await exchange(state_of(self), "GET", collection_path(name), {}, ReplyKind{Reply::info, "Get collection returned None"});
  co_return r;
}

Coro collection_exists(nb::object self, nb::object name) {
  nb::object r = co_await exchange(state_of(self), "GET", collection_path(name, "/exists"), {}, ReplyKind{Reply::exists, "Collection exists returned None"});
  co_return r;
}

Coro create_collection(nb::object self, nb::object name, nb::object vectors_config, nb::object sparse_vectors_config,
                       nb::object shard_number, nb::object sharding_method, nb::object replication_factor,
                       nb::object write_consistency_factor, nb::object on_disk_payload, nb::object hnsw_config,
                       nb::object optimizers_config, nb::object wal_config, nb::object quantization_config,
                       nb::object timeout) {
  std::string body = Body()
                         .field("vectors", vectors_config)
                         .field("shard_number", shard_number)
                         .field("sharding_method", sharding_method)
                         .field("replication_factor", replication_factor)
                         .field("write_consistency_factor", write_consistency_factor)
                         .field("on_disk_payload", on_disk_payload)
                         .field("hnsw_config", hnsw_config)
                         .field("wal_config", wal_config)
                         .field("optimizers_config", optimizers_config)
                         .field("quantization_config", quantization_config)
                         .field("sparse_vectors", sparse_vectors_config)
                         .finish();
  std::string path = collection_path(name) + Query().value("timeout", timeout).str();
  nb::object r = co_await exchange(state_of(self), "PUT", std::move(path), std::move(body), ReplyKind{Reply::boolean, "Create collection returned None"}, request_timeout(timeout));
  co_return r;
}

Coro delete_collection(nb::object self, nb::object name, nb::object timeout) {
  std::string path = collection_path(name) + Query().value("timeout", timeout).str();
  nb::object r = co_await exchange(state_of(self), "DELETE", std::move(path), {}, ReplyKind{Reply::boolean, "Delete collection returned None"}, request_timeout(timeout));
  co_return r;
}

Coro create_payload_index(nb::object self, nb::object name, nb::object field_name, nb::object field_schema,
                          nb::object field_type, nb::object wait, nb::object ordering) {
  nb::object schema = field_schema.is_none() ? field_type : field_schema;
  std::string body = Body().field("field_name", field_name).field("field_schema", schema).finish();
  std::string path = collection_path(name, "/index") + Query().flag("wait", wait).value("ordering", ordering).str();
  nb::object r = co_await exchange(state_of(self), "PUT", std::move(path), std::move(body), ReplyKind{Reply::update, "Create field index returned None"});
  co_return r;
}

/// A guess of the JSON size of `points` from the first point's vectors (saves regrowing a
/// buffer of many megabytes).
size_t guess_points_size(nb::handle points) {
  Py_ssize_t n = PyObject_Length(points.ptr());
  if (n <= 0) {
    PyErr_Clear();
    return 0;
  }
  size_t floats = 0;
  try {
    nb::object first = points[0];
    nb::object vector = nb::getattr(first, "vector", nb::none());
    if (PyList_Check(vector.ptr())) floats = (size_t)PyList_GET_SIZE(vector.ptr());
    if (PyDict_Check(vector.ptr()))
      for (auto [k, v] : nb::borrow<nb::dict>(vector))
        if (PyList_Check(v.ptr())) floats += (size_t)PyList_GET_SIZE(v.ptr());
  } catch (nb::python_error&) {
  }
  return (size_t)n * (floats * 12 + 512);
}

Coro upsert(nb::object self, nb::object name, nb::object points, nb::object wait, nb::object ordering,
            nb::object shard_key_selector, nb::object update_filter) {
  std::string body = Body(guess_points_size(points))
                         .field("points", points)
                         .field("shard_key", shard_key_selector)
                         .field("update_filter", update_filter)
                         .finish();
  std::string path = collection_path(name, "/points") + Query().flag("wait", wait).value("ordering", ordering).str();
  nb::object r = co_await exchange(state_of(self), "PUT", std::move(path), std::move(body), ReplyKind{Reply::update, "Upsert returned None result"});
  co_return r;
}

std::string query_body(nb::handle query, nb::handle using_, nb::handle prefetch, nb::handle query_filter,
                       nb::handle search_params, nb::handle limit, nb::handle offset, nb::handle with_payload,
                       nb::handle with_vectors, nb::handle score_threshold, nb::handle lookup_from,
                       nb::handle shard_key_selector) {
  return Body()
      .field("shard_key", shard_key_selector)
      .field("prefetch", prefetch)
      .query("query", query)
      .field("using", using_)
      .field("filter", query_filter)
      .field("params", search_params)
      .field("score_threshold", score_threshold)
      .field("limit", limit)
      .field("offset", offset)
      .field("with_vector", with_vectors)
      .field("with_payload", with_payload)
      .field("lookup_from", lookup_from)
      .finish();
}

Coro query_points(nb::object self, nb::object name, nb::object query, nb::object using_, nb::object prefetch,
                  nb::object query_filter, nb::object search_params, nb::object limit, nb::object offset,
                  nb::object with_payload, nb::object with_vectors, nb::object score_threshold,
                  nb::object lookup_from, nb::object consistency, nb::object shard_key_selector,
                  nb::object timeout) {
  std::string body = query_body(query, using_, prefetch, query_filter, search_params, limit, offset, with_payload,
                                with_vectors, score_threshold, lookup_from, shard_key_selector);
  std::string path = collection_path(name, "/points/query") +
                     Query().value("consistency", consistency).value("timeout", timeout).str();
  nb::object r = co_await exchange(state_of(self), "POST", std::move(path), std::move(body), ReplyKind{Reply::query, "Search returned None"}, request_timeout(timeout));
  co_return r;
}

Coro query_hits_body(nb::object self, nb::object name, nb::object query, nb::object using_, nb::object prefetch,
                     nb::object query_filter, nb::object limit) {
  nb::handle none = Py_None;
  std::string body = query_body(query, using_, prefetch, query_filter, none, limit, none, Py_True, none, none, none,
                                none);
  nb::object r = co_await exchange(state_of(self), "POST", collection_path(name, "/points/query"), std::move(body),
                                   ReplyKind{Reply::hits, "Search returned None"});
  co_return r;
}

Coro scroll(nb::object self, nb::object name, nb::object scroll_filter, nb::object limit, nb::object order_by,
            nb::object offset, nb::object with_payload, nb::object with_vectors, nb::object consistency,
            nb::object shard_key_selector, nb::object timeout) {
  std::string body = Body()
                         .field("shard_key", shard_key_selector)
                         .field("offset", offset)
                         .field("limit", limit)
                         .field("filter", scroll_filter)
                         .field("with_payload", with_payload)
                         .field("with_vector", with_vectors)
                         .field("order_by", order_by)
                         .finish();
  std::string path = collection_path(name, "/points/scroll") +
                     Query().value("consistency", consistency).value("timeout", timeout).str();
  nb::object r = co_await exchange(state_of(self), "POST", std::move(path), std::move(body), ReplyKind{Reply::scroll, "Scroll points API returned None result"}, request_timeout(timeout));
  co_return r;
}

Coro count(nb::object self, nb::object name, nb::object count_filter, nb::object exact) {
  std::string body = Body().field("filter", count_filter).field("exact", exact).finish();
  nb::object r =
      co_await exchange(state_of(self), "POST", collection_path(name, "/points/count"), std::move(body), ReplyKind{Reply::count, "Count points returned None result"});
  co_return r;
}

/// A points selector or a plain list of ids / a Filter, as qdrant-client accepts them.
std::string selector_body(nb::handle selector, nb::handle shard_key) {
  Body b;
  if (PyObject_TypeCheck(selector.ptr(), (PyTypeObject*)model_type("Filter").ptr())) {
    b.field("filter", selector);
  } else if (PyList_Check(selector.ptr()) || PyTuple_Check(selector.ptr())) {
    b.field("points", selector);
  } else if (PyObject_TypeCheck(selector.ptr(), (PyTypeObject*)model_type("FilterSelector").ptr())) {
    b.field("filter", selector.attr("filter"));
  } else if (PyObject_TypeCheck(selector.ptr(), (PyTypeObject*)model_type("PointIdsList").ptr())) {
    b.field("points", selector.attr("points"));
  } else {
    throw nb::type_error("points_selector must be a FilterSelector, PointIdsList, Filter or a list of ids");
  }
  b.field("shard_key", shard_key);
  return b.finish();
}

Coro delete_points(nb::object self, nb::object name, nb::object points_selector, nb::object wait,
                   nb::object ordering, nb::object shard_key_selector) {
  std::string body = selector_body(points_selector, shard_key_selector);
  std::string path =
      collection_path(name, "/points/delete") + Query().flag("wait", wait).value("ordering", ordering).str();
  nb::object r = co_await exchange(state_of(self), "POST", std::move(path), std::move(body), ReplyKind{Reply::update, "Delete points returned None"});
  co_return r;
}

Coro set_payload(nb::object self, nb::object name, nb::object payload, nb::object points, nb::object key,
                 nb::object wait, nb::object ordering, nb::object shard_key_selector) {
  std::string selector = selector_body(points, shard_key_selector);
  std::string body = "{\"payload\":";
  py::json_write(body, payload, py::kWire);
  if (!key.is_none()) {
    body += ",\"key\":";
    py::json_write(body, key, py::kWire);
  }
  if (selector.size() > 2) body += "," + selector.substr(1);
  else body += "}";
  std::string path =
      collection_path(name, "/points/payload") + Query().flag("wait", wait).value("ordering", ordering).str();
  nb::object r = co_await exchange(state_of(self), "POST", std::move(path), std::move(body), ReplyKind{Reply::update, "Set payload returned None"});
  co_return r;
}

Coro close_client(nb::object self, nb::object) {
  state_of(self)->http->close();
  co_return nb::none();
}

// ---- construction -------------------------------------------------------------------------

/// The server's base URL; the user-info it holds (sent as basic credentials) goes to `secrets`.
std::string base_url(nb::object location, nb::object url, nb::object port, nb::object https, nb::object prefix,
                     nb::object host, core::SecretScrubber& secrets) {
  if (!location.is_none()) {
    std::string loc = nb::cast<std::string>(location);
    if (loc == ":memory:" || (loc.find("://") == std::string::npos))
      throw nb::value_error("this Qdrant client talks to a server only: pass its URL");
    url = location;
  }
  std::string text;
  if (!url.is_none())
    text = nb::cast<std::string>(url);
  else
    text = std::string(!https.is_none() && PyObject_IsTrue(https.ptr()) ? "https" : "http") + "://" +
           (host.is_none() ? std::string("localhost") : nb::cast<std::string>(host));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  http::Url u;
  std::string base;
  bool ok = u.parse(text) && u.is_http();
  if (ok) {
    std::string p = u.part(CURLUPART_PORT);
    if (p.empty() && !port.is_none()) p = std::to_string(nb::cast<long>(port));
    std::string user = u.part(CURLUPART_USER);
    std::string password = u.part(CURLUPART_PASSWORD);
    std::string userinfo;
    if (!user.empty()) userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    secrets.add_url_credentials(user, password);
    base = u.part(CURLUPART_SCHEME) + "://" + userinfo + u.part(CURLUPART_HOST) + (p.empty() ? "" : ":" + p);
    std::string path = u.part(CURLUPART_PATH);
    if (!prefix.is_none()) path = "/" + nb::cast<std::string>(prefix);
    while (!path.empty() && path.back() == '/') path.pop_back();
    base += path;
  }
  if (!ok) throw nb::value_error("invalid Qdrant server URL (expected http:// or https://)");
  return base;
}

void client_init(AsyncQdrantClient* p, nb::object location, nb::object url, nb::object port, nb::object grpc_port,
                 nb::object prefer_grpc, nb::object https, nb::object api_key, nb::object prefix, nb::object timeout,
                 nb::object host, nb::kwargs) {
  (void)grpc_port;
  (void)prefer_grpc;
  http::ClientOptions o;
  o.user_agent = "quorvane-qdrant";
  o.timeout = timeout.is_none() ? kDefaultTimeout : nb::cast<double>(timeout);
  auto state = std::make_shared<ClientState>();
  state->base = base_url(location, url, port, https, prefix, host, state->secrets);
  if (!api_key.is_none()) state->api_key = nb::cast<std::string>(api_key);
  state->secrets.add(state->api_key);
  state->http = http::Client::create(o);
  new (p) AsyncQdrantClient{std::move(state)};
}

}  // namespace

bool is_native_client(nb::handle client) {
  if (!g_client_type || (PyObject*)Py_TYPE(client.ptr()) != g_client_type) return false;
  PyObject* method = PyDict_GetItemString(((PyTypeObject*)g_client_type)->tp_dict, "query_points");
  return method == g_query_points;
}

py::Coro query_hits(nb::object client, nb::object collection_name, nb::object query, nb::object using_,
                    nb::object prefetch, nb::object query_filter, nb::object limit) {
  return query_hits_body(std::move(client), std::move(collection_name), std::move(query), std::move(using_),
                         std::move(prefetch), std::move(query_filter), std::move(limit));
}

nb::handle unexpected_response_error() {
  return g_unexpected;
}
nb::handle response_handling_error() {
  return g_handling;
}

void bind_qdrant_client(nb::module_& m) {
  http::bind_http_errors(m);
  if (g_client_type) {
    m.attr("AsyncQdrantClient") = nb::handle(g_client_type);
    m.attr("models") = nb::handle(g_models);
    m.attr("UnexpectedResponse") = nb::handle(g_unexpected);
    m.attr("ResponseHandlingException") = nb::handle(g_handling);
    return;
  }
  nb::module_ models = m.def_submodule("models", "Request and reply types of the Qdrant client.");
  bind_models(models);
  nb::module_::import_("sys").attr("modules")[models.attr("__name__")] = models;
  g_models = models.inc_ref().ptr();

  g_unexpected = PyErr_NewExceptionWithDoc("quorvane.qdrant.UnexpectedResponse",
                                           "The Qdrant server answered with a status outside 2xx.", PyExc_Exception,
                                           nullptr);
  g_handling = PyErr_NewExceptionWithDoc("quorvane.qdrant.ResponseHandlingException",
                                         "The Qdrant server's reply could not be read.", PyExc_Exception, nullptr);
  if (!g_unexpected || !g_handling) throw nb::python_error();
  m.attr("UnexpectedResponse") = nb::handle(g_unexpected);
  m.attr("ResponseHandlingException") = nb::handle(g_handling);

  nb::class_<AsyncQdrantClient> cls(m, "AsyncQdrantClient",
                                    "Asynchronous Qdrant REST client on the host's event loop.");
  cls.def("__init__", &client_init, "location"_a.none() = nb::none(), "url"_a.none() = nb::none(),
          "port"_a.none() = 6333, "grpc_port"_a.none() = 6334, "prefer_grpc"_a.none() = false,
          "https"_a.none() = nb::none(), "api_key"_a.none() = nb::none(), "prefix"_a.none() = nb::none(),
          "timeout"_a.none() = nb::none(), "host"_a.none() = nb::none(), "kwargs"_a)
      .def("__repr__",
           [](nb::handle self) {
             return "<AsyncQdrantClient " + http::redacted_url(state_of(self)->base) + ">";
           })
      .def("get_collections", &get_collections)
      .def("get_collection", &get_collection, "collection_name"_a)
      .def("collection_exists", &collection_exists, "collection_name"_a)
      .def("create_collection", &create_collection, "collection_name"_a, "vectors_config"_a.none() = nb::none(),
           "sparse_vectors_config"_a.none() = nb::none(), "shard_number"_a.none() = nb::none(),
           "sharding_method"_a.none() = nb::none(), "replication_factor"_a.none() = nb::none(),
           "write_consistency_factor"_a.none() = nb::none(), "on_disk_payload"_a.none() = nb::none(),
           "hnsw_config"_a.none() = nb::none(), "optimizers_config"_a.none() = nb::none(),
           "wal_config"_a.none() = nb::none(), "quantization_config"_a.none() = nb::none(),
           "timeout"_a.none() = nb::none())
      .def("delete_collection", &delete_collection, "collection_name"_a, "timeout"_a.none() = nb::none())
      .def("create_payload_index", &create_payload_index, "collection_name"_a, "field_name"_a,
           "field_schema"_a.none() = nb::none(), "field_type"_a.none() = nb::none(), "wait"_a.none() = true,
           "ordering"_a.none() = nb::none())
      .def("upsert", &upsert, "collection_name"_a, "points"_a, "wait"_a.none() = true,
           "ordering"_a.none() = nb::none(), "shard_key_selector"_a.none() = nb::none(),
           "update_filter"_a.none() = nb::none())
      .def("query_points", &query_points, "collection_name"_a, "query"_a.none() = nb::none(),
           "using"_a.none() = nb::none(), "prefetch"_a.none() = nb::none(), "query_filter"_a.none() = nb::none(),
           "search_params"_a.none() = nb::none(), "limit"_a.none() = 10, "offset"_a.none() = nb::none(),
           "with_payload"_a.none() = true, "with_vectors"_a.none() = false, "score_threshold"_a.none() = nb::none(),
           "lookup_from"_a.none() = nb::none(), "consistency"_a.none() = nb::none(),
           "shard_key_selector"_a.none() = nb::none(), "timeout"_a.none() = nb::none())
      .def("scroll", &scroll, "collection_name"_a, "scroll_filter"_a.none() = nb::none(), "limit"_a.none() = 10,
           "order_by"_a.none() = nb::none(), "offset"_a.none() = nb::none(), "with_payload"_a.none() = true,
           "with_vectors"_a.none() = false, "consistency"_a.none() = nb::none(),
           "shard_key_selector"_a.none() = nb::none(), "timeout"_a.none() = nb::none())
      .def("count", &count, "collection_name"_a, "count_filter"_a.none() = nb::none(), "exact"_a.none() = true)
      .def("delete", &delete_points, "collection_name"_a, "points_selector"_a, "wait"_a.none() = true,
           "ordering"_a.none() = nb::none(), "shard_key_selector"_a.none() = nb::none())
      .def("set_payload", &set_payload, "collection_name"_a, "payload"_a, "points"_a, "key"_a.none() = nb::none(),
           "wait"_a.none() = true, "ordering"_a.none() = nb::none(), "shard_key_selector"_a.none() = nb::none())
      .def("close", &close_client, "grpc_grace"_a.none() = nb::none());
  g_client_type = cls.ptr();
  Py_INCREF(g_client_type);
  g_query_points = PyDict_GetItemString(((PyTypeObject*)g_client_type)->tp_dict, "query_points");
  Py_XINCREF(g_query_points);
}

}  // namespace qv::qdrant
