// Reply objects of the Qdrant client built from a reply's parsed "result": points, records,
// collection descriptions and info (with their enums and vector parameters typed), update and
// count results. Needs the GIL; no I/O.
#include "clients/qdrant/qdrant_models.hpp"

#include "clients/qdrant/qdrant_model_layout.hpp"

namespace qv::qdrant {

using namespace detail;

namespace {

/// A list of models of `def` from a list of dicts: id, payload and vector are kept as parsed.
nb::object points_from(ModelDef* def, nb::handle list) {
  // Anything but a list yields an empty list rather than an error; read_reply has already refused
  // such results for queries and scrolls.
  if (!PyList_Check(list.ptr())) return nb::steal(PyList_New(0));
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  nb::object out = nb::steal(PyList_New(n));
  if (!out.is_valid()) throw nb::python_error();
  // PyList_SET_ITEM takes over the new reference from from_dict, so nothing is released here.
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
  // put takes over the reference it is given, hence release() on the list.
  put(resp, 0, out.release().ptr());
  return nb::steal(resp);
}

nb::object update_result(nb::handle doc) {
  PyObject* r = alloc(def_named("UpdateResult"));
  put(r, 0, get(doc.ptr(), "operation_id"));
  nb::object status = nb::steal(get(doc.ptr(), "status"));
  // to_enum only borrows the parsed status, which the local object owns until return.
  put(r, 1, to_enum("UpdateStatus", status.ptr()));
  return nb::steal(r);
}

namespace {

PyObject* vector_params(PyObject* doc) {
  // A value that is not an object passes through as a new reference, so the caller owns the result
  // either way.
  if (!PyDict_Check(doc)) return Py_NewRef(doc);
  PyObject* vp = from_dict(def_named("VectorParams"), doc);
  auto* o = (ModelObject*)vp;
  PyObject* d = to_enum("Distance", o->slots[1]);
  put(vp, 1, d);
  return vp;
}

// Applies make to each value and keeps the keys, filling a new dict so that doc is not changed
// while it is walked.
PyObject* map_of(PyObject* doc, PyObject* (*make)(PyObject*)) {
  if (!PyDict_Check(doc)) return Py_NewRef(doc);
  PyObject* out = PyDict_New();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(doc, &pos, &k, &v)) {
    PyObject* m = make(v);
    PyDict_SetItem(out, k, m);
    // PyDict_SetItem holds its own reference, so the one from make is dropped.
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
  // Borrowed from slot 6, so it must not be used after put fills that slot below.
  PyObject* config = io->slots[6];
  if (PyDict_Check(config)) {
    PyObject* cfg = from_dict(def_named("CollectionConfig"), config);
    PyObject* params = ((ModelObject*)cfg)->slots[0];
    if (PyDict_Check(params)) {
      PyObject* p = from_dict(def_named("CollectionParams"), params);
      auto* po = (ModelObject*)p;
      PyObject* vectors = po->slots[0];
      // A "size" key marks one unnamed vector: {"size": 4, "distance": "Cosine"} becomes a single
      // VectorParams, while {"image": {"size": 4}} becomes a dict with one under "image".
      bool single = PyDict_Check(vectors) && PyDict_GetItemString(vectors, "size");
      put(p, 0, single ? vector_params(vectors) : map_of(vectors, vector_params));
      // A None here stays None, as map_of passes on whatever is not a dict.
      put(p, 7, map_of(po->slots[7], sparse_params));
      put(cfg, 0, p);
    }
    put(info, 6, cfg);
  }
  return nb::steal(info);
}


}  // namespace qv::qdrant
