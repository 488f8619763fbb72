// Secrets out of error and log text. No Python, no I/O.
#include "core/secret_scrub.hpp"

#include "core/base64.hpp"
#include "core/percent_encoding.hpp"

#include <algorithm>
#include <cstring>

namespace qv::core {

namespace {

constexpr std::string_view kMask = "***";

}  // namespace

void SecretScrubber::add(std::string_view secret) {
  if (secret.empty()) return;
  for (const Secret& s : secrets_)
    if (s.text == secret) return;
  Secret s{std::string(secret), std::vector<std::uint32_t>(secret.size(), 0)};
  // Knuth-Morris-Pratt failure function: on a mismatch after k + 1 matched bytes the search goes
  // on with border[k] bytes matched, so it never reads a byte of the text twice.
  for (std::size_t k = 1, b = 0; k < secret.size(); ++k) {
    while (b > 0 && secret[k] != secret[b]) b = s.border[b - 1];
    if (secret[k] == secret[b]) ++b;
    s.border[k] = static_cast<std::uint32_t>(b);
  }
  longest_ = std::max(longest_, secret.size());
  secrets_.push_back(std::move(s));
}

void SecretScrubber::add_basic_credentials(std::string_view user, std::string_view password) {
  if (user.empty() && password.empty()) return;
  std::string pair = std::string(user) + ":" + std::string(password);
  add(password);
  if (!password.empty()) add(pair);
  add(base64_encode(pair));
}

void SecretScrubber::add_url_credentials(std::string_view user, std::string_view password) {
  if (user.empty() && password.empty()) return;
  std::string plain_user = percent_decode(user), plain_password = percent_decode(password);
  if (password.empty()) {
    add(user);
    add(plain_user);
  } else {
    add(password);
    add(std::string(user) + ":" + std::string(password));
  }
  add_basic_credentials(plain_user, plain_password);
}

void SecretScrubber::find_copies(const Secret& secret, std::string_view text, std::vector<Span>& out,
                                 ScrubWork* work) {
  const char* p = text.data();
  const std::size_t n = text.size(), m = secret.text.size();
  const char* s = secret.text.data();
  std::size_t steps = 0, i = 0, matched = 0;
  while (i < n) {
    if (matched == 0) {
      // Nothing matched: skip to the next copy of the first byte (memchr reads each byte once).
      const void* hit = std::memchr(p + i, s[0], n - i);
      std::size_t to = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : n;
      steps += to - i;
      if (!hit) break;
      i = to + 1;
      matched = 1;
    } else {
      while (matched > 0 && p[i] != s[matched]) {
        matched = secret.border[matched - 1];
        ++steps;
      }
      if (p[i] == s[matched]) ++matched;
      ++i;
      ++steps;
    }
    if (matched == m) {
      out.push_back(Span{i - m, i});
      matched = secret.border[m - 1];
    }
  }
  if (work) work->steps += steps;
}

std::string SecretScrubber::scrub_prefix(std::string_view text, std::size_t window, ScrubWork* work) const {
  // 1. Every copy of every secret that lies wholly inside the window, as spans of the text.
  std::string_view searched = text.substr(0, window);
  std::vector<Span> spans;
  for (const Secret& s : secrets_) find_copies(s, searched, spans, work);
  // A copy that starts at `safe` or later may run past the window; before it, none can.
  const std::size_t safe = window >= text.size() ? text.size() : window - (longest_ - 1);
  // 2. Copies in order of their start (each secret's copies are in order already).
  if (!std::is_sorted(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; }))
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // 3. Text between runs of overlapping copies, and "***" for each run.
  std::string out;
  out.reserve(safe + (spans.size() + 1) * kMask.size());
  std::size_t at = 0;  // next byte of the text to write
  for (std::size_t k = 0; k < spans.size() && spans[k].begin < safe;) {
    std::size_t begin = spans[k].begin, end = spans[k].end;
    for (++k; k < spans.size() && spans[k].begin < end; ++k) end = std::max(end, spans[k].end);
    out.append(text.substr(at, begin - at));
    out.append(kMask);
    at = end;
  }
  if (at < safe) out.append(text.substr(at, safe - at));
  if (work) work->steps += out.size() + spans.size();
  return out;
}

std::string SecretScrubber::scrub(std::string_view text, ScrubWork* work) const {
  if (secrets_.empty()) return std::string(text);
  return scrub_prefix(text, text.size(), work);
}

std::string SecretScrubber::excerpt(std::string_view text, std::size_t max_bytes, std::string_view more,
                                    ScrubWork* work) const {
  // Scrub a window of the text that, with few secrets in it, already yields more than the
  // excerpt; widen it (doubling, so the text is read a bounded number of times) while it does not.
  std::size_t window = max_bytes + 2 * longest_ + 64;
  for (;;) {
    if (window >= text.size() || secrets_.empty()) window = text.size();
    std::string out = secrets_.empty() ? std::string(text.substr(0, max_bytes + 1)) : scrub_prefix(text, window, work);
    if (out.size() > max_bytes) {
      out.resize(max_bytes);
      out += more;
      return out;
    }
    if (window == text.size()) return out;
    window = window > text.size() / 2 ? text.size() : 2 * window;
  }
}

}  // namespace qv::core
