// EmbeddingProviderClient: argument checks, the retry loop of the blocking and coroutine calls,
// and the errors they raise. Needs the GIL except around transfers and back-off sleeps.
#include "clients/embedding_provider/provider_client.hpp"

#include "clients/http/blocking_session.hpp"
#include "clients/http/http_client.hpp"
#include "core/failure_words.hpp"
#include "py/interrupts.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <random>
#include <string>

namespace qv::provider {

namespace {

using namespace nb::literals;

PyObject* g_provider_error = nullptr;   // created once, lives for the process
PyObject* g_logger = nullptr;           // logging.getLogger("quorvane.embeddings.provider")

constexpr size_t kExcerptBytes = 300;

/// How one exchange ended, for the attempt loop.
enum class Outcome {
  response,   ///< an HTTP response arrived (any status)
  transport,  ///< no whole answer: refused, unreachable, out of time, closed (`failure` says which)
  broken,     ///< the loop's client failed the exchange for another reason (its multi handle failed)
  failed,     ///< anything else (TLS, a bad URL, a reply too large, out of memory)
};

struct Exchange {
  Outcome outcome = Outcome::failed;
  long status = 0;
  std::string body;
  std::string detail;     ///< the transport's text for a failure (no headers, so no key)
  core::Failure failure;  ///< for Outcome::transport
};

/// One call's checked arguments and its prepared request.
struct Call {
  Endpoint endpoint;
  std::string body;
  Py_ssize_t count = 0;
  double timeout = 0;  ///< seconds; 0 (or too long to count) for none
  long retries = 0;
  nb::object model;
};

/// What one exchange means for the call.
struct Verdict {
  enum Kind { done, retry, fail } kind = fail;
  nb::list data;        ///< for done
  std::string message;  ///< for retry (why) and fail (the error text)
  long status = 0;      ///< HTTP status behind the verdict, 0 for none
};

[[noreturn]] void raise_provider_error(const std::string& message, long status) {
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(message.data(), (Py_ssize_t)message.size(), "replace"));
  if (!text.is_valid()) throw nb::python_error();
  nb::object exc = nb::steal(PyObject_CallOneArg(g_provider_error, text.ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  exc.attr("status_code") = status ? nb::object(nb::int_(status)) : nb::none();
  PyErr_SetObject(g_provider_error, exc.ptr());
  throw nb::python_error();
}

std::string attempts_text(long attempts) {
  return attempts == 1 ? "1 attempt" : std::to_string(attempts) + " attempts";
}

/// The first bytes of an error body, the key scrubbed before the cut, line breaks flattened.
std::string excerpt(const std::string& body, const Endpoint& ep) {
  std::string out = ep.secrets->excerpt(body, kExcerptBytes);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return out;
}

/// The call's arguments checked and its request prepared; the scrubber comes from the client's.
Call prepare(ScrubberCache& scrubbers, nb::handle model, nb::handle input, nb::handle dimensions,
             nb::handle task_type, nb::handle timeout, nb::handle num_retries) {
  Call call;
  if (!PyUnicode_Check(model.ptr())) py::raise(PyExc_TypeError, "model must be a str");
  if (PyUnicode_GET_LENGTH(model.ptr()) == 0) py::raise(PyExc_ValueError, "model must not be empty");
  if (PyUnicode_Check(input.ptr()) || !PySequence_Check(input.ptr()))
    py::raise(PyExc_TypeError, "input must be a list of str");
  nb::object texts = nb::steal(PySequence_List(input.ptr()));
  if (!texts.is_valid()) throw nb::python_error();
  call.count = PyList_GET_SIZE(texts.ptr());
  for (Py_ssize_t i = 0; i < call.count; ++i)
    if (!PyUnicode_Check(PyList_GET_ITEM(texts.ptr(), i))) py::raise(PyExc_TypeError, "input must be a list of str");
  if (!dimensions.is_none() && (!PyLong_Check(dimensions.ptr()) || PyBool_Check(dimensions.ptr())))
    py::raise(PyExc_TypeError, "dimensions must be an int or None");
  if (!task_type.is_none() && !PyUnicode_Check(task_type.ptr()))
    py::raise(PyExc_TypeError, "task_type must be a str or None");
  if (!timeout.is_none()) {
    call.timeout = PyFloat_AsDouble(timeout.ptr());
    if (call.timeout == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // Any limit too long to count, infinity included, means none (curl_milliseconds).
    if (!(call.timeout >= 0)) py::raise(PyExc_ValueError, "timeout must be a number of seconds >= 0, or None");
  }
  if (!num_retries.is_none()) {
    nb::object n = nb::steal(PyNumber_Index(num_retries.ptr()));
    if (!n.is_valid()) throw nb::python_error();
    call.retries = PyLong_AsLong(n.ptr());
    if (call.retries == -1 && PyErr_Occurred()) throw nb::python_error();
    if (call.retries < 0) py::raise(PyExc_ValueError, "num_retries must be >= 0");
  }
  call.model = nb::borrow(model);
  if (call.count == 0) return call;
  try {
    call.endpoint = resolve_endpoint(py::py_utf8(model), scrubbers);
  } catch (const EndpointError& e) {
    py::raise(PyExc_ValueError, e.what());
  }
  call.body = build_body(call.endpoint, texts, dimensions, task_type);
  return call;
}

Verdict judge(const Call& call, const Exchange& ex, long attempt) {
  Verdict v;
  const Endpoint& ep = call.endpoint;
  bool last = attempt >= call.retries;
  std::string tries = " (" + attempts_text(attempt + 1) + ")";
  switch (ex.outcome) {
    case Outcome::response: break;
    case Outcome::transport: {
      core::Failure failure = ex.failure;
      failure.detail = ep.secrets->scrub(failure.detail);
      v.message = core::failure_words("the embedding provider", ep.shown, failure);
      v.kind = last ? Verdict::fail : Verdict::retry;
      if (last) v.message += tries;
      return v;
    }
    case Outcome::broken:
      v.message = "The connection to the embedding provider at " + ep.shown +
                  " failed: " + ep.secrets->scrub(ex.detail);
      v.kind = last ? Verdict::fail : Verdict::retry;
      if (last) v.message += tries;
      return v;
    case Outcome::failed:
      v.message = "embedding provider request to " + ep.shown + " failed: " + ep.secrets->scrub(ex.detail);
      return v;
  }
  if (ex.status >= 200 && ex.status < 300) {
    try {
      v.data = parse_reply(ep, ex.body, call.count);
      v.kind = Verdict::done;
    } catch (const ReplyError& e) {
      v.message = std::string(e.what()) + " (from " + ep.shown + ")";
    }
    return v;
  }
  v.status = ex.status;
  bool retryable = ex.status == 429 || ex.status >= 500;
  v.message = "embedding provider at " + ep.shown + " answered HTTP " + std::to_string(ex.status);
  if ((ex.status == 401 || ex.status == 403) && ep.key.empty())
    v.message += std::string(" (no key is set in ") + ep.key_variable + ")";
  if (retryable && !last) {
    v.kind = Verdict::retry;
    return v;
  }
  if (retryable) v.message += tries;
  std::string text = excerpt(ex.body, ep);
  if (!text.empty()) v.message += ": " + text;
  return v;
}

/// Seconds to wait before retry number `attempt` + 1: doubling from the base, capped, with jitter
/// (half to all of it) so that many clients refused together do not come back together.
double backoff(const ProviderClient& client, long attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  double delay = client.backoff_base * std::pow(2.0, (double)std::min(attempt, 30L));
  if (delay > client.backoff_max) delay = client.backoff_max;
  if (!(delay > 0)) return 0;
  return delay * std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

void log_retry(const Verdict& v, long attempt, long retries, double delay) {
  nb::handle lg(g_logger);
  if (!py::log_enabled(lg, py::LogLevel::debug)) return;
  lg.attr("debug")("Embedding provider request failed (%s); retry %d of %d in %.2f s",
                   nb::str(v.message.c_str()), attempt + 1, retries, delay);
}

EmbeddingResponse make_response(const Call& call, nb::list data) {
  return EmbeddingResponse{std::move(data), call.model};
}

/// One blocking POST on the client's session; the GIL is released while it waits, and on the
/// main thread a signal handler that raises (Ctrl-C) ends the wait with its error.
Exchange post_blocking(http::BlockingSession& session, const Call& call) {
  http::BlockingRequest request;
  request.method = http::Method::post;
  request.url = call.endpoint.url;
  request.headers = call.endpoint.headers;
  request.body = &call.body;
  request.timeout_ms = http::curl_milliseconds(call.timeout);
  request.interrupted = py::signal_hook();
  http::BlockingResponse r;
  {
    http::BlockingSession::Lease lease = session.lease();  // the pool is touched with the GIL held only
    {
      nb::gil_scoped_release released;
      r = session.perform(lease, request);
    }
  }
  if (r.outcome == http::Outcome::interrupted) throw nb::python_error();  // what the handler raised
  Exchange ex;
  ex.status = r.status;
  ex.body = std::move(r.body);
  ex.detail = std::move(r.detail);
  if (r.outcome == http::Outcome::response) {
    ex.outcome = Outcome::response;
  } else if (r.failure) {
    ex.outcome = Outcome::transport;
    ex.failure = std::move(*r.failure);
  } else {
    ex.outcome = Outcome::failed;
  }
  return ex;
}

EmbeddingResponse embed(ProviderClient& self, nb::handle model, nb::handle input, nb::handle dimensions,
                        nb::handle task_type, nb::handle timeout, nb::handle num_retries) {
  Call call = prepare(self.scrubbers, model, input, dimensions, task_type, timeout, num_retries);
  if (call.count == 0) return make_response(call, nb::list());
  std::shared_ptr<http::BlockingSession> session = self.session;
  for (long attempt = 0;; ++attempt) {
    Exchange ex = post_blocking(*session, call);
    Verdict v = judge(call, ex, attempt);
    if (v.kind == Verdict::done) return make_response(call, std::move(v.data));
    if (v.kind == Verdict::fail) raise_provider_error(v.message, v.status);
    double delay = backoff(self, attempt);
    log_retry(v, attempt, call.retries, delay);
    py::sleep_interruptibly(delay);
  }
}

/// One exchange on the running loop's HTTP client. Transport failures become an Exchange; a
/// cancellation or any other error passes through, and leaving the scope withdraws the request.
py::Coro post_on_loop(std::shared_ptr<http::Client> http, const Call* call, Exchange* out) {
  http::Request request;
  request.method = "POST";
  request.url = call->endpoint.url;
  request.headers = call->endpoint.headers;
  request.body = call->body;
  request.timeout = call->timeout;
  http::Pending pending = http->start(std::move(request));
  try {
    co_await pending.future();
  } catch (nb::python_error& e) {
    if (!e.matches(http::http_error().ptr())) throw;
    if (const core::Failure* failure = pending.failure()) {
      out->outcome = Outcome::transport;
      out->failure = *failure;
    } else if (e.matches(http::http_connect_error().ptr())) {
      out->outcome = Outcome::broken;  // a multi handle that failed; the next attempt makes a new one
    } else {
      out->outcome = Outcome::failed;  // a malformed or too large reply
    }
    out->detail = py::py_utf8(py::py_str(e.value()));
    co_return nb::none();
  }
  http::Response& response = pending.response();
  out->outcome = Outcome::response;
  out->status = response.status;
  out->body = std::move(response.body);
  co_return nb::none();
}

/// The coroutine call: the same attempts as the blocking one, each on the loop's HTTP client, with
/// the back-off awaited on the loop.
py::Coro embed_on_loop(nb::object self, nb::object model, nb::object input, nb::object dimensions,
                       nb::object task_type, nb::object timeout, nb::object num_retries) {
  ProviderClient& client = nb::cast<ProviderClient&>(self);
  Call call = prepare(client.scrubbers, model, input, dimensions, task_type, timeout, num_retries);
  if (call.count == 0) co_return make_response(call, nb::list());
  if (!client.http) client.http = http::Client::create();
  std::shared_ptr<http::Client> http = client.http;
  for (long attempt = 0;; ++attempt) {
    Exchange ex;
    co_await post_on_loop(http, &call, &ex);
    Verdict v = judge(call, ex, attempt);
    if (v.kind == Verdict::done) co_return make_response(call, std::move(v.data));
    if (v.kind == Verdict::fail) raise_provider_error(v.message, v.status);
    double delay = backoff(client, attempt);
    log_retry(v, attempt, call.retries, delay);
    co_await py::sleep(delay);
  }
}

}  // namespace

http::SessionOptions session_options() {
  http::SessionOptions o;
  o.max_idle = 8;
  o.max_body = http::reply_limit();
  o.accept_encoding = true;
  return o;
}

nb::handle provider_error() { return g_provider_error; }

void bind_provider_client(nb::module_& m) {
  if (!g_provider_error) {
    g_provider_error = PyErr_NewExceptionWithDoc(
        "quorvane.embeddings.EmbeddingProviderError",
        "The embedding provider could not answer (after the retries allowed) or answered wrongly.",
        PyExc_RuntimeError, nullptr);
    if (!g_provider_error) throw nb::python_error();
    g_logger = py::get_logger("quorvane.embeddings.provider").release().ptr();
  }
  m.attr("EmbeddingProviderError") = nb::handle(g_provider_error);

  nb::class_<EmbeddingResponse>(m, "EmbeddingResponse", "The provider's vectors for one request.")
      .def_prop_ro("data", [](const EmbeddingResponse& r) { return r.data; },
                   "One {\"embedding\": [...], \"index\": i} map per input text, in input order.")
      .def_prop_ro("model", [](const EmbeddingResponse& r) { return r.model; })
      .def("__repr__", [](const EmbeddingResponse& r) {
        return nb::str("EmbeddingResponse(model={!r}, vectors={})").format(r.model, PyList_GET_SIZE(r.data.ptr()));
      });

  nb::class_<ProviderClient>(m, "EmbeddingProviderClient", nb::dynamic_attr(),
                             "Blocking and coroutine embedding requests to an OpenAI-compatible or a Gemini "
                             "provider, picked by the model name's prefix.")
      .def(
          "__init__",
          [](ProviderClient* p, double backoff_base, double backoff_max) {
            if (!(backoff_base >= 0) || !(backoff_max >= 0))
              py::raise(PyExc_ValueError, "back-off times must be >= 0");
            new (p) ProviderClient();
            p->backoff_base = backoff_base;
            p->backoff_max = backoff_max;
          },
          nb::kw_only(), "backoff_base"_a = 0.5, "backoff_max"_a = 8.0)
      .def_rw("backoff_base", &ProviderClient::backoff_base)
      .def_rw("backoff_max", &ProviderClient::backoff_max)
      .def_rw("telemetry", &ProviderClient::telemetry)
      .def("embed", &embed, nb::kw_only(), "model"_a.none(), "input"_a.none(), "dimensions"_a.none() = nb::none(),
           "task_type"_a.none() = nb::none(), "timeout"_a.none() = nb::none(), "num_retries"_a.none() = 0,
           "Send one batch and wait for its vectors (the GIL is released while waiting).")
      .def("embed_async", &embed_on_loop, nb::kw_only(), "model"_a.none(), "input"_a.none(),
           "dimensions"_a.none() = nb::none(), "task_type"_a.none() = nb::none(), "timeout"_a.none() = nb::none(),
           "num_retries"_a.none() = 0, "Coroutine: send one batch and await its vectors.");
}

}  // namespace qv::provider
