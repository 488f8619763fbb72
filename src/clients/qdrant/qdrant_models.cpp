// Model classes of the Qdrant client: one generic native object layout (a row of field
// slots) behind many classes made from a field table, plus the JSON writer for requests
// and the builders of reply objects.
#include "clients/qdrant/qdrant_models.hpp"

#include "py/json_writer.hpp"
#include "py/nesting_guard.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::qdrant {

namespace {

enum class Kind : unsigned char {
  plain,   ///< any JSON value (models inside are written as models)
  vector,  ///< a vector place: float lists in float32 text, sparse vectors by duck type
  raw,     ///< plain JSON data only (payloads): written by the JSON writer in one go
};

struct FieldDef {
  const char* name;
  const char* json = nullptr;  ///< wire name when it differs from `name`
  Kind kind = Kind::plain;
  bool required = false;
};

struct ModelDef {
  const char* name;
  const char* doc;
  std::vector<FieldDef> fields;
  PyTypeObject* type = nullptr;
  std::vector<PyObject*> names;       ///< interned field names
  std::vector<std::string> wire_keys;  ///< "\"json\":" prefixes
};

struct ModelObject {
  PyObject_HEAD PyObject* slots[1];
};

constexpr Py_ssize_t kSlotsOffset = offsetof(ModelObject, slots);

std::vector<ModelDef>* g_defs = nullptr;
std::unordered_map<PyTypeObject*, ModelDef*>* g_by_type = nullptr;
std::unordered_map<std::string, ModelDef*>* g_by_name = nullptr;
std::unordered_map<std::string, PyObject*>* g_enums = nullptr;

std::vector<ModelDef> model_table() {
  const Kind V = Kind::vector, R = Kind::raw;
  return {
      {"PointStruct", "A point: id, vector (list, or map of named vectors) and payload.",
       {{"id", nullptr, Kind::plain, true}, {"vector", nullptr, V, true}, {"payload", nullptr, R}}},
      {"SparseVector", "Sparse vector: token indices and their weights.",
       {{"indices", nullptr, Kind::plain, true}, {"values", nullptr, V, true}}},
      {"Filter", "Conditions: all of must, at least one of should, none of must_not.",
       {{"should"}, {"min_should"}, {"must"}, {"must_not"}}},
      {"FieldCondition", "A condition on one payload field.",
       {{"key", nullptr, Kind::plain, true}, {"match"}, {"range"}, {"geo_bounding_box"}, {"geo_radius"},
        {"geo_polygon"}, {"values_count"}, {"is_empty"}, {"is_null"}}},
      {"MatchValue", "Exact match of a keyword, integer or boolean.", {{"value", nullptr, Kind::plain, true}}},
      {"MatchAny", "Match any of the values.", {{"any", nullptr, Kind::plain, true}}},
      {"MatchExcept", "Match none of the values.", {{"except_", "except", Kind::plain, true}}},
      {"MatchText", "Full-text match.", {{"text", nullptr, Kind::plain, true}}},
      {"Range", "Numeric range; None bounds are open.", {{"lt"}, {"gt"}, {"gte"}, {"lte"}}},
      {"ValuesCount", "Number of values of a field.", {{"lt"}, {"gt"}, {"gte"}, {"lte"}}},
      {"PayloadField", "A payload field by key.", {{"key", nullptr, Kind::plain, true}}},
      {"IsEmptyCondition", "The field is missing, null or an empty list.",
       {{"is_empty", nullptr, Kind::plain, true}}},
      {"IsNullCondition", "The field is null.", {{"is_null", nullptr, Kind::plain, true}}},
      {"HasIdCondition", "The point id is one of these.", {{"has_id", nullptr, Kind::plain, true}}},
      {"Prefetch", "A sub-query whose results feed the main query.",
       {{"prefetch"}, {"query", nullptr, V}, {"using"}, {"filter"}, {"params"}, {"score_threshold"}, {"limit"},
        {"lookup_from"}}},
      {"NearestQuery", "Nearest neighbours of a vector.", {{"nearest", nullptr, V, true}}},
      {"FusionQuery", "Fuse the prefetches' results.", {{"fusion", nullptr, Kind::plain, true}}},
      {"SearchParams", "Search parameters.", {{"hnsw_ef"}, {"exact"}, {"quantization"}, {"indexed_only"}}},
      {"VectorParams", "A dense vector's size and distance.",
       {{"size", nullptr, Kind::plain, true},
        {"distance", nullptr, Kind::plain, true},
        {"hnsw_config"},
        {"quantization_config"},
        {"on_disk"},
        {"datatype"},
        {"multivector_config"}}},
      {"SparseVectorParams", "A sparse vector's index and modifier.", {{"index"}, {"modifier"}}},
      {"SparseIndexParams", "Sparse index parameters.", {{"full_scan_threshold"}, {"on_disk"}, {"datatype"}}},
      {"ScalarQuantization", "Scalar quantization.", {{"scalar", nullptr, Kind::plain, true}}},
      {"ScalarQuantizationConfig", "Scalar quantization settings.",
       {{"type", nullptr, Kind::plain, true}, {"quantile"}, {"always_ram"}}},
      {"OptimizersConfigDiff", "Optimizer settings to change.",
       {{"deleted_threshold"},
        {"vacuum_min_vector_number"},
        {"default_segment_number"},
        {"max_segment_size"},
        {"memmap_threshold"},
        {"indexing_threshold"},
        {"flush_interval_sec"},
        {"max_optimization_threads"}}},
      {"HnswConfigDiff", "HNSW settings to change.",
       {{"m"}, {"ef_construct"}, {"full_scan_threshold"}, {"max_indexing_threads"}, {"on_disk"}, {"payload_m"}}},
      {"FilterSelector", "Select points by filter.", {{"filter", nullptr, Kind::plain, true}}},
      {"PointIdsList", "Select points by id.", {{"points", nullptr, Kind::plain, true}}},
      {"WriteOrdering", "Write ordering guarantee.", {{"type", nullptr, Kind::plain, true}}},
      // replies
      {"ScoredPoint", "A query hit.",
       {{"id"}, {"version"}, {"score"}, {"payload"}, {"vector"}, {"shard_key"}, {"order_value"}}},
      {"Record", "A point as read back.", {{"id"}, {"payload"}, {"vector"}, {"shard_key"}, {"order_value"}}},
      {"QueryResponse", "Hits of a query.", {{"points"}}},
      {"CollectionDescription", "A collection's name.", {{"name"}}},
      {"CollectionsResponse", "The collections of the server.", {{"collections"}}},
      {"CollectionInfo", "A collection's state and configuration.",
       {{"status"},
        {"optimizer_status"},
        {"vectors_count"},
        {"indexed_vectors_count"},
        {"points_count"},
        {"segments_count"},
        {"config"},
        {"payload_schema"}}},
      {"CollectionConfig", "A collection's configuration.",
       {{"params"}, {"hnsw_config"}, {"optimizer_config"}, {"wal_config"}, {"quantization_config"}}},
      {"CollectionParams", "A collection's parameters.",
       {{"vectors"},
        {"shard_number"},
        {"sharding_method"},
        {"replication_factor"},
        {"write_consistency_factor"},
        {"read_fan_out_factor"},
        {"on_disk_payload"},
        {"sparse_vectors"}}},
      {"UpdateResult", "Outcome of a write.", {{"operation_id"}, {"status"}}},
      {"CountResult", "Number of points.", {{"count"}}},
  };
}

struct EnumDef {
  const char* name;
  std::vector<std::pair<const char*, const char*>> members;
};

std::vector<EnumDef> enum_table() {
  return {
      {"Distance", {{"COSINE", "Cosine"}, {"EUCLID", "Euclid"}, {"DOT", "Dot"}, {"MANHATTAN", "Manhattan"}}},
      {"Modifier", {{"NONE", "none"}, {"IDF", "idf"}}},
      {"Fusion", {{"RRF", "rrf"}, {"DBSF", "dbsf"}}},
      {"ScalarType", {{"INT8", "int8"}}},
      {"PayloadSchemaType",
       {{"KEYWORD", "keyword"},
        {"INTEGER", "integer"},
        {"FLOAT", "float"},
        {"GEO", "geo"},
        {"TEXT", "text"},
        {"BOOL", "bool"},
        {"DATETIME", "datetime"},
        {"UUID", "uuid"}}},
      {"CollectionStatus", {{"GREEN", "green"}, {"YELLOW", "yellow"}, {"GREY", "grey"}, {"RED", "red"}}},
      {"UpdateStatus", {{"ACKNOWLEDGED", "acknowledged"}, {"COMPLETED", "completed"}, {"WAIT_TIMEOUT", "wait_timeout"}}},
      {"WriteOrderingType", {{"WEAK", "weak"}, {"MEDIUM", "medium"}, {"STRONG", "strong"}}},
  };
}

Py_ssize_t slot_count(PyObject* self) {
  return (Py_TYPE(self)->tp_basicsize - kSlotsOffset) / (Py_ssize_t)sizeof(PyObject*);
}

ModelDef* def_of(PyTypeObject* t) {
  if (!g_by_type) return nullptr;
  auto it = g_by_type->find(t);
  return it == g_by_type->end() ? nullptr : it->second;
}

// ---- object slots ---------------------------------------------------------------------

int model_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* o = (ModelObject*)self;
  for (Py_ssize_t i = 0, n = slot_count(self); i < n; ++i) Py_VISIT(o->slots[i]);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int model_clear(PyObject* self) {
  auto* o = (ModelObject*)self;
  for (Py_ssize_t i = 0, n = slot_count(self); i < n; ++i) Py_CLEAR(o->slots[i]);
  return 0;
}

void model_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // A chain of models nested deep is freed level by level, not by a recursion per level.
  Py_TRASHCAN_BEGIN(self, model_dealloc)
  model_clear(self);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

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
done:
  Py_XDECREF(parts);
  Py_ReprLeave(self);
  return result;
}

