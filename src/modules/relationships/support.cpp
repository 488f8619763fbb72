// Small helpers of the relationships module: module look-ups, map access, JSON, logging.
#include "relationships.hpp"

#include "py/json_reader.hpp"
#include "py/pyvalue.hpp"

namespace qv::relationships {

nb::handle g_module;

nb::object get_arango() { return g_module.attr("get_arango")(); }

nb::object json_dumps(nb::handle value) { return g_module.attr("json").attr("dumps")(value); }

nb::object json_loads(nb::handle text) { return py::json_loads(text, g_module.attr("json")); }

void log_text(qv::py::LogLevel level, nb::handle text) {
  nb::object logger = qv::py::module_logger(g_module);
  if (!qv::py::log_enabled(logger, level)) return;
  logger.attr("log")(static_cast<int>(level), text);
}

nb::str concat_text(std::initializer_list<nb::handle> parts) {
  nb::str out("");
  for (nb::handle part : parts) {
    PyObject* joined = PyUnicode_Concat(out.ptr(), qv::py::py_str(part).ptr());
    if (!joined) throw nb::python_error();
    out = nb::steal<nb::str>(joined);
  }
  return out;
}

}  // namespace qv::relationships
