// SparseEmbeddingService: sparse keyword vectors from the native core under the profile fixed at
// construction, turned into SparseResult records; and the process-wide instance.
#include "sparse.hpp"

#include "py/errors.hpp"
#include "py/json_reader.hpp"
#include "py/json_writer.hpp"
#include "py/pyvalue.hpp"

namespace qv::sparse {

using py::py_getitem;

using namespace nb::literals;

namespace {

/// One reply object as a SparseResult; the optional fields are None when absent.
nb::object to_result(nb::handle reply) {
  // Both keys are subscripted, so they must be in the reply, while the three fields below go
  // through the dict's own get and become None when the key is not there.
  nb::object indices = py_getitem(reply, "indices");
  nb::object values = py_getitem(reply, "values");
  nb::object get = reply.attr("get");
  return g_module.attr("SparseResult")("indices"_a = indices, "values"_a = values,
                                       "truncated"_a = get("truncated"), "original_chars"_a = get("original_chars"),
                                       "used_chars"_a = get("used_chars"));
}

nb::object native_core() { return g_module.attr("quorvane_core_py"); }

}  // namespace

// Runs during module load, after `dataclasses` is bound on the module, since it reads that
// attribute.
nb::object make_sparse_result_class() {
  nb::object dataclasses = g_module.attr("dataclasses");
  nb::handle int_type((PyObject*)&PyLong_Type), float_type((PyObject*)&PyFloat_Type);
  nb::handle bool_type((PyObject*)&PyBool_Type), list_type((PyObject*)&PyList_Type);
  // Builds the Python union `type | None`, for example `int | None`. PyNumber_Or returns a new
  // reference, which steal takes over, or null with the Python error set.
  auto optional = [](nb::handle type) {
    PyObject* u = PyNumber_Or(type.ptr(), Py_None);
    if (!u) throw nb::python_error();
    return nb::steal(u);
  };
  // The dataclass machinery writes a field's name and type into its Field object, so one object
  // cannot serve several fields; the two fields after `truncated` make their own.
  nb::object none_default = dataclasses.attr("field")("default"_a = nb::none());
  nb::list fields;
  // The fields without a default come first: a dataclass refuses a field without a default after
  // one that has it.
  fields.append(nb::make_tuple("indices", list_type.attr("__class_getitem__")(int_type)));
  fields.append(nb::make_tuple("values", list_type.attr("__class_getitem__")(float_type)));
  fields.append(nb::make_tuple("truncated", optional(bool_type), none_default));
  fields.append(nb::make_tuple("original_chars", optional(int_type), dataclasses.attr("field")("default"_a = nb::none())));
  fields.append(nb::make_tuple("used_chars", optional(int_type), dataclasses.attr("field")("default"_a = nb::none())));
  nb::object cls = dataclasses.attr("make_dataclass")("SparseResult", fields, "module"_a = "quorvane.sparse");
  cls.attr("__doc__") = "One sparse keyword vector: token indices, their weights, and how much of the text was used.";
  return cls;
}

// Serialises the settings once into `_profile_json`, which both embed calls send. A settings
// change from version "a" to "b" after this shows in profile_version at once, while this instance
// still sends "a".
void service_init(nb::handle self) {
  nb::dict profile;
  profile["version"] = py::setting(g_module, "sparse_profile_version");
  profile["max_text_chars"] = py::setting(g_module, "sparse_max_text_chars");
  profile["code_pretokenize"] = py::setting(g_module, "code_pretokenize");
  profile["min_token_len"] = nb::int_(2);
  self.attr("_profile_json") = py::json_dumps_str(profile);
  py::log(g_module, py::LogLevel::info, "Sparse embedding: using Rust backend (profile=%s)",
          py::setting(g_module, "sparse_profile_version"));
}

nb::object profile_version(nb::handle) { return py::setting(g_module, "sparse_profile_version"); }

nb::object embed_single(nb::handle self, nb::handle text) {
  nb::object reply = native_core().attr("sparse_embed_single")(text, self.attr("_profile_json"));
  return to_result(py::json_loads(reply, g_module.attr("json")));
}

nb::object embed_batch(nb::handle self, nb::handle texts) {
  // None or an empty list gives a new empty list without a call to the native core.
  if (!py::py_truthy(texts)) return nb::list();
  nb::str request = py::json_dumps_str(texts);
  nb::object reply = native_core().attr("sparse_embed_batch")(request, self.attr("_profile_json"));
  // The batch reply wraps its results under "embeddings"; the single reply is itself one result
  // object.
  nb::object embeddings = py_getitem(py::json_loads(reply, g_module.attr("json")), "embeddings");
  nb::object it = nb::steal(PyObject_GetIter(embeddings.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  nb::list results;
  while (PyObject* raw = PyIter_Next(it.ptr())) results.append(to_result(nb::steal(raw)));
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) throw nb::python_error();
  return results;
}

nb::object embed_batch_list(nb::handle self, nb::handle texts, nb::handle) {
  // Going through the attribute lets a subclass's or a replaced embed_batch serve this call too.
  return self.attr("embed_batch")(texts);
}

nb::object get_sparse_service() {
  nb::object current = g_module.attr("_sparse_service");
  if (!current.is_none()) return current;
  nb::object service = g_module.attr("SparseEmbeddingService")();
  // The slot is filled after construction succeeds, so a constructor that raises leaves it None
  // and the next call tries again.
  g_module.attr("_sparse_service") = service;
  return service;
}

// Callers that hold the old instance keep it with its old profile; the next get_sparse_service
// builds one from the settings of that moment.
void reset_sparse_service() { g_module.attr("_sparse_service") = nb::none(); }

}  // namespace qv::sparse
