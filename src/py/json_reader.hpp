// JSON bytes -> Python objects (dict, list, str, int, float, bool, None), the value json.loads gives
// for the same bytes. Built on simdjson's on-demand parser; needs the GIL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace simdjson::dom {
class element;
class array;
}

namespace qv::py {

/// Bytes that simdjson may read past the end of a document; a buffer passed to json_read_padded
/// must hold this much capacity beyond its size.
std::size_t json_padding();

/// Parses one JSON document. Object member order is kept (a repeated name keeps its first place and
/// its last value, as json.loads does); integers beyond 64 bits become Python ints through their
/// text, floats that overflow become inf as float() gives; a lone surrogate escape ("\udc80")
/// gives a str holding that surrogate, as json.loads gives; nesting is read as deep as json.loads
/// reads it. Raises ValueError on invalid JSON (including NaN/Infinity literals, which json.loads
/// would accept) and on nesting too deep for json.loads as well.
nanobind::object json_read(std::string_view json);

/// As json_read, without a copy: `capacity` (>= size + json_padding()) bytes at `data` are readable.
nanobind::object json_read_padded(const char* data, std::size_t size, std::size_t capacity);

/// The number of elements of a DOM array. simdjson's array::size() stops counting at 0xFFFFFF:
/// a list sized from it would be too short, so longer arrays are counted element by element.
std::size_t json_array_length(simdjson::dom::array array);

/// For readers that walk a simdjson DOM document themselves (the GIL held): Python objects of its
/// elements, as json_read makes them, with member names shared within one document. Use one
/// instance per document: the name cache points into the parser's buffers.
class JsonDomValues {
 public:
  JsonDomValues();
  ~JsonDomValues();
  JsonDomValues(const JsonDomValues&) = delete;
  JsonDomValues& operator=(const JsonDomValues&) = delete;
  /// New reference, or nullptr with a Python error set.
  PyObject* value(simdjson::dom::element element);
  /// A member name as a (shared) str: new reference, or nullptr with a Python error set.
  PyObject* key(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// json.loads(text) as `json_module.loads` gives it: the one way a module reads JSON text it is
/// handed. While `json_module` is the standard library's json (or not given, for a module that
/// binds no `json` of its own), a str is read by the native reader, and only what that refuses goes
/// to json.loads, which raises its own JSONDecodeError (or accepts what it accepts, NaN for one).
/// A replaced module (a host's or a test's double) is called as it is.
nanobind::object json_loads(nanobind::handle text, nanobind::handle json_module = nanobind::handle());

}  // namespace qv::py
