// Python-value helpers of the graph maintenance operations (dependency lookup, endpoint repair,
// cleanup, import backfill, diagnostics), beside the shared ones in tarnelle.hpp.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;


/// int(value), with Python's own conversions (floats truncate, numeric text parses).
nb::object py_int(nb::handle value);

/// a op b with Python's rich comparison (Py_LT, Py_GE, ...).
bool py_compare(nb::handle a, nb::handle b, int op);

/// `limit if limit > 1 else 1`: the row bound the maintenance queries bind as @limit.
nb::object at_least_one(nb::handle limit);

/// list.append(value) on a Python list.
void list_append(nb::handle list, nb::handle value);

}  // namespace qv::tarnelle