PyObject* model_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  auto* x = (ModelObject*)a;
  auto* y = (ModelObject*)b;
  bool equal = true;
  for (Py_ssize_t i = 0, n = slot_count(a); i < n && equal; ++i) {
    PyObject* u = x->slots[i] ? x->slots[i] : Py_None;
    PyObject* v = y->slots[i] ? y->slots[i] : Py_None;
    int r = PyObject_RichCompareBool(u, v, Py_EQ);
    if (r < 0) return nullptr;
    equal = r == 1;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* dump_value(PyObject* v, py::NestingGuard& guard);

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
    if (!item || PyList_Append(out, item) < 0) Py_CLEAR(out);
    Py_XDECREF(item);
  }
  return out;
}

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
    {"model_dump", (PyCFunction)model_dump, METH_NOARGS, "The fields as a dict (models inside as dicts too)."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_type(ModelDef& def, const std::string& module) {
  static std::vector<std::string>* names = new std::vector<std::string>();  // type names outlive every type made from them
  names->reserve(256);
  names->push_back(module + "." + def.name);
  auto* members = new PyMemberDef[def.fields.size() + 1]();
  for (size_t i = 0; i < def.fields.size(); ++i)
    members[i] = {def.fields[i].name, Py_T_OBJECT_EX, kSlotsOffset + (Py_ssize_t)(i * sizeof(PyObject*)), 0,
                  nullptr};
  PyType_Slot slots[] = {
      {Py_tp_doc, (void*)def.doc},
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
  PyType_Spec layout = {names->back().c_str(),
                      (int)(kSlotsOffset + def.fields.size() * sizeof(PyObject*)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  auto* type = (PyTypeObject*)PyType_FromSpec(&layout);
  if (!type) throw nb::python_error();
  return type;
}

/// New instance with every slot None.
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

/// Sets slot `i` of a fresh model to a new reference (stolen).
void put(PyObject* self, size_t i, PyObject* value) {
  Py_XSETREF(((ModelObject*)self)->slots[i], value);
}

/// doc[key] as a new reference, None when absent or when doc is not a dict.
PyObject* get(PyObject* doc, const char* key) {
  if (!PyDict_Check(doc)) return Py_NewRef(Py_None);
  PyObject* v = PyDict_GetItemString(doc, key);
  return Py_NewRef(v ? v : Py_None);
}

/// Fills a model from a dict by its field names (unknown keys dropped).
PyObject* from_dict(ModelDef* def, PyObject* doc) {
  PyObject* self = alloc(def);
  if (PyDict_Check(doc))
    for (size_t i = 0; i < def->fields.size(); ++i) {
      PyObject* v = PyDict_GetItem(doc, def->names[i]);
      if (v) put(self, i, Py_NewRef(v));
    }
  return self;
}

/// enum_name(value), or the value itself when it is not one of the members.
PyObject* to_enum(const char* enum_name, PyObject* value) {
  if (value == Py_None) return Py_NewRef(value);
  PyObject* r = PyObject_CallOneArg((*g_enums)[enum_name], value);
  if (!r) {
    PyErr_Clear();
    return Py_NewRef(value);
  }
  return r;
}

// ---- JSON writing -----------------------------------------------------------------------

void write_any(std::string& out, PyObject* o, bool vec, py::NestingGuard& guard);

void write_f32(std::string& out, double d) {
  float f = (float)d;
  if (!std::isfinite(f)) {
    PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R", nb::float_(d).ptr());
    throw nb::python_error();
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

/// A list or tuple of numbers in float32 text; false (nothing written) when it holds other values.
bool write_number_list(std::string& out, PyObject* seq) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = items[i];
    if (!PyFloat_Check(x) && !(PyLong_Check(x) && !PyBool_Check(x))) return false;
  }
  size_t need = out.size() + (size_t)n * 12 + 2;
  if (out.capacity() < need) out.reserve(std::max(need, out.capacity() * 2));  // geometric growth
  out += '[';
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) out += ',';
    PyObject* x = items[i];
    double d = PyFloat_Check(x) ? PyFloat_AS_DOUBLE(x) : PyLong_AsDouble(x);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    write_f32(out, d);
  }
  out += ']';
  return true;
}

void write_model(std::string& out, PyObject* o, ModelDef* def, py::NestingGuard& guard) {
  py::NestingGuard::Level level(guard, o);
  auto* m = (ModelObject*)o;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < def->fields.size(); ++i) {
    nb::object held = nb::borrow(m->slots[i] ? m->slots[i] : Py_None);  // writing may run Python code
    PyObject* v = held.ptr();
    if (v == Py_None) continue;
    if (!first) out += ',';
    first = false;
    out += def->wire_keys[i];
    switch (def->fields[i].kind) {
      case Kind::raw:
        py::json_write(out, v, py::kWire);
        break;
      case Kind::vector:
        write_any(out, v, true, guard);
        break;
      default:
        write_any(out, v, false, guard);
    }
  }
  out += '}';
}

void write_any(std::string& out, PyObject* o, bool vec, py::NestingGuard& guard) {
  if (ModelDef* def = def_of(Py_TYPE(o))) return write_model(out, o, def, guard);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    if (vec && write_number_list(out, o)) return;
    py::NestingGuard::Level level(guard, o);
    out += '[';
    // The size is read at every step and each item held while written: writing can run Python
    // code (a sparse vector's attributes, tolist()) that changes the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      if (i) out += ',';
      nb::object item = nb::borrow(PySequence_Fast_ITEMS(o)[i]);
      write_any(out, item.ptr(), vec, guard);
    }
    out += ']';
    return;
  }
  if (PyDict_Check(o)) {
    py::NestingGuard::Level level(guard, o);
    out += '{';
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!first) out += ',';
      first = false;
      py::json_write(out, k, py::kWire);
      out += ':';
      nb::object held = nb::borrow(v);
      write_any(out, held.ptr(), vec, guard);
    }
    out += '}';
    return;
  }
  if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || o == Py_None) {
    py::json_write(out, o, py::kWire);
    return;
  }
  if (vec) {
    // Any sparse vector (indices and values), or an array with tolist() (numpy).
    if (PyObject_HasAttrString(o, "indices") && PyObject_HasAttrString(o, "values")) {
      nb::handle h(o);
      nb::object indices = h.attr("indices"), values = h.attr("values");
      out += "{\"indices\":";
      write_any(out, indices.ptr(), false, guard);
      out += ",\"values\":";
      write_any(out, values.ptr(), true, guard);
      out += '}';
      return;
    }
    if (PyObject_HasAttrString(o, "tolist")) {
      nb::object list = nb::handle(o).attr("tolist")();
      write_any(out, list.ptr(), true, guard);
      return;
    }
  }
  py::json_write(out, o, py::kWire);  // raises the JSON writer's TypeError
}

}  // namespace

