// Test-only Python face of the asynchronous HTTP client (the C++ interface the clients use).
#include "clients/http/blocking_session.hpp"
#include "stub_docs.inc"
#include "clients/http/curl_support.hpp"
#include "clients/http/http_client.hpp"
#include "py/module_support.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <memory>

namespace nb = nanobind;
using namespace nb::literals;
namespace http = qv::http;

namespace {

// The client is shared, not owned alone: each request coroutine takes its own pointer, so dropping
// the Python object during a request does not destroy the client under it.
struct HttpClient {
  std::shared_ptr<http::Client> client;
};

qv::py::Coro request(std::shared_ptr<http::Client> client, http::Request req) {
  http::Pending call = client->start(std::move(req));
  // The response may be read only after this await has returned.
  co_await call.future();
  // `call` stays in the frame to the end, which keeps this reference valid while the result is
  // built.
  const http::Response& r = call.response();
  nb::list headers;
  // A list of pairs keeps the order and any repeated names, such as several Set-Cookie headers,
  // which a dict would merge.
  for (const auto& [k, v] : r.headers) headers.append(nb::make_tuple(k, v));
  co_return nb::make_tuple(r.status, headers, nb::bytes(r.body.data(), r.body.size()));
}

const char* outcome_name(http::Outcome o) {
  switch (o) {
    case http::Outcome::response: return "response";
    case http::Outcome::timeout: return "timeout";
    case http::Outcome::connect: return "connect";
    case http::Outcome::dropped: return "dropped";
    case http::Outcome::too_large: return "too_large";
    case http::Outcome::interrupted: return "interrupted";
    case http::Outcome::closed: return "closed";
    case http::Outcome::failed: return "failed";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when an enumerator is added without a name here.
  return "?";
}

/// One blocking GET on a session of its own, bounded at `max_body`: what the caller learns, and
/// how much memory the body buffer took.
nb::tuple blocking_get(const std::string& url, size_t max_body, double timeout) {
  http::SessionOptions o;
  o.max_body = max_body;
  http::BlockingSession session(o);
  http::BlockingRequest req;
  req.url = url;
  req.timeout_ms = http::curl_milliseconds(timeout);
  // Declared outside the inner block so that the result is still there after the GIL has been
  // taken back.
  http::BlockingResponse r;
  {
    http::BlockingSession::Lease lease = session.lease();  // let go with the GIL held
    // Destroyed before `lease`, since locals go in reverse order: the GIL is back first, then the
    // lease is released. Swapping the two declarations would break that.
    nb::gil_scoped_release released;
    r = session.perform(lease, req);
  }
  // Building Python objects needs the GIL, so this stands after the block. Size and capacity are
  // both reported, to show how far the buffer was reserved beyond the body.
  return nb::make_tuple(outcome_name(r.outcome), r.status, r.body.size(), r.body.capacity(), r.detail);
}

/// Appends `total` bytes in chunks of `chunk` to a body bounded at `max` with `spare` bytes kept
/// free: each time the buffer moved, (bytes copied, capacity before, capacity after), and
/// whether the whole of it was kept.
nb::tuple bounded_growth(size_t chunk, size_t total, size_t max, size_t spare) {
  std::string body, data(chunk, 'x');
  nb::list moves;
  bool kept = true;
  for (size_t sent = 0; sent < total && kept; sent += chunk) {
    // The last chunk is trimmed to what remains: chunk 4 and total 10 append 4, 4 and 2 bytes.
    // Size and capacity are read before the append, because afterwards the old values are gone.
    size_t n = std::min(chunk, total - sent), size = body.size(), before = body.capacity();
    // A refused append ends the loop and is reported as kept = False.
    kept = http::append_bounded(body, data.data(), n, max, spare);
    // A changed capacity is taken as the sign of a move, and the size before the append is the
    // number of bytes that had to be copied. An append that fits the reserved space adds no entry.
    if (body.capacity() != before) moves.append(nb::make_tuple(size, before, body.capacity()));
  }
  return nb::make_tuple(moves, kept);
}

}  // namespace

QV_MODULE(_http_testing, m) {
  qv::py::init_module(m);
  http::bind_http_errors(m);
  m.def("redacted_url", [](const std::string& url) { return http::redacted_url(url); }, "url"_a);
  m.def("curl_milliseconds", &http::curl_milliseconds, "seconds"_a);
  m.def("tracked_sockets", &http::tracked_sockets);
  // Clients that already exist keep their limit. The returned value lets a test put the earlier
  // limit back.
  m.def("set_reply_limit", &http::set_reply_limit, "bytes"_a,
        "Sets the reply limit of clients made from now on; returns the previous one.");
  m.def("blocking_get", &blocking_get, "url"_a, "max_body"_a, "timeout"_a = 30.0);
  m.def("bounded_growth", &bounded_growth, "chunk"_a, "total"_a, "max"_a, "spare"_a = 0);
  nb::class_<HttpClient>(m, "HttpClient")
      .def(
          "__init__",
          [](HttpClient* p, double connect_timeout, double timeout, std::string user_agent, nb::object max_body) {
            http::ClientOptions o;
            o.connect_timeout = connect_timeout;
            o.timeout = timeout;
            o.user_agent = std::move(user_agent);
            // None keeps the default that ClientOptions sets.
            if (!max_body.is_none()) o.max_body = nb::cast<size_t>(max_body);
            // nanobind passes __init__ raw storage, so the object must be constructed in place;
            // assigning to *p would use an object that does not exist yet.
            new (p) HttpClient{http::Client::create(o)};
          },
          "connect_timeout"_a = 10.0, "timeout"_a = 0.0, "user_agent"_a = "", "max_body"_a.none() = nb::none())
      .def(
          "request",
          [](HttpClient& self, std::string method, std::string url, nb::object body, nb::object headers,
             nb::object timeout) {
            http::Request req;
            req.method = std::move(method);
            req.url = std::move(url);
            // None and b"" lead to the same request, one with an empty body. The explicit length
            // keeps zero bytes in the data.
            if (!body.is_none()) {
              nb::bytes b = nb::cast<nb::bytes>(body);
              req.body.assign(b.c_str(), b.size());
            }
            // Accepts any object with an items() method that gives pairs of strings; the order of
            // the items is kept.
            if (!headers.is_none())
              for (nb::handle item : headers.attr("items")())
                req.headers.emplace_back(nb::cast<std::string>(item[0]), nb::cast<std::string>(item[1]));
            // None leaves the request's own default, whereas 0.0 is stored as an explicit value.
            if (!timeout.is_none()) req.timeout = nb::cast<double>(timeout);
            return request(self.client, std::move(req));
          },
          "method"_a, "url"_a, "body"_a.none() = nb::none(), "headers"_a.none() = nb::none(),
          "timeout"_a.none() = nb::none())
      .def("close", [](HttpClient& self) { self.client->close(); })
      .def("connections_opened", [](HttpClient& self) { return self.client->connections_opened(); });
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
