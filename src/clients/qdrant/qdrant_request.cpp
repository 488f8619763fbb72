// Request writing for every endpoint from its table row: the path and query string, and the body
// members in wire order, each written by the model writer for its place. Needs the GIL; no I/O.
#include "clients/qdrant/qdrant_request.hpp"

#include "clients/qdrant/qdrant_models.hpp"
#include "core/percent_encoding.hpp"
#include "py/json_writer.hpp"
#include "py/pyvalue.hpp"

#include <string_view>

namespace qv::qdrant {

namespace {

bool truthy(nb::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool is_model(nb::handle v, const char* name) {
  return PyObject_TypeCheck(v.ptr(), (PyTypeObject*)model_type(name).ptr());
}

/// A guess of the JSON size of `points` from the first point's vectors (saves regrowing a
/// buffer of many megabytes).
std::size_t guess_points_size(nb::handle points) {
  Py_ssize_t n = PyObject_Length(points.ptr());
  if (n <= 0) {
    PyErr_Clear();
    return 0;
  }
  std::size_t floats = 0;
  try {
    nb::object first = points[0];
    nb::object vector = nb::getattr(first, "vector", nb::none());
    if (PyList_Check(vector.ptr())) floats = (std::size_t)PyList_GET_SIZE(vector.ptr());
    if (PyDict_Check(vector.ptr()))
      for (auto [k, v] : nb::borrow<nb::dict>(vector))
        if (PyList_Check(v.ptr())) floats += (std::size_t)PyList_GET_SIZE(v.ptr());
  } catch (nb::python_error&) {
  }
  return (std::size_t)n * (floats * 12 + 512);
}

/// A JSON object written member by member.
class Body {
 public:
  void reserve(std::size_t n) { out_.reserve(n); }
  /// Starts member `key` and returns the buffer to write its value to.
  std::string& member(std::string_view key) {
    out_ += out_.empty() ? '{' : ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  std::string finish() {
    if (out_.empty()) out_ += '{';
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

/// A query: a vector, sparse vector or point id becomes {"nearest": ...}; query models go as they are.
void write_query(std::string& out, nb::handle v) {
  if (is_model(v, "NearestQuery") || is_model(v, "FusionQuery")) {
    write_json(out, v);
    return;
  }
  out += "{\"nearest\":";
  write_vector(out, v);
  out += '}';
}

/// A points selector or a plain list of ids / a Filter, as qdrant-client accepts them.
void write_selector(Body& body, nb::handle selector) {
  if (is_model(selector, "Filter")) {
    write_json(body.member("filter"), selector);
  } else if (PyList_Check(selector.ptr()) || PyTuple_Check(selector.ptr())) {
    write_json(body.member("points"), selector);
  } else if (is_model(selector, "FilterSelector")) {
    write_json(body.member("filter"), selector.attr("filter"));
  } else if (is_model(selector, "PointIdsList")) {
    write_json(body.member("points"), selector.attr("points"));
  } else {
    throw nb::type_error("points_selector must be a FilterSelector, PointIdsList, Filter or a list of ids");
  }
}

/// A query-string value: WriteOrdering(type=...), an enum by its value, or text and numbers as str().
std::string query_text(nb::handle v) {
  nb::object x = nb::borrow(v);
  if (!PyUnicode_Check(x.ptr()) && nb::hasattr(x, "type")) x = x.attr("type");
  if (!PyUnicode_CheckExact(x.ptr()) && !PyLong_CheckExact(x.ptr()) && nb::hasattr(x, "value")) x = x.attr("value");
  return path_segment(x);
}

/// The value of parameter `i`: None stands aside for a fallback parameter right after it.
nb::handle value_of(const Endpoint& ep, const nb::object* values, std::size_t i) {
  if (values[i].is_none() && i + 1 < ep.param_count && ep.params[i + 1].place == Place::fallback) return values[i + 1];
  return values[i];
}

void write_member(Body& body, const Param& p, nb::handle v) {
  switch (p.place) {
    case Place::points:
      body.reserve(guess_points_size(v));
      write_json(body.member(p.wire()), v);
      break;
    case Place::query:
      write_query(body.member(p.wire()), v);
      break;
    case Place::raw:
      py::json_write(body.member(p.wire()), v, py::kWire);
      break;
    case Place::selector:
      write_selector(body, v);
      break;
    default:
      write_json(body.member(p.wire()), v);
  }
}

}  // namespace

std::string path_segment(nb::handle value) {
  nb::str text = py::py_str(value);
  return core::percent_encode(py::py_utf8(text));
}

WrittenRequest write_request(const Endpoint& ep, const nb::object* values) {
  WrittenRequest req;
  req.path = "/collections";
  std::string query;
  for (std::size_t i = 0; i < ep.param_count; ++i) {
    const Param& p = ep.params[i];
    nb::handle v = values[i];
    if (p.place == Place::collection) {
      req.path += '/';
      req.path += path_segment(v);
    }
    if (v.is_none() || (p.place != Place::flag && p.place != Place::value && p.place != Place::timeout)) continue;
    query += query.empty() ? '?' : '&';
    query += p.wire();
    query += '=';
    query += p.place == Place::flag ? (truthy(v) ? "true" : "false") : query_text(v);
    if (p.place == Place::timeout) {
      double seconds = PyFloat_AsDouble(v.ptr());
      if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
      if (seconds > 0) req.timeout = seconds;
    }
  }
  req.path += ep.path;
  req.path += query;
  if (!ep.body) return req;
  Body body;
  for (std::size_t b = 0; b < ep.body_count; ++b) {
    std::string_view key = ep.body[b];
    for (std::size_t i = 0; i < ep.param_count; ++i) {
      if (ep.params[i].place == Place::fallback || key != ep.params[i].wire()) continue;
      nb::handle v = value_of(ep, values, i);
      if (!v.is_none()) write_member(body, ep.params[i], v);
      break;
    }
  }
  req.body = body.finish();
  return req;
}

}  // namespace qv::qdrant
