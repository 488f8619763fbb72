// Removal of secrets (API keys, passwords, credentials) from text bound for an exception, a log
// line or a repr. Every client's errors go through it. No Python, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

/// The secrets of one client, and the text forms they may take in a server's reply: a server
/// that quotes a request back (its headers, its URL) quotes them in those forms.
class SecretScrubber {
 public:
  /// A secret sent as it is (an API key, a header value). Empty text is ignored.
  void add(std::string_view secret);

  /// The user-info of a URL sent as HTTP basic credentials: the password as given and
  /// percent-decoded, "user:password", and the base64 credentials of the Authorization header.
  /// `user` and `password` are as they appear in the URL (percent-encoded).
  void add_url_credentials(std::string_view user, std::string_view password);

  bool empty() const { return secrets_.empty(); }

  /// `text` with every occurrence of every secret replaced by "***" (longer secrets first, so a
  /// secret holding another one goes as a whole).
  std::string scrub(std::string_view text) const;

  /// At most `max_bytes` of the scrubbed text, then "..." when anything was cut. The text is
  /// scrubbed before it is cut: a secret across the cut leaves no part of itself behind.
  std::string excerpt(std::string_view text, std::size_t max_bytes) const;

 private:
  std::vector<std::string> secrets_;  ///< longest first
};

}  // namespace qv::core
