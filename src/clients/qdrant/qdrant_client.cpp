// AsyncQdrantClient: construction, and the one call that serves every endpoint of the table:
// write the request, send it through the HTTP client on the running loop, read the reply.
#include "clients/qdrant/qdrant_client.hpp"

#include "clients/qdrant/qdrant_endpoints.hpp"
#include "clients/qdrant/qdrant_models.hpp"
#include "clients/qdrant/qdrant_reply.hpp"
#include "clients/qdrant/qdrant_request.hpp"
#include "core/header_value.hpp"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

namespace qv::qdrant {

namespace {

using py::Coro;
using namespace nb::literals;

// Owned reference, null until the first bind_qdrant_client(); non-null also tells a later bind
// that the types already exist.
PyObject* g_client_type = nullptr;
PyObject* g_models = nullptr;
PyObject* g_query_points = nullptr;  ///< the class's own query_points, to tell a replaced one

struct AsyncQdrantClient {
  std::shared_ptr<ClientState> state;
};

std::shared_ptr<ClientState> state_of(nb::handle self) {
  return nb::cast<AsyncQdrantClient&>(self).state;
}

http::Pending send(const ClientState& s, const Endpoint& ep, WrittenRequest& written) {
  http::Request req;
  req.method = ep.http_method;
  // base never ends in "/", so written.path has to bring its own leading one.
  req.url = s.base + written.path;
  req.timeout = written.timeout;
  if (ep.body) req.headers.emplace_back("Content-Type", "application/json");
  if (!s.api_key.empty()) req.headers.emplace_back("api-key", s.api_key);
  // Moved out, so `written` has no usable body after this call.
  req.body = std::move(written.body);
  return s.http->start(std::move(req));
}

/// The one call: the request is written when the coroutine starts (like qdrant-client, bad
/// arguments surface when it runs), sent, and its reply read; a 2xx body goes to `reader` first.
Coro call_endpoint(const Endpoint& ep, nb::object self, std::vector<nb::object> values,
                   BodyReader reader = nullptr) {
  // The coroutine frame holds its own reference, so the HTTP client and the secrets outlive the
  // suspension below. `ep` is only a reference and must have static storage, as the endpoint
  // table's rows do.
  std::shared_ptr<ClientState> s = state_of(self);
  // Only a pointer goes in, with no length: `values` must hold ep.param_count entries in the order
  // of ep.params.
  WrittenRequest written = write_request(ep, values.data());
  http::Pending call = send(*s, ep, written);
  // A transport failure is raised here, because Multi::finish() sets it as the future's exception;
  // the lines below run only with a complete response, whatever its status.
  co_await call.future();
  http::Response& r = call.response();
  if (reader && r.status >= 200 && r.status < 300) {
    // An invalid object means the reader declined; the untouched body then goes to read_reply(),
    // as every non-2xx answer does.
    nb::object own = reader(r.body.data(), r.body.size(), r.body.capacity());
    if (own.is_valid()) co_return own;
  }
  co_return read_reply(ep, s->secrets, r);
}

// `required` falls to None as well: param_arg() never asks for it, but query_points_read() does
// when a required keyword is absent.
nb::object default_value(Default d) {
  switch (d) {
    case Default::yes: return nb::bool_(true);
    case Default::no: return nb::bool_(false);
    case Default::ten: return nb::int_(10);
    default: return nb::none();
  }
}

// The index is ignored: expanding Value<I>... over 0, 1, 2 simply yields three nb::object
// parameters.
template <std::size_t>
using Value = nb::object;

/// The keyword of parameter I of endpoint E, with its default unless it is required.
template <const Endpoint& E, std::size_t I>
auto param_arg() {
  constexpr const Param& p = E.params[I];
  // The branches return different types (nb::arg with and without a default), so the choice must
  // be made at compile time for `auto` to work.
  if constexpr (p.def == Default::required)
    return nb::arg(p.name);
  else
    return nb::arg(p.name).none() = default_value(p.def);
}

/// Binds endpoint E as a method whose signature is its table row (nanobind checks the call).
template <const Endpoint& E, std::size_t... I>
void def_endpoint(nb::class_<AsyncQdrantClient>& cls, std::index_sequence<I...>) {
  // The braces keep the values in table order, which write_request() relies on. The lambda is no
  // coroutine itself: it moves everything into call_endpoint()'s frame, so nothing dangles once it
  // returns.
  cls.def(
      E.name,
      [](nb::object self, Value<I>... values) { return call_endpoint(E, std::move(self), {std::move(values)...}); },
      param_arg<E, I>()...);
}

template <const Endpoint& E>
void def_endpoint(nb::class_<AsyncQdrantClient>& cls) {
  def_endpoint<E>(cls, std::make_index_sequence<E.param_count>());
}

// Awaits nothing; it is a coroutine so that Python can await close(). The second argument,
// grpc_grace, is accepted and ignored.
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
    // The credentials go back into the base because requests are sent to it; anything that
    // displays the base must therefore go through http::redacted_url().
    if (!user.empty()) userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    secrets.add_url_credentials(user, password);  // libcurl sends them as Basic credentials
    base = u.part(CURLUPART_SCHEME) + "://" + userinfo + u.part(CURLUPART_HOST) + (p.empty() ? "" : ":" + p);
    std::string path = u.part(CURLUPART_PATH);
    if (!prefix.is_none()) path = "/" + nb::cast<std::string>(prefix);
    while (!path.empty() && path.back() == '/') path.pop_back();
    base += path;
  }
  // Reached for text that does not parse and for other schemes; the message does not quote the
  // text, which may hold a password.
  if (!ok) throw nb::value_error("invalid Qdrant server URL (expected http:// or https://)");
  return base;
}

