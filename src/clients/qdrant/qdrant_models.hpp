// Light request and reply types of the Qdrant client, with qdrant-client's model names and
// fields (keyword construction, attribute access, repr, ==, model_dump: qdrant_models.cpp, from
// the tables of qdrant_model_table.cpp), and their JSON forms: requests written straight to the
// wire (qdrant_model_json.cpp), replies built from the parsed JSON (qdrant_reply_models.cpp).
// No I/O.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

namespace qv::qdrant {

namespace nb = nanobind;

/// Creates the model classes and enums once per process; sets them on `models` and returns.
void bind_models(nb::module_& models);

/// The class of a model by name ("PointStruct"), after bind_models.
nb::handle model_type(const char* name);
/// An enum class by name ("CollectionStatus").
nb::handle enum_type(const char* name);

/// New instance of model `name` with keyword values (a missing field is None).
nb::object make_model(const char* name, nb::dict fields);

/// Writes `obj` as compact JSON: models as objects without their None fields, enums as
/// their values, everything else as json.dumps would (UTF-8 kept, NaN refused).
void write_json(std::string& out, nb::handle obj);
/// As write_json, for a vector place: float lists (also nested, and the `values` of sparse
/// vectors, and every value of a map of named vectors) go out in the shortest float32 text;
/// an object with `indices` and `values` is written as a sparse vector.
void write_vector(std::string& out, nb::handle obj);

/// The reply types built from parsed JSON (values of the reply's "result").
nb::object scored_points(nb::handle list);   ///< list of ScoredPoint
nb::object records(nb::handle list);         ///< list of Record
nb::object collection_info(nb::handle doc);  ///< CollectionInfo with config.params typed
nb::object collections_response(nb::handle doc);
nb::object update_result(nb::handle doc);

}  // namespace qv::qdrant
