// Model classes of the Qdrant client: one generic native object layout (a row of field slots)
// behind every class made from the model table, with keyword construction, attributes, repr, ==,
// model_dump and garbage collection. Needs the GIL; no I/O.
#include "clients/qdrant/qdrant_models.hpp"

#include "clients/qdrant/qdrant_model_layout.hpp"
#include "py/nesting_guard.hpp"

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::qdrant {

namespace detail {

namespace {

// Filled together by the first bind_models call and kept from then on. The type and name maps hold
// pointers to elements of g_defs, so that vector must not grow or be reallocated once they are
// filled.
std::vector<ModelDef>* g_defs = nullptr;
std::unordered_map<PyTypeObject*, ModelDef*>* g_by_type = nullptr;
std::unordered_map<std::string, ModelDef*>* g_by_name = nullptr;
std::unordered_map<std::string, PyObject*>* g_enums = nullptr;

// Derives the number of fields from the instance size set in make_type, so the collector hooks
// need no lookup in the registry. With 8-byte pointers, a type of three fields has a basicsize of
// kSlotsOffset + 24, which gives 24 / 8 = 3.
Py_ssize_t slot_count(PyObject* self) {
  return (Py_TYPE(self)->tp_basicsize - kSlotsOffset) / (Py_ssize_t)sizeof(PyObject*);
}

}  // namespace

// Matches the exact type, not a base class. The null check lets it answer before bind_models has
// run: no type is a model yet.
ModelDef* def_of(PyTypeObject* t) {
  if (!g_by_type) return nullptr;
  auto it = g_by_type->find(t);
  return it == g_by_type->end() ? nullptr : it->second;
}

namespace {

// ---- object slots ---------------------------------------------------------------------

int model_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* o = (ModelObject*)self;
  for (Py_ssize_t i = 0, n = slot_count(self); i < n; ++i) Py_VISIT(o->slots[i]);
  // Each instance of a heap type owns a reference to its type, so the collector has to see that
  // edge too.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int model_clear(PyObject* self) {
  auto* o = (ModelObject*)self;
  // Py_CLEAR nulls the slot before dropping the reference, so code run by a finaliser finds an
  // empty slot, not a dying object. This is one reason why readers of slots take null as None.
  for (Py_ssize_t i = 0, n = slot_count(self); i < n; ++i) Py_CLEAR(o->slots[i]);
  return 0;
}

void model_dealloc(PyObject* self) {
  // Untracking comes before any teardown, and before the trashcan may postpone it, so that a
  // collection cannot traverse a half-cleared object.
  PyObject_GC_UnTrack(self);
  // A chain of models nested deep is freed level by level, not by a recursion per level.
  Py_TRASHCAN_BEGIN(self, model_dealloc)
  model_clear(self);
  // The type is read first because the object's memory is gone after tp_free. The instance's
  // reference to the type is dropped last, since tp_free is reached through it.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

// Walks the table, not the keywords, so every slot ends up set: to the given value, or to None for
// an optional field. An explicit None satisfies a required field, since only absence is checked.
int model_init(PyObject* self, PyObject* args, PyObject* kwds) {
  ModelDef* def = def_of(Py_TYPE(self));
  if (!def) {
    PyErr_SetString(PyExc_TypeError, "unknown model type");
    return -1;
  }
  if (args && PyTuple_GET_SIZE(args) > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes keyword arguments only", def->name);
    return -1;
  }
  auto* o = (ModelObject*)self;
  // Counts the keywords that matched a field. If three are passed and two match, 2 < 3 shows that
  // one is unknown, and only then does the slower scan below run to name it.
  Py_ssize_t used = 0;
  for (size_t i = 0; i < def->fields.size(); ++i) {
    PyObject* v = kwds ? PyDict_GetItemWithError(kwds, def->names[i]) : nullptr;
    if (!v && PyErr_Occurred()) return -1;
    if (v) {
      ++used;
    } else if (def->fields[i].required) {
      PyErr_Format(PyExc_TypeError, "%s() missing required field '%s'", def->name, def->fields[i].name);
      return -1;
    } else {
      v = Py_None;
    }
    // The new reference is taken before the old value is released. Python code may call __init__
    // again on a filled model, so the slot is not necessarily empty here.
    Py_XSETREF(o->slots[i], Py_NewRef(v));
  }
  if (kwds && used < PyDict_GET_SIZE(kwds)) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      bool known = false;
      for (PyObject* n : def->names)
        if (PyUnicode_Compare(key, n) == 0) known = true;
      if (!known) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def->name, key);
        return -1;
      }
    }
  }
  return 0;
}

