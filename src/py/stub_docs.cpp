// native_function (a bound function with its stub's docstring, signature and coroutine mark)
// and the table that puts the stub's docstrings on a module.
#include "py/stub_docs.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qv::py {

namespace {

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* func;  ///< the nanobind function called (owned)
  PyObject* dict;  ///< __doc__, __name__, __qualname__, __module__, __text_signature__, marks
  PyObject* weakreflist;
};

PyTypeObject* g_function_type = nullptr;

FunctionObject* fn(PyObject* self) {
  return (FunctionObject*)self;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* func = fn(self)->func;
  if (!func) {
    PyErr_SetString(PyExc_RuntimeError, "native function was cleared");
    return nullptr;
  }
  return PyObject_Vectorcall(func, args, nargsf, kwnames);
}

/// As a Python function: through an instance it is a bound method, through its class itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

/// Its own attributes first; nanobind's `__nb_signature__` and friends from the function.
PyObject* function_getattro(PyObject* self, PyObject* name) {
  PyObject* r = PyObject_GenericGetAttr(self, name);
  if (r || !PyErr_ExceptionMatches(PyExc_AttributeError) || !fn(self)->func) return r;
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return nullptr;
  if (std::strncmp(text, "__nb_", 5) != 0) return nullptr;
  PyErr_Clear();
  return PyObject_GetAttr(fn(self)->func, name);
}

PyObject* function_repr(PyObject* self) {
  PyObject* qualname = fn(self)->dict ? PyDict_GetItemString(fn(self)->dict, "__qualname__") : nullptr;
  if (qualname) return PyUnicode_FromFormat("<native function %U>", qualname);
  return PyUnicode_FromString("<native function>");
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn(self)->func);
  Py_VISIT(fn(self)->dict);
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(fn(self)->dict);
  Py_CLEAR(fn(self)->func);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (fn(self)->weakreflist) PyObject_ClearWeakRefs(self);
  function_clear(self);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, (void*)PyVectorcall_Call},    {Py_tp_descr_get, (void*)function_descr_get},
    {Py_tp_getattro, (void*)function_getattro}, {Py_tp_setattro, (void*)PyObject_GenericSetAttr},
    {Py_tp_repr, (void*)function_repr},         {Py_tp_members, function_members},
    {Py_tp_traverse, (void*)function_traverse}, {Py_tp_clear, (void*)function_clear},
    {Py_tp_dealloc, (void*)function_dealloc},   {0, nullptr},
};

PyType_Spec function_spec = {
    "quorvane.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* function_type() {
  if (!g_function_type) {
    g_function_type = (PyTypeObject*)PyType_FromSpec(&function_spec);  // kept for the process
    if (!g_function_type) throw nb::python_error();
  }
  return g_function_type;
}

bool is_nanobind_function(nb::handle obj) {
  const char* tp = Py_TYPE(obj.ptr())->tp_name;
  return std::strcmp(tp, "nanobind.nb_func") == 0 || std::strcmp(tp, "nanobind.nb_method") == 0;
}

std::vector<std::string> split_qualname(std::string_view qualname) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = qualname.find('.', start)) != std::string_view::npos; start = dot + 1)
    parts.emplace_back(qualname.substr(start, dot - start));
  parts.emplace_back(qualname.substr(start));
  return parts;
}

/// What `owner` itself holds under `name` (a class's own __dict__, not an inherited or bound
/// attribute), or an invalid handle.
nb::object own_attribute(nb::handle owner, const std::string& name) {
  PyObject* dict = PyType_Check(owner.ptr()) ? ((PyTypeObject*)owner.ptr())->tp_dict : PyModule_GetDict(owner.ptr());
  if (!dict) throw nb::python_error();
  PyObject* value = PyDict_GetItemString(dict, name.c_str());  // borrowed
  return value ? nb::borrow(value) : nb::object();
}

