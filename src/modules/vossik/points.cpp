// Point payloads from entity records, the fencing update filter, and the two upserts.
#include "vossik.hpp"

namespace qv::vossik {

namespace {

/// entity.get(key, fallback) (a dict is read directly).
nb::object lookup(nb::handle entity, const char* key, nb::handle fallback) {
  // The C lookup returns a borrowed reference or null, hence the borrow. A key that is present
  // with the value None yields None, not the fallback, just as dict.get does.
  if (PyDict_Check(entity.ptr())) {
    PyObject* v = PyDict_GetItemString(entity.ptr(), key);
    return nb::borrow(v ? v : fallback.ptr());
  }
  return entity.attr("get")(key, fallback);
}

/// entity[key]: KeyError when it is absent.
nb::object required(nb::handle entity, const char* key) {
  // PyObject_GetItem works for dicts and for other mappings alike and returns a new reference,
  // which steal takes over.
  PyObject* v = PyObject_GetItem(entity.ptr(), nb::str(key).ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

/// Iterates zip(a, b[, c], strict=True): lists of different lengths raise ValueError when the
/// shortest runs out.
nb::object zip_strict(nb::handle a, nb::handle b, nb::handle c = nb::handle()) {
  // Uses Python's own zip, so the length check happens during iteration: a mismatch surfaces from
  // next_of after the shared items have been produced, not from this call.
  nb::object zip = nb::module_::import_("builtins").attr("zip");
  nb::object z = c.is_valid() ? zip(a, b, c, nb::arg("strict") = true) : zip(a, b, nb::arg("strict") = true);
  return nb::steal(PyObject_GetIter(z.ptr()));
}

/// Next item of `it`, or an invalid object at the end (errors raise).
nb::object next_of(nb::handle it) {
  // PyIter_Next returns null both at the end and on failure. Without the check, a strict-length
  // ValueError would look like a normal end of the loop.
  PyObject* item = PyIter_Next(it.ptr());
  if (!item && PyErr_Occurred()) throw nb::python_error();
  return nb::steal(item);
}

}  // namespace

nb::object build_payload(nb::handle, nb::handle entity) {
  nb::dict p;
  nb::object empty = nb::str("");
  p["name"] = lookup(entity, "name", empty);
  p["entity_type"] = lookup(entity, "type", nb::str("chunk"));
  p["file"] = required(entity, "file");
  p["start_line"] = lookup(entity, "start_line", nb::int_(0));
  p["end_line"] = lookup(entity, "end_line", nb::int_(0));
  p["text"] = lookup(entity, "text", empty);
  p["language"] = lookup(entity, "language", nb::str("unknown"));
  p["repo"] = lookup(entity, "repo", nb::str("default"));
  p["indexed_at"] = lookup(entity, "indexed_at", empty);

  nb::object none = nb::none();
  nb::object token = lookup(entity, "lock_token", none);
  // Tested against None rather than for truth, so a token of 0 is stored. The key is omitted when
  // there is no token, a case build_lock_update_filter accepts explicitly.
  if (!token.is_none()) p["lock_token"] = token;
  nb::object owner = lookup(entity, "lock_owner_id", none);
  if (py::py_truthy(owner)) p["lock_owner_id"] = owner;
  nb::object profile = lookup(entity, "sparse_profile", none);
  if (py::py_truthy(profile)) p["sparse_profile"] = profile;
  // The two character counts are written only alongside the truncation flag, and are None if the
  // entity lacks them.
  if (py::py_truthy(lookup(entity, "sparse_truncated", none))) {
    p["sparse_truncated"] = true;
    p["sparse_original_chars"] = lookup(entity, "sparse_original_chars", none);
    p["sparse_used_chars"] = lookup(entity, "sparse_used_chars", none);
  }
  return p;
}

// Builds a filter that matches points with no token or with a smaller one. The conditions sit in
// `should`, so one match is enough. For token 5, a stored 4 matches, while a stored 5 or 6 does
// not. A None token gives no filter at all.
nb::object build_lock_update_filter(nb::handle, nb::handle lock_token) {
  if (lock_token.is_none()) return nb::none();
  // Accepts whatever Python's float() accepts; a value it rejects raises here instead of producing
  // a filter.
  nb::object bound = nb::steal(PyNumber_Float(lock_token.ptr()));  // float(): the host's conversion
  if (!bound.is_valid()) throw nb::python_error();
  nb::object field = model("PayloadField")(nb::arg("key") = "lock_token");
  nb::list should;
  should.append(model("IsEmptyCondition")(nb::arg("is_empty") = field));
  should.append(model("IsNullCondition")(nb::arg("is_null") = model("PayloadField")(nb::arg("key") = "lock_token")));
  should.append(model("FieldCondition")(nb::arg("key") = "lock_token",
                                        nb::arg("range") = model("Range")(nb::arg("lt") = bound)));
  return model("Filter")(nb::arg("should") = should);
}

// Builds the complete point list before sending one upsert, so a missing `id` or `file`, or lists
// of unequal length, raises with nothing written. update_filter and ordering are forwarded as
// given.
Coro upsert_hybrid(nb::object self, nb::object entities, nb::object dense_vectors, nb::object sparse_vectors,
                   nb::object update_filter, nb::object ordering) {
  // Returns before the strict zip, so with no entities the vector lists are not compared in length
  // and no request is made.
  if (!py::py_truthy(entities)) co_return nb::none();
  nb::object point_type = model("PointStruct");
  nb::object dense_name = self.attr("DENSE_VECTOR_NAME"), sparse_name = self.attr("SPARSE_VECTOR_NAME");
  nb::list points;
  nb::object it = zip_strict(entities, dense_vectors, sparse_vectors);
  while (nb::object triple = next_of(it)) {
    // The tuple items are borrowed references, valid only while `triple` lives, which is until the
    // end of this iteration.
    nb::handle entity = nb::handle(PyTuple_GET_ITEM(triple.ptr(), 0));
    nb::object id = required(entity, "id");
    nb::dict vector;
    vector[dense_name] = nb::handle(PyTuple_GET_ITEM(triple.ptr(), 1));
    vector[sparse_name] = nb::handle(PyTuple_GET_ITEM(triple.ptr(), 2));
    nb::object payload = build_payload(self, entity);
    points.append(point_type(nb::arg("id") = id, nb::arg("vector") = vector, nb::arg("payload") = payload));
  }
  nb::object client = client_of(self);
  co_await client.attr("upsert")(nb::arg("collection_name") = self.attr("_collection"), nb::arg("points") = points,
                                 nb::arg("wait") = true, nb::arg("update_filter") = update_filter,
                                 nb::arg("ordering") = ordering);
  co_return nb::none();
}

// Writes dense vectors only, shaped to suit the collection, so the schema has to be known before
// any point is built. As in upsert_hybrid, a bad entity or a length mismatch raises before the
// upsert is sent.
Coro upsert_entities(nb::object self, nb::object entities, nb::object embeddings) {
  nb::object schema = co_await self.attr("detect_schema")();
  bool hybrid = py::py_eq(schema, nb::str("hybrid"));
  nb::object point_type = model("PointStruct");
  nb::object dense_name = self.attr("DENSE_VECTOR_NAME");
  nb::list points;
  nb::object it = zip_strict(entities, embeddings);
  while (nb::object pair = next_of(it)) {
    nb::handle entity = nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0));
    nb::handle floats = nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1));
    nb::object id = required(entity, "id");
    nb::object vector;
    // A hybrid collection addresses its vectors by name, so the embedding goes under the dense
    // name and no sparse vector is set. For any other schema value the embedding is passed bare,
    // as the unnamed vector.
    if (hybrid) {
      nb::dict named;
      named[dense_name] = floats;
      vector = named;
    } else {
      vector = nb::borrow(floats);
    }
    nb::object payload = build_payload(self, entity);
    points.append(point_type(nb::arg("id") = id, nb::arg("vector") = vector, nb::arg("payload") = payload));
  }
  nb::object client = client_of(self);
  // With wait=true the call returns once the change has been applied, not merely accepted.
  co_await client.attr("upsert")(nb::arg("collection_name") = self.attr("_collection"), nb::arg("points") = points,
                                 nb::arg("wait") = true);
  co_return nb::none();
}

}  // namespace qv::vossik
