// Request bodies and replies of the OpenAI-compatible and Gemini embedding APIs. Needs the GIL.
#include "clients/embedding_provider/provider_api.hpp"

#include "clients/http/curl_support.hpp"
#include "core/header_value.hpp"
#include "core/percent_encoding.hpp"
#include "py/coro.hpp"
#include "py/json_reader.hpp"
#include "py/json_writer.hpp"

#include <cstdlib>
#include <string>

namespace qv::provider {

namespace {

// Turns a model name and the environment into an Endpoint, writes the JSON body for it, and reads
// the reply into one list shape for both APIs. resolve_endpoint() comes first: the `api` it picks
// decides which body build_body() writes and which parser parse_reply() runs. Settings that cannot
// be used end in EndpointError, replies of the wrong shape in ReplyError. The only state kept
// between calls is the ScrubberCache that the caller passes in.
constexpr std::string_view kGeminiPrefix = "gemini/";
constexpr std::string_view kOpenAiPrefix = "openai/";
constexpr const char* kGeminiDefaultBase = "https://generativelanguage.googleapis.com/v1beta";
constexpr const char* kOpenAiDefaultBase = "https://api.openai.com/v1";

// An unset variable and an empty one both come back as an empty string, so callers test only for
// empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

/// The first of the variables that is set and not empty.
std::string env_first(const char* a, const char* b, const char** which) {
  std::string value = env(a);
  *which = a;
  // `which` moves to `b` only when `b` supplies the value. With both empty it stays at `a`, so a
  // later message names the preferred variable.
  if (value.empty() && b) {
    value = env(b);
    if (!value.empty()) *which = b;
  }
  return value;
}

/// The user-info of the endpoint URL, as written, which libcurl sends as Basic credentials.
struct UserInfo {
  std::string user, password;
};

/// The base URL without trailing "/", checked to be http(s); its user-info goes to `info`.
std::string checked_base(std::string base, const char* variable, UserInfo& info) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Parsing serves only to check the URL and pull out its user-info. The returned base still
  // carries that user-info, and the error texts name the variable, not the value.
  http::Url u;
  if (!u.parse(base))
    throw EndpointError(std::string("embedding provider endpoint in ") + variable + " is not a valid URL");
  if (!u.is_http())
    throw EndpointError(std::string("embedding provider endpoint in ") + variable + " must be an http(s) URL");
  info.user = u.part(CURLUPART_USER);
  info.password = u.part(CURLUPART_PASSWORD);
  return base;
}

/// The key, refused when it cannot be a header value (a CR or LF in it would add header lines).
void check_key(const Endpoint& ep) {
  // An empty key means no key header is added later; what is refused here is a key with characters
  // that a header cannot carry.
  if (!core::is_header_value_safe(ep.key))
    throw EndpointError(std::string("embedding provider key in ") + ep.key_variable +
                        " holds a control character (such as CR or LF): it cannot go out as an HTTP header");
}

[[noreturn]] void bad_reply(const std::string& what) {
  throw ReplyError("embedding provider reply is malformed: " + what);
}

// Python's bool is a subclass of int, so PyLong_Check alone would let true and false through as
// numbers.
bool is_number(PyObject* v) {
  return PyFloat_Check(v) || (PyLong_Check(v) && !PyBool_Check(v));
}

/// `vector` when it is a list of numbers; else a ReplyError naming item `i`.
void check_vector(PyObject* vector, Py_ssize_t i) {
  // get_member() gives null for an absent field, so a missing vector and one of the wrong type end
  // in the same error.
  if (!vector || !PyList_Check(vector)) bad_reply("item " + std::to_string(i) + " holds no vector");
  Py_ssize_t n = PyList_GET_SIZE(vector);
  for (Py_ssize_t k = 0; k < n; ++k)
    if (!is_number(PyList_GET_ITEM(vector, k)))
      bad_reply("vector " + std::to_string(i) + " holds a value that is not a number");
}

// The result lives only as long as `map` does. A null covers both a missing name and a `map` that
// is not a dict.
PyObject* get_member(PyObject* map, const char* name) {
  return PyDict_Check(map) ? PyDict_GetItemString(map, name) : nullptr;  // borrowed
}

void check_count(Py_ssize_t got, Py_ssize_t expected) {
  if (got != expected)
    throw ReplyError("embedding provider returned " + std::to_string(got) + " vectors for " +
                     std::to_string(expected) + " texts");
}

// nb::borrow takes a reference of its own, so the vector outlives the parsed reply without its
// numbers being copied.
nb::dict item(PyObject* vector, Py_ssize_t index) {
  nb::dict out;
  out["embedding"] = nb::borrow(vector);
  out["index"] = nb::int_(index);
  return out;
}

// The count is checked first; then n items that each land in a different slot of n must fill the
// list. With n = 2 and indexes 1, 0, the first item goes to slot 1 and the second to slot 0.
nb::list parse_openai(PyObject* root, Py_ssize_t expected) {
  PyObject* data = get_member(root, "data");
  if (!data || !PyList_Check(data)) bad_reply("no \"data\" list");
  Py_ssize_t n = PyList_GET_SIZE(data);
  check_count(n, expected);
  // Items carry their input position in "index"; put each in its place, refusing gaps and repeats.
  nb::list out = nb::steal<nb::list>(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(data, i);
    if (!PyDict_Check(entry)) bad_reply("item " + std::to_string(i) + " is not an object");
    PyObject* vector = get_member(entry, "embedding");
    check_vector(vector, i);
    // Without an index, or with a null one, the item's place in the reply stands for its input
    // position.
    Py_ssize_t at = i;
    PyObject* index = get_member(entry, "index");
    if (index && index != Py_None) {
      if (!PyLong_Check(index) || PyBool_Check(index)) bad_reply("item " + std::to_string(i) + " has a bad index");
      at = PyLong_AsSsize_t(index);
      // An integer too large for Py_ssize_t gives -1 with a Python error set. The error is cleared
      // so that none stays pending, and the range check below then refuses the -1.
      if (at == -1 && PyErr_Occurred()) PyErr_Clear();
      if (at < 0 || at >= n) bad_reply("item " + std::to_string(i) + " has an index out of range");
    }
    // PyList_New leaves its slots null, so a filled slot means that an earlier item claimed this
    // position.
    if (PyList_GET_ITEM(out.ptr(), at)) bad_reply("two items have index " + std::to_string(at));
    // PyList_SET_ITEM steals the reference, hence release(): without it the dict would be freed
    // while still in the list.
    PyList_SET_ITEM(out.ptr(), at, item(vector, at).release().ptr());
  }
  return out;
}

// Items are numbered by their order in the list; no index is read from them.
nb::list parse_gemini(PyObject* root, Py_ssize_t expected) {
  PyObject* list = get_member(root, "embeddings");
  if (!list || !PyList_Check(list)) bad_reply("no \"embeddings\" list");
  Py_ssize_t n = PyList_GET_SIZE(list);
  check_count(n, expected);
  nb::list out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(entry)) bad_reply("item " + std::to_string(i) + " is not an object");
    PyObject* vector = get_member(entry, "values");
    check_vector(vector, i);
    out.append(item(vector, i));
  }
  return out;
}

