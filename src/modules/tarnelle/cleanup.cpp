// Relationship cleanup. Each operation is one AQL statement; nothing is caught here.
#include "cleanup.hpp"

#include "maintenance_support.hpp"
#include "tarnelle.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {

// Edges of every repository keep a vertex alive: the repository scope applies to the vertices.
// Each existence test stops at the first edge found (persistent indexes on _from and _to).
constexpr const char *kRemoveOrphanSymbols =
    "FOR s IN symbol_nodes\n"
    "FILTER @repo == null OR s.repo == @repo\n"
    "LET has_inbound = LENGTH((FOR e IN relationships FILTER e._to == s._id LIMIT 1 RETURN 1)) > 0\n"
    "LET has_outbound = LENGTH((FOR e IN relationships FILTER e._from == s._id LIMIT 1 RETURN 1)) > 0\n"
    "FILTER !has_inbound AND !has_outbound\n"
    "LIMIT @limit\n"
    "REMOVE s IN symbol_nodes\n"
    "RETURN OLD._key";

constexpr const char *kRemoveEdgesOnLines =
    "FOR rel IN relationships\n"
    "FILTER rel.file == @file\n"
    "FILTER @repo == null OR rel.repo == @repo\n"
    "FILTER rel.line != null\n"
    "LET in_range = (FOR r IN @ranges FILTER rel.line >= r.start AND rel.line <= r.end LIMIT 1 RETURN 1)\n"
    "FILTER LENGTH(in_range) > 0\n"
    "REMOVE rel IN relationships\n"
    "RETURN 1";

[[noreturn]] void raise_unpack(PyObject *kind, const char *message) {
  PyErr_SetString(kind, message);
  throw nb::python_error();
}

/// `start, end = item`, with the messages Python's own unpacking gives.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
  PyObject *iter = PyObject_GetIter(item.ptr());
  if (!iter) {
    // Only "not iterable" becomes unpacking's message; an error raised by __iter__ itself passes.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(item.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object it = nb::steal(iter);
  nb::object values[3];
  int got = 0;
  for (; got < 3; ++got) {
    PyObject *next = PyIter_Next(it.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    values[got] = nb::steal(next);
  }
  if (got < 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
    throw nb::python_error();
  }
  if (got > 2) raise_unpack(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {values[0], values[1]};
}

/// One inclusive range: start raised to 1, end raised to start.
nb::dict line_range(nb::handle item) {
  auto [first, last] = unpack_pair(item);
  nb::object one = nb::int_(1);
  nb::object start = py_int(first);
  if (py_compare(start, one, Py_LT)) start = one;
  nb::object end = py_int(last);
  if (py_compare(end, start, Py_LT)) end = start;
  nb::dict range;
  range["start"] = start;
  range["end"] = end;
  return range;
}

}  // namespace

nb::object cleanup_orphan_symbol_nodes(nb::handle self, nb::handle repo, nb::handle limit) {
  nb::dict binds;
  binds["repo"] = repo;
  binds["limit"] = at_least_one(limit);
  nb::object removed = aql_list(self, kRemoveOrphanSymbols, binds);
  return nb::int_(nb::len(removed));
}

nb::object delete_relationships_by_file_and_line_ranges(nb::handle self, nb::handle file_path,
                                                        nb::handle line_ranges, nb::handle repo) {
  nb::list ranges;
  for (nb::handle item : line_ranges) list_append(ranges, line_range(item));
  if (nb::len(ranges) == 0) return nb::int_(0);
  nb::dict binds;
  binds["file"] = file_path;
  binds["repo"] = repo;
  binds["ranges"] = ranges;
  nb::object removed = aql_list(self, kRemoveEdgesOnLines, binds);
  return nb::int_(nb::len(removed));
}

}  // namespace qv::tarnelle
