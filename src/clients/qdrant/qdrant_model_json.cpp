// The Qdrant client's request writer: models as JSON objects without their None fields, float
// lists in vector places in the shortest float32 text, payloads by the JSON writer unchanged;
// deep and circular values refused as json.dumps refuses them. Needs the GIL; no I/O.
#include "clients/qdrant/qdrant_models.hpp"

#include "clients/qdrant/qdrant_model_layout.hpp"
#include "py/json_writer.hpp"
#include "py/nesting_guard.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qv::qdrant {

using namespace detail;

namespace {

void write_any(std::string& out, PyObject* o, bool vec, py::NestingGuard& guard);

void write_f32(std::string& out, double d) {
  float f = (float)d;
  if (!std::isfinite(f)) {
    PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R", nb::float_(d).ptr());
    throw nb::python_error();
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

/// A list or tuple of numbers in float32 text; false (nothing written) when it holds other values.
bool write_number_list(std::string& out, PyObject* seq) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = items[i];
    if (!PyFloat_Check(x) && !(PyLong_Check(x) && !PyBool_Check(x))) return false;
  }
  size_t need = out.size() + (size_t)n * 12 + 2;
  if (out.capacity() < need) out.reserve(std::max(need, out.capacity() * 2));  // geometric growth
  out += '[';
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) out += ',';
    PyObject* x = items[i];
    double d = PyFloat_Check(x) ? PyFloat_AS_DOUBLE(x) : PyLong_AsDouble(x);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    write_f32(out, d);
  }
  out += ']';
  return true;
}

void write_model(std::string& out, PyObject* o, ModelDef* def, py::NestingGuard& guard) {
  py::NestingGuard::Level level(guard, o);
  auto* m = (ModelObject*)o;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < def->fields.size(); ++i) {
    nb::object held = nb::borrow(m->slots[i] ? m->slots[i] : Py_None);  // writing may run Python code
    PyObject* v = held.ptr();
    if (v == Py_None) continue;
    if (!first) out += ',';
    first = false;
    out += def->wire_keys[i];
    switch (def->fields[i].kind) {
      case Kind::raw:
        py::json_write(out, v, py::kWire);
        break;
      case Kind::vector:
        write_any(out, v, true, guard);
        break;
      default:
        write_any(out, v, false, guard);
    }
  }
  out += '}';
}

void write_any(std::string& out, PyObject* o, bool vec, py::NestingGuard& guard) {
  if (ModelDef* def = def_of(Py_TYPE(o))) return write_model(out, o, def, guard);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    if (vec && write_number_list(out, o)) return;
    py::NestingGuard::Level level(guard, o);
    out += '[';
    // The size is read at every step and each item held while written: writing can run Python
    // code (a sparse vector's attributes, tolist()) that changes the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      if (i) out += ',';
      nb::object item = nb::borrow(PySequence_Fast_ITEMS(o)[i]);
      write_any(out, item.ptr(), vec, guard);
    }
    out += ']';
    return;
  }
  if (PyDict_Check(o)) {
    py::NestingGuard::Level level(guard, o);
    out += '{';
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!first) out += ',';
      first = false;
      py::json_write(out, k, py::kWire);
      out += ':';
      nb::object held = nb::borrow(v);
      write_any(out, held.ptr(), vec, guard);
    }
    out += '}';
    return;
  }
  if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || o == Py_None) {
    py::json_write(out, o, py::kWire);
    return;
  }
  if (vec) {
    // Any sparse vector (indices and values), or an array with tolist() (numpy).
    if (PyObject_HasAttrString(o, "indices") && PyObject_HasAttrString(o, "values")) {
      nb::handle h(o);
      nb::object indices = h.attr("indices"), values = h.attr("values");
      out += "{\"indices\":";
      write_any(out, indices.ptr(), false, guard);
      out += ",\"values\":";
      write_any(out, values.ptr(), true, guard);
      out += '}';
      return;
    }
    if (PyObject_HasAttrString(o, "tolist")) {
      nb::object list = nb::handle(o).attr("tolist")();
      write_any(out, list.ptr(), true, guard);
      return;
    }
  }
  py::json_write(out, o, py::kWire);  // raises the JSON writer's TypeError
}

}  // namespace

void write_json(std::string& out, nb::handle obj) {
  py::NestingGuard guard(" while encoding a JSON object");
  write_any(out, obj.ptr(), false, guard);
}

void write_vector(std::string& out, nb::handle obj) {
  py::NestingGuard guard(" while encoding a JSON object");
  write_any(out, obj.ptr(), true, guard);
}

}  // namespace qv::qdrant
