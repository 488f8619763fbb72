// Removal of secrets (API keys, passwords, credentials) from text bound for an exception, a log
// line or a repr. Every client's errors go through it. No Python, no I/O.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

class ScrubAutomaton;  // the automaton over a scrubber's forms (its source file has it)

/// Steps one scrub took (bytes looked at, fall-backs of the search, bytes written) and the most
/// memory it held at once (the record of hidden bytes and the result), for tests that check
/// both grow with the text alone, however many copies of a secret it holds and however many
/// secrets and forms the scrubber knows.
struct ScrubWork {
  std::size_t steps = 0;
  std::size_t held = 0;  ///< bytes
};

/// The secrets of one client, and the text forms they may take in a server's reply: a server
/// that quotes a request back (its headers, its URL) quotes them in those forms.
///
/// A scrub is one pass over the text for every form of every secret at once: an Aho-Corasick
/// automaton over the forms reads each byte once, so the cost is linear in the text whatever it
/// holds and however many forms there are. The same pass reads the text a second way, with its
/// JSON escapes decoded (`\uXXXX` in either hex case, UTF-16 pairs, `\/`, `\"`, `\\`, `\n` ...),
/// so a secret quoted in a JSON string is found however its encoder wrote each character. Every
/// byte inside any copy of any secret, read either way, is hidden, so secrets that overlap or
/// hold one another leave no part of themselves behind. Hidden bytes are recorded one bit each,
/// however many copies cover them: a text made of copies of a one-byte secret costs no more than
/// any other. Where no form has begun, the pass skips the bytes that start none, many at a time,
/// the escapes that stand for none and the backslashes that start no escape: a text that holds
/// no secret is not stepped byte by byte.
///
/// Register every secret first (a client does so when it is made): the automaton is built once,
/// over all the forms, at the first scrub (or by build()). A scrubber is read-only from then on;
/// scrubs may run on several threads at once, the first ones included.
class SecretScrubber {
 public:
  SecretScrubber();
  ~SecretScrubber();
  SecretScrubber(const SecretScrubber&) = delete;
  SecretScrubber& operator=(const SecretScrubber&) = delete;

  /// A secret sent as it is (an API key, a header value). It is found as it is and in every form a
  /// JSON encoder may write it in inside a string. Empty text is ignored. Like the two below, it
  /// throws std::logic_error once the automaton is built.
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

  bool empty() const { return forms_.empty(); }

  /// Builds the automaton over the forms registered so far, unless it is built already; the first
  /// scrub does it otherwise. Nothing can be added after.
  void build() const;

  /// `text` with every run of bytes covered by copies of secrets replaced by "***" (copies that
  /// overlap or touch make one run).
  std::string scrub(std::string_view text, ScrubWork* work = nullptr) const;

  /// At most `max_bytes` of the scrubbed text, then `more` when anything was cut. The text is
  /// scrubbed before it is cut: a secret across the cut leaves no part of itself behind. Reads
  /// only as much of `text` as the excerpt needs (a little more than `max_bytes` when the text
  /// holds few secrets).
  std::string excerpt(std::string_view text, std::size_t max_bytes, std::string_view more = "...",
                      ScrubWork* work = nullptr) const;

  /// Automata built in this process (one per scrubber that scrubbed or was built), for tests that
  /// check a client builds one for all its secrets, once rather than for every call.
  static std::size_t builds();

 private:
  /// One form of a secret, found as it is and with its JSON escapes decoded.
  void add_form(std::string_view form);
  /// The automaton, built at the first call.
  const ScrubAutomaton& automaton() const;

  std::vector<std::string> forms_;
  mutable std::mutex building_;  ///< held while the automaton is built
  mutable std::unique_ptr<const ScrubAutomaton> automaton_;
  mutable std::atomic<const ScrubAutomaton*> built_{nullptr};  ///< the automaton once it is built
};

}  // namespace qv::core