void bind_models(nb::module_& models) {
  std::string module_name = nb::cast<std::string>(models.attr("__name__"));
  if (!g_defs) {
    g_defs = new std::vector<ModelDef>(model_table());
    g_by_type = new std::unordered_map<PyTypeObject*, ModelDef*>();
    g_by_name = new std::unordered_map<std::string, ModelDef*>();
    for (ModelDef& def : *g_defs) {
      for (const FieldDef& f : def.fields) {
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
      nb::object cls = enum_mod.attr("Enum")(e.name, members, nb::arg("type") = nb::handle((PyObject*)&PyUnicode_Type),
                                             nb::arg("module") = module_name);
      (*g_enums)[e.name] = cls.release().ptr();
    }
  }
  for (ModelDef& def : *g_defs) models.attr(def.name) = nb::handle((PyObject*)def.type);
  for (auto& [name, cls] : *g_enums) models.attr(name.c_str()) = nb::handle(cls);
}

nb::handle model_type(const char* name) {
  return nb::handle((PyObject*)def_named(name)->type);
}

nb::handle enum_type(const char* name) {
  return nb::handle((*g_enums)[name]);
}

nb::object make_model(const char* name, nb::dict fields) {
  return model_type(name)(**fields);
}

void write_json(std::string& out, nb::handle obj) {
  py::NestingGuard guard(" while encoding a JSON object");
  write_any(out, obj.ptr(), false, guard);
}

void write_vector(std::string& out, nb::handle obj) {
  py::NestingGuard guard(" while encoding a JSON object");
  write_any(out, obj.ptr(), true, guard);
}

namespace {

/// A list of models of `def` from a list of dicts: id, payload and vector are kept as parsed.
nb::object points_from(ModelDef* def, nb::handle list) {
  if (!PyList_Check(list.ptr())) return nb::steal(PyList_New(0));
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  nb::object out = nb::steal(PyList_New(n));
  if (!out.is_valid()) throw nb::python_error();
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, from_dict(def, PyList_GET_ITEM(list.ptr(), i)));
  return out;
}

}  // namespace

