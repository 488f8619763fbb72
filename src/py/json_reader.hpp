// JSON bytes -> Python objects (dict, list, str, int, float, bool, None), the value json.loads gives
// for the same bytes. Built on simdjson's on-demand parser; needs the GIL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace qv::py {

/// Bytes that simdjson may read past the end of a document; a buffer passed to json_read_padded
/// must hold this much capacity beyond its size.
std::size_t json_padding();

/// Parses one JSON document. Object member order is kept (a repeated name keeps its first place and
/// its last value, as json.loads does); integers beyond 64 bits become Python ints through their
/// text, floats that overflow become inf as float() gives; a lone surrogate escape ("\udc80")
/// gives a str holding that surrogate, as json.loads gives. Raises ValueError on invalid JSON
/// (including NaN/Infinity literals, which json.loads would accept).
nanobind::object json_read(std::string_view json);

/// As json_read, without a copy: `capacity` (>= size + json_padding()) bytes at `data` are readable.
nanobind::object json_read_padded(const char* data, std::size_t size, std::size_t capacity);

}  // namespace qv::py