// The JSON writer adds the quotes and escapes, so callers append only the punctuation around a
// value. It also writes `dimensions`, which is an int.
void write_text(std::string& out, nb::handle text) {
  py::json_write(out, text, py::kWire);
}

}  // namespace

std::shared_ptr<const core::SecretScrubber> ScrubberCache::get(std::string_view user, std::string_view password,
                                                               std::string_view key) {
  // The null test matters on the first call: with no credentials at all, the empty arguments would
  // equal the still empty members and a null scrubber would be returned.
  if (scrubber_ && user == user_ && password == password_ && key == key_) return scrubber_;
  auto scrubber = std::make_shared<core::SecretScrubber>();
  scrubber->add_url_credentials(user, password);
  scrubber->add(key);
  user_ = user;
  password_ = password;
  key_ = key;
  // Replaces only the cache's pointer; an Endpoint from an earlier call keeps the scrubber it was
  // given.
  scrubber_ = std::move(scrubber);
  return scrubber_;
}

// Each branch checks the base and the key before the key goes into a header, and the key stays out
// of the URL. "gemini/models/m" and "gemini/m" both give the model "m" and a URL ending in
// "/models/m:batchEmbedContents".
Endpoint resolve_endpoint(std::string_view model, ScrubberCache& scrubbers) {
  Endpoint ep;
  UserInfo info;
  const char* base_variable = "";
  std::string base;
  if (model.starts_with(kGeminiPrefix)) {
    ep.api = Api::gemini;
    ep.model = std::string(model.substr(kGeminiPrefix.size()));
    // The URL and the body add "models/" themselves, so a prefix left here would appear twice.
    if (ep.model.starts_with("models/")) ep.model.erase(0, 7);
    base = env_first("GEMINI_API_BASE", nullptr, &base_variable);
    // The default goes through checked_base() as well, with base_variable still naming the first
    // variable.
    if (base.empty()) base = kGeminiDefaultBase;
    ep.key = env_first("GEMINI_API_KEY", "GOOGLE_API_KEY", &ep.key_variable);
    base = checked_base(std::move(base), base_variable, info);
    check_key(ep);
    ep.url = base + "/models/";
    core::percent_encode_append(ep.url, ep.model);
    ep.url += ":batchEmbedContents";
    if (!ep.key.empty()) ep.headers.emplace_back("x-goog-api-key", ep.key);
  } else {
    ep.api = Api::openai;
    // Only a leading "openai/" is removed; another name, such as "other/m", goes to the provider
    // whole.
    ep.model = std::string(model.starts_with(kOpenAiPrefix) ? model.substr(kOpenAiPrefix.size()) : model);
    base = env_first("OPENAI_BASE_URL", "OPENAI_API_BASE", &base_variable);
    if (base.empty()) base = kOpenAiDefaultBase;
    ep.key = env_first("OPENAI_API_KEY", nullptr, &ep.key_variable);
    base = checked_base(std::move(base), base_variable, info);
    check_key(ep);
    ep.url = base + "/embeddings";
    if (!ep.key.empty()) ep.headers.emplace_back("Authorization", "Bearer " + ep.key);
  }
  ep.headers.emplace_back("Content-Type", "application/json");
  // Messages use this form because `url` may still hold the user-info of the base.
  ep.shown = http::redacted_url(ep.url);
  ep.secrets = scrubbers.get(info.user, info.password, ep.key);
  return ep;
}

