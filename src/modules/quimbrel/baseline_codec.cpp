// Encoding and decoding of file baseline payloads over the core codecs.
#include "baseline_codec.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "core/zlib_codec.hpp"

namespace qv::quimbrel {

namespace {
constexpr int kCompressionLevel = 3;
}  // namespace

Utf8Text utf8_text(nb::handle content) {
  PyObject* text = content.ptr();
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "file content must be str, not %s", Py_TYPE(text)->tp_name);
    throw nb::python_error();
  }
  if (PyUnicode_IS_ASCII(text))
    return {nb::borrow(content),
            {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(PyUnicode_GET_LENGTH(text))}};
  // A temporary bytes object rather than PyUnicode_AsUTF8AndSize, which would cache a UTF-8 copy
  // inside the host's str for as long as the host keeps it.
  PyObject* bytes = PyUnicode_AsUTF8String(text);
  if (!bytes) throw nb::python_error();
  nb::object owner = nb::steal(bytes);
  return {owner, {PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))}};
}

EncodedBaseline encode_baseline(std::string_view utf8) {
  EncodedBaseline out;
  out.content_hash = core::sha256_hex(utf8);
  // In UTF-8 the byte 0x0A occurs only as the line feed itself.
  out.line_count = static_cast<size_t>(std::count(utf8.begin(), utf8.end(), '\n'));
  out.zlib_b64 = core::base64_encode(core::zlib_compress(utf8, kCompressionLevel));
  return out;
}

bool decode_payload(std::string_view ascii, std::string& out, DecodeFailure& failure) {
  std::string compressed;
  if (!core::base64_decode_lenient(ascii, compressed, failure.message)) {
    failure.step = DecodeStep::base64;
    return false;
  }
  if (!core::zlib_decompress(compressed, out, failure.message)) {
    failure.step = DecodeStep::zlib;
    return false;
  }
  return true;
}

}  // namespace qv::quimbrel
