// Secrets out of error and log text. No Python, no I/O.
#include "core/secret_scrub.hpp"

#include "core/base64.hpp"
#include "core/percent_encoding.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv::core {

namespace {

constexpr std::string_view kMask = "***";

/// How a JSON encoder writes a string's characters beyond the two it must escape (`"`, `\`)
/// and the control characters it may not leave raw.
struct JsonStyle {
  bool slash;                  ///< `/` as `\/`
  bool ascii;                  ///< every character past U+007F as \uXXXX (UTF-16 pairs past U+FFFF)
  std::string_view html;       ///< these ASCII characters as \u00XX (U+2028 and U+2029 too when set)
};

/// The encoders servers are written with: serde_json, Jackson, JavaScript (none beyond the
/// rule); PHP with and without JSON_UNESCAPED_UNICODE; Python's json.dumps; Go's encoding/json
/// and Rails; Gson.
constexpr JsonStyle kJsonStyles[] = {
    {false, false, ""}, {true, true, ""}, {true, false, ""}, {false, true, ""}, {false, false, "<>&"},
    {false, false, "<>&='"},
};

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

/// The code point of the UTF-8 sequence at `s`[i] (advancing i past it), or -1 when the bytes
/// are not UTF-8.
long next_code_point(std::string_view s, std::size_t& i) {
  unsigned char c = (unsigned char)s[i];
  int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + extra >= s.size()) return -1;
  long cp = extra == 0 ? c : c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr long kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += extra + 1;
  return cp;
}

/// `secret` as an encoder of `style` writes it inside a JSON string; false when the secret is
/// not UTF-8 and the style needs its characters.
bool json_form(std::string_view secret, const JsonStyle& style, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < secret.size();) {
    std::size_t at = i;
    long cp = next_code_point(secret, i);
    if (cp < 0) {
      if (style.ascii || !style.html.empty()) return false;
      out += secret[at];
      i = at + 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    bool html = !style.html.empty() && ((cp < 0x80 && style.html.find((char)cp) != std::string_view::npos) ||
                                        cp == 0x2028 || cp == 0x2029);
    if (cp == '/' && style.slash) {
      out += "\\/";
    } else if (cp < 0x20 || html || (cp >= 0x80 && style.ascii)) {
      if (cp >= 0x10000) {
        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        append_u_escape(out, (unsigned)cp);
      }
    } else {
      out.append(secret.substr(at, i - at));
    }
  }
  return true;
}

}  // namespace

/// One bit per byte of the searched text: set for the bytes inside a copy of a secret. Holds
/// nothing until the first copy is found.
class SecretScrubber::Cover {
 public:
  explicit Cover(std::size_t size) : size_(size) {}

  /// Marks [begin, end); `marked` is how far the caller's secret has marked already (copies of
  /// one secret come in order, so each byte is marked at most once per secret).
  void mark(std::size_t begin, std::size_t end, std::size_t& marked, ScrubWork* work) {
    begin = std::max(begin, marked);
    if (begin >= end) return;
    marked = end;
    if (words_.empty()) words_.assign(size_ / 64 + 1, 0);
    std::size_t first = begin / 64, last = (end - 1) / 64;
    for (std::size_t w = first; w <= last; ++w) {
      std::uint64_t bits = ~std::uint64_t(0);
      if (w == first) bits &= ~std::uint64_t(0) << (begin % 64);
      if (w == last && end % 64) bits &= ~(~std::uint64_t(0) << (end % 64));
      words_[w] |= bits;
    }
    if (work) work->steps += last - first + 1;
  }

