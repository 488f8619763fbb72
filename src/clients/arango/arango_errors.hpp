// Exception types of the ArangoDB client, created once in the shared library so every module
// that meets them sees one type. Texts carry the server's code, number and message, never
// credentials. Needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace qv::arango {

namespace nb = nanobind;

/// The exception classes; each holds a strong reference for the life of the process.
struct ErrorTypes {
  PyObject* arango_error;            ///< base of all client errors (Exception)
  PyObject* server_error;            ///< the server answered with an error: http_code, error_code, error_message
  PyObject* transport_error;         ///< no answer: server unreachable, connection broken (also ConnectionError)
  PyObject* document_parse_error;    ///< a document argument without a usable key or id (also ValueError)
  PyObject* document_insert_error;   ///< server refused an insert
  PyObject* document_update_error;   ///< server refused an update or replace
  PyObject* document_delete_error;   ///< server refused a delete
  PyObject* aql_query_error;         ///< server refused a query or a cursor read
};

/// The types, created on first use.
const ErrorTypes& error_types();

/// Raises `type` (a server_error subclass) with the given fields; the text is
/// "[HTTP <code>][ERR <number>] <message>", or "[HTTP <code>] <message>" without an error number.
[[noreturn]] void raise_server_error(PyObject* type, long http_code, nb::handle error_code, nb::handle error_message);

/// Raises transport_error with `message` (which must hold no credentials).
[[noreturn]] void raise_transport_error(const std::string& message);

/// Raises document_parse_error with `message`.
[[noreturn]] void raise_document_parse_error(const std::string& message);

}  // namespace qv::arango