PyObject* model_repr(PyObject* self) {
  ModelDef* def = def_of(Py_TYPE(self));
  if (!def) return PyUnicode_FromString("<model>");
  // A positive result means this object's repr is already running further up, so a model that
  // contains itself prints as Name(...) instead of recursing without end. A negative result is an
  // error.
  int rc = Py_ReprEnter(self);
  if (rc != 0) return rc > 0 ? PyUnicode_FromFormat("%s(...)", def->name) : nullptr;
  auto* o = (ModelObject*)self;
  PyObject* parts = PyList_New(0);
  PyObject* result = nullptr;
  if (!parts) goto done;
  for (size_t i = 0; i < def->fields.size(); ++i) {
    PyObject* v = o->slots[i] ? o->slots[i] : Py_None;
    PyObject* item = PyUnicode_FromFormat("%s=%R", def->fields[i].name, v);
    if (!item || PyList_Append(parts, item) < 0) {
      Py_XDECREF(item);
      goto done;
    }
    Py_DECREF(item);
  }
  {
    PyObject* sep = PyUnicode_FromString(", ");
    PyObject* joined = sep ? PyUnicode_Join(sep, parts) : nullptr;
    Py_XDECREF(sep);
    if (joined) result = PyUnicode_FromFormat("%s(%U)", def->name, joined);
    Py_XDECREF(joined);
  }
// Shared exit for success and failure: once Py_ReprEnter has returned 0, each path must reach
// Py_ReprLeave, or later reprs of this object would look recursive. On failure result is still
// null and the Python error is set.
done:
  Py_XDECREF(parts);
  Py_ReprLeave(self);
  return result;
}

