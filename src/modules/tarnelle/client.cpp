// ArangoClient: construction, connection, the db property, the query functions, the document key
// rule and the process-wide instance; plus the plumbing every other operation uses.
#include "tarnelle.hpp"

#include "core/document_key.hpp"
#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

nb::handle g_module;

// ---- plumbing ----

nb::object setting(const char* key) { return qv::py::setting(g_module, key); }

nb::object db(nb::handle self) { return self.attr("db"); }

nb::object collection(nb::handle self, const char* name) { return db(self).attr("collection")(name); }

bool has_collection(nb::handle self, const char* name) {
  return qv::py::py_truthy(db(self).attr("has_collection")(name));
}

nb::object aql_list(nb::handle self, const char* aql, nb::handle bind_vars) {
  return self.attr("_aql_list")(aql, "bind_vars"_a = bind_vars);
}

nb::object aql_dicts(nb::handle self, const char* aql, nb::handle bind_vars) {
  return self.attr("_aql_dicts")(aql, "bind_vars"_a = bind_vars);
}

nb::str sanitize_key(nb::handle key) {
  PyObject* text = key.ptr();
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%s'", Py_TYPE(text)->tp_name);
    throw nb::python_error();
  }
  // The rule works on code points; read them in the string's own storage width.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const void* data = PyUnicode_DATA(text);
  std::string out;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      out = core::sanitize_document_key_latin1({static_cast<const char*>(data), static_cast<size_t>(n)});
      break;
    case PyUnicode_2BYTE_KIND:
      out = core::sanitize_document_key_ucs2({static_cast<const char16_t*>(data), static_cast<size_t>(n)});
      break;
    default:
      out = core::sanitize_document_key({static_cast<const char32_t*>(data), static_cast<size_t>(n)});
      break;
  }
  return nb::str(out.data(), out.size());
}

nb::str sanitize_key_utf8(std::string_view text) { return sanitize_key(nb::str(text.data(), text.size())); }

bool is_empty(nb::handle value) { return value.is_none() || !qv::py::py_truthy(value); }

nb::str text_or_empty(nb::handle value) { return is_empty(value) ? nb::str("") : qv::py::py_str(value); }

nb::str error_text(const nb::python_error& e) { return qv::py::py_str(e.value()); }

// ---- ArangoClient ----

void client_init(nb::handle self) {
  nb::setattr(self, "_client", nb::none());
  nb::setattr(self, "_db", nb::none());
}

void client_connect(nb::handle self) {
  // a new client for the configured address
  nb::object url = setting("arango_url");
  nb::object client = g_module.attr("ArangoDBClient")("hosts"_a = url);
  nb::setattr(self, "_client", client);
  // "_system", to test for and create the configured database
  nb::object username = setting("arango_user");
  nb::object password = setting("arango_password");
  nb::object system_db = client.attr("db")("_system", "username"_a = username, "password"_a = password);
  // the configured database, created when missing
  nb::object name = setting("arango_db");
  if (!qv::py::py_truthy(system_db.attr("has_database")(name))) system_db.attr("create_database")(name);
  system_db.reset();
  // the handle of the configured database
  nb::setattr(self, "_db", client.attr("db")(name, "username"_a = username, "password"_a = password));
  // its collections, indexes and named graph
  self.attr("_ensure_collections")();
  self.attr("_ensure_graph")();
}

void client_close(nb::handle self) {
  nb::object client = self.attr("_client");
  if (!client.is_none()) client.attr("close")();
}

nb::object client_db(nb::handle self) {
  nb::object handle = self.attr("_db");
  if (handle.is_none()) {
    PyErr_SetString(PyExc_RuntimeError, "ArangoDB not connected. Call connect() first.");
    throw nb::python_error();
  }
  return handle;
}

nb::object client_coerce_doc(nb::handle, nb::handle value) {
  return PyDict_Check(value.ptr()) ? nb::borrow(value) : nb::none();
}

nb::object client_aql_list(nb::handle self, nb::handle aql, nb::handle bind_vars) {
  nb::object result = db(self).attr("aql").attr("execute")(aql, "bind_vars"_a = bind_vars);
  if (result.is_none()) return nb::list();
  if (PyList_Check(result.ptr())) return result;
  // A cursor: read to its end. A value that cannot be iterated gives no rows.
  PyObject* iterator = PyObject_GetIter(result.ptr());
  if (!iterator) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::list();
  }
  // Read through the iterator just opened: a cursor is walked once, not asked for a second one.
  nb::object rows = nb::steal(PySequence_List(iterator));
  Py_DECREF(iterator);
  if (!rows.is_valid()) throw nb::python_error();
  return rows;
}

nb::object client_aql_dicts(nb::handle self, nb::handle aql, nb::handle bind_vars) {
  nb::object rows = self.attr("_aql_list")(aql, "bind_vars"_a = bind_vars);
  nb::list maps;
  for (nb::handle row : rows)
    if (PyDict_Check(row.ptr())) maps.append(row);
  return maps;
}

nb::str client_sanitize_key(nb::handle, nb::handle key) { return sanitize_key(key); }

nb::object get_arango() {
  // The instance is stored before it connects: a failed first connect leaves it in the slot.
  if (g_module.attr("_arango_client").is_none()) {
    nb::object instance = g_module.attr("ArangoClient")();
    nb::setattr(g_module, "_arango_client", instance);
    instance.attr("connect")();
  }
  return g_module.attr("_arango_client");
}

}  // namespace qv::tarnelle
