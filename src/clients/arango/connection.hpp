// Requests against one database over the client's session, and the one place where a reply is
// judged: an answer, an error to raise, or "the thing asked about is missing". Needs the GIL
// except inside the session's exchange, around which Connection::send releases it.
#pragma once

#include "clients/arango/http_session.hpp"
#include "core/secret_scrub.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

namespace qv::arango {

namespace nb = nanobind;

/// A parsed reply: the status and the JSON body (None when the body was empty or not JSON; then
/// `text` holds its first bytes for messages, credentials taken out, and `readable` is false).
struct Reply {
  long status = 0;
  nb::object body;
  std::string text;
  bool readable = false;  ///< the body was JSON
};

/// ArangoDB error numbers that name a missing thing.
inline constexpr long kDocumentNotFound = 1202;
inline constexpr long kCollectionNotFound = 1203;
inline constexpr long kGraphNotFound = 1924;

/// Requests against one database with one set of credentials, over the client's session. The
/// credentials (and their Basic base64) never reach an error it raises: a server that quotes the
/// request back has them replaced by "***".
class Connection {
 public:
  Connection(std::shared_ptr<HttpSession> session, std::string database, std::string username,
             std::string password);

  /// One exchange; `api_path` is appended to "/_db/<database>". Raises the transport error, or
  /// KeyboardInterrupt (or what a signal handler raised) when a signal arrives meanwhile on the
  /// main thread; ValueError, before anything is sent, for an `if_match` holding a control
  /// character. The reply is not judged.
  Reply send(HttpMethod method, const std::string& api_path, const std::optional<std::string>& body = std::nullopt,
             const std::string& if_match = {});

  /// send() that raises `error_type` for an error reply and for a success reply without a
  /// readable body.
  Reply send_checked(PyObject* error_type, HttpMethod method, const std::string& api_path,
                     const std::optional<std::string>& body = std::nullopt, const std::string& if_match = {});

  /// send_checked() that returns nothing when the server answers 404 with `missing_error`, the
  /// number that names the thing asked about. A HEAD answer carries no number, so its 404 is an
  /// error: ask with GET.
  std::optional<Reply> send_or_missing(PyObject* error_type, long missing_error, HttpMethod method,
                                       const std::string& api_path,
                                       const std::optional<std::string>& body = std::nullopt,
                                       const std::string& if_match = {});

  const std::string& database() const { return database_; }
  const std::string& base_url() const { return session_->base_url(); }

  /// Raises `error_type` with the reply's code, number and message (credentials taken out).
  [[noreturn]] void raise_reply_error(PyObject* error_type, const Reply& reply) const;

 private:
  /// The transport error's text for an exchange that got no reply: what happened (refused, no
  /// connection or no answer within the limit, the connection closed), credentials taken out.
  std::string failure_text(const http::BlockingResponse& response) const;

  std::shared_ptr<HttpSession> session_;
  std::string database_;
  std::string prefix_;  // "/_db/<encoded name>"
  std::string username_;
  std::string password_;
  core::SecretScrubber secrets_;  ///< the password, "user:password" and their Basic base64
};

/// True when the reply is an error: status >= 400, or a body with "error": true.
bool is_error_reply(const Reply& reply);

/// Raises `error_type` for a success reply the client cannot use; `what` says what was wrong.
[[noreturn]] void raise_unusable_reply(PyObject* error_type, const Reply& reply, const std::string& what);

/// The body's entry `key`, or None when the body is not a map or lacks it.
nb::object body_item(const Reply& reply, const char* key);

/// Wire JSON of a Python value (compact, UTF-8).
std::string to_json(nb::handle value);

/// Text of a name argument; anything else is refused with TypeError naming `what`.
std::string text_arg(nb::handle value, const char* what);

/// Query string flag: "true" or "false".
inline const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace qv::arango
