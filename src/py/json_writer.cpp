// JSON writer following the encoder of CPython's json module (floats by float.__repr__,
// keys coerced as json.dumps coerces them, tuples as arrays). No I/O.
#include "py/json_writer.hpp"

#include <charconv>
#include <cstring>
#include <string_view>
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

/// Bytes that json writes as they are: printable ASCII except '"' and '\\' (for the UTF-8
/// form also every byte of a multi-byte sequence; DEL is escaped only with ensure_ascii).
struct PlainTable {
  bool ascii[256];
  bool utf8[256];
  constexpr PlainTable() : ascii(), utf8() {
    for (int c = 0; c < 256; ++c) {
      const bool printable = c >= 0x20 && c != '"' && c != '\\';
      ascii[c] = printable && c < 0x7F;
      utf8[c] = printable;
    }
  }
};
constexpr PlainTable kPlain;

/// Length of the run at p[0..n) that needs no escaping under `table`.
inline size_t plain_run(const unsigned char *p, size_t n, const bool *table) {
  size_t i = 0;
  while (i + 4 <= n && table[p[i]] && table[p[i + 1]] && table[p[i + 2]] && table[p[i + 3]]) i += 4;
  while (i < n && table[p[i]]) ++i;
  return i;
}

void write_ucs1_ascii(std::string &out, const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    size_t run = plain_run(p + i, n - i, kPlain.ascii);
    if (run) {
      out.append(reinterpret_cast<const char *>(p + i), run);
      i += run;
      if (i == n) break;
    }
    Py_UCS4 c = p[i++];
    if (!put_short_escape(out, c)) put_u16(out, c);  // DEL and Latin-1 as \u00XX
  }
}

void write_str_ascii(std::string &out, PyObject *s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  out += '"';
  if (kind == PyUnicode_1BYTE_KIND) {
    write_ucs1_ascii(out, static_cast<const unsigned char *>(data), static_cast<size_t>(n));
    out += '"';
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (put_short_escape(out, c)) continue;
    if (c < 0x10000) {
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
  const char *p;
  if (PyUnicode_IS_COMPACT_ASCII(s)) {  // its characters are its UTF-8 bytes
    p = static_cast<const char *>(PyUnicode_DATA(s));
    size = PyUnicode_GET_LENGTH(s);
  } else {
    p = PyUnicode_AsUTF8AndSize(s, &size);
    if (!p) throw nb::python_error();
  }
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  const size_t n = static_cast<size_t>(size);
  out += '"';
  size_t i = 0;
  while (i < n) {
    size_t run = plain_run(u + i, n - i, kPlain.utf8);
    if (run) {
      out.append(p + i, run);
      i += run;
      if (i == n) break;
    }
    put_short_escape(out, u[i++]);  // '"', '\\' or a control character
  }
  out += '"';
}

void write_str(std::string &out, PyObject *s, const JsonStyle &style) {
  if (style.ensure_ascii) write_str_ascii(out, s);
  else write_str_utf8(out, s);
}

}  // namespace

size_t format_float_repr(char *buf, double v) {
  // The shortest digits that read back to v, in scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char *p = sci;
  char *o = buf;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int ndigits = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[ndigits++] = *p;
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp10);
  const int decpt = exp10 + 1;  // digits[0] sits just before this position
  if (decpt <= -4 || decpt > 16) {
    // d[.ddd]e(+|-)XX, two exponent digits at least, as float.__repr__
    *o++ = digits[0];
    if (ndigits > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, ndigits - 1);
      o += ndigits - 1;
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    if (e < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, e).ptr;
  } else if (decpt <= 0) {  // 0.000ddd
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -decpt; ++i) *o++ = '0';
    std::memcpy(o, digits, ndigits);
    o += ndigits;
  } else if (decpt >= ndigits) {  // ddd000.0
    std::memcpy(o, digits, ndigits);
    o += ndigits;
    for (int i = ndigits; i < decpt; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else {  // ddd.ddd
    std::memcpy(o, digits, decpt);
    o += decpt;
    *o++ = '.';
    std::memcpy(o, digits + decpt, ndigits - decpt);
    o += ndigits - decpt;
  }
  return static_cast<size_t>(o - buf);
}

namespace {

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
  char buf[32];
  out.append(buf, format_float_repr(buf, v));
}

void write_int(std::string &out, PyObject *o) {
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(o))) {  // one digit: no overflow
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf,
                           static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(o))));
    out.append(buf, r.ptr);
    return;
  }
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
  Writer(std::string &out, const JsonStyle &style)
      : out_(out),
        style_(style),
        item_sep_(style.compact ? "," : ", "),
        key_sep_(style.compact ? ":" : ": ") {}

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
    // A list or a tuple: items are read in place; the size is read again at every step
    // and each item held while written, since a dict subclass's items() runs Python code.
    if (PySequence_Fast_GET_SIZE(o) == 0) { out_ += "[]"; return; }
    enter(o);
    out_ += '[';
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      if (i) out_.append(item_sep_);
      PyObject *item = PySequence_Fast_GET_ITEM(o, i);
      if (PyFloat_CheckExact(item)) {  // vectors: no reference needed, no Python code runs
        write_float(out_, PyFloat_AS_DOUBLE(item), style_);
        continue;
      }
      Py_INCREF(item);
      try {
        value(item);
      } catch (...) {
        Py_DECREF(item);
        throw;
      }
      Py_DECREF(item);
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
      if (!first) out_.append(item_sep_);
      first = false;
      if (PyUnicode_CheckExact(k)) write_str(out_, k, style_);
      else key(k);
      out_.append(key_sep_);
      if (PyUnicode_CheckExact(v)) {  // scalars: no Python code runs, no reference needed
        write_str(out_, v, style_);
      } else if (PyLong_CheckExact(v)) {
        write_int(out_, v);
      } else if (PyFloat_CheckExact(v)) {
        write_float(out_, PyFloat_AS_DOUBLE(v), style_);
      } else {
        // Borrowed references: keep them alive while a nested write runs Python code.
        nb::object hold_k = nb::borrow(k), hold_v = nb::borrow(v);
        value(v);
      }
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
      if (i) out_.append(item_sep_);
      key(PyTuple_GET_ITEM(item, 0));
      out_.append(key_sep_);
      value(PyTuple_GET_ITEM(item, 1));
    }
    out_ += '}';
    leave();
  }

  std::string &out_;
  const JsonStyle &style_;
  const std::string_view item_sep_;
  const std::string_view key_sep_;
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
  // One buffer reused from call to call (a very large one is returned); a call made while
  // it is in use (from a dict subclass's items()) writes into a buffer of its own.
  thread_local std::string reused;
  thread_local bool reused_busy = false;
  std::string own;
  const bool reuse = !reused_busy;
  std::string &text = reuse ? reused : own;
  struct Release {
    bool active;
    ~Release() {
      if (active) reused_busy = false;
    }
  } release{reuse};
  if (reuse) reused_busy = true;
  text.clear();
  json_write(text, obj, style);
  PyObject *out;
  if (style.ensure_ascii) {  // every character was written as ASCII: no decoding needed
    out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (out) std::memcpy(PyUnicode_DATA(out), text.data(), text.size());
  } else {
    out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  if (text.capacity() > (size_t(64) << 20)) std::string().swap(text);
  if (!out) throw nb::python_error();
  return nb::steal<nb::str>(out);
}

}  // namespace qv::py
