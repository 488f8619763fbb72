// The Redis client's exception classes, created once per process in the shared library.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace qv::redis {

namespace nb = nanobind;

/// RedisError(Exception): base of every error of the client.
PyObject* redis_error();
/// ConnectionError(RedisError, builtins.ConnectionError): the server could not be reached,
/// the connection dropped, or the loop it lived on went away.
PyObject* connection_error();
/// AuthenticationError(ConnectionError): AUTH was refused.
PyObject* authentication_error();
/// ResponseError(RedisError): the server answered with an error reply.
PyObject* response_error();
/// NoScriptError(ResponseError): EVALSHA of a script the server does not know.
PyObject* no_script_error();
/// DataError(RedisError): an argument that cannot be sent.
PyObject* data_error();

/// An exception instance for an error reply ("NOSCRIPT ..." gets NoScriptError).
nb::object error_from_reply(std::string_view text);

/// Raise `type(message)` as a C++ nb::python_error.
[[noreturn]] void raise_error(PyObject* type, const char* message);

/// A new instance of `type(message)`, not raised.
nb::object make_error(PyObject* type, const char* message);

}  // namespace qv::redis
