// Reads and writes by key through a collection handle's Python methods. Needs the GIL.
#include "clients/arango/document_writes.hpp"

#include "clients/arango/collection.hpp"
#include "py/pyvalue.hpp"

namespace qv::arango {

nb::object named_by_key(nb::handle doc) {
  if (!PyDict_Check(doc.ptr())) return nb::borrow(doc);
  if (!PyDict_GetItemString(doc.ptr(), "_id") && !PyDict_GetItemString(doc.ptr(), "_rev")) return nb::borrow(doc);
  // A map read back from the store carries the _id and _rev of that read: the client would locate
  // the document by the _id and refuse the write once the revision has moved on.
  nb::object copy = nb::steal(PyDict_Copy(doc.ptr()));
  if (!copy.is_valid()) throw nb::python_error();
  for (const char* field : {"_id", "_rev"})
    if (PyDict_DelItemString(copy.ptr(), field) < 0) PyErr_Clear();
  return copy;
}

void update_or_insert(nb::handle collection, nb::handle key, nb::handle doc) {
  if (qv::py::py_truthy(collection.attr("has")(key)))
    collection.attr("update")(named_by_key(doc));
  else
    collection.attr("insert")(doc);
}

std::optional<nb::object> read_if_present(nb::handle collection, nb::handle key) {
  // Only the exact type: a subclass may answer `has` or `get` its own way. An instance that was
  // never constructed (Collection.__new__ alone) goes through `has`, which nanobind refuses.
  nb::handle native = nb::type<Collection>();
  if (native.is_valid() && Py_TYPE(collection.ptr()) == reinterpret_cast<PyTypeObject*>(native.ptr()) &&
      nb::inst_ready(collection))
    return nb::inst_ptr<Collection>(collection)->get_if_exists(key);
  if (!qv::py::py_truthy(collection.attr("has")(key))) return std::nullopt;
  return collection.attr("get")(key);
}

}  // namespace qv::arango
