// Secrets out of error and log text. No Python, no I/O.
#include "core/secret_scrub.hpp"

#include "core/base64.hpp"
#include "core/percent_encoding.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <utility>

namespace qv::core {

namespace {

constexpr std::string_view kMask = "***";

/// Words at the head of each row of the automaton: the longest form ending at the state, the
/// state's depth (bytes of the form prefix it stands for), its chain (the bytes that lead on
/// along a form, through states where no form ends, to the next state where one does or where
/// the form ends: how many, the state they lead to, and where they are in the scrubber's copy of
/// the forms), and the state's number (for building).
constexpr std::uint32_t kOutput = 0, kDepth = 1, kChain = 2, kChainEnd = 3, kChainAt = 4, kIndex = 5, kRowHead = 6;

/// Chains shorter than this are stepped through byte by byte.
constexpr std::uint32_t kShortestChain = 4;

/// The longest JSON escape, a UTF-16 pair (`\ud83d\ude00`), and the most text one decoded byte
/// takes (`\u00XX`).
constexpr std::size_t kLongestEscape = 12;
constexpr std::size_t kMostTextPerByte = 6;

std::atomic<std::size_t> g_builds{0};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The UTF-16 unit written as four hex digits (either case) at `s`[at], or -1.
long hex_unit(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long unit = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    int d = hex_digit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

/// A JSON escape read from the text: the bytes it stands for (UTF-8) and its length in the
/// text; length 0 when the backslash starts no escape and is an ordinary byte.
struct Escape {
  unsigned char bytes[4] = {};
  std::uint8_t count = 0;
  std::uint8_t length = 0;
};

/// The escape at `s`[i], a backslash. A UTF-16 surrogate stands only in a pair: alone it is no
/// escape, since no secret is written with one.
Escape read_escape(std::string_view s, std::size_t i) {
  Escape e;
  if (i + 1 >= s.size()) return e;
  unsigned char byte;
  switch (s[i + 1]) {
    case '"': byte = '"'; break;
    case '\\': byte = '\\'; break;
    case '/': byte = '/'; break;
    case 'b': byte = '\b'; break;
    case 'f': byte = '\f'; break;
    case 'n': byte = '\n'; break;
    case 'r': byte = '\r'; break;
    case 't': byte = '\t'; break;
    case 'u': {
      long cp = hex_unit(s, i + 2);
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return e;
      std::uint8_t length = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        long low = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? hex_unit(s, i + 8) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return e;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        length = 12;
      }
      if (cp < 0x80) {
        e.bytes[e.count++] = (unsigned char)cp;
      } else if (cp < 0x800) {
        e.bytes[e.count++] = (unsigned char)(0xC0 | (cp >> 6));
        e.bytes[e.count++] = (unsigned char)(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        e.bytes[e.count++] = (unsigned char)(0xE0 | (cp >> 12));
        e.bytes[e.count++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        e.bytes[e.count++] = (unsigned char)(0x80 | (cp & 0x3F));
      } else {
        e.bytes[e.count++] = (unsigned char)(0xF0 | (cp >> 18));
        e.bytes[e.count++] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
        e.bytes[e.count++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        e.bytes[e.count++] = (unsigned char)(0x80 | (cp & 0x3F));
      }
      e.length = length;
      return e;
    }
    default: return e;
  }
  e.bytes[0] = byte;
  e.count = 1;
  e.length = 2;
  return e;
}

}  // namespace

/// One bit per byte of the searched text: set for the bytes inside a copy of a secret. Holds
/// nothing until the first copy is found.
class SecretScrubber::Cover {
 public:
  explicit Cover(std::size_t size) : size_(size) {}

  /// Marks [begin, end).
  void mark(std::size_t begin, std::size_t end, ScrubWork* work) {
    if (begin >= end) return;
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

  std::size_t bytes() const { return words_.capacity() * sizeof(std::uint64_t); }

 private:
  std::size_t size_;
  std::vector<std::uint64_t> words_;
};

/// The copies found lately, merged into runs (copies that overlap or touch make one run), until
/// no later copy can reach a run: then it goes to the cover, each byte once. Copies arrive in the
/// order of their ends; one may start well before the copies just found (a long form, or a form
/// read with escapes decoded), so the runs it reaches are merged with it. Only the runs within
/// one copy's span of the latest end are kept: a bounded number, whatever the text.
class SecretScrubber::Runs {
 public:
  Runs(Cover& cover, std::size_t reach, ScrubWork* work) : cover_(cover), reach_(reach), work_(work) {}

  /// A copy at [begin, end); `end` is never before an earlier copy's.
  void add(std::size_t begin, std::size_t end) {
    std::size_t merged = 0;
    while (!runs_.empty() && runs_.back().second >= begin) {
      begin = std::min(begin, runs_.back().first);
      runs_.pop_back();
      ++merged;
    }
    // A later copy ends at `end` or after and spans at most reach_ bytes. (Marking counts its
    // own steps; a copy that extends the latest run costs one step, counted with its byte.)
    while (!runs_.empty() && runs_.front().second + reach_ < end) {
      cover_.mark(runs_.front().first, runs_.front().second, work_);
      runs_.pop_front();
    }
    runs_.emplace_back(begin, end);
    most_ = std::max(most_, runs_.size());
    if (work_ && merged > 1) work_->steps += merged - 1;
  }

  /// Marks the runs still kept.
  void finish() {
    for (const auto& [begin, end] : runs_) cover_.mark(begin, end, work_);
    runs_.clear();
  }

  std::size_t bytes() const { return most_ * sizeof(std::pair<std::size_t, std::size_t>); }

 private:
  Cover& cover_;
  std::size_t reach_;
  ScrubWork* work_;
  std::deque<std::pair<std::size_t, std::size_t>> runs_;
  std::size_t most_ = 0;
};

std::size_t SecretScrubber::builds() { return g_builds.load(std::memory_order_relaxed); }

void SecretScrubber::add(std::string_view secret) {
  if (secret.empty()) return;
  add_form(secret);
  build();
}

void SecretScrubber::add_form(std::string_view form) {
  if (form.empty() || std::find(forms_.begin(), forms_.end(), form) != forms_.end()) return;
  forms_.emplace_back(form);
}

void SecretScrubber::add_basic_credentials(std::string_view user, std::string_view password) {
  if (user.empty() && password.empty()) return;
  std::string pair = std::string(user) + ":" + std::string(password);
  add_form(password);
  if (!password.empty()) add_form(pair);
  add_form(base64_encode(pair));
  build();
}

void SecretScrubber::add_url_credentials(std::string_view user, std::string_view password) {
  if (user.empty() && password.empty()) return;
  std::string plain_user = percent_decode(user), plain_password = percent_decode(password);
  if (password.empty()) {
    add_form(user);
    add_form(plain_user);
  } else {
    add_form(password);
    add_form(std::string(user) + ":" + std::string(password));
  }
  add_basic_credentials(plain_user, plain_password);
}

void SecretScrubber::build() {
  // Bytes that no form holds behave alike: they share class 0, which keeps rows short.
  std::fill(std::begin(class_of_), std::end(class_of_), 0);
  classes_ = 1;
  std::size_t states = 1;
  longest_ = 0;
  chain_bytes_.clear();
  for (const std::string& form : forms_) {
    for (unsigned char c : form)
      if (!class_of_[c]) class_of_[c] = (std::uint16_t)classes_++;
    states += form.size();
    longest_ = std::max(longest_, form.size());
    chain_bytes_ += form;
  }
  reach_ = kMostTextPerByte * longest_ + kLongestEscape;
  const std::uint32_t width = kRowHead + classes_;
  // The trie of the forms; a next state of 0 is "none" here, as no edge of a trie leads to its
  // root. Each state's trie children are linked (first child, next sibling) for the pass below;
  // states are named by their rows, and a row's kIndex word finds the state's links.
  struct Node {
    std::uint32_t first_child = 0, sibling = 0, fail = 0;  // rows
    std::uint32_t edge = 0;                                 // the class of the edge into it
  };
  rows_.assign(states * width, 0);
  std::vector<Node> nodes(states);
  std::uint32_t made = 1;
  for (const std::string& form : forms_) {
    std::uint32_t s = 0;
    for (std::size_t k = 0; k < form.size(); ++k) {
      const std::uint32_t c = class_of_[(unsigned char)form[k]];
      std::uint32_t& next = rows_[s + kRowHead + c];
      if (!next) {
        next = made * width;
        rows_[next + kDepth] = (std::uint32_t)(k + 1);
        rows_[next + kIndex] = made;
        Node& parent = nodes[rows_[s + kIndex]];
        nodes[made] = Node{0, parent.first_child, 0, c};
        parent.first_child = next;
        ++made;
      }
      s = next;
    }
    rows_[s + kOutput] = (std::uint32_t)form.size();
  }
  rows_.resize(made * width);
  // Breadth first, each state gets its failure state (the longest proper suffix of its prefix
  // that is a prefix too): its missing edges are that state's, and so is the longest form ending
  // at it when no form ends at the state itself. The root's missing edges stay at the root.
  std::vector<std::uint32_t> queue;
  queue.reserve(made);
  for (std::uint32_t child = nodes[0].first_child; child; child = nodes[rows_[child + kIndex]].sibling)
    queue.push_back(child);
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const std::uint32_t s = queue[at], f = nodes[rows_[s + kIndex]].fail;
    if (!rows_[s + kOutput]) rows_[s + kOutput] = rows_[f + kOutput];
    std::uint32_t* row = rows_.data() + s + kRowHead;
    const std::uint32_t* fail_row = rows_.data() + f + kRowHead;
    // The children's edges are found again through the links, so the failure state's row can
    // be copied over this one whole.
    std::copy(fail_row, fail_row + classes_, row);
    for (std::uint32_t child = nodes[rows_[s + kIndex]].first_child; child;) {
      Node& node = nodes[rows_[child + kIndex]];
      node.fail = fail_row[node.edge];
      row[node.edge] = child;
      queue.push_back(child);
      child = node.sibling;
    }
  }
  // Chains, from each form's end back to its start, each state's from the next one's. A state
  // that several forms pass through keeps the chain of the first (its kChainEnd is set once it
  // has one): any one will do, as a scan only takes a chain the text matches. A chain holds no
  // backslash, where the text's two readings may part; a state before one ends its chain on
  // itself, with no bytes.
  std::vector<std::uint32_t>& path = queue;
  std::uint32_t at = 0;  // the form's place in chain_bytes_
  for (const std::string& form : forms_) {
    path.assign(1, 0);
    for (unsigned char c : form) path.push_back(rows_[path.back() + kRowHead + class_of_[c]]);
    for (std::size_t j = form.size() - 1; j >= 1; --j) {
      const std::uint32_t s = path[j], t = path[j + 1];
      if (rows_[s + kChainEnd]) continue;
      if (form[j] == '\\') {
        rows_[s + kChainEnd] = s;
      } else if (rows_[t + kOutput] || !rows_[t + kChain]) {
        rows_[s + kChain] = 1;
        rows_[s + kChainEnd] = t;
        rows_[s + kChainAt] = at + (std::uint32_t)j;
      } else {
        rows_[s + kChain] = rows_[t + kChain] + 1;
        rows_[s + kChainEnd] = rows_[t + kChainEnd];
        rows_[s + kChainAt] = rows_[t + kChainAt] - 1;
      }
    }
    at += (std::uint32_t)form.size();
  }
  g_builds.fetch_add(1, std::memory_order_relaxed);
}

std::size_t SecretScrubber::find_copies(std::string_view text, std::size_t window, Runs& runs, ScrubWork* work) const {
  // The text is read two ways in the one pass: as it is, and with its JSON escapes decoded. Each
  // reading has its state in the automaton. The decoded reading keeps, for its latest bytes, the
  // text offset each came from (an escape's bytes all come from its start), so a copy it finds
  // is hidden with the escapes it was written in. Where the text holds no escape the two
  // readings agree: from the point where they are in one state whose depth reaches back over no
  // escape, only the first is stepped until the next backslash.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::uint32_t* rows = rows_.data();
  const std::uint16_t* class_of = class_of_;
  const std::size_t n = std::min(window, text.size());
  const std::size_t ring_size = std::bit_ceil(std::max<std::size_t>(longest_, 1)), mask = ring_size - 1;
  std::vector<std::size_t> origin(ring_size);  // by decoded byte, modulo ring_size
  std::uint32_t raw = 0, decoded = 0;          // the two readings' states
  bool together = true;
  std::size_t shift = 0;        // while together: text offset minus decoded count
  std::size_t count = 0;        // decoded bytes so far (while apart)
  std::size_t recorded = 0;     // decoded bytes whose origin is in the ring
  std::size_t escape_end = 0;   // text offset after the latest escape
  std::size_t compared = 0;     // text offset before which no chain is compared
  const char* chains = chain_bytes_.data();
  std::size_t steps = 0, i = 0;
  auto step = [&](std::uint32_t state, unsigned char c) { return rows[state + kRowHead + class_of[c]]; };
  while (i < n) {
    if (together) {
      std::size_t from = i;
      while (i < n && p[i] != '\\') {
        raw = step(raw, p[i++]);
        if (std::uint32_t length = rows[raw + kOutput]) {
          runs.add(i - length, i);
        } else if (std::uint32_t k = rows[raw + kChain]; k >= kShortestChain && i >= compared && k <= n - i) {
          // The text may follow the chain: compare it at once. When it does not, no chain is
          // tried again before the bytes compared are stepped through, so each byte is compared
          // at most once.
          if (std::memcmp(p + i, chains + rows[raw + kChainAt], k) == 0) {
            raw = rows[raw + kChainEnd];
            i += k;
            if (std::uint32_t length = rows[raw + kOutput]) runs.add(i - length, i);
          } else {
            compared = i + k;
            steps += k;
          }
        }
      }
      steps += i - from;
      if (i >= n) break;
      // The readings part here. The decoded one starts from the shared state, whose bytes were
      // read as they are: their origins are their offsets.
      decoded = raw;
      count = i - shift;
      std::size_t first = std::max(recorded, count - rows[raw + kDepth]);
      for (std::size_t k = first; k < count; ++k) origin[k & mask] = k + shift;
      steps += count - first;
      recorded = count;
      together = false;
    }
    Escape e = p[i] == '\\' ? read_escape(text, i) : Escape{};
    if (!e.length) {
      unsigned char c = p[i];
      raw = step(raw, c);
      if (std::uint32_t length = rows[raw + kOutput]) runs.add(i + 1 - length, i + 1);
      decoded = step(decoded, c);
      origin[count++ & mask] = i;
      if (std::uint32_t length = rows[decoded + kOutput]) runs.add(origin[(count - length) & mask], i + 1);
      ++i;
      steps += 2;
    } else {
      const std::size_t end = i + e.length;
      for (std::size_t k = i; k < end; ++k) {
        raw = step(raw, p[k]);
        if (std::uint32_t length = rows[raw + kOutput]) runs.add(k + 1 - length, k + 1);
      }
      for (std::uint8_t b = 0; b < e.count; ++b) {
        decoded = step(decoded, e.bytes[b]);
        origin[count++ & mask] = i;
        if (std::uint32_t length = rows[decoded + kOutput]) runs.add(origin[(count - length) & mask], end);
      }
      steps += e.length + e.count;
      i = escape_end = end;
    }
    recorded = count;
    if (raw == decoded && rows[raw + kDepth] <= i - escape_end) {
      together = true;
      shift = i - count;
    }
  }
  if (work) work->steps += steps;
  return origin.capacity() * sizeof(std::size_t);
}

std::string SecretScrubber::scrub_prefix(std::string_view text, std::size_t window, ScrubWork* work) const {
  // Every byte inside a copy of a secret that ends in the window, or inside an escape that
  // starts in it.
  Cover cover(std::min(text.size(), window + kLongestEscape));
  Runs runs(cover, reach_, work);
  std::size_t held = find_copies(text, window, runs, work);
  runs.finish();
  // A copy that starts at `safe` or later may run past the window; before it, none can.
  const std::size_t safe = window >= text.size() ? text.size() : window - (reach_ - 1);
  // The text between runs of hidden bytes, and "***" for each run that starts before `safe`.
  // The result's size, near enough to take its buffer once: hidden bytes past `safe` (at most
  // a copy's span and an escape's) are counted as shown.
  auto [hidden, masks] = cover.count(work);
  std::string out;
  out.reserve(safe - std::min(safe, hidden) + reach_ + kLongestEscape + masks * kMask.size());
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
    work->held = std::max(work->held, held + runs.bytes() + cover.bytes() + out.capacity());
  }
  return out;
}

std::string SecretScrubber::scrub(std::string_view text, ScrubWork* work) const {
  if (forms_.empty()) return std::string(text);
  return scrub_prefix(text, text.size(), work);
}

std::string SecretScrubber::excerpt(std::string_view text, std::size_t max_bytes, std::string_view more,
                                    ScrubWork* work) const {
  // Scrub a window of the text that, with few secrets in it, already yields more than the
  // excerpt; widen it (doubling, so the text is read a bounded number of times) while it does not.
  std::size_t window = max_bytes + 2 * reach_ + 64;
  for (;;) {
    if (window >= text.size() || forms_.empty()) window = text.size();
    std::string out = forms_.empty() ? std::string(text.substr(0, max_bytes + 1)) : scrub_prefix(text, window, work);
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
