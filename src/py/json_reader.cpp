// JSON reader: simdjson on-demand values turned into Python objects in one pass. Needs the GIL.
#include "py/json_reader.hpp"

#include "py/pyvalue.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace nb = nanobind;
namespace od = simdjson::ondemand;

namespace qv::py {

namespace {

/// Conversion state for one document: the first simdjson error, or a pending Python error
/// (signalled by a nullptr result with `error` left at SUCCESS).
struct Reader {
  simdjson::error_code error = simdjson::SUCCESS;
  /// Containers open around the value being read. The on-demand iterator does not limit
  /// nesting, and this reader recurses per level: past the DOM parser's limit the document
  /// is handed on as the DOM parser's would be.
  std::size_t depth = 0;
  struct Nested {
    std::size_t& depth;
    explicit Nested(std::size_t& d) : depth(++d) {}
    ~Nested() { --depth; }
  };

  PyObject* fail(simdjson::error_code code) {
    if (error == simdjson::SUCCESS) error = code;
    return nullptr;
  }

  static PyObject* make_str(std::string_view s) {
    // ASCII is the common case for keys and identifiers: build the compact form directly.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
    }
    while (i < s.size() && p[i] < 0x80) ++i;
    if (i == s.size()) {
      PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
      if (out) std::memcpy(PyUnicode_DATA(out), s.data(), s.size());
      return out;
    }
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  }

  static simdjson::error_code raw_token(od::value& v, std::string_view& out) {
    out = v.raw_json_token();
    return simdjson::SUCCESS;
  }
  static simdjson::error_code raw_token(od::document& d, std::string_view& out) {
    return d.raw_json_token().get(out);
  }

  /// A number's whole token, as json.loads reads it. The on-demand iterator neither checks that
  /// a number's token ends where the number does ("1u" would read as 1) nor converts every long
  /// fraction correctly, so the token is checked against the grammar and converted here.
  template <typename V>
  PyObject* number(V& v) {
    std::string_view token;
    if (auto e = raw_token(v, token)) return fail(e);
    token = without_trailing_blanks(token);  // a token runs up to the next structural character
    if (!valid_number_text(token)) return fail(simdjson::NUMBER_ERROR);
    return number_from_text(token);
  }

  static bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  static std::string_view without_trailing_blanks(std::string_view t) {
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    return t;
  }

  /// The value of a valid number's text, classified as json.loads does: a text with ".", "e" or
  /// "E" is a float (float() of the text: +-inf or +-0.0 beyond double range), any other an
  /// int of unlimited size.
  static PyObject* number_from_text(std::string_view t) {
    const char* end = t.data() + t.size();
    if (t.find_first_of(".eE") != std::string_view::npos) {
      double d;
      auto [p, ec] = std::from_chars(t.data(), end, d);  // correctly rounded
      if (ec == std::errc() && p == end) return PyFloat_FromDouble(d);
      nb::object text = nb::steal(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
      return text.is_valid() ? PyFloat_FromString(text.ptr()) : nullptr;
    }
    int64_t i;
    auto [p, ec] = std::from_chars(t.data(), end, i);
    if (ec == std::errc() && p == end) return PyLong_FromLongLong(i);
    std::string text(t);
    return PyLong_FromString(text.c_str(), nullptr, 10);
  }

  /// JSON number grammar: -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
  static bool valid_number_text(std::string_view t) {
    std::size_t i = 0, n = t.size();
    auto digits = [&] {
      std::size_t start = i;
      while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
      return i - start;
    };
    if (i < n && t[i] == '-') ++i;
    if (i < n && t[i] == '0') {
      ++i;
    } else if (digits() == 0) {
      return false;
    }
    if (i < n && t[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == n;
  }

  PyObject* value(od::value v) {
    od::json_type type;
    if (auto e = v.type().get(type)) return fail(e);
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto e = v.get_object().get(obj)) return fail(e);
        return object(obj);
      }
      case od::json_type::array: {
        od::array arr;
        if (auto e = v.get_array().get(arr)) return fail(e);
        return array(arr);
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return fail(e);
        return make_str(s);
      }
      case od::json_type::number:
        return number(v);
      case od::json_type::boolean: {
        bool b;
        if (auto e = v.get_bool().get(b)) return fail(e);
        return Py_NewRef(b ? Py_True : Py_False);
      }
      case od::json_type::null: {
        bool is_null;
        if (auto e = v.is_null().get(is_null)) return fail(e);
        if (!is_null) return fail(simdjson::N_ATOM_ERROR);
        return Py_NewRef(Py_None);
      }
    }
    return fail(simdjson::TAPE_ERROR);
  }

