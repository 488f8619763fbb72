// JSON writer following the encoder of CPython's json module (floats by float.__repr__,
// keys coerced as json.dumps coerces them, tuples as arrays). No I/O.
#include "py/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace qv::py {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u16(std::string &out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

/// Escapes as json's encoder does: \" \\ \n \r \t \b \f, other controls as \u00XX.
bool put_short_escape(std::string &out, Py_UCS4 c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    default: break;
  }
  if (c < 0x20) {
    put_u16(out, c);
    return true;
  }
  return false;
}

void write_str_ascii(std::string &out, PyObject *s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  out += '"';
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (put_short_escape(out, c)) continue;
    if (c < 0x7F) {  // json escapes DEL too when ensure_ascii is on
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      put_u16(out, c);
    } else {
      c -= 0x10000;
      put_u16(out, 0xD800 | (c >> 10));
      put_u16(out, 0xDC00 | (c & 0x3FF));
    }
  }
  out += '"';
}

void write_str_utf8(std::string &out, PyObject *s) {
  Py_ssize_t size = 0;
  const char *p = PyUnicode_AsUTF8AndSize(s, &size);
  if (!p) throw nb::python_error();
  out += '"';
  for (Py_ssize_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80 && put_short_escape(out, c)) continue;
    out += static_cast<char>(c);
  }
  out += '"';
}

void write_str(std::string &out, PyObject *s, const JsonStyle &style) {
  if (style.ensure_ascii) write_str_ascii(out, s);
  else write_str_utf8(out, s);
}

void write_float(std::string &out, double v, const JsonStyle &style) {
  if (std::isnan(v) || std::isinf(v)) {
    if (!style.allow_nan) {
      PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R",
                   nb::float_(v).ptr());
      throw nb::python_error();
    }
    out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // float.__repr__: shortest text that reads back to the same double, ".0" added to integers.
  char *text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) throw nb::python_error();
  out += text;
  PyMem_Free(text);
}

void write_int(std::string &out, PyObject *o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (!overflow) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return;
  }
  // int.__repr__ of the exact value, as json does for int subclasses too.
  PyObject *text = PyLong_Type.tp_repr(o);
  if (!text) throw nb::python_error();
  Py_ssize_t n = 0;
  const char *p = PyUnicode_AsUTF8AndSize(text, &n);
  if (p) out.append(p, static_cast<size_t>(n));
  Py_DECREF(text);
  if (!p) throw nb::python_error();
}

class Writer {
 public:
  Writer(std::string &out, const JsonStyle &style) : out_(out), style_(style) {}

  void value(PyObject *o) {
    if (o == Py_None) { out_ += "null"; return; }
    if (o == Py_True) { out_ += "true"; return; }
    if (o == Py_False) { out_ += "false"; return; }
    if (PyUnicode_Check(o)) { write_str(out_, o, style_); return; }
    if (PyLong_Check(o)) { write_int(out_, o); return; }
    if (PyFloat_Check(o)) { write_float(out_, PyFloat_AS_DOUBLE(o), style_); return; }
    if (PyList_Check(o) || PyTuple_Check(o)) {
      Depth depth;
      sequence(o);
      return;
    }
    if (PyDict_Check(o)) {
      Depth depth;
      if (PyDict_CheckExact(o)) mapping(o);
      else mapping_items(o);
      return;
    }
    PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", _PyType_Name(Py_TYPE(o)));
    throw nb::python_error();
  }

 private:
  /// Python's recursion limit guards the nesting, as in json.dumps (RecursionError).
  struct Depth {
    Depth() {
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw nb::python_error();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;
  };

  /// Containers being written: the first few are scanned, deeper ones are kept in a set,
  /// so the check stays cheap for shallow values and linear in depth for deep ones.
  static constexpr size_t kScanned = 16;

  void enter(PyObject *o) {
    const size_t scanned = stack_.size() < kScanned ? stack_.size() : kScanned;
    bool seen = false;
    for (size_t i = 0; i < scanned && !seen; ++i) seen = stack_[i] == o;
    if (!seen && stack_.size() > kScanned) seen = deep_.count(o) != 0;
    if (seen) {
      PyErr_SetString(PyExc_ValueError, "Circular reference detected");
      throw nb::python_error();
    }
    if (stack_.size() >= kScanned) deep_.insert(o);
    stack_.push_back(o);
  }

  void leave() {
    if (stack_.size() > kScanned) deep_.erase(stack_.back());
    stack_.pop_back();
  }

  void sequence(PyObject *o) {
    nb::object seq = nb::steal(PySequence_Fast(o, "expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n == 0) { out_ += "[]"; return; }
    enter(o);
    out_ += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out_ += style_.compact ? "," : ", ";
      value(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    }
    out_ += ']';
    leave();
  }

  void key(PyObject *k) {
    if (PyUnicode_Check(k)) { write_str(out_, k, style_); return; }
    out_ += '"';
    if (k == Py_True) out_ += "true";
    else if (k == Py_False) out_ += "false";
    else if (k == Py_None) out_ += "null";
    else if (PyLong_Check(k)) write_int(out_, k);
    else if (PyFloat_Check(k)) write_float(out_, PyFloat_AS_DOUBLE(k), style_);
    else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", _PyType_Name(Py_TYPE(k)));
      throw nb::python_error();
    }
    out_ += '"';
  }

  void mapping(PyObject *o) {
    if (PyDict_GET_SIZE(o) == 0) { out_ += "{}"; return; }
    enter(o);
    out_ += '{';
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    bool first = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!first) out_ += style_.compact ? "," : ", ";
      first = false;
      // Borrowed references: keep them alive while a nested write runs Python code.
      nb::object hold_k = nb::borrow(k), hold_v = nb::borrow(v);
      key(k);
      out_ += style_.compact ? ":" : ": ";
      value(v);
    }
    out_ += '}';
    leave();
  }

  /// A dict subclass (OrderedDict, Counter, ...): its items(), in their order, as json does.
  void mapping_items(PyObject *o) {
    if (PyDict_GET_SIZE(o) == 0) { out_ += "{}"; return; }
    nb::object items = nb::steal(PyMapping_Items(o));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    enter(o);
    out_ += '{';
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *item = PyList_GET_ITEM(items.ptr(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
        throw nb::python_error();
      }
      if (i) out_ += style_.compact ? "," : ", ";
      key(PyTuple_GET_ITEM(item, 0));
      out_ += style_.compact ? ":" : ": ";
      value(PyTuple_GET_ITEM(item, 1));
    }
    out_ += '}';
    leave();
  }

  std::string &out_;
  const JsonStyle &style_;
  std::vector<PyObject *> stack_;
  std::unordered_set<PyObject *> deep_;
};

}  // namespace

void json_write(std::string &out, nb::handle obj, JsonStyle style) {
  Writer(out, style).value(obj.ptr());
}

std::string json_dumps(nb::handle obj, JsonStyle style) {
  std::string out;
  json_write(out, obj, style);
  return out;
}

nb::str json_dumps_str(nb::handle obj, JsonStyle style) {
  std::string text = json_dumps(obj, style);
  return nb::steal<nb::str>(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace qv::py
