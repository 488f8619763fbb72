// Python objects to JSON text. The default style is byte for byte what json.dumps(obj) gives;
// the compact style is the wire form (no blanks, UTF-8 kept). No I/O.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace qv::py {

namespace nb = nanobind;

struct JsonStyle {
  bool compact = false;       ///< separators (",", ":") instead of (", ", ": ")
  bool ensure_ascii = true;   ///< escape every non-ASCII character as \uXXXX
  bool allow_nan = true;      ///< NaN/Infinity as json.dumps writes them; false raises ValueError
};

/// json.dumps(obj) exactly: ensure_ascii, ", " and ": " separators, keys in dict order.
inline constexpr JsonStyle kDumpsDefault{};
/// The form sent to servers: compact, UTF-8, NaN refused (servers reject it).
inline constexpr JsonStyle kWire{true, false, false};

/// Serialises obj; appends to out. Raises TypeError for values json.dumps refuses
/// ("Object of type X is not JSON serializable"), ValueError for circular references.
void json_write(std::string &out, nb::handle obj, JsonStyle style = kDumpsDefault);

/// Room format_float_repr needs in buf: the text is at most 24 bytes, the rest is scratch.
inline constexpr size_t kFloatReprRoom = 48;

/// float.__repr__ of a finite v (the shortest text that reads back to v, "1e-05", "1e+16",
/// "100.0"), written to buf (kFloatReprRoom bytes at least); returns its length.
size_t format_float_repr(char *buf, double v);

namespace detail {
/// json_write with the portable string scan that the build uses where SSE2 is missing, so that
/// the tests run it on x86-64 as well.
void json_write_portable(std::string &out, nb::handle obj, JsonStyle style);
}  // namespace detail

/// Convenience: the serialised text.
std::string json_dumps(nb::handle obj, JsonStyle style = kDumpsDefault);

/// As json_dumps, returned as a Python str.
nb::str json_dumps_str(nb::handle obj, JsonStyle style = kDumpsDefault);

}  // namespace qv::py
