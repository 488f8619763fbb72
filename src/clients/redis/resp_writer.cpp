// RESP2 request encoder: "*<n>\r\n" then "$<len>\r\n<bytes>\r\n" per argument.
#include "clients/redis/resp_writer.hpp"

#include "clients/redis/redis_errors.hpp"

#include <charconv>
#include <string>

namespace qv::redis {

namespace {

// Encodes commands by appending to the caller's string. begin() writes the argument count, and
// exactly that many arg() calls must follow, since nothing here checks it. The overloads all end
// in the string_view one, whose byte length prefix lets values hold CR, LF or NUL unescaped. When
// an argument raises, what was already appended stays in the buffer.
void append_number(std::string& out, long long value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

[[noreturn]] void raise_bad_type(nb::handle value) {
  std::string msg = "Invalid input of type: '";
  msg += Py_TYPE(value.ptr())->tp_name;
  msg += "'. Convert to a bytes, string, int or float first.";
  raise_error(data_error(), msg.c_str());
}

}  // namespace

void CommandWriter::begin(size_t argc) {
  out_.push_back('*');
  append_number(out_, (long long)argc);
  out_.append("\r\n");
}

void CommandWriter::arg(std::string_view bytes) {
  out_.push_back('$');
  append_number(out_, (long long)bytes.size());
  out_.append("\r\n");
  out_.append(bytes);
  out_.append("\r\n");
}

void CommandWriter::arg(long long value) {
  // The longest long long takes 20 characters, sign included. to_chars() adds no NUL, so the
  // length comes from res.ptr: 42 is sent as "$2\r\n42\r\n".
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  arg(std::string_view(buf, res.ptr - buf));
}

void CommandWriter::arg(nb::handle value) {
  PyObject* o = value.ptr();
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    // A str with lone surrogates has no UTF-8 form and raises here.
    if (!s) throw nb::python_error();
    arg(std::string_view(s, (size_t)n));
  } else if (PyBytes_Check(o)) {
    arg(std::string_view(PyBytes_AS_STRING(o), (size_t)PyBytes_GET_SIZE(o)));
  } else if (PyLong_Check(o) && !PyBool_Check(o)) {
    // bool is a subclass of int; the test above excludes it so that True ends in DataError.
    PyObject* text = PyObject_Str(o);  // any size
    if (!text) throw nb::python_error();
    // Keeps the text alive while the nested arg() reads the UTF-8 buffer it owns.
    nb::object guard = nb::steal(text);
    arg(nb::handle(text));
  } else if (PyFloat_Check(o)) {
    PyObject* text = PyObject_Repr(o);
    if (!text) throw nb::python_error();
    nb::object guard = nb::steal(text);
    arg(nb::handle(text));
  } else if (PyByteArray_Check(o) || PyMemoryView_Check(o)) {
    // The copy gives one contiguous block, even from a memoryview with strides.
    nb::object b = nb::steal(PyBytes_FromObject(o));
    if (!b.is_valid()) throw nb::python_error();
    arg(nb::handle(b));
  } else {
    raise_bad_type(value);
  }
}

std::string encode_command(std::initializer_list<std::string_view> args) {
  std::string out;
  CommandWriter w(out);
  w.begin(args.size());
  for (std::string_view a : args) w.arg(a);
  return out;
}

}  // namespace qv::redis
