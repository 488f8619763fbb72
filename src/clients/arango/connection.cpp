// Requests against one database, and the judging of their replies.
#include "clients/arango/connection.hpp"

#include "clients/arango/arango_errors.hpp"
#include "core/failure_words.hpp"
#include "core/header_value.hpp"
#include "core/percent_encoding.hpp"
#include "py/json_reader.hpp"
#include "py/interrupts.hpp"
#include "py/json_writer.hpp"
#include "py/pyvalue.hpp"


namespace qv::arango {

namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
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

/// Text for a message from bytes that may not be UTF-8.
nb::object message_text(const std::string& text) {
  nb::object out = nb::steal(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "replace"));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

/// The UTF-8 bytes of a str (a lone surrogate kept as the JSON reader made it).
std::string utf8_of(nb::handle text) {
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr()));
}

/// The text of a reply field for an error: a string as it is, any other JSON value as its JSON
/// text (where a secret inside a string is written as a JSON encoder writes it, which the
/// scrubber knows; str() of a list would write a quote as \' in Python's own way).
std::string field_text(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) return utf8_of(value);
  try {
    return to_json(value);
  } catch (nb::python_error&) {
    // Not writable as JSON (a NaN read by the fallback reader, a nesting too deep): a number
    // holds no text; anything else is named by its type alone.
    if (PyFloat_Check(value.ptr())) return std::string(qv::py::py_utf8(nb::repr(value)));
    return std::string("(") + Py_TYPE(value.ptr())->tp_name + ")";
  }
}

/// A reply field as it reaches an error's text and attributes, with `secrets` taken out: an
/// integer (`keep_int`) or a string that holds none of them is the server's own value; anything
/// else becomes its text, scrubbed.
nb::object scrubbed_field(nb::handle value, const core::SecretScrubber& secrets, bool keep_int) {
  bool exact_int = keep_int && PyLong_CheckExact(value.ptr());
  std::string text = exact_int ? std::string(qv::py::py_utf8(nb::str(value))) : field_text(value);
  std::string clean = secrets.empty() ? text : secrets.scrub(text);
  if (clean == text && (exact_int || PyUnicode_Check(value.ptr()))) return nb::borrow(value);
  return message_text(clean);
}

/// The error number of an error reply, or -1 when it carries none.
long error_number(const Reply& reply) {
  nb::object number = body_item(reply, "errorNum");
  if (!PyLong_Check(number.ptr())) return -1;
  long value = PyLong_AsLong(number.ptr());
  if (value == -1 && PyErr_Occurred()) PyErr_Clear();
  return value;
}

}  // namespace

std::string to_json(nb::handle value) { return qv::py::json_dumps(value, qv::py::kWire); }

std::string text_arg(nb::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  return std::string(qv::py::py_utf8(value));
}

nb::object body_item(const Reply& reply, const char* key) {
  if (!reply.body.is_valid() || !PyDict_Check(reply.body.ptr())) return nb::none();
  PyObject* item = PyDict_GetItemString(reply.body.ptr(), key);  // borrowed
  return item ? nb::borrow(item) : nb::none();
}

Connection::Connection(std::shared_ptr<HttpSession> session, std::string database, std::string username,
                       std::string password)
    : session_(std::move(session)),
      database_(std::move(database)),
      prefix_("/_db/" + core::percent_encode(database_)),
      username_(std::move(username)),
      password_(std::move(password)) {
  secrets_.add_basic_credentials(username_, password_);
}

std::string Connection::failure_text(const http::BlockingResponse& response) const {
  const std::string& url = session_->base_url();
  if (response.failure) {
    core::Failure failure = *response.failure;
    failure.detail = secrets_.scrub(failure.detail);
    return core::failure_words("ArangoDB", url, failure);
  }
  return "Request to ArangoDB at " + url + " failed: " + secrets_.scrub(response.detail);
}

