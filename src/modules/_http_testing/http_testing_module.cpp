// Test-only Python face of the asynchronous HTTP client (the C++ interface the clients use).
#include "clients/http/http_client.hpp"
#include "py/module_support.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>

namespace nb = nanobind;
using namespace nb::literals;
namespace http = qv::http;

namespace {

struct HttpClient {
  std::shared_ptr<http::Client> client;
};

qv::py::Coro request(std::shared_ptr<http::Client> client, http::Request req) {
  http::Pending call = client->start(std::move(req));
  co_await call.future();
  const http::Response& r = call.response();
  nb::list headers;
  for (const auto& [k, v] : r.headers) headers.append(nb::make_tuple(k, v));
  co_return nb::make_tuple(r.status, headers, nb::bytes(r.body.data(), r.body.size()));
}

}  // namespace

QV_MODULE(_http_testing, m) {
  qv::py::init_module(m);
  http::bind_http_errors(m);
  m.def("redacted_url", [](const std::string& url) { return http::redacted_url(url); }, "url"_a);
  m.def("curl_milliseconds", &http::curl_milliseconds, "seconds"_a);
  m.def("tracked_sockets", &http::tracked_sockets);
  nb::class_<HttpClient>(m, "HttpClient")
      .def(
          "__init__",
          [](HttpClient* p, double connect_timeout, double timeout, std::string user_agent) {
            http::ClientOptions o;
            o.connect_timeout = connect_timeout;
            o.timeout = timeout;
            o.user_agent = std::move(user_agent);
            new (p) HttpClient{http::Client::create(o)};
          },
          "connect_timeout"_a = 10.0, "timeout"_a = 0.0, "user_agent"_a = "")
      .def(
          "request",
          [](HttpClient& self, std::string method, std::string url, nb::object body, nb::object headers,
             nb::object timeout) {
            http::Request req;
            req.method = std::move(method);
            req.url = std::move(url);
            if (!body.is_none()) {
              nb::bytes b = nb::cast<nb::bytes>(body);
              req.body.assign(b.c_str(), b.size());
            }
            if (!headers.is_none())
              for (nb::handle item : headers.attr("items")())
                req.headers.emplace_back(nb::cast<std::string>(item[0]), nb::cast<std::string>(item[1]));
            if (!timeout.is_none()) req.timeout = nb::cast<double>(timeout);
            return request(self.client, std::move(req));
          },
          "method"_a, "url"_a, "body"_a.none() = nb::none(), "headers"_a.none() = nb::none(),
          "timeout"_a.none() = nb::none())
      .def("close", [](HttpClient& self) { self.client->close(); })
      .def("connections_opened", [](HttpClient& self) { return self.client->connections_opened(); });
}
