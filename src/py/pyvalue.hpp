// Python value semantics used across the modules: text forms, truthiness, type names.
// Each helper calls the CPython operation it is named after, so results match the host exactly.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

/// `out[0], ..., out[count - 1] = item`, as the unpacking statement does it (CPython's
/// `unpack_iterable`): takes at most count + 1 items from the iterator, and raises
/// "cannot unpack non-iterable X object", "not enough values to unpack (expected N, got M)" or
/// "too many values to unpack (expected N)"; an error raised by the object itself passes.
void py_unpack(nb::handle item, nb::object *out, int count);

/// `a, b = item`.
std::pair<nb::object, nb::object> py_unpack_pair(nb::handle item);

/// str(a) + str(b) + ...: the text an f-string of the parts gives for str and plain values.
nb::str py_str_concat(std::initializer_list<nb::handle> parts);

/// datetime.now(timezone.utc).isoformat(), with the caller's `datetime` and `timezone` (a
/// module's attributes, so a test may replace them): "+00:00", microseconds only when not zero.
nb::object py_utc_now_iso(nb::handle datetime_type, nb::handle timezone_type);

/// The same with the standard library's datetime module.
nb::object py_utc_now_iso();

}  // namespace qv::py
