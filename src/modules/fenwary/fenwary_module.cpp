// quorvane.fenwary: the scan configuration sent with every repository scan.
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Assembles the dictionary of scan options from the settings, reading them afresh on each call, so
// a change applies to the next scan without a reload. The module object keeps the settings
// attribute that the look-ups go through.
nb::handle g_module;

nb::object setting(const char *key) { return qv::py::setting(g_module, key); }

// Makes a new list from the given iterable, so editing the returned configuration leaves the
// setting's own list untouched; a tuple comes out as a list.
nb::list copy_list(nb::handle items) {
  PyObject *list = PySequence_List(items.ptr());
  if (!list) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

nb::dict build_scan_config(nb::handle repo_path) {
  // Checked before anything is assembled: replacing the built-in patterns needs a capability of
  // the native core, and without it the call raises and returns no configuration.
  if (qv::py::py_truthy(setting("builtin_ignore_replace"))) {
    nb::object dastrow = qv::py::py_import("quorvane.dastrow");
    dastrow.attr("require_capability")("ignore_builtin_replace", "builtin_ignore_replace=True");
  }
  nb::dict config;
  config["repo_root"] = qv::py::py_str(repo_path);
  config["builtin_patterns"] = copy_list(setting("builtin_ignore_patterns"));
  config["extra_patterns"] = copy_list(setting("extra_ignore_patterns"));
  config["ignore_mode"] = setting("ignore_mode");
  // The comparison yields a new reference, or null on error. Mode "quorvane-only" gives False,
  // another mode string gives True.
  PyObject *use_gitignore = PyObject_RichCompare(setting("ignore_mode").ptr(),
                                                 nb::str("quorvane-only").ptr(), Py_NE);
  if (!use_gitignore) throw nb::python_error();
  config["use_gitignore"] = nb::steal(use_gitignore);
  config["use_quorvaneignore"] = true;
  config["replace_builtin_patterns"] = setting("builtin_ignore_replace");
  return config;
}

}  // namespace

QV_MODULE(fenwary, m) {
  qv::py::init_module(m);
  g_module = m;
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  m.def("build_scan_config", &build_scan_config, "repo_path"_a.none(),
        "The scan configuration (ScanConfigV2) for a repository root, read from the current settings.");
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
