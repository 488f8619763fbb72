// Reply reading: status, envelope, and the result of each endpoint's kind as reply models.
#include "clients/qdrant/qdrant_reply.hpp"

#include "clients/qdrant/qdrant_client.hpp"
#include "clients/qdrant/qdrant_models.hpp"
#include "py/coro.hpp"
#include "py/json_reader.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace qv::qdrant {

namespace {

PyObject* g_unexpected = nullptr;  // created once, kept for the process
PyObject* g_handling = nullptr;

/// Header text as httpx decodes it: UTF-8, or Latin-1 for bytes that are not UTF-8.
nb::str header_text(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict");
  if (!text) {
    PyErr_Clear();
    text = PyUnicode_DecodeLatin1(bytes.data(), (Py_ssize_t)bytes.size(), "strict");
  }
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

/// UnexpectedResponse for a status outside 2xx. A server may quote the request (its headers, its
/// URL) in the body or the headers: the client's secrets are taken out of all of it.
[[noreturn]] NB_NOINLINE void raise_unexpected(const core::SecretScrubber& secrets, const http::Response& r) {
  std::string body = secrets.scrub(r.body);
  nb::object content = nb::bytes(body.data(), body.size());
  std::string phrase;
  try {
    phrase = nb::cast<std::string>(nb::module_::import_("http").attr("HTTPStatus")(r.status).attr("phrase"));
  } catch (nb::python_error&) {
  }
  nb::object shown = body.size() <= 200 ? content
                                        : nb::object(nb::bytes(body.data(), 200) + nb::bytes(" (...)", 6));
  std::string status = std::to_string(r.status) + " " + (phrase.empty() ? "(Unrecognized Status Code)" : "(" + phrase + ")");
  std::string text = "Unexpected Response: " + status + "\nRaw response content:\n" +
                     nb::cast<std::string>(nb::repr(shown));
  nb::object exc = nb::handle(g_unexpected)(nb::str(text.c_str()));
  exc.attr("status_code") = r.status;
  exc.attr("reason_phrase") = phrase;
  exc.attr("content") = content;
  nb::dict headers;
  for (const auto& [k, v] : r.headers) headers[header_text(secrets.scrub(k))] = header_text(secrets.scrub(v));
  exc.attr("headers") = headers;
  py::raise_object(exc);
}

[[noreturn]] NB_NOINLINE void raise_handling(const char* message, nb::object source) {
  nb::object exc = nb::handle(g_handling)(nb::str(message));
  exc.attr("source") = source;
  PyException_SetCause(exc.ptr(), Py_NewRef(source.ptr()));
  py::raise_object(exc);
}

/// A ValueError with the text of the JSON reader's error `e` (which says where the reply went
/// wrong, not what it held), scrubbed, and nothing else of it.
nb::object invalid_json(const core::SecretScrubber& secrets, const nb::python_error& e) {
  std::string text = "invalid JSON";
  nb::object shown = nb::steal(PyObject_Str(e.value().ptr()));
  if (shown.is_valid()) {
    if (nb::object bytes = nb::steal(PyUnicode_AsEncodedString(shown.ptr(), "utf-8", "replace")); bytes.is_valid())
      text = secrets.scrub(std::string_view(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr())));
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return nb::handle(PyExc_ValueError)(nb::str(text.c_str(), text.size()));
}

/// ResponseHandlingException for a reply whose JSON does not have the shape of the method's result.
[[noreturn]] NB_NOINLINE void bad_reply(const char* what) {
  std::string message = std::string("Qdrant reply does not match the expected result: ") + what;
  nb::object source = nb::handle(PyExc_ValueError)(nb::str(message.c_str()));
  raise_handling(message.c_str(), source);
}

/// result[key] when `result` is an object holding it with the JSON type `check` accepts.
nb::object member(nb::handle result, const char* key, int (*check)(PyObject*), const char* what) {
  if (!PyDict_Check(result.ptr())) bad_reply(what);
  PyObject* v = PyDict_GetItemString(result.ptr(), key);
  if (!v || !check(v)) bad_reply(what);
  return nb::borrow(v);
}

int is_list(PyObject* v) { return PyList_Check(v); }
int is_int(PyObject* v) { return PyLong_Check(v) && !PyBool_Check(v); }
int is_bool(PyObject* v) { return PyBool_Check(v); }
int is_any(PyObject*) { return 1; }

nb::object convert(Reply kind, nb::handle result) {
  switch (kind) {
    case Reply::boolean:
      if (!PyBool_Check(result.ptr())) bad_reply("result is not a boolean");
      return nb::borrow(result);
    case Reply::update:
      member(result, "status", is_any, "result.status is missing");
      return update_result(result);
    case Reply::query: {
      nb::dict f;
      f["points"] = scored_points(member(result, "points", is_list, "result.points is not a list"));
      return make_model("QueryResponse", f);
    }
    case Reply::scroll: {
      nb::object points = member(result, "points", is_list, "result.points is not a list");
      PyObject* n = PyDict_GetItemString(result.ptr(), "next_page_offset");
      return nb::make_tuple(records(points), nb::borrow(n ? n : Py_None));
    }
    case Reply::collections:
      member(result, "collections", is_list, "result.collections is not a list");
      return collections_response(result);
    case Reply::info:
      if (!PyDict_Check(result.ptr())) bad_reply("result is not an object");
      return collection_info(result);
    case Reply::count: {
      nb::dict f;
      f["count"] = member(result, "count", is_int, "result.count is not an integer");
      return make_model("CountResult", f);
    }
    case Reply::exists:
      return member(result, "exists", is_bool, "result.exists is not a boolean");
  }
  return nb::none();
}

}  // namespace

void create_error_types() {
  if (g_unexpected) return;
  g_unexpected = PyErr_NewExceptionWithDoc("quorvane.qdrant.UnexpectedResponse",
                                           "The Qdrant server answered with a status outside 2xx.", PyExc_Exception,
                                           nullptr);
  g_handling = PyErr_NewExceptionWithDoc("quorvane.qdrant.ResponseHandlingException",
                                         "The Qdrant server's reply could not be read.", PyExc_Exception, nullptr);
  if (!g_unexpected || !g_handling) throw nb::python_error();
}

nb::handle unexpected_response_error() { return g_unexpected; }
nb::handle response_handling_error() { return g_handling; }

nb::object read_reply(const Endpoint& ep, const core::SecretScrubber& secrets, http::Response& r) {
  if (r.status < 200 || r.status >= 300) raise_unexpected(secrets, r);
  nb::object doc;
  try {
    doc = py::json_read_padded(r.body.data(), r.body.size(), r.body.capacity());
  } catch (nb::python_error& e) {
    // The reader's error may hold the body (json.JSONDecodeError's doc, a UnicodeDecodeError's
    // object), which may quote the request's secrets: the error keeps the reader's text alone.
    raise_handling("Qdrant reply is not valid JSON", invalid_json(secrets, e));
  }
  if (!PyDict_Check(doc.ptr())) bad_reply("the body is not a JSON object");
  // As qdrant-client's `assert result is not None`: a reply without a result is not a success.
  PyObject* result = PyDict_GetItemString(doc.ptr(), "result");
  if (!result || result == Py_None) py::raise(PyExc_AssertionError, ep.none_message);
  return convert(ep.reply, result);
}

}  // namespace qv::qdrant