  /// The first byte at or after `from` whose bit is `set`, or size() when there is none.
  std::size_t next(std::size_t from, bool set, ScrubWork* work) const {
    if (words_.empty()) return set ? size_ : from;
    std::size_t w = from / 64;
    if (w >= words_.size()) return size_;
    std::uint64_t bits = (set ? words_[w] : ~words_[w]) & (~std::uint64_t(0) << (from % 64));
    std::size_t looked = 1;
    while (!bits && ++w < words_.size()) {
      bits = set ? words_[w] : ~words_[w];
      ++looked;
    }
    if (work) work->steps += looked;
    if (!bits) return size_;
    return std::min(size_, w * 64 + (std::size_t)__builtin_ctzll(bits));
  }

  /// Hidden bytes, and runs of them (each becomes one mask), over the whole text.
  std::pair<std::size_t, std::size_t> count(ScrubWork* work) const {
    std::size_t hidden = 0, runs = 0;
    std::uint64_t carry = 0;  // the previous word's last bit
    for (std::uint64_t w : words_) {
      hidden += (std::size_t)__builtin_popcountll(w);
      runs += (std::size_t)__builtin_popcountll(w & ~((w << 1) | carry));
      carry = w >> 63;
    }
    if (work) work->steps += words_.size();
    return {hidden, runs};
  }

  std::size_t size() const { return size_; }
  std::size_t bytes() const { return words_.capacity() * sizeof(std::uint64_t); }

 private:
  std::size_t size_;
  std::vector<std::uint64_t> words_;
};

void SecretScrubber::add(std::string_view secret) {
  if (secret.empty()) return;
  add_form(secret);
  std::string form;
  for (const JsonStyle& style : kJsonStyles)
    if (json_form(secret, style, form)) add_form(form);
}

void SecretScrubber::add_form(std::string_view secret) {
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

void SecretScrubber::cover_copies(const Secret& secret, std::string_view text, Cover& cover, ScrubWork* work) {
  const char* p = text.data();
  const std::size_t n = text.size(), m = secret.text.size();
  const char* s = secret.text.data();
  std::size_t steps = 0, i = 0, matched = 0, marked = 0, run_begin = 0, run_end = 0;
  while (i < n) {
    if (matched == 0) {
      // Nothing matched: skip to the next copy of the first byte (memchr reads each byte once;
      // the byte at hand first, as in a run of copies of a short secret).
      const void* hit = p[i] == s[0] ? p + i : std::memchr(p + i, s[0], n - i);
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
      // Copies that overlap or touch grow one run, marked once it ends.
      if (i - m > run_end) {
        cover.mark(run_begin, run_end, marked, work);
        run_begin = i - m;
      }
      run_end = i;
      matched = secret.border[m - 1];
    }
  }
  cover.mark(run_begin, run_end, marked, work);
  if (work) work->steps += steps;
}

std::string SecretScrubber::scrub_prefix(std::string_view text, std::size_t window, ScrubWork* work) const {
  // 1. Every byte inside a copy of a secret that lies wholly inside the window.
  std::string_view searched = text.substr(0, window);
  Cover cover(searched.size());
  for (const Secret& s : secrets_) cover_copies(s, searched, cover, work);
  // A copy that starts at `safe` or later may run past the window; before it, none can.
  const std::size_t safe = window >= text.size() ? text.size() : window - (longest_ - 1);
  // 2. Text between runs of hidden bytes, and "***" for each run that starts before `safe`.
  // The result's size, near enough to take its buffer once: hidden bytes past `safe` (at most
  // the longest secret's) are counted as shown.
  auto [hidden, runs] = cover.count(work);
  std::string out;
  out.reserve(safe - std::min(safe, hidden) + longest_ + runs * kMask.size());
  std::size_t at = 0;  // next byte of the text to write
  while (at < safe) {
    std::size_t begin = cover.next(at, true, work);
    if (begin >= safe) break;
    out.append(text.substr(at, begin - at));
    out.append(kMask);
    at = cover.next(begin, false, work);
  }
  if (at < safe) out.append(text.substr(at, safe - at));
  if (work) {
    work->steps += out.size();
    work->held = std::max(work->held, cover.bytes() + out.capacity());
  }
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
