// The client object. Needs the GIL.
#include "clients/arango/client.hpp"

#include "clients/http/curl_support.hpp"
#include "py/pyvalue.hpp"

#include <cmath>

namespace qv::arango {

namespace {

/// The first server of `hosts`, trimmed.
std::string first_host(nb::handle hosts) {
  std::string first;
  if (PyUnicode_Check(hosts.ptr())) {
    std::string text(qv::py::py_utf8(hosts));
    // Without a comma, find returns npos and substr keeps the whole text.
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
  return first;
}

/// Seconds of a time-out argument: None for no limit, else a positive finite int or float.
std::optional<double> timeout_arg(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  // bool is a subclass of int in Python, so without its own test True would pass as one second.
  if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) {
    PyErr_Format(PyExc_TypeError, "request_timeout must be int, float or None, not %s", Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  double seconds = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a legal float, so only a pending exception marks failure, such as an int too
  // large for a double.
  if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
  if (!std::isfinite(seconds) || seconds <= 0) {
    PyErr_SetString(PyExc_ValueError, "request_timeout must be a positive finite number of seconds, or None");
    throw nb::python_error();
  }
  return seconds;
}

}  // namespace

Client::Client(nb::handle hosts) : Client(hosts, nb::float_(kDefaultRequestTimeout)) {}

Client::Client(nb::handle hosts, nb::handle request_timeout) {
  std::string first = first_host(hosts);
  // Set before the session is built, because the session's limit in milliseconds is computed from
  // it; 0 stands for None.
  request_timeout_ = timeout_arg(request_timeout);
  try {
    session_ = std::make_shared<HttpSession>(parse_server_address(first), request_timeout_ ? http::curl_milliseconds(*request_timeout_) : 0);
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    throw nb::python_error();
  }
}

Database Client::db(nb::handle name, nb::handle username, nb::handle password) {
  // Each call makes a new Connection with its own credentials, but all of them share this client's
  // session, so close() reaches every Database handed out.
  return Database(std::make_shared<Connection>(session_, text_arg(name, "name"), text_arg(username, "username"),
                                               text_arg(password, "password")));
}

void Client::close() { session_->close(); }

}  // namespace qv::arango