/// The base URL as errors name it: no user-info, no trailing "/".
std::string shown_url(const std::string& base) {
  std::string shown = http::redacted_url(base);
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return shown;
}

// Runs on raw memory from nanobind: the object exists only after the placement new at the end, so
// each check that throws comes before it. The gRPC options and unknown keywords are accepted and
// dropped.
void client_init(AsyncQdrantClient* p, nb::object location, nb::object url, nb::object port, nb::object grpc_port,
                 nb::object prefer_grpc, nb::object https, nb::object api_key, nb::object prefix, nb::object timeout,
                 nb::object host, nb::kwargs) {
  (void)grpc_port;
  (void)prefer_grpc;
  http::ClientOptions o;
  o.user_agent = "quorvane-qdrant";
  o.timeout = kDefaultTimeout;
  if (!timeout.is_none()) {
    o.timeout = PyFloat_AsDouble(timeout.ptr());
    // -1.0 is both PyFloat_AsDouble's error mark and a possible argument, so only a pending Python
    // error counts as failure; a real -1.0 goes on to the range check, written as !(>= 0) because
    // every comparison with NaN is false.
    if (o.timeout == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // Any limit too long to count, infinity included, means none (curl_milliseconds); a
    // negative one (a deadline already passed) or NaN is a caller's mistake, not "no limit".
    if (!(o.timeout >= 0)) py::raise(PyExc_ValueError, "timeout must be a number of seconds >= 0, or None");
  }
  auto state = std::make_shared<ClientState>();
  // Also fills state->secrets with the URL's credentials, which call_endpoint() later hands to
  // read_reply() together with the API key added below.
  state->base = base_url(location, url, port, https, prefix, host, state->secrets);
  if (!api_key.is_none()) state->api_key = nb::cast<std::string>(api_key);
  if (!core::is_header_value_safe(state->api_key))
    throw nb::value_error("api_key holds a control character (such as CR or LF): it cannot go out as an HTTP header");
  state->secrets.add(state->api_key);
  o.server_name = "Qdrant";
  // Multi::finish() puts this URL into its error messages, hence the form without user-info.
  o.server_url = shown_url(state->base);
  state->http = http::Client::create(o);
  new (p) AsyncQdrantClient{std::move(state)};
}

}  // namespace

bool is_native_client(nb::handle client) {
  // The exact type is required: a Python subclass may override methods, so it does not count as
  // native.
  if (!g_client_type || (PyObject*)Py_TYPE(client.ptr()) != g_client_type) return false;
  PyObject* method = PyDict_GetItemString(((PyTypeObject*)g_client_type)->tp_dict, "query_points");
  // Identity, not equality: assigning another query_points to the class makes this false until
  // adopt_client_methods() runs again.
  return method == g_query_points;
}

