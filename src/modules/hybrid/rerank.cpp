// Reranking by the native core in the loop's default thread pool, gated on its "local_rerank"
// capability.
#include "hybrid.hpp"

#include "py/json_reader.hpp"
#include "py/json_writer.hpp"
#include "py/pyvalue.hpp"

#include <string>

namespace qv::hybrid {

using py::py_getitem;

using namespace nb::literals;

namespace {

/// candidate.get("text", ""): a candidate that is not a map fails here, before the core is called.
nb::object text_of(nb::handle candidate) {
  if (PyDict_CheckExact(candidate.ptr())) {
    PyObject* text = PyDict_GetItemWithError(candidate.ptr(), nb::str("text").ptr());
    if (text) return nb::borrow(text);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::str("");
  }
  return candidate.attr("get")("text", "");
}

/// The position a RerankScore names, refused unless it is one of 0..count-1: a negative index
/// would otherwise pick from the end of the candidates.
Py_ssize_t candidate_position(nb::handle index, Py_ssize_t count) {
  nb::object as_index = nb::steal(PyNumber_Index(index.ptr()));
  if (!as_index.is_valid()) throw nb::python_error();
  Py_ssize_t i = PyNumber_AsSsize_t(as_index.ptr(), nullptr);  // clamps huge values
  if (i == -1 && PyErr_Occurred()) throw nb::python_error();
  if (i < 0 || i >= count) {
    std::string msg = "rerank index " + std::string(py::py_utf8(py::py_repr(as_index))) + " out of range for " +
                      std::to_string(count) + " candidates";
    py::raise(PyExc_IndexError, msg.c_str());
  }
  return i;
}

}  // namespace

nb::object reranker(nb::handle self) {
  nb::object current = self.attr("_reranker");
  if (!current.is_none()) return current;
  nb::object require_capability = py::py_import("quorvane.dastrow").attr("require_capability");
  require_capability("local_rerank", "reranking");
  nb::object model = py::setting(g_module, "rerank_model");
  nb::object logger = py::module_logger(g_module);
  if (py::log_enabled(logger, py::LogLevel::info)) {
    nb::object msg = nb::str("Reranker loaded via Rust fastembed: ") + py::py_str(model);
    logger.attr("log")(static_cast<int>(py::LogLevel::info), msg);
  }
  self.attr("_reranker") = "rust";
  return self.attr("_reranker");
}

Coro rerank(nb::object self, nb::object query, nb::object candidates, nb::object top_k) {
  if (!py::py_truthy(candidates)) co_return nb::list();
  nb::object gate = self.attr("reranker");  // raises when the native core lacks the capability
  (void)gate;
  nb::object core = py::py_import("quorvane_core_py");
  nb::list texts;
  for (nb::handle candidate : candidates) texts.append(text_of(candidate));

  // The job runs on a worker thread of the loop's default pool; it reads the model setting there.
  nb::object job = nb::cpp_function([query, texts, core]() -> nb::object {
    nb::dict request;
    request["query"] = query;
    request["documents"] = texts;
    request["model"] = py::setting(g_module, "rerank_model");
    nb::object reply = core.attr("rerank_scores")(py::json_dumps_str(request));
    return py::json_loads(reply, g_module.attr("json"));
  });
  nb::object loop = g_module.attr("asyncio").attr("get_running_loop")();
  nb::object reply = co_await loop.attr("run_in_executor")(nb::none(), job);

  Py_ssize_t count = PyObject_Length(candidates.ptr());
  if (count < 0) throw nb::python_error();
  nb::list reranked;
  for (nb::handle score : py_getitem(reply, "scores")) {
    Py_ssize_t position = candidate_position(py_getitem(score, "index"), count);
    nb::object candidate = nb::steal(PySequence_GetItem(candidates.ptr(), position));
    if (!candidate.is_valid()) throw nb::python_error();
    nb::dict hit;
    if (PyDict_Merge(hit.ptr(), candidate.ptr(), 1) < 0) throw nb::python_error();
    hit["rerank_score"] = py_getitem(score, "score");
    reranked.append(hit);
  }
  nb::object slice = nb::steal(PySlice_New(nullptr, top_k.ptr(), nullptr));
  if (!slice.is_valid()) throw nb::python_error();
  nb::object cut = nb::steal(PyObject_GetItem(reranked.ptr(), slice.ptr()));
  if (!cut.is_valid()) throw nb::python_error();
  co_return cut;
}

}  // namespace qv::hybrid
