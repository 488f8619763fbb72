// The sentences that say how an exchange with a server failed, shared by every client.
#include "core/failure_words.hpp"

#include <cstdio>

namespace qv::core {

namespace {

/// `server` at the start of a sentence: its first letter in capitals ("the" -> "The").
std::string sentence_start(std::string_view server) {
  std::string out(server);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = (char)(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

std::string seconds_text(long ms) { return seconds_text((double)ms / 1000.0); }

std::string failure_words(std::string_view server, std::string_view url, const Failure& failure) {
  std::string at = std::string(server) + " at " + std::string(url);
  std::string subject = sentence_start(server) + " at " + std::string(url);
  switch (failure.kind) {
    case FailureKind::refused:
      return "Cannot reach " + at + ": the connection was refused";
    case FailureKind::unreachable:
      return "Cannot reach " + at + (failure.detail.empty() ? std::string() : ": " + failure.detail);
    case FailureKind::no_connection:
      return "Cannot reach " + at + ": no connection within " + seconds_text(failure.limit_ms) + " s";
    case FailureKind::no_answer:
      return subject + " did not answer within " + seconds_text(failure.limit_ms) + " s";
    case FailureKind::stalled:
      return subject + " began its answer but did not finish it within " + seconds_text(failure.limit_ms) +
             " s";
    case FailureKind::closed:
      break;
  }
  return subject + " closed the connection before a whole answer" +
         (failure.detail.empty() ? std::string() : ": " + failure.detail);
}

}  // namespace qv::core