// Does the work of the bound query_points without nanobind's argument check: keywords missing from
// the table are ignored, and absent ones get their default. `client` must be an AsyncQdrantClient,
// or the cast in state_of() throws.
py::Coro query_points_read(nb::object client, nb::dict keywords, BodyReader reader) {
  const Endpoint& ep = endpoints::kQueryPointsEndpoint;
  std::vector<nb::object> values;
  values.reserve(ep.param_count);
  for (std::size_t i = 0; i < ep.param_count; ++i) {
    PyObject* given = PyDict_GetItemString(keywords.ptr(), ep.params[i].name);
    // The dict lends its reference; nb::borrow takes one of our own, which the coroutine needs
    // after `keywords` is gone.
    values.push_back(given ? nb::borrow(given) : default_value(ep.params[i].def));
  }
  return call_endpoint(ep, std::move(client), std::move(values), reader);
}

void bind_qdrant_client(nb::module_& m) {
  http::bind_http_errors(m);
  // A repeated bind reuses the first one's types, so isinstance and is_native_client() agree
  // across modules.
  if (g_client_type) {
    m.attr("AsyncQdrantClient") = nb::handle(g_client_type);
    m.attr("models") = nb::handle(g_models);
    m.attr("UnexpectedResponse") = unexpected_response_error();
    m.attr("ResponseHandlingException") = response_handling_error();
    return;
  }
  nb::module_ models = m.def_submodule("models", "Request and reply types of the Qdrant client.");
  bind_models(models);
  // Import statements look in sys.modules first, so the submodule can be imported by its full
  // name.
  nb::module_::import_("sys").attr("modules")[models.attr("__name__")] = models;
  g_models = models.inc_ref().ptr();

  create_error_types();
  m.attr("UnexpectedResponse") = unexpected_response_error();
  m.attr("ResponseHandlingException") = response_handling_error();

  nb::class_<AsyncQdrantClient> cls(m, "AsyncQdrantClient",
                                    "Asynchronous Qdrant REST client on the host's event loop.");
  cls.def("__init__", &client_init, "location"_a.none() = nb::none(), "url"_a.none() = nb::none(),
          "port"_a.none() = 6333, "grpc_port"_a.none() = 6334, "prefer_grpc"_a.none() = false,
          "https"_a.none() = nb::none(), "api_key"_a.none() = nb::none(), "prefix"_a.none() = nb::none(),
          "timeout"_a.none() = nb::none(), "host"_a.none() = nb::none(), "kwargs"_a)
      .def("__repr__", [](nb::handle self) {
        return "<AsyncQdrantClient " + http::redacted_url(state_of(self)->base) + ">";
      });
  namespace e = endpoints;
  // Each endpoint needs its line here besides its table row; without one it has no Python method.
  def_endpoint<e::kGetCollections>(cls);
  def_endpoint<e::kGetCollection>(cls);
  def_endpoint<e::kCollectionExists>(cls);
  def_endpoint<e::kCreateCollectionEndpoint>(cls);
  def_endpoint<e::kDeleteCollectionEndpoint>(cls);
  def_endpoint<e::kCreatePayloadIndexEndpoint>(cls);
  def_endpoint<e::kUpsertEndpoint>(cls);
  def_endpoint<e::kQueryPointsEndpoint>(cls);
  def_endpoint<e::kScrollEndpoint>(cls);
  def_endpoint<e::kCountEndpoint>(cls);
  def_endpoint<e::kDeleteEndpoint>(cls);
  def_endpoint<e::kSetPayloadEndpoint>(cls);
  cls.def("close", &close_client, "grpc_grace"_a.none() = nb::none());
  g_client_type = cls.ptr();
  // cls.ptr() is borrowed; this reference keeps the type alive for the global.
  Py_INCREF(g_client_type);
  // Must follow both the query_points definition and the assignment of g_client_type, without
  // which it returns at once.
  adopt_client_methods();
}

// Takes whatever query_points the class holds now as its own, so calling it after a replacement
// makes is_native_client() accept that replacement.
void adopt_client_methods() {
  if (!g_client_type) return;
  PyObject* method = PyDict_GetItemString(((PyTypeObject*)g_client_type)->tp_dict, "query_points");
  // The new reference is taken before the old one is dropped, so adopting the same method twice is
  // harmless. Owning it also keeps its address from being reused, which the pointer comparison
  // depends on.
  Py_XSETREF(g_query_points, Py_XNewRef(method));
}

}  // namespace qv::qdrant