// `texts` must be a real list, as the PyList macros do no type check. The OpenAI body carries no
// task type, so `task_type` has no effect there.
std::string build_body(const Endpoint& ep, nb::handle texts, nb::handle dimensions, nb::handle task_type) {
  std::string out;
  nb::str model(ep.model.data(), ep.model.size());
  Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
  if (ep.api == Api::openai) {
    out += "{\"model\":";
    write_text(out, model);
    out += ",\"input\":[";
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += ',';
      write_text(out, PyList_GET_ITEM(texts.ptr(), i));
    }
    out += "],\"encoding_format\":\"float\"";
    if (!dimensions.is_none()) {
      out += ",\"dimensions\":";
      write_text(out, dimensions);
    }
    out += '}';
    return out;
  }
  // Gemini: one request per text, each naming the model, the task type and the output size.
  std::string common = ",\"model\":";
  // These fields are the same for each text, so they are written once and appended to every
  // request. With 256 dimensions and no task type, `common` is
  // ,"model":"models/m","outputDimensionality":256.
  py::json_write(common, nb::str(("models/" + ep.model).c_str()), py::kWire);
  if (!task_type.is_none()) {
    common += ",\"taskType\":";
    write_text(common, task_type);
  }
  if (!dimensions.is_none()) {
    common += ",\"outputDimensionality\":";
    write_text(common, dimensions);
  }
  out += "{\"requests\":[";
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "{\"content\":{\"parts\":[{\"text\":";
    write_text(out, PyList_GET_ITEM(texts.ptr(), i));
    out += "}]}";
    out += common;
    out += '}';
  }
  out += "]}";
  return out;
}

nb::list parse_reply(const Endpoint& ep, const std::string& body, Py_ssize_t expected) {
  nb::object root;
  try {
    // The padded reader needs spare capacity behind the text, so a body without that room goes
    // through the plain reader instead.
    root = body.capacity() >= body.size() + py::json_padding()
               ? py::json_read_padded(body.data(), body.size(), body.capacity())
               : py::json_read(body);
  } catch (nb::python_error& e) {
    // Only a ValueError means bad JSON. Other Python errors, such as running out of memory, pass
    // through unchanged rather than being blamed on the provider.
    if (!e.matches(PyExc_ValueError)) throw;
    bad_reply("the body is not JSON");
  }
  if (!PyDict_Check(root.ptr())) bad_reply("the body is not a JSON object");
  return ep.api == Api::openai ? parse_openai(root.ptr(), expected) : parse_gemini(root.ptr(), expected);
}


}  // namespace qv::provider
