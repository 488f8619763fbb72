// quorvane.indexer.quimbrel: compressed per-file content baselines of one repository. Bindings
// only; the operations live in baseline_store.cpp.
#include "baseline_store.hpp"

#include "py/module_support.hpp"
#include "py/pyvalue.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace qb = qv::quimbrel;

// Fills the Python module at import: it publishes the module handle, binds the names the
// operations look up there, and exposes the free functions as methods of a class without C++
// state. A method call passes the Python instance as `self`, and the operation then finds the
// database getter, settings and logger as module attributes, so the handle and these names must be
// in place before an operation runs.
QV_MODULE(quimbrel, m) {
  qv::py::init_module(m);
  qb::g_module = m;

  // Load-time bindings: the graph store's getter, the host's settings, the module's logger.
  m.attr("get_arango") = qv::py::py_import("quorvane.storage.tarnelle").attr("get_arango");
  // The settings object is fetched once, at import. Rebinding `settings` in quorvane.config later
  // does not reach this module, while rebinding the attribute here does.
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  m.attr("logger") = qv::py::get_logger("quorvane.indexer.quimbrel");

  nb::class_<qb::FileBaselineStore>(m, "FileBaselineStore", nb::dynamic_attr(),
                                    "Compressed content baselines of one repository's files.")
      .def(
          "__init__",
          [](nb::pointer_and_handle<qb::FileBaselineStore> self, nb::handle repo_name) {
            // nanobind passes `__init__` raw storage, so the C++ object is constructed in place
            // first. The name then goes into the instance's `__dict__`, which nb::dynamic_attr
            // provides.
            new (self.p) qb::FileBaselineStore();
            qb::store_init(self.h, repo_name);
          },
          "repo_name"_a.none())
      .def("_max_file_bytes", &qb::max_file_bytes, "The size limit in bytes from the settings; 0 means no limit.")
      .def("_compress_text", &qb::compress_text, "content"_a.none(),
           "UTF-8 text compressed with zlib at level 3, as standard base64.")
      .def("_decompress_text", &qb::decompress_text, "payload"_a.none(),
           "The text of a stored payload, or None when it cannot be decoded.")
      .def("get", &qb::store_get, "file_path"_a.none(), "The file's baseline, or None.")
      .def("upsert", &qb::store_upsert, "file_path"_a.none(), "content"_a.none(), "language"_a.none() = nb::none(),
           "Store the file's baseline; False when the content is over the size limit.")
      .def("upsert_batch", &qb::store_upsert_batch, "items"_a.none(),
           "Store (file path, content, language) triples in one database call; the count stored.")
      .def("delete", &qb::store_delete, "file_path"_a.none(), "Remove the file's baseline; the count removed.")
      .def("move", &qb::store_move, "old_path"_a.none(), "new_path"_a.none(),
           "Move a baseline to a new path; False when there is none or the write fails.");
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
