// Python value semantics used across the modules: text forms, truthiness, type names.
// Each helper calls the CPython operation it is named after, so results match the host exactly.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace qv::py {

namespace nb = nanobind;

/// str(obj); raises what str() raises.
nb::str py_str(nb::handle obj);

/// repr(obj); raises what repr() raises.
nb::str py_repr(nb::handle obj);

/// bool(obj), honouring __bool__ and __len__; raises what bool() raises.
bool py_truthy(nb::handle obj);

/// type(obj).__name__ as UTF-8 text (for messages).
std::string py_type_name(nb::handle obj);

/// isinstance(obj, dict).
bool py_is_dict(nb::handle obj) noexcept;

/// a == b with Python's rich comparison; raises what == raises.
bool py_eq(nb::handle a, nb::handle b);

/// UTF-8 view of a str object; valid while the object lives. Raises for lone surrogates.
std::string_view py_utf8(nb::handle str_obj);

/// importlib.import_module(name), raising the import failure as a Python exception.
nb::object py_import(const char *name);

/// True when the pending Python error (held by e) is an instance of the given exception type.
bool py_error_matches(const nb::python_error &e, PyObject *exc_type) noexcept;

/// obj[key] with a str key; raises what the subscript raises (KeyError, TypeError).
nb::object py_getitem(nb::handle obj, const char *key);

/// map.get(key, fallback): read in place from an exact dict, otherwise through the object's own
/// `get` (a dict subclass that overrides it is asked, as Python would).
nb::object py_get(nb::handle map, const char *key, nb::handle fallback = nb::none());

/// len(obj); raises what len() raises.
nb::int_ py_len(nb::handle obj);

}  // namespace qv::py
