// Exception hierarchy of the Redis client: one set of classes for every module.
#include "clients/redis/redis_errors.hpp"

namespace qv::redis {

namespace {

// Creates the client's exception classes on first use and makes or raises instances of them. Each
// accessor runs init_classes() before it reads its pointer, and hands out a borrowed reference
// that callers must not release. An error leaves here either as an object to pass on, as with
// error_from_reply(), or thrown as nb::python_error by raise_error(). All of it touches Python
// objects, so the caller must hold the GIL.
PyObject* g_redis = nullptr;
PyObject* g_connection = nullptr;
PyObject* g_auth = nullptr;
PyObject* g_response = nullptr;
PyObject* g_noscript = nullptr;
PyObject* g_data = nullptr;

PyObject* make_class(const char* name, PyObject* bases, const char* doc) {
  PyObject* cls = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
  if (!cls) throw nb::python_error();
  return cls;  // kept for the life of the process
}

void init_classes() {
  if (g_redis) return;
  g_redis =
      make_class("quorvane.redis.RedisError", PyExc_Exception, "Base class of the Redis client's errors.");
  // Two bases let callers catch it as RedisError or as the builtin ConnectionError, and so as
  // OSError too.
  nb::object conn_bases = nb::make_tuple(nb::handle(g_redis), nb::handle(PyExc_ConnectionError));
  g_connection = make_class("quorvane.redis.ConnectionError", conn_bases.ptr(),
                            "The Redis server could not be reached or the connection was lost.");
  g_auth = make_class("quorvane.redis.AuthenticationError", g_connection,
                      "The Redis server refused the credentials.");
  g_response =
      make_class("quorvane.redis.ResponseError", g_redis, "The Redis server answered with an error reply.");
  g_noscript = make_class("quorvane.redis.NoScriptError", g_response,
                          "The Redis server does not know the script's SHA1.");
  g_data = make_class("quorvane.redis.DataError", g_redis, "An argument that cannot be sent to Redis.");
}

}  // namespace

PyObject* redis_error() {
  return init_classes(), g_redis;
}
PyObject* connection_error() {
  return init_classes(), g_connection;
}
PyObject* authentication_error() {
  return init_classes(), g_auth;
}
PyObject* response_error() {
  return init_classes(), g_response;
}
PyObject* no_script_error() {
  return init_classes(), g_noscript;
}
PyObject* data_error() {
  return init_classes(), g_data;
}

nb::object make_error(PyObject* type, const char* message) {
  // The "s" format reads a NUL-terminated UTF-8 string; bytes that are not UTF-8 make the call
  // fail, which throws.
  PyObject* exc = PyObject_CallFunction(type, "s", message);
  if (!exc) throw nb::python_error();
  return nb::steal(exc);
}

nb::object error_from_reply(std::string_view text) {
  // Only the prefix decides: "NOSCRIPT No matching script" gives NoScriptError, "ERR unknown
  // command" gives ResponseError.
  PyObject* type = text.starts_with("NOSCRIPT") ? no_script_error() : response_error();
  // "replace" turns bad bytes into U+FFFD, so a malformed server message still yields its error
  // object.
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "replace");
  if (!msg) throw nb::python_error();
  PyObject* exc = PyObject_CallOneArg(type, msg);
  Py_DECREF(msg);
  if (!exc) throw nb::python_error();
  return nb::steal(exc);
}

[[noreturn]] void raise_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

}  // namespace qv::redis
