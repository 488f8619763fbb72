// Small helpers of the relationships module: module look-ups and JSON.
#include "relationships.hpp"

#include "py/json_reader.hpp"
#include "py/pyvalue.hpp"

namespace qv::relationships {

nb::handle g_module;

nb::object get_arango() { return g_module.attr("get_arango")(); }

nb::object json_dumps(nb::handle value) { return g_module.attr("json").attr("dumps")(value); }

nb::object json_loads(nb::handle text) { return py::json_loads(text, g_module.attr("json")); }

}  // namespace qv::relationships
