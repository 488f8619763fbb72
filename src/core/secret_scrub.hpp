// Removal of secrets (API keys, passwords, credentials) from text bound for an exception, a log
// line or a repr. Every client's errors go through it. No Python, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

/// Steps one scrub took (bytes looked at, fall-backs of the search, bytes written) and the most
/// memory it held at once (the record of hidden bytes and the result), for tests that check
/// both grow with the text alone, however many copies of a secret it holds.
struct ScrubWork {
  std::size_t steps = 0;
  std::size_t held = 0;  ///< bytes
};

/// The secrets of one client, and the text forms they may take in a server's reply: a server
/// that quotes a request back (its headers, its URL) quotes them in those forms.
///
/// A scrub is one pass over the text per secret (a search that never looks back, so its cost is
/// linear in the text whatever the text holds) and one pass that writes the result: every byte
/// inside any copy of any secret is hidden, so secrets that overlap or hold one another leave no
/// part of themselves behind. Hidden bytes are recorded one bit each, however many copies cover
/// them: a text made of copies of a one-byte secret costs no more than any other.
class SecretScrubber {
 public:
  /// A secret sent as it is (an API key, a header value), and the forms a JSON encoder writes it
  /// in inside a string (a server that quotes a request in a JSON error body): `"` and `\`
  /// escaped, `/` as `\/` (PHP), non-ASCII characters as \uXXXX (Python, PHP), `<`, `>`, `&` as
  /// \u003c... (Go) and `=`, `'` too (Gson). Empty text is ignored.
  void add(std::string_view secret);

  /// Credentials sent as HTTP Basic authentication, as they go out (not encoded): the password,
  /// "user:password", and the base64 text of the Authorization header ("user:" when there is no
  /// password). The user alone is a name, not a secret.
  void add_basic_credentials(std::string_view user, std::string_view password);

  /// The user-info of a URL, which libcurl sends percent-decoded as Basic credentials. `user` and
  /// `password` are as they appear in the URL (percent-encoded). Both are registered as given and
  /// decoded, with the forms of add_basic_credentials; a user without a password is the
  /// credential itself (a token), so then the user is a secret too.
  void add_url_credentials(std::string_view user, std::string_view password);

  bool empty() const { return secrets_.empty(); }

  /// `text` with every run of bytes covered by copies of secrets replaced by "***" (copies that
  /// overlap or touch make one run).
  std::string scrub(std::string_view text, ScrubWork* work = nullptr) const;

  /// At most `max_bytes` of the scrubbed text, then `more` when anything was cut. The text is
  /// scrubbed before it is cut: a secret across the cut leaves no part of itself behind. Reads
  /// only as much of `text` as the excerpt needs (a little more than `max_bytes` when the text
  /// holds few secrets).
  std::string excerpt(std::string_view text, std::size_t max_bytes, std::string_view more = "...",
                      ScrubWork* work = nullptr) const;

 private:
  struct Secret {
    std::string text;
    std::vector<std::uint32_t> border;  ///< border[k]: longest proper border of text[0..k]
  };
  class Cover;

  /// One form of a secret, as it is (no JSON forms of its own).
  void add_form(std::string_view form);
  /// The scrubbed form of `text`[0, safe), safe being the point before which every copy of a
  /// secret lies wholly inside `text`[0, window) (the whole text when window is its size).
  std::string scrub_prefix(std::string_view text, std::size_t window, ScrubWork* work) const;
  static void cover_copies(const Secret& secret, std::string_view text, Cover& cover, ScrubWork* work);

  std::vector<Secret> secrets_;
  std::size_t longest_ = 0;
};

}  // namespace qv::core