nb::object scored_points(nb::handle list) {
  return points_from(def_named("ScoredPoint"), list);
}

nb::object records(nb::handle list) {
  return points_from(def_named("Record"), list);
}

nb::object collections_response(nb::handle doc) {
  ModelDef* desc = def_named("CollectionDescription");
  nb::object cols = nb::steal(get(doc.ptr(), "collections"));
  nb::list out;
  if (PyList_Check(cols.ptr()))
    for (nb::handle c : cols) out.append(nb::steal(from_dict(desc, c.ptr())));
  PyObject* resp = alloc(def_named("CollectionsResponse"));
  put(resp, 0, out.release().ptr());
  return nb::steal(resp);
}

nb::object update_result(nb::handle doc) {
  PyObject* r = alloc(def_named("UpdateResult"));
  put(r, 0, get(doc.ptr(), "operation_id"));
  nb::object status = nb::steal(get(doc.ptr(), "status"));
  put(r, 1, to_enum("UpdateStatus", status.ptr()));
  return nb::steal(r);
}

namespace {

PyObject* vector_params(PyObject* doc) {
  if (!PyDict_Check(doc)) return Py_NewRef(doc);
  PyObject* vp = from_dict(def_named("VectorParams"), doc);
  auto* o = (ModelObject*)vp;
  PyObject* d = to_enum("Distance", o->slots[1]);
  put(vp, 1, d);
  return vp;
}

PyObject* map_of(PyObject* doc, PyObject* (*make)(PyObject*)) {
  if (!PyDict_Check(doc)) return Py_NewRef(doc);
  PyObject* out = PyDict_New();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(doc, &pos, &k, &v)) {
    PyObject* m = make(v);
    PyDict_SetItem(out, k, m);
    Py_DECREF(m);
  }
  return out;
}

