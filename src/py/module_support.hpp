// Module-level plumbing shared by every deliverable: logger calls through Python's logging,
// settings look-up at call time, and common module initialisation.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace qv::py {

namespace nb = nanobind;

enum class LogLevel : int { debug = 10, info = 20, warning = 30, error = 40 };

/// Common start of every module's body.
void init_module(nb::module_ &m);

/// Runs a module's body (see QV_MODULE). An import that fails while the module loads (a host
/// module that is missing, such as quorvane.config) fails the load with an ImportError whose
/// text names what is missing: "cannot load <module>: ModuleNotFoundError: No module named '...'".
void run_module_body(nb::module_ &m, void (*body)(nb::module_ &));

/// NB_MODULE through run_module_body: `QV_MODULE(name, m) { ... }`.
#define QV_MODULE(name, variable)                                                  \
  static void qv_module_body_##name(::nanobind::module_ &variable);                \
  NB_MODULE(name, qv_module_) { ::qv::py::run_module_body(qv_module_, qv_module_body_##name); } \
  static void qv_module_body_##name(::nanobind::module_ &variable)

/// logging.getLogger(name); stored by each module as its `logger` attribute.
nb::object get_logger(const char *name);

/// The module's `logger` attribute, looked up now so a host can replace it.
nb::object module_logger(nb::handle module);

/// True when the logger would emit a record at `level`.
bool log_enabled(nb::handle logger, LogLevel level);

/// logger.log(level, msg, *args) on the module's current logger, skipped when the level is off.
/// `msg` is a %-style template when args are given, as with logging itself.
template <typename... Args>
void log(nb::handle module, LogLevel level, const char *msg, Args &&...args) {
  nb::object lg = module_logger(module);
  if (!log_enabled(lg, level)) return;
  lg.attr("log")(static_cast<int>(level), msg, std::forward<Args>(args)...);
}

/// logger.log(level, text) with a finished text (no %-formatting: logging formats only when
/// arguments are given), skipped when the level is off.
void log_text(nb::handle module, LogLevel level, nb::handle text);

/// As log(), with the exception's traceback attached (exc_info=exc).
template <typename... Args>
void log_exc(nb::handle module, LogLevel level, nb::handle exc, const char *msg, Args &&...args) {
  nb::object lg = module_logger(module);
  if (!log_enabled(lg, level)) return;
  lg.attr("log")(static_cast<int>(level), msg, std::forward<Args>(args)..., nb::arg("exc_info") = exc);
}

/// getattr(module.settings, key): the host's settings object is looked up on the module at call
/// time, so a host or a test may rebind it. A missing key raises the host's AttributeError.
nb::object setting(nb::handle module, const char *key);

/// getattr(module.settings, key, fallback) for the keys that have a fallback.
nb::object setting_or(nb::handle module, const char *key, nb::handle fallback);

/// `from <module> import <name>`: ImportError when the module or the name is missing.
nb::object import_name(const char *module, const char *name);

/// The Python instance of a bound object, for constructors and methods that keep their state in
/// the instance's __dict__ (so a host or a test can replace any of it).
template <typename T>
nb::object self_of(T *p) {
  nb::object self = nb::find(p);
  if (!self.is_valid()) throw nb::type_error("instance not found");
  return self;
}

}  // namespace qv::py
