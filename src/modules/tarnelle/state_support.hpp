// Helpers shared by the repository state store files (the other half of ArangoClient, beside the
// code graph): key tests, finished-text logging, the instance's key rule.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "tarnelle.hpp"

namespace qv::tarnelle {

using py::py_str_concat;
/// key in map.
bool map_contains(nb::handle map, const char* key);
/// A finished text to the module's logger at debug level: no arguments, no traceback.
inline void log_debug_text(nb::handle text) { py::log_text(g_module, py::LogLevel::debug, text); }
/// os.path.basename for a str; TypeError as basename gives it for anything else.
nb::str file_name_of(nb::handle path);
/// self._sanitize_key(text): the instance's key rule, looked up at every call so a host or a test
/// can replace it.
nb::object key_rule(nb::handle self, nb::handle text);


}  // namespace qv::tarnelle
