// The words every server client uses for an exchange that ended without a whole answer: what
// happened, which server, where, and which limit ran out. No Python.
#pragma once

#include <string>
#include <string_view>

namespace qv::core {

/// How an exchange with a server ended without a whole answer.
enum class FailureKind {
  refused,        ///< the server's host refused the connection
  unreachable,    ///< no connection for another reason (a name not found, a network down): `detail`
  no_connection,  ///< the connect phase ran out of time: `limit_ms`
  no_answer,      ///< connected and sent, no byte of an answer within `limit_ms`
  stalled,        ///< the answer began and did not end within `limit_ms`
  closed,         ///< the server closed the connection before a whole answer: `detail`, if any
};

struct Failure {
  FailureKind kind = FailureKind::closed;
  long limit_ms = 0;   ///< the limit that ran out (no_connection, no_answer, stalled)
  std::string detail;  ///< the transport's reason, free of secrets (unreachable, closed)
};

/// Milliseconds as seconds for a message: 60000 -> "60", 250 -> "0.25".
std::string seconds_text(long ms);
/// Seconds for a message, in the same form: 0.25 -> "0.25", 30 -> "30".
std::string seconds_text(double seconds);

/// One sentence: "Cannot reach <server> at <url>: the connection was refused",
/// "... : no connection within <s> s", "<Server> at <url> did not answer within <s> s",
/// "<Server> at <url> began its answer but did not finish it within <s> s",
/// "<Server> at <url> closed the connection before a whole answer[: <detail>]". `server` is
/// written as it reads inside a sentence ("Qdrant", "the embedding provider"); a sentence that
/// starts with it starts with a capital. `url` must hold no credentials.
std::string failure_words(std::string_view server, std::string_view url, const Failure& failure);

}  // namespace qv::core
