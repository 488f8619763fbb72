// FileBaselineStore: size limit, hashing and compression on the way in, decompression on the way
// out; every database call goes through the graph store's client.
#include "baseline_store.hpp"

#include <string>
#include <vector>

#include "baseline_codec.hpp"
#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

namespace qv::quimbrel {

nb::handle g_module;

namespace {

using qv::py::LogLevel;
using qv::py::is_ordinary_error;

nb::object get_arango() { return g_module.attr("get_arango")(); }

/// doc.get(key, fallback), for the dict the graph client returns or any mapping.
nb::object field(nb::handle doc, const char* key, nb::handle fallback) {
  if (PyDict_Check(doc.ptr())) {
    PyObject* value = PyDict_GetItemString(doc.ptr(), key);  // borrowed
    return value ? nb::borrow(value) : nb::borrow(fallback);
  }
  return doc.attr("get")(key, fallback);
}

/// str(value) when value tests true, else `fallback`.
nb::object text_or(nb::handle value, nb::handle fallback) {
  return qv::py::py_truthy(value) ? nb::object(qv::py::py_str(value)) : nb::borrow(fallback);
}

/// True (with the debug line) when `size` bytes exceed a positive `limit`.
bool over_limit(nb::handle file_path, Py_ssize_t size, nb::handle limit) {
  nb::int_ zero(0);
  nb::int_ bytes(size);
  auto greater = [](nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  if (!greater(limit, zero) || !greater(bytes, limit)) return false;
  qv::py::log(g_module, LogLevel::debug, "Skipping baseline for %s (%s bytes > %s bytes)", file_path, bytes, limit);
  return true;
}

/// The FileBaselineDocument, fields in their stored order.
nb::dict baseline_document(nb::handle self, nb::handle file_path, const EncodedBaseline& encoded, nb::handle language,
                           nb::handle indexed_at) {
  nb::dict doc;
  doc["repo"] = self.attr("_repo_name");
  doc["file"] = file_path;
  doc["content_hash"] = nb::str(encoded.content_hash.data(), encoded.content_hash.size());
  doc["line_count"] = nb::int_(encoded.line_count);
  doc["language"] = text_or(language, nb::str(""));
  doc["content_zlib_b64"] = nb::str(encoded.zlib_b64.data(), encoded.zlib_b64.size());
  doc["indexed_at"] = indexed_at;
  return doc;
}

/// Raises the error Python's own decoder raises for the failed step (binascii.Error, zlib.error).
[[noreturn]] void raise_decode_failure(const DecodeFailure& failure) {
  const char* module = failure.step == DecodeStep::base64 ? "binascii" : "zlib";
  const char* kind = failure.step == DecodeStep::base64 ? "Error" : "error";
  nb::object error_type = qv::py::py_import(module).attr(kind);
  PyErr_SetString(error_type.ptr(), failure.message.c_str());
  throw nb::python_error();
}

/// payload.encode("ascii"), base64, inflate, UTF-8: the decoded text, or the step's exception.
nb::object decode_text(nb::handle payload) {
  PyObject* ascii = PyObject_CallMethod(payload.ptr(), "encode", "s", "ascii");
  if (!ascii) throw nb::python_error();
  nb::object ascii_obj = nb::steal(ascii);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(ascii, &data, &size) < 0) throw nb::python_error();
  std::string_view view(data, static_cast<size_t>(size));
  std::string text;
  DecodeFailure failure;
  bool ok;
  if (view.size() >= kReleaseGilBytes) {
    nb::gil_scoped_release release;
    ok = decode_payload(view, text, failure);
  } else {
    ok = decode_payload(view, text, failure);
  }
  if (!ok) raise_decode_failure(failure);
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (!decoded) throw nb::python_error();
  return nb::steal(decoded);
}

}  // namespace

void store_init(nb::handle self, nb::handle repo_name) { nb::setattr(self, "_repo_name", repo_name); }

nb::object max_file_bytes(nb::handle) {
  nb::object raw = qv::py::setting_or(g_module, "ast_delta_baseline_max_file_kb", nb::int_(256));
  nb::object kib = qv::py::py_truthy(raw) ? raw : nb::object(nb::int_(0));
  PyObject* value = PyNumber_Long(kib.ptr());  // int(): a fractional value is truncated
  if (!value) throw nb::python_error();
  nb::object limit = nb::steal(value);
  int positive = PyObject_RichCompareBool(limit.ptr(), nb::int_(0).ptr(), Py_GT);
  if (positive < 0) throw nb::python_error();
  if (!positive) return nb::int_(0);
  PyObject* bytes = PyNumber_Multiply(limit.ptr(), nb::int_(1024).ptr());
  if (!bytes) throw nb::python_error();
  return nb::steal(bytes);
}

nb::str compress_text(nb::handle, nb::handle content) {
  Utf8Text text = utf8_text(content);
  std::string encoded;
  if (text.bytes.size() >= kReleaseGilBytes) {
    nb::gil_scoped_release release;
    encoded = encode_baseline(text.bytes).zlib_b64;
  } else {
    encoded = encode_baseline(text.bytes).zlib_b64;
  }
  return nb::str(encoded.data(), encoded.size());
}

nb::object decompress_text(nb::handle, nb::handle payload) {
  try {
    return decode_text(payload);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    qv::py::log(g_module, LogLevel::debug, "Failed to decode file baseline payload: %s", e.value());
    return nb::none();
  }
}

nb::object store_get(nb::handle self, nb::handle file_path) {
  nb::object doc = get_arango().attr("get_file_baseline")(self.attr("_repo_name"), file_path);
  if (!qv::py::py_truthy(doc)) return nb::none();
  nb::object payload = text_or(field(doc, "content_zlib_b64", nb::none()), nb::str(""));
  if (!qv::py::py_truthy(payload)) return nb::none();
  nb::object content = self.attr("_decompress_text")(payload);
  if (content.is_none()) return nb::none();

  nb::str empty("");
  nb::dict baseline;
  baseline["repo"] = self.attr("_repo_name");
  baseline["file"] = text_or(field(doc, "file", nb::none()), file_path);
  baseline["content"] = content;
  baseline["content_hash"] = text_or(field(doc, "content_hash", nb::none()), empty);
  nb::object lines = field(doc, "line_count", nb::none());
  PyObject* count = PyNumber_Long(qv::py::py_truthy(lines) ? lines.ptr() : nb::int_(0).ptr());
  if (!count) throw nb::python_error();
  baseline["line_count"] = nb::steal(count);
  baseline["language"] = text_or(field(doc, "language", nb::none()), empty);
  baseline["indexed_at"] = text_or(field(doc, "indexed_at", nb::none()), empty);
  return baseline;
}

bool store_upsert(nb::handle self, nb::handle file_path, nb::handle content, nb::handle language) {
  nb::object limit = self.attr("_max_file_bytes")();
  Utf8Text text = utf8_text(content);
  if (over_limit(file_path, static_cast<Py_ssize_t>(text.bytes.size()), limit)) return false;
  EncodedBaseline encoded;
  if (text.bytes.size() >= kReleaseGilBytes) {
    nb::gil_scoped_release release;
    encoded = encode_baseline(text.bytes);
  } else {
    encoded = encode_baseline(text.bytes);
  }
  nb::dict doc = baseline_document(self, file_path, encoded, language, qv::py::py_utc_now_iso());
  get_arango().attr("upsert_file_baseline")(doc);
  return true;
}

nb::object store_upsert_batch(nb::handle self, nb::handle items) {
  // The whole batch shares one size limit and one timestamp.
  nb::object limit = self.attr("_max_file_bytes")();
  nb::object indexed_at = qv::py::py_utc_now_iso();

  // Every item is unpacked and tested against the limit with the GIL held; the texts it keeps stay
  // referenced in `kept`, so their UTF-8 views remain valid while the GIL is released below.
  struct Kept {
    nb::object file_path, language;
    Utf8Text text;
    EncodedBaseline encoded;
  };
  std::vector<Kept> kept;
  size_t total_bytes = 0;
  for (nb::handle item : items) {
    nb::object triple[3];
    qv::py::py_unpack(item, triple, 3);
    Utf8Text text = utf8_text(triple[1]);
    if (over_limit(triple[0], static_cast<Py_ssize_t>(text.bytes.size()), limit)) continue;
    total_bytes += text.bytes.size();
    kept.push_back({triple[0], triple[2], std::move(text), {}});
  }
  // With nothing kept there is no database call, not even one to get the client.
  if (kept.empty()) return nb::int_(0);

  // Every kept text is hashed and compressed in one stretch, without the GIL when there is much of it.
  auto encode_all = [&kept] {
    for (Kept& k : kept) k.encoded = encode_baseline(k.text.bytes);
  };
  if (total_bytes >= kReleaseGilBytes) {
    nb::gil_scoped_release release;
    encode_all();
  } else {
    encode_all();
  }

  // The documents go out in item order, all in one call.
  nb::list documents;
  for (const Kept& k : kept) documents.append(baseline_document(self, k.file_path, k.encoded, k.language, indexed_at));
  kept.clear();
  return get_arango().attr("upsert_file_baselines_batch")(documents);
}

nb::object store_delete(nb::handle self, nb::handle file_path) {
  return get_arango().attr("delete_file_baseline")(self.attr("_repo_name"), file_path);
}

nb::object store_move(nb::handle self, nb::handle old_path, nb::handle new_path) {
  return get_arango().attr("move_file_baseline")(self.attr("_repo_name"), old_path, new_path);
}

}  // namespace qv::quimbrel