void apply_function(nb::module_& m, nb::handle owner, const std::string& name, nb::handle raw,
                    const StubEntry& e, nb::handle mark_coroutine) {
  // Special methods bound as functions (__init__, __aenter__, __repr__ ...) are wrapped too, so
  // that inspect.signature and help() read the stub's parameters: the interpreter looks them up
  // on the type and calls them as any method, and a type calls its constructor directly (the
  // wrapper keeps that function alive). Slots of the type itself are no functions: left alone.
  // Methods of a type built from CPython slots (a method descriptor) are wrapped alike: a
  // descriptor can carry no coroutine mark and no signature the stub does not give it.
  bool method_descriptor = Py_IS_TYPE(raw.ptr(), &PyMethodDescr_Type) && PyType_Check(owner.ptr()) &&
                           !PyType_HasFeature((PyTypeObject*)owner.ptr(), Py_TPFLAGS_IMMUTABLETYPE);
  if (!is_nanobind_function(raw) && !method_descriptor) return;
  nb::object wrapper = make_native_function(raw);
  wrapper.attr("__name__") = nb::str(name.c_str());
  wrapper.attr("__qualname__") = nb::str(e.qualname);
  wrapper.attr("__module__") = m.attr("__name__");
  wrapper.attr("__doc__") = nb::str(e.doc);
  wrapper.attr("__text_signature__") = nb::str(e.text_signature);
  if (e.is_async) mark_coroutine(wrapper);  // inspect.markcoroutinefunction, as Python code would
  // A nanobind function in a class body (not nb_method) is a static method.
  bool static_method = PyType_Check(owner.ptr()) && std::strcmp(Py_TYPE(raw.ptr())->tp_name, "nanobind.nb_func") == 0;
  nb::object value = static_method ? nb::object(nb::module_::import_("builtins").attr("staticmethod")(wrapper))
                                   : wrapper;
  nb::setattr(owner, name.c_str(), value);
}

void apply_entry(nb::module_& m, const StubEntry& e, nb::handle mark_coroutine) {
  std::vector<std::string> path = split_qualname(e.qualname);
  nb::handle owner = m;
  nb::object held;  // keeps the class walked into alive
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    nb::object next = own_attribute(owner, path[i]);
    if (!next.is_valid() || !PyType_Check(next.ptr())) return;
    held = std::move(next);
    owner = held;
  }
  const std::string& name = path.back();
  nb::object raw = own_attribute(owner, name);
  if (!raw.is_valid()) return;
  switch (e.kind) {
    case StubKind::type:
      if (PyType_Check(raw.ptr()) && *e.doc) nb::setattr(raw, "__doc__", nb::str(e.doc));
      break;
    case StubKind::property:
      if (PyObject_TypeCheck(raw.ptr(), &PyProperty_Type) && *e.doc) nb::setattr(raw, "__doc__", nb::str(e.doc));
      break;
    case StubKind::function:
    case StubKind::method:
    case StubKind::static_method:
      apply_function(m, owner, name, raw, e, mark_coroutine);
      break;
    case StubKind::end:
      break;
  }
}

}  // namespace

nb::object make_native_function(nb::handle func) {
  PyTypeObject* tp = function_type();
  auto* self = PyObject_GC_New(FunctionObject, tp);
  if (!self) throw nb::python_error();
  self->vectorcall = function_vectorcall;
  self->func = Py_NewRef(func.ptr());
  self->dict = nullptr;
  self->weakreflist = nullptr;
  PyObject_GC_Track((PyObject*)self);
  return nb::steal((PyObject*)self);
}

void apply_stub(nb::module_& m, const char* module_doc, const StubEntry* entries) {
  if (module_doc && *module_doc) m.attr("__doc__") = nb::str(module_doc);
  nb::object mark_coroutine = nb::module_::import_("inspect").attr("markcoroutinefunction");
  for (const StubEntry* e = entries; e->kind != StubKind::end; ++e) apply_entry(m, *e, mark_coroutine);
}

}  // namespace qv::py