  PyObject* object(od::object& obj) {
    Nested nested(depth);
    if (depth > simdjson::DEFAULT_MAX_DEPTH) return fail(simdjson::DEPTH_ERROR);
    nb::object dict = nb::steal(PyDict_New());
    if (!dict.ptr()) return nullptr;
    for (auto field_result : obj) {
      if (auto e = field_result.error()) return fail(e);
      od::field field = field_result.value_unsafe();
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fail(e);
      nb::object k = nb::steal(make_str(key));
      if (!k.ptr()) return nullptr;
      nb::object item = nb::steal(value(field.value()));
      if (!item.ptr()) return nullptr;
      if (PyDict_SetItem(dict.ptr(), k.ptr(), item.ptr()) < 0) return nullptr;
    }
    return dict.release().ptr();
  }

  PyObject* array(od::array& arr) {
    Nested nested(depth);
    if (depth > simdjson::DEFAULT_MAX_DEPTH) return fail(simdjson::DEPTH_ERROR);
    nb::object list = nb::steal(PyList_New(0));
    if (!list.ptr()) return nullptr;
    for (auto element_result : arr) {
      if (auto e = element_result.error()) return fail(e);
      od::value element = element_result.value_unsafe();
      nb::object item = nb::steal(value(element));
      if (!item.ptr()) return nullptr;
      if (PyList_Append(list.ptr(), item.ptr()) < 0) return nullptr;
    }
    return list.release().ptr();
  }

  /// End of the root token when the root is a scalar: a root scalar that the fallback number
  /// paths read by text is not consumed by the parser, so trailing content is checked by hand.
  const char* scalar_end = nullptr;

  /// A document whose root is a scalar cannot be read as an on-demand value.
  PyObject* root(od::document& doc) {
    od::json_type type;
    if (auto e = doc.type().get(type)) return fail(e);
    if (type != od::json_type::object && type != od::json_type::array) {
      std::string_view token;
      if (auto e = doc.raw_json_token().get(token)) return fail(e);
      if (type == od::json_type::number) token = without_trailing_blanks(token);
      scalar_end = token.data() + token.size();
    }
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto e = doc.get_object().get(obj)) return fail(e);
        return object(obj);
      }
      case od::json_type::array: {
        od::array arr;
        if (auto e = doc.get_array().get(arr)) return fail(e);
        return array(arr);
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto e = doc.get_string().get(s)) return fail(e);
        return make_str(s);
      }
      case od::json_type::number:
        return number(doc);
      case od::json_type::boolean: {
        bool b;
        if (auto e = doc.get_bool().get(b)) return fail(e);
        return Py_NewRef(b ? Py_True : Py_False);
      }
      case od::json_type::null: {
        bool is_null;
        if (auto e = doc.is_null().get(is_null)) return fail(e);
        if (!is_null) return fail(simdjson::N_ATOM_ERROR);
        return Py_NewRef(Py_None);
      }
    }
    return fail(simdjson::TAPE_ERROR);
  }
};

/// The fast path: simdjson's DOM parser, which picks the widest SIMD kernels of this CPU at run
/// time, then one walk over its tape. (The on-demand API above is compiled for the baseline CPU
/// only, so it serves the documents the DOM parser refuses: integers beyond 64 bits and floats
/// beyond double range.)
struct DomReader {
  /// Member names repeat from row to row; like json.loads, reuse one str per name within a
  /// document, which also reuses its cached hash. Four ways per set, so names whose hashes
  /// meet ("_id" and "_rev") both stay; short names only.
  struct Slot {
    std::string_view text;
    PyObject* key = nullptr;  // owned
  };
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kMaxCachedKey = 40;
  Slot slots[kSets * kWays];
  unsigned char next_victim[kSets] = {};

  ~DomReader() {
    for (Slot& slot : slots) Py_XDECREF(slot.key);
  }

  PyObject* key(std::string_view text) {
    if (text.size() > kMaxCachedKey) return Reader::make_str(text);
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    const std::size_t set = static_cast<std::size_t>(h ^ (h >> 29)) % kSets;
    Slot* ways = slots + set * kWays;
    for (std::size_t w = 0; w < kWays; ++w) {
      if (!ways[w].key) break;
      if (ways[w].text == text) return Py_NewRef(ways[w].key);
    }
    PyObject* made = Reader::make_str(text);
    if (!made) return nullptr;
    Slot* slot = nullptr;
    for (std::size_t w = 0; w < kWays && !slot; ++w)
      if (!ways[w].key) slot = &ways[w];
    if (!slot) {
      slot = &ways[next_victim[set]];
      next_victim[set] = static_cast<unsigned char>((next_victim[set] + 1) % kWays);
      Py_DECREF(slot->key);
    }
    slot->text = text;  // points into the parser's string buffer, valid for this document
    slot->key = Py_NewRef(made);
    return made;
  }