Reply Connection::send(HttpMethod method, const std::string& api_path, const std::optional<std::string>& body,
                       const std::string& if_match) {
  http::BlockingRequest request;
  request.method = method;
  request.url = session_->base_url() + prefix_ + api_path;
  request.body = body ? &*body : nullptr;
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  if (!if_match.empty()) {
    if (!core::is_header_value_safe(if_match))
    {
      PyErr_SetString(PyExc_ValueError,
                      "rev holds a control character (such as CR or LF): it cannot go out as an HTTP header");
      throw nb::python_error();
    }
    request.headers.emplace_back("If-Match", if_match);
  }
  request.username = username_;
  request.password = password_;
  request.timeout_ms = session_->timeout_ms();
  request.interrupted = qv::py::signal_hook();
  // Response bodies reuse one buffer per thread instead of returning a large one to the
  // system after every call and faulting fresh pages in for the next.
  thread_local std::string spare_body;
  request.body_buffer = &spare_body;

  http::BlockingSession& connections = session_->connections();
  http::BlockingResponse response;
  {
    http::BlockingSession::Lease lease = connections.lease();  // the pool is touched with the GIL held only
    nb::gil_scoped_release released;
    response = connections.perform(lease, request);
  }
  switch (response.outcome) {
    case http::Outcome::response:
      break;
    case http::Outcome::interrupted:
      throw nb::python_error();  // what the signal handler raised
    case http::Outcome::closed:
      raise_transport_error("ArangoDB client for " + session_->base_url() + " is closed");
    default:
      raise_transport_error(failure_text(response));
  }

  Reply reply;
  reply.status = response.status;
  reply.body = nb::none();
  if (!response.body.empty()) {
    response.body.reserve(response.body.size() + qv::py::json_padding());
    try {
      reply.body = qv::py::json_read_padded(response.body.data(), response.body.size(), response.body.capacity());
      reply.readable = true;
    } catch (nb::python_error&) {
      // Not JSON (a proxy's error page, say): keep a short prefix of the text for the message,
      // cut after the credentials are out so that none is left in part.
      reply.text = secrets_.excerpt(response.body, 200, "");
    }
  }
  if (response.body.capacity() <= (size_t(256) << 20)) spare_body = std::move(response.body);
  return reply;
}

Reply Connection::send_checked(PyObject* error_type, HttpMethod method, const std::string& api_path,
                               const std::optional<std::string>& body, const std::string& if_match) {
  Reply reply = send(method, api_path, body, if_match);
  if (is_error_reply(reply)) raise_reply_error(error_type, reply);
  // Every answer but HEAD's carries a JSON body; without one there is nothing to read a result,
  // a "missing" or a "no rows" from.
  if (method != HttpMethod::head && !reply.readable) raise_unusable_reply(error_type, reply, "no JSON body");
  return reply;
}

std::optional<Reply> Connection::send_or_missing(PyObject* error_type, long missing_error, HttpMethod method,
                                                 const std::string& api_path,
                                                 const std::optional<std::string>& body,
                                                 const std::string& if_match) {
  // A HEAD's 404 has no body to name what is missing: callers ask with a GET.
  Reply reply = send(method, api_path, body, if_match);
  // Only a 404 that names the thing asked about means "missing": an unknown database or route,
  // or a proxy's page, is an error.
  if (reply.status == 404 && error_number(reply) == missing_error) return std::nullopt;
  if (is_error_reply(reply)) raise_reply_error(error_type, reply);
  if (method != HttpMethod::head && !reply.readable) raise_unusable_reply(error_type, reply, "no JSON body");
  return reply;
}

bool is_error_reply(const Reply& reply) {
  // A redirect is not followed: only a 2xx reply is an answer.
  if (reply.status < 200 || reply.status >= 300) return true;
  nb::object error = body_item(reply, "error");
  return error.ptr() == Py_True;
}

void Connection::raise_reply_error(PyObject* error_type, const Reply& reply) const {
  // Every field is the server's: whatever its JSON type, its text goes through the scrubber.
  nb::object number = body_item(reply, "errorNum");
  if (!number.is_none()) number = scrubbed_field(number, secrets_, true);
  nb::object message = body_item(reply, "errorMessage");
  if (message.is_none())
    message = reply.text.empty() ? nb::object(nb::str(reason_phrase(reply.status))) : message_text(reply.text);
  else
    message = scrubbed_field(message, secrets_, false);
  raise_server_error(error_type, reply.status, number, message);
}

void raise_unusable_reply(PyObject* error_type, const Reply& reply, const std::string& what) {
  std::string message = "unusable reply from the server: " + what;
  if (!reply.text.empty()) message += ": " + reply.text;
  raise_server_error(error_type, reply.status, nb::none(), message_text(message));
}

}  // namespace qv::arango
