// quorvane.sparse: sparse keyword vectors from the native core under a versioned profile.
#include "sparse.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace sp = qv::sparse;

namespace qv::sparse {
nb::handle g_module;
}  // namespace qv::sparse

namespace {

using qv::py::self_of;

}  // namespace

QV_MODULE(sparse, m) {
  qv::py::init_module(m);
  sp::g_module = m;
  // Load-time bindings, looked up again at every use so a host or a test may replace them. The
  // native core is bound now: without it this module does not load.
  m.attr("json") = qv::py::py_import("json");
  m.attr("logging") = qv::py::py_import("logging");
  m.attr("dataclasses") = qv::py::py_import("dataclasses");
  m.attr("quorvane_core_py") = qv::py::py_import("quorvane_core_py");
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  m.attr("logger") = qv::py::get_logger("quorvane.sparse");
  m.attr("SparseResult") = sp::make_sparse_result_class();

  nb::class_<sp::SparseEmbeddingService>(m, "SparseEmbeddingService", nb::dynamic_attr(),
                                         "Sparse keyword vectors from the native core under a fixed profile.")
      .def("__init__",
           [](sp::SparseEmbeddingService* p) {
             new (p) sp::SparseEmbeddingService();
             sp::service_init(self_of(p));
           })
      .def_prop_ro("profile_version", &sp::profile_version,
                   "The current settings.sparse_profile_version (read on every access).")
      .def("embed_single", &sp::embed_single, "text"_a.none())
      .def("embed_batch", &sp::embed_batch, "texts"_a.none())
      .def("embed_batch_list", &sp::embed_batch_list, "texts"_a.none(), "batch_size"_a.none() = nb::none(),
           "embed_batch(texts); batch_size is accepted and ignored (one native call for the whole list).");
  m.attr("_sparse_service") = nb::none();
  m.def("get_sparse_service", &sp::get_sparse_service, "The process-wide SparseEmbeddingService, built on first use.");
  m.def("reset_sparse_service", &sp::reset_sparse_service, "Empty the process-wide slot.");
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