  PyObject* value(simdjson::dom::element element) {
    switch (element.type()) {
      case simdjson::dom::element_type::OBJECT: {
        simdjson::dom::object members(element);
        nb::object dict = nb::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(members.size())));
        if (!dict.is_valid()) return nullptr;
        for (auto field : members) {
          nb::object k = nb::steal(key(field.key));
          if (!k.is_valid()) return nullptr;
          nb::object item = nb::steal(value(field.value));
          if (!item.is_valid() || PyDict_SetItem(dict.ptr(), k.ptr(), item.ptr()) < 0) return nullptr;
        }
        return dict.release().ptr();
      }
      case simdjson::dom::element_type::ARRAY: {
        simdjson::dom::array array(element);
        nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(json_array_length(array))));
        if (!list.is_valid()) return nullptr;
        Py_ssize_t i = 0;
        for (simdjson::dom::element item : array) {
          PyObject* v = value(item);
          if (!v) return nullptr;
          PyList_SET_ITEM(list.ptr(), i++, v);  // steals the new reference
        }
        return list.release().ptr();
      }
      case simdjson::dom::element_type::STRING:
        return Reader::make_str(std::string_view(element));
      case simdjson::dom::element_type::INT64:
        return PyLong_FromLongLong(int64_t(element));
      case simdjson::dom::element_type::UINT64:
        return PyLong_FromUnsignedLongLong(uint64_t(element));
      case simdjson::dom::element_type::DOUBLE:
        return PyFloat_FromDouble(double(element));
      case simdjson::dom::element_type::BOOL:
        return Py_NewRef(bool(element) ? Py_True : Py_False);
      case simdjson::dom::element_type::NULL_VALUE:
        return Py_NewRef(Py_None);
    }
    PyErr_SetString(PyExc_ValueError, "invalid JSON: unknown element");
    return nullptr;
  }
};

[[noreturn]] NB_NOINLINE void raise_json_error(simdjson::error_code code) {
  PyErr_Format(PyExc_ValueError, "invalid JSON: %s", simdjson::error_message(code));
  throw nb::python_error();
}

PyObject* refuse_constant(PyObject*, PyObject* name) {
  PyErr_Format(PyExc_ValueError, "invalid JSON: %S is not a JSON value", name);
  return nullptr;
}

PyMethodDef refuse_constant_def = {"refuse_constant", refuse_constant, METH_O, nullptr};

/// Refusals of simdjson's that json.loads does not share: a string escape it will not decode
/// (a lone surrogate such as "\udc80", which json.loads turns into a str holding the surrogate)
/// and nesting beyond its depth limit (json.loads goes as deep as the interpreter's recursion
/// limit allows). Found by either parser, in any combination with the numbers only the
/// on-demand path reads.
bool json_module_may_read(simdjson::error_code code) {
  return code == simdjson::STRING_ERROR || code == simdjson::DEPTH_ERROR;
}

/// Such documents are rare: json.loads reads them, still refusing NaN and Infinity as the fast
/// path does. A document too deep for json.loads as well is refused with simdjson's error, a
/// ValueError like every other refusal here.
NB_NOINLINE nb::object read_with_json_module(const char* data, std::size_t size, simdjson::error_code code) {
  static PyObject* refuse = PyCFunction_New(&refuse_constant_def, nullptr);
  if (!refuse) throw nb::python_error();
  nb::object loads = nb::module_::import_("json").attr("loads");
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
  if (!text.is_valid()) throw nb::python_error();
  try {
    return loads(text, nb::arg("parse_constant") = nb::handle(refuse));
  } catch (nb::python_error& e) {
    if (code != simdjson::DEPTH_ERROR || !e.matches(PyExc_RecursionError)) throw;
  }
  raise_json_error(code);
}

}  // namespace

std::size_t json_padding() { return simdjson::SIMDJSON_PADDING; }

std::size_t json_array_length(simdjson::dom::array array) {
  constexpr std::size_t kSaturated = 0xFFFFFF;  // simdjson keeps the count in 24 bits
  std::size_t n = array.size();
  if (n < kSaturated) return n;
  n = 0;
  for ([[maybe_unused]] simdjson::dom::element item : array) ++n;
  return n;
}

