// Exception types of the ArangoDB client. Needs the GIL.
#include "clients/arango/arango_errors.hpp"

namespace qv::arango {

namespace {

PyObject* new_type(const char* name, const char* doc, nb::handle bases) {
  std::string full = std::string("quorvane.storage.tarnelle.") + name;
  // PyErr_NewExceptionWithDoc splits the name at its last dot: what stands before it becomes the
  // module, the rest the class name. It returns a new reference, which ends up in ErrorTypes.
  PyObject* type = PyErr_NewExceptionWithDoc(full.c_str(), doc, bases.ptr(), nullptr);
  if (!type) throw nb::python_error();
  // The classes are reachable as attributes of ArangoDBClient; the qualified name says so, which
  // lets pickle find them again.
  std::string qualname = std::string("ArangoDBClient.") + name;
  nb::setattr(type, "__qualname__", nb::str(qualname.c_str()));
  return type;
}

nb::object one_base(PyObject* base) { return nb::make_tuple(nb::handle(base)); }

nb::object two_bases(PyObject* a, PyObject* b) { return nb::make_tuple(nb::handle(a), nb::handle(b)); }

// The order matters: a class must exist before it serves as a base, so arango_error comes first
// and server_error before the four classes derived from it.
ErrorTypes make_types() {
  ErrorTypes t{};
  t.arango_error = new_type("ArangoError", "Base of the ArangoDB client's errors.", one_base(PyExc_Exception));
  t.server_error = new_type("ArangoServerError",
                            "The server answered with an error; carries http_code, error_code and error_message.",
                            one_base(t.arango_error));
  // The second base lets code that catches the built-in ConnectionError catch this too;
  // document_parse_error does the same with ValueError.
  t.transport_error = new_type("ArangoTransportError", "The server could not be reached or the exchange broke off.",
                               two_bases(t.arango_error, PyExc_ConnectionError));
  t.document_parse_error = new_type("DocumentParseError", "A document argument without a usable _key or _id.",
                                    two_bases(t.arango_error, PyExc_ValueError));
  t.document_insert_error = new_type("DocumentInsertError", "The server refused a document insert.",
                                     one_base(t.server_error));
  t.document_update_error = new_type("DocumentUpdateError", "The server refused a document update or replace.",
                                     one_base(t.server_error));
  t.document_delete_error = new_type("DocumentDeleteError", "The server refused a document delete.",
                                     one_base(t.server_error));
  t.aql_query_error = new_type("AQLQueryExecuteError", "The server refused a query or the reading of its cursor.",
                               one_base(t.server_error));
  return t;
}

}  // namespace

// If make_types throws, the static stays uninitialised and the next call tries again.
const ErrorTypes& error_types() {
  // Created under the GIL on first use and never released: the classes live as long as the process.
  static const ErrorTypes types = make_types();
  return types;
}

void raise_server_error(PyObject* type, long http_code, nb::handle error_code, nb::handle error_message) {
  nb::object message;
  // Status 404, number 1202 and message "not found" give "[HTTP 404][ERR 1202] not found".
  if (!error_code.is_none())
    message = nb::str("[HTTP {}][ERR {}] {}").format(http_code, error_code, error_message);
  else
    message = nb::str("[HTTP {}] {}").format(http_code, error_message);
  // The instance is built by hand because its fields have to be set on it before it is raised.
  nb::object exc = nb::steal(PyObject_CallOneArg(type, message.ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  nb::setattr(exc, "http_code", nb::int_(http_code));
  nb::setattr(exc, "error_code", error_code);
  nb::setattr(exc, "error_message", error_message);
  // Sets Python's error indicator, which the nb::python_error thrown next takes over; it must not
  // be constructed without a pending error.
  PyErr_SetObject(type, exc.ptr());
  throw nb::python_error();
}

void raise_transport_error(const std::string& message) {
  // Setting the indicator takes the GIL, which is why Connection::send calls this after the block
  // that releases it.
  PyErr_SetString(error_types().transport_error, message.c_str());
  throw nb::python_error();
}

void raise_document_parse_error(const std::string& message) {
  PyErr_SetString(error_types().document_parse_error, message.c_str());
  throw nb::python_error();
}

}  // namespace qv::arango