PyObject* sparse_params(PyObject* doc) {
  if (!PyDict_Check(doc)) return Py_NewRef(doc);
  PyObject* sp = from_dict(def_named("SparseVectorParams"), doc);
  put(sp, 1, to_enum("Modifier", ((ModelObject*)sp)->slots[1]));
  return sp;
}

}  // namespace

nb::object collection_info(nb::handle doc) {
  ModelDef* info_def = def_named("CollectionInfo");
  PyObject* info = from_dict(info_def, doc.ptr());
  auto* io = (ModelObject*)info;
  put(info, 0, to_enum("CollectionStatus", io->slots[0]));
  PyObject* config = io->slots[6];
  if (PyDict_Check(config)) {
    PyObject* cfg = from_dict(def_named("CollectionConfig"), config);
    PyObject* params = ((ModelObject*)cfg)->slots[0];
    if (PyDict_Check(params)) {
      PyObject* p = from_dict(def_named("CollectionParams"), params);
      auto* po = (ModelObject*)p;
      PyObject* vectors = po->slots[0];
      bool single = PyDict_Check(vectors) && PyDict_GetItemString(vectors, "size");
      put(p, 0, single ? vector_params(vectors) : map_of(vectors, vector_params));
      put(p, 7, map_of(po->slots[7], sparse_params));
      put(cfg, 0, p);
    }
    put(info, 6, cfg);
  }
  return nb::steal(info);
}

}  // namespace qv::qdrant