namespace {

bool is_blank(char c) { return Reader::is_blank(c); }

/// A document that is one number. The parsers read a root number from a bounded copy and
/// can cut a long one short, so its text is read here.
NB_NOINLINE nb::object read_root_number(const char* data, std::size_t size, std::size_t start) {
  std::size_t end = start;
  while (end < size && !is_blank(data[end])) ++end;
  std::string_view text(data + start, end - start);
  for (std::size_t i = end; i < size; ++i)
    if (!is_blank(data[i])) raise_json_error(simdjson::TRAILING_CONTENT);
  if (!Reader::valid_number_text(text)) raise_json_error(simdjson::NUMBER_ERROR);
  PyObject* out = Reader::number_from_text(text);
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

}  // namespace

nb::object json_read_padded(const char* data, std::size_t size, std::size_t capacity) {
  std::size_t first = 0;
  while (first < size && is_blank(data[first])) ++first;
  if (first < size && (data[first] == '-' || (data[first] >= '0' && data[first] <= '9')))
    return read_root_number(data, size, first);
  thread_local simdjson::dom::parser dom_parser;
  simdjson::dom::element root;
  auto dom_error = dom_parser.parse(reinterpret_cast<const uint8_t*>(data), size, false).get(root);
  if (dom_error == simdjson::SUCCESS) {
    // No Python code runs while the tree is built and nothing in it can be garbage yet:
    // collections triggered by its allocations would only walk it again and again.
    struct PauseCollector {
      int was_enabled = PyGC_Disable();
      ~PauseCollector() {
        if (was_enabled) PyGC_Enable();
      }
    } pause;
    DomReader reader;
    nb::object result = nb::steal(reader.value(root));
    if (!result.is_valid()) throw nb::python_error();
    return result;
  }
  if (json_module_may_read(dom_error)) return read_with_json_module(data, size, dom_error);
  if (dom_error != simdjson::NUMBER_ERROR && dom_error != simdjson::NUMBER_OUT_OF_RANGE)
    raise_json_error(dom_error);
  // One parser per thread: its buffers are reused from document to document. The GIL is held for
  // the whole conversion, and no Python code runs inside it, so it is never re-entered.
  thread_local od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(data, size, capacity).get(doc)) {
    if (json_module_may_read(e)) return read_with_json_module(data, size, e);
    raise_json_error(e);
  }
  Reader reader;
  nb::object result = nb::steal(reader.root(doc));
  if (!result.ptr()) {
    if (reader.error != simdjson::SUCCESS) {
      PyErr_Clear();
      if (json_module_may_read(reader.error)) return read_with_json_module(data, size, reader.error);
      raise_json_error(reader.error);
    }
    throw nb::python_error();
  }
  if (reader.scalar_end) {
    for (const char* p = reader.scalar_end; p < data + size; ++p)
      if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') raise_json_error(simdjson::TRAILING_CONTENT);
  } else {
    // Past the last token the location is out of bounds; anything else is trailing content.
    const char* location = nullptr;
    if (doc.current_location().get(location) == simdjson::SUCCESS) raise_json_error(simdjson::TRAILING_CONTENT);
  }
  return result;
}

nb::object json_read(std::string_view json) {
  simdjson::padded_string padded(json.data(), json.size());
  return json_read_padded(padded.data(), padded.size(), padded.size() + simdjson::SIMDJSON_PADDING);
}

}  // namespace qv::py

namespace qv::py {

struct JsonDomValues::Impl : DomReader {};

JsonDomValues::JsonDomValues() : impl_(std::make_unique<Impl>()) {}
JsonDomValues::~JsonDomValues() = default;

PyObject* JsonDomValues::value(simdjson::dom::element element) { return impl_->value(element); }

PyObject* JsonDomValues::key(std::string_view text) { return impl_->key(text); }

nb::object json_loads(nb::handle text, nb::handle json_module) {
  static PyObject* const stdlib_json = py_import("json").release().ptr();  // kept for the process
  nb::handle json = json_module.is_valid() ? json_module : nb::handle(stdlib_json);
  if (json.ptr() == stdlib_json && PyUnicode_Check(text.ptr())) {
    try {
      return json_read(py_utf8(text));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;  // a lone surrogate, invalid JSON: json.loads decides
    }
  }
  return json.attr("loads")(text);
}

}  // namespace qv::py
