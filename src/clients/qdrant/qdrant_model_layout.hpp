// The native layout behind every model class of the Qdrant client (one row of field slots per
// object, described by a table), shared by the files that make, write and fill the models.
// Private to the Qdrant client. Needs the GIL; no I/O.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qv::qdrant::detail {

namespace nb = nanobind;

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

struct EnumDef {
  const char* name;
  std::vector<std::pair<const char*, const char*>> members;
};

/// The model classes and the enums, with qdrant-client's names and fields (qdrant_model_table.cpp).
std::vector<ModelDef> model_table();
std::vector<EnumDef> enum_table();

/// The definition behind a model class, or nullptr for any other type.
ModelDef* def_of(PyTypeObject* t);
/// The definition of model `name` (after bind_models).
ModelDef* def_named(const char* name);
/// New instance of `def` with every slot None.
PyObject* alloc(ModelDef* def);
/// Sets slot `i` of a fresh model to a new reference (stolen).
void put(PyObject* self, std::size_t i, PyObject* value);
/// doc[key] as a new reference, None when absent or when doc is not a dict.
PyObject* get(PyObject* doc, const char* key);
/// A model of `def` filled from a dict by its field names (unknown keys dropped).
PyObject* from_dict(ModelDef* def, PyObject* doc);
/// enum_name(value), or the value itself when it is not one of the members.
PyObject* to_enum(const char* enum_name, PyObject* value);

}  // namespace qv::qdrant::detail