// Models are equal only when they have the same type and equal slots. As the type defines equality
// without a hash, Python makes its instances unhashable, so they cannot be dict keys or set
// members.
PyObject* model_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  auto* x = (ModelObject*)a;
  auto* y = (ModelObject*)b;
  bool equal = true;
  for (Py_ssize_t i = 0, n = slot_count(a); i < n && equal; ++i) {
    PyObject* u = x->slots[i] ? x->slots[i] : Py_None;
    PyObject* v = y->slots[i] ? y->slots[i] : Py_None;
    // Identical objects count as equal here without calling their ==, so two models sharing one
    // NaN object compare equal.
    int r = PyObject_RichCompareBool(u, v, Py_EQ);
    if (r < 0) return nullptr;
    equal = r == 1;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* dump_value(PyObject* v, py::NestingGuard& guard);

// Keys are the Python field names and None fields are kept, unlike the request writer, which uses
// wire names and leaves None out.
PyObject* dump_fields(PyObject* self, ModelDef* def, py::NestingGuard& guard) {
  auto* o = (ModelObject*)self;
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  for (size_t i = 0; i < def->fields.size(); ++i) {
    PyObject* v = dump_value(o->slots[i] ? o->slots[i] : Py_None, guard);
    if (!v || PyDict_SetItem(d, def->names[i], v) < 0) {
      Py_XDECREF(v);
      Py_DECREF(d);
      return nullptr;
    }
    Py_DECREF(v);
  }
  return d;
}

PyObject* dump_list(PyObject* v, py::NestingGuard& guard) {
  // The list may change size while its items are dumped (a dict subclass's hooks run Python code).
  PyObject* out = PyList_New(0);
  for (Py_ssize_t i = 0; out && i < PyList_GET_SIZE(v); ++i) {
    PyObject* held = Py_NewRef(PyList_GET_ITEM(v, i));
    PyObject* item = dump_value(held, guard);
    Py_DECREF(held);
    // Clearing out also ends the loop, because its condition tests out, and null is then returned
    // with the error set.
    if (!item || PyList_Append(out, item) < 0) Py_CLEAR(out);
    Py_XDECREF(item);
  }
  return out;
}

// Only values are converted; keys go into the new dict as they are.
PyObject* dump_dict(PyObject* v, py::NestingGuard& guard) {
  PyObject* out = PyDict_New();
  PyObject *k, *item;
  Py_ssize_t pos = 0;
  while (out && PyDict_Next(v, &pos, &k, &item)) {
    PyObject* d = dump_value(item, guard);
    if (!d || PyDict_SetItem(out, k, d) < 0) Py_CLEAR(out);
    Py_XDECREF(d);
  }
  return out;
}

/// Models become dicts, recursively through lists and dicts; other values stay. Deep nesting
/// raises RecursionError and a value inside itself ValueError, as json.dumps does.
PyObject* dump_value(PyObject* v, py::NestingGuard& guard) {
  ModelDef* def = def_of(Py_TYPE(v));
  bool list = !def && PyList_Check(v), dict = !def && !list && PyDict_Check(v);
  if (!def && !list && !dict) return Py_NewRef(v);
  // Only containers enter the guard. When enter refuses, leave must not be called; after a
  // successful enter, it is called even if dumping failed, so the depth stays balanced.
  if (!guard.enter(v)) return nullptr;
  PyObject* out = def ? dump_fields(v, def, guard) : list ? dump_list(v, guard) : dump_dict(v, guard);
  guard.leave();
  return out;
}

PyObject* model_dump(PyObject* self, PyObject*) {
  py::NestingGuard guard(" while dumping a model");
  return dump_value(self, guard);
}

PyMethodDef model_methods[] = {
    {"model_dump", (PyCFunction)model_dump, METH_NOARGS,
     "model_dump($self, /)\n--\n\nThe fields as a dict (models inside as dicts too)."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_type(ModelDef& def, const std::string& module) {
  static std::vector<std::string>* names = new std::vector<std::string>();  // type names outlive every type made from them
  // The types are given pointers into these strings. Reserving up front keeps the vector from
  // reallocating, which would move short strings and their characters; this holds for up to 256
  // names.
  names->reserve(256);
  names->push_back(module + "." + def.name);
  // The extra zeroed entry ends the table. Py_T_OBJECT_EX with flags 0 makes each field readable,
  // writable and deletable; a deleted field becomes a null slot, and reading it raises
  // AttributeError.
  auto* members = new PyMemberDef[def.fields.size() + 1]();
  for (size_t i = 0; i < def.fields.size(); ++i)
    members[i] = {def.fields[i].name, Py_T_OBJECT_EX, kSlotsOffset + (Py_ssize_t)(i * sizeof(PyObject*)), 0,
                  nullptr};
  // The text signature before the docstring gives inspect.signature and help() the keywords.
  std::string doc = std::string(def.name) + "(*";
  // For a model M with a required field a and an optional b, this builds "M(*, a, b=None)", the
  // star marking the fields as keyword-only.
  for (const FieldDef& field : def.fields) doc += std::string(", ") + field.name + (field.required ? "" : "=None");
  doc += ")\n--\n\n";
  doc += def.doc;
  PyType_Slot slots[] = {
      {Py_tp_doc, (void*)doc.c_str()},
      {Py_tp_new, (void*)PyType_GenericNew},
      {Py_tp_init, (void*)model_init},
      {Py_tp_dealloc, (void*)model_dealloc},
      {Py_tp_traverse, (void*)model_traverse},
      {Py_tp_clear, (void*)model_clear},
      {Py_tp_repr, (void*)model_repr},
      {Py_tp_richcompare, (void*)model_richcompare},
      {Py_tp_members, members},
      {Py_tp_methods, model_methods},
      {0, nullptr},
  };
  // ModelObject declares one slot, but the basicsize given here makes room for one per field.
  // Py_TPFLAGS_BASETYPE is left out, so Python code cannot subclass a model; def_of and slot_count
  // rely on that.
  PyType_Spec layout = {names->back().c_str(),
                      (int)(kSlotsOffset + def.fields.size() * sizeof(PyObject*)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  auto* type = (PyTypeObject*)PyType_FromSpec(&layout);
  if (!type) throw nb::python_error();
  return type;
}


}  // namespace

// Bypasses model_init, so required fields are not enforced. It throws on failure, which spares
// callers a null check.
PyObject* alloc(ModelDef* def) {
  PyObject* self = def->type->tp_alloc(def->type, 0);
  if (!self) throw nb::python_error();
  auto* o = (ModelObject*)self;
  for (size_t i = 0; i < def->fields.size(); ++i) o->slots[i] = Py_NewRef(Py_None);
  return self;
}

ModelDef* def_named(const char* name) {
  auto it = g_by_name->find(name);
  if (it == g_by_name->end()) throw std::runtime_error(std::string("unknown Qdrant model ") + name);
  return it->second;
}

// Index i is the field's position in its table row and must be below the field count.
void put(PyObject* self, size_t i, PyObject* value) {
  Py_XSETREF(((ModelObject*)self)->slots[i], value);
}

// An absent key and a key holding None give the same result.
PyObject* get(PyObject* doc, const char* key) {
  if (!PyDict_Check(doc)) return Py_NewRef(Py_None);
  PyObject* v = PyDict_GetItemString(doc, key);
  return Py_NewRef(v ? v : Py_None);
}

// Missing keys leave None, even for required fields, and a doc that is not a dict gives a model of
// Nones. Nested dicts are stored as they are, not turned into models.
PyObject* from_dict(ModelDef* def, PyObject* doc) {
  PyObject* self = alloc(def);
  if (PyDict_Check(doc))
    for (size_t i = 0; i < def->fields.size(); ++i) {
      PyObject* v = PyDict_GetItem(doc, def->names[i]);
      if (v) put(self, i, Py_NewRef(v));
    }
  return self;
}

// Calling an Enum class with a value looks up the member and raises when there is none. That error
// is cleared, so a value the table does not list still reaches the caller as it came.
PyObject* to_enum(const char* enum_name, PyObject* value) {
  if (value == Py_None) return Py_NewRef(value);
  PyObject* r = PyObject_CallOneArg((*g_enums)[enum_name], value);
  if (!r) {
    PyErr_Clear();
    return Py_NewRef(value);
  }
  return r;
}

}  // namespace detail

using namespace detail;

// The classes are made on the first call only. Later calls put the same ones on the given module,
// so type checks agree between modules, and __module__ keeps the first module's name.
void bind_models(nb::module_& models) {
  std::string module_name = nb::cast<std::string>(models.attr("__name__"));
  if (!g_defs) {
    g_defs = new std::vector<ModelDef>(model_table());
    g_by_type = new std::unordered_map<PyTypeObject*, ModelDef*>();
    g_by_name = new std::unordered_map<std::string, ModelDef*>();
    for (ModelDef& def : *g_defs) {
      for (const FieldDef& f : def.fields) {
        // names and wire_keys are filled in step with fields, so one index serves all three and
        // the slots. A field with name x and json y gets the wire key "y":, ready to be appended.
        def.names.push_back(PyUnicode_InternFromString(f.name));
        def.wire_keys.push_back(std::string("\"") + (f.json ? f.json : f.name) + "\":");
      }
      def.type = make_type(def, module_name);
      (*g_by_type)[def.type] = &def;
      (*g_by_name)[def.name] = &def;
    }
    g_enums = new std::unordered_map<std::string, PyObject*>();
    nb::object enum_mod = nb::module_::import_("enum");
    for (const EnumDef& e : enum_table()) {
      nb::list members;
      for (auto [k, v] : e.members) members.append(nb::make_tuple(k, v));
      // The str base makes each member a string as well, so the request writer's string check
      // accepts it and hands it to the JSON writer.
      nb::object cls = enum_mod.attr("Enum")(e.name, members, nb::arg("type") = nb::handle((PyObject*)&PyUnicode_Type),
                                             nb::arg("module") = module_name);
      (*g_enums)[e.name] = cls.release().ptr();
    }
  }
  for (ModelDef& def : *g_defs) models.attr(def.name) = nb::handle((PyObject*)def.type);
  for (auto& [name, cls] : *g_enums) models.attr(name.c_str()) = nb::handle(cls);
}

// The handle is borrowed; the registry's own reference keeps the class alive.
nb::handle model_type(const char* name) {
  return nb::handle((PyObject*)def_named(name)->type);
}

nb::handle enum_type(const char* name) {
  return nb::handle((*g_enums)[name]);
}

// Goes through the class call and so through model_init: unlike from_dict, it raises TypeError for
// a missing required field or an unknown key.
nb::object make_model(const char* name, nb::dict fields) {
  return model_type(name)(**fields);
}

}  // namespace qv::qdrant
