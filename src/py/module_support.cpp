// Module-level plumbing shared by every deliverable. Holds no state of its own.
#include "py/module_support.hpp"

#include "py/pyvalue.hpp"

#include <stdexcept>
#include <string>

namespace qv::py {

void init_module(nb::module_ &m) {
  // The shared library carries its own copy of the binding runtime; attach it to the domain the
  // module just created, so types and exceptions registered here are the modules' too.
  if (!nb::register_module(m)) throw nb::python_error();
  // Every module carries its own static copy of the binding runtime; objects that live until
  // interpreter exit (loggers, settings) are not leaks worth reporting.
  nb::set_leak_warnings(false);
}

void run_module_body(nb::module_ &m, void (*body)(nb::module_ &)) {
  try {
    body(m);
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // nanobind turns a Python error of a module's load into ImportError("Encountered an error
    // while initializing the extension.") with the real one only as its cause; a C++ exception
    // becomes an ImportError of its own text, so the real one is said there, kind and message.
    // The first module that could not be loaded is the one named, also when a module that
    // imports it fails in turn.
    std::string detail = nb::str(e.value()).c_str();
    if (detail.rfind("cannot load ", 0) == 0) throw std::runtime_error(detail);
    throw std::runtime_error(std::string("cannot load ") + nb::str(m.attr("__name__")).c_str() + ": " +
                             nb::str(e.type().attr("__name__")).c_str() + ": " + detail);
  }
}

nb::object get_logger(const char *name) { return py_import("logging").attr("getLogger")(name); }

nb::object module_logger(nb::handle module) { return module.attr("logger"); }

bool log_enabled(nb::handle logger, LogLevel level) {
  return py_truthy(logger.attr("isEnabledFor")(static_cast<int>(level)));
}

void log_text(nb::handle module, LogLevel level, nb::handle text) {
  nb::object lg = module_logger(module);
  if (!log_enabled(lg, level)) return;
  lg.attr("log")(static_cast<int>(level), text);
}

nb::object setting(nb::handle module, const char *key) {
  return nb::getattr(module.attr("settings"), key);
}

nb::object setting_or(nb::handle module, const char *key, nb::handle fallback) {
  return nb::getattr(module.attr("settings"), key, fallback);
}

nb::object import_name(const char *module, const char *name) {
  nb::object mod = py_import(module);
  PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw nb::python_error();
  }
  return nb::steal(value);
}

}  // namespace qv::py
