// The two embedding-provider APIs the client speaks: the OpenAI-compatible embeddings endpoint and
// Gemini's batch embedding endpoint. Picks one by the model name's prefix, reads the endpoint and
// key from the environment, writes request bodies and reads replies. Needs the GIL; no I/O.
#pragma once

#include "core/secret_scrub.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::provider {

namespace nb = nanobind;

enum class Api { openai, gemini };

/// Where and how one request goes. `headers` and `key` may hold the secret: never print them.
struct Endpoint {
  Api api = Api::openai;
  std::string model;                 ///< model name as the provider knows it (prefix removed)
  std::string url;                   ///< full request URL (no key in it)
  std::string shown;                 ///< scheme://host[:port]/path of `url`, for messages
  std::vector<std::pair<std::string, std::string>> headers;  ///< name, value
  std::string key;                   ///< the API key, empty when none is set
  const char* key_variable = "";     ///< the environment variable the key is read from
  /// the key and the endpoint URL's credentials, kept out of error text (the client's, shared)
  std::shared_ptr<const core::SecretScrubber> secrets;
};

/// A client's scrubber and the credentials it was built with (the endpoint URL's user-info as
/// written, and the key). The environment is read at every call; a call that sends the same
/// credentials as the last one shares its scrubber, so the scrubber is built once per client,
/// not once per call. Touched with the GIL held.
class ScrubberCache {
 public:
  std::shared_ptr<const core::SecretScrubber> get(std::string_view user, std::string_view password,
                                                  std::string_view key);

 private:
  std::string user_, password_, key_;
  std::shared_ptr<const core::SecretScrubber> scrubber_;
};

/// A provider setting that cannot be used (an endpoint that is not an http(s) URL). The text
/// never holds the key or the URL's user-info.
class EndpointError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A reply that is not what the API promises. The text says what is wrong, never the key.
class ReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "gemini/<model>" speaks Gemini (GEMINI_API_BASE, GEMINI_API_KEY or GOOGLE_API_KEY);
/// "openai/<model>" and any other name speak the OpenAI-compatible API (OPENAI_BASE_URL or
/// OPENAI_API_BASE, OPENAI_API_KEY). The environment is read at every call; the scrubber for
/// the credentials it names comes from `scrubbers`.
Endpoint resolve_endpoint(std::string_view model, ScrubberCache& scrubbers);

/// The JSON request body for `texts` (a list of str). `dimensions` is an int or None,
/// `task_type` a str or None; None leaves the field out.
std::string build_body(const Endpoint& endpoint, nb::handle texts, nb::handle dimensions,
                       nb::handle task_type);

/// The reply's vectors as a list of {"embedding": [...], "index": i} maps in input order.
/// Throws ReplyError for a body that is not JSON, lacks the vectors, or holds another count.
/// `body` is read in place when its capacity leaves the JSON reader's padding spare.
nb::list parse_reply(const Endpoint& endpoint, const std::string& body, Py_ssize_t expected);

}  // namespace qv::provider
