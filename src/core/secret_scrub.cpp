// Secrets out of error and log text. No Python, no I/O.
#include "core/secret_scrub.hpp"

#include "core/base64.hpp"
#include "core/percent_encoding.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::core {

namespace {

constexpr std::string_view kMask = "***";

/// Words at the head of each row of the automaton: the longest form ending at the state, the
/// state's depth (bytes of the form prefix it stands for), and its chain (the bytes that lead on
/// along a form, through states where no form ends, to the next state where one does or where
/// the form ends: how many, the state they lead to, and where they are in the scrubber's copy of
/// the forms).
constexpr std::uint32_t kOutput = 0, kDepth = 1, kChain = 2, kChainEnd = 3, kChainAt = 4, kRowHead = 5;

/// Chains shorter than this are stepped through byte by byte.
constexpr std::uint32_t kShortestChain = 4;

/// Sixteen bytes of text, and which of them equal a byte (0xFF in those lanes, else 0), as the
/// compiler's vector extension has them: one instruction per comparison where the machine has
/// vector registers.
using Lanes = unsigned char __attribute__((vector_size(16)));
using LaneHits = signed char __attribute__((vector_size(16)));

/// Most first bytes of forms (the backslash counted) for which a scan compares blocks of text
/// with each: beyond them, looking up each byte costs less.
constexpr std::uint32_t kFewStarts = 8;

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
[[gnu::always_inline]] inline Escape read_escape(std::string_view s, std::size_t i) {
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


/// One bit per byte of the searched text: set for the bytes inside a copy of a secret. Holds
/// nothing until the first copy is found.
class Cover {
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
class Runs {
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

/// Whether a backslash before `c` may start a JSON escape (`\u` only with four hex digits).
constexpr bool may_escape(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': case 'u': return true;
    default: return false;
  }
}

}  // namespace

/// The Aho-Corasick automaton over a scrubber's forms, its chains, and what a scan at the root
/// may skip. Built once, then only read.
///
/// Why a scan at the root may skip a byte: at the root both readings of the text are in the
/// same state, which stands for no byte of any form. Stepping a byte `b` there leads to the
/// state of the one-byte prefix `b` when a form starts with it, else back to the root. From that
/// state the next byte `c` leads on along a form only when a form starts with `b` and then `c`;
/// otherwise its failure state, the root, takes `c` as if `b` had never been stepped. So when no
/// form is `b` alone (nothing ends at `b`) and none starts with `b` then `c`, the state after
/// `c` and everything found from there on are the same whether `b` was stepped or skipped. The
/// next byte is read both ways: a backslash may start an escape that the decoded reading takes
/// as another byte, so `b` before a backslash is skipped only when neither the backslash (the
/// text as it is) nor the escape's first decoded byte continues a form that starts with `b`.
class ScrubAutomaton {
 public:
  explicit ScrubAutomaton(const std::vector<std::string>& forms) {
    classify(forms);
    std::vector<Node> nodes = make_trie(forms);
    link_failures(nodes);
    make_chains(forms);
    mark_starts(forms);
    mark_backslashes();
  }

  /// Bytes of the longest form.
  std::size_t longest() const { return longest_; }
  /// Most bytes of text one copy may span (escaped characters are longer).
  std::size_t reach() const { return reach_; }

  /// What a scan steps through itself (in locals, which the compiler need not read again after
  /// each store): one row per state, a head (see kOutput ...) then the next state, as the offset
  /// of its row, for each byte class (the root's row first); the class of each byte; and the
  /// forms end to end, which the chains point into.
  const std::uint32_t* rows() const { return rows_.data(); }
  const std::uint16_t* byte_classes() const { return class_of_; }
  const char* chain_bytes() const { return chain_bytes_.data(); }

  /// What a skip passed over besides bytes: escapes (the text of each is longer than the bytes
  /// it stands for): the bytes they stand for, how many fewer those are than their text, and
  /// where the last one ends (0 when none was passed); and the bytes it compared a block at a
  /// time (work, whether or not it passed them).
  struct Passed {
    std::size_t decoded = 0, shrunk = 0, end = 0, compared = 0;
  };

  /// The first place at or after `i` (before `n`) where a scan at the root must read the text:
  /// a byte that may lead off the root (see must_step), a backslash it cannot pass over (see
  /// pass_backslash), or the last byte before `n`; `n` or beyond when an escape passed over
  /// ends there. Every byte and escape before it leaves the scan at the root, with nothing
  /// found; the escapes are recorded in `passed`. When the forms start with few bytes, 64
  /// bytes at a time are compared with those and the backslash (16 at once), and only the
  /// places that hold one are looked at.
  std::size_t skip(std::string_view text, std::size_t i, std::size_t n, Passed& passed) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (few_starts_) {
      // In a text of copies the next one is near: the first bytes are looked at one by one.
      for (const std::size_t near = std::min(i + 8, n - 1); i < near && p[i] != '\\'; ++i)
        if (must_step(text, i)) return i;
      std::size_t from = i;  // bytes before it are inside an escape passed over
      // A place found in a block is looked at with the byte after it (a pair, or a backslash and
      // what it escapes), which may be the first byte after the block: a block is compared
      // only while that byte is before `n`, that is while i + 64 < n.
      while (i + 65 <= n) {
        std::uint64_t hits = 0;
        for (std::size_t b = 0; b < 4; ++b) hits |= (std::uint64_t)first_byte_hits(p + i + 16 * b) << (16 * b);
        passed.compared += 64;
        for (; hits; hits &= hits - 1) {
          const std::size_t at = i + (std::size_t)std::countr_zero(hits);
          if (at < from) continue;
          if (p[at] == '\\') {
            const std::size_t passed_over = pass_backslash(text, at, passed);
            if (!passed_over) return at;
            from = at + passed_over;
          } else if (must_step(text, at)) {
            return at;
          }
        }
        i = std::max(i + 64, from);
      }
    }
    while (i + 1 < n) {
      if (p[i] == '\\') {
        const std::size_t passed_over = pass_backslash(text, i, passed);
        if (!passed_over) break;
        i += passed_over;
      } else if (must_step(text, i)) {
        break;
      } else {
        ++i;
      }
    }
    return i;
  }

  /// Whether the backslash at `text`[at] starts an escape, which the decoded reading reads as
  /// other bytes. When not, both readings take it as the byte it is.
  static bool starts_escape(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || !may_escape((unsigned char)text[at + 1])) return false;
    return text[at + 1] != 'u' || read_escape(text, at).length;
  }

 private:
  std::uint32_t step(std::uint32_t state, unsigned char c) const { return rows_[state + kRowHead + class_of_[c]]; }

  /// Whether a scan at the root must step the byte `b` at `text`[at], not a backslash and not
  /// the text's last byte, before the next one (see the class comment). When not, the state
  /// after the next byte is what it would be had the scan stepped `b`, with nothing found.
  bool must_step(std::string_view text, std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    if (!(starts_[pair_at(p) >> 6] >> (pair_at(p) & 63) & 1)) return false;
    if (p[1] != '\\') return true;
    // b then a backslash: the backslash as it is, and as the escape it may start
    if (backslash_seconds_[p[0] >> 6] >> (p[0] & 63) & 1) return true;
    return at + 2 < text.size() && may_escape(p[2]) && escape_leads_on(text, at);
  }

  /// For a form's first byte `b` at `text`[at], before a backslash that may start an escape:
  /// whether `b` then the first byte the escape stands for begins a form (a backslash, and what
  /// starts no escape, is looked at by must_step).
  [[gnu::noinline]] bool escape_leads_on(std::string_view text, std::size_t at) const {
    const auto b = (unsigned char)text[at];
    const Escape e = read_escape(text, at + 1);
    if (!e.length || e.bytes[0] == '\\') return false;  // read as a backslash both ways
    const unsigned char pair[2] = {b, e.bytes[0]};
    return starts_[pair_at(pair) >> 6] >> (pair_at(pair) & 63) & 1;
  }

  /// With both readings at the root, the backslash at `text`[at] and what it escapes: when they
  /// lead neither reading off the root, the bytes passed over (the escape's, or the backslash's
  /// alone when it starts none), the escapes recorded in `passed`; else 0, and the scan reads
  /// them.
  std::size_t pass_backslash(std::string_view text, std::size_t at, Passed& passed) const {
    const auto c = at + 1 < text.size() ? (unsigned char)text[at + 1] : 'u';  // the last byte: looked at below
    switch (passing_backslashes_[c]) {
      case 2:
        ++passed.decoded;
        ++passed.shrunk;
        passed.end = at + 2;
        return 2;
      case 1: return 1;
      default: return pass_long_escape(text, at, passed);
    }
  }

  /// pass_backslash for a `\u` escape (or a UTF-16 pair), or a backslash that leads off the root.
  [[gnu::noinline]] std::size_t pass_long_escape(std::string_view text, std::size_t at, Passed& passed) const {
    Escape e = read_escape(text, at);
    if (!e.length) e = Escape{{'\\'}, 1, 1};
    if (!passes_at_root(reinterpret_cast<const unsigned char*>(text.data()) + at, e)) return 0;
    if (e.length > 1) {
      passed.decoded += e.count;
      passed.shrunk += e.length - e.count;
      passed.end = at + e.length;
    }
    return e.length;
  }

  /// Whether the escape (or the backslash, when it starts none) read at the root, as it is in
  /// `raw` and decoded in `e`, leads neither reading off the root: then the readings go on
  /// together after it, at the root, with nothing found.
  bool passes_at_root(const unsigned char* raw, const Escape& e) const {
    std::uint32_t as_is = 0, decoded = 0;
    for (std::uint8_t k = 0; k < e.length && !rows_[as_is + kOutput]; ++k) as_is = step(as_is, raw[k]);
    for (std::uint8_t b = 0; b < e.count && !rows_[decoded + kOutput]; ++b) decoded = step(decoded, e.bytes[b]);
    return !as_is && !decoded;  // a state where a form ends is never the root
  }

  /// The places among the 16 bytes at `at` that hold one of first_bytes_, as bits (the first
  /// byte's the lowest).
  std::uint32_t first_byte_hits(const unsigned char* at) const {
    Lanes block;
    std::memcpy(&block, at, sizeof block);
    LaneHits hits = block == first_bytes_[0];
    for (std::uint32_t k = 1; k < few_starts_; ++k) hits |= block == first_bytes_[k];
#if defined(__SSE2__)
    return (std::uint32_t)_mm_movemask_epi8((__m128i)hits);  // the top bit of each byte
#else
    std::uint64_t low, high;  // each byte 0 or 0xFF
    std::memcpy(&low, &hits, 8);
    std::memcpy(&high, reinterpret_cast<const char*>(&hits) + 8, 8);
    if (!(low | high)) return 0;
    // One bit of each byte, gathered into the top byte by the product (no two bits meet).
    constexpr std::uint64_t kOnes = 0x0101010101010101, kGather = 0x0102040810204080;
    return (std::uint32_t)(((low & kOnes) * kGather) >> 56) | (std::uint32_t)(((high & kOnes) * kGather) >> 56) << 8;
#endif
  }

  /// Two bytes as one number, read at once.
  static std::uint16_t pair_at(const unsigned char* at) {
    std::uint16_t pair;
    std::memcpy(&pair, at, 2);
    return pair;
  }

  /// A state of the trie while it is built, by number (its row is at the number times a row's
  /// width): its first child and next sibling (numbers), its failure state (a row), and the class
  /// of the edge into it.
  struct Node {
    std::uint32_t first_child = 0, sibling = 0, fail = 0, edge = 0;
  };

  void classify(const std::vector<std::string>& forms);
  std::vector<Node> make_trie(const std::vector<std::string>& forms);
  void link_failures(std::vector<Node>& nodes);
  void make_chains(const std::vector<std::string>& forms);
  void mark_starts(const std::vector<std::string>& forms);
  void mark_backslashes();

  std::vector<std::uint32_t> rows_;   ///< see rows()
  std::string chain_bytes_;           ///< see chain_bytes()
  std::uint16_t class_of_[256] = {};  ///< byte -> class; bytes no form holds share class 0
  std::uint32_t classes_ = 1;
  std::size_t longest_ = 0;
  std::size_t reach_ = 0;
  std::uint64_t starts_[256 * 256 / 64] = {};  ///< the pairs must_step looks up, one bit each (see pair_at)
  std::uint64_t backslash_seconds_[4] = {};  ///< bytes b: a form is b alone or starts with b and a backslash
  /// Bytes c: how many bytes pass_backslash passes over at once for a backslash before c (a
  /// two-byte escape, a backslash that starts none), or 0 when it must look further.
  std::uint8_t passing_backslashes_[256] = {};
  /// The first bytes of forms and the backslash, each in every lane, when they are few enough
  /// for a block of text to be compared with each of them (few_starts_, else 0).
  Lanes first_bytes_[kFewStarts] = {};
  std::uint32_t few_starts_ = 0;
};

/// The byte classes (bytes that no form holds behave alike: they share class 0, which keeps rows
/// short), the forms end to end, and the longest form's reach.
void ScrubAutomaton::classify(const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    for (unsigned char c : form)
      if (!class_of_[c]) class_of_[c] = (std::uint16_t)classes_++;
    longest_ = std::max(longest_, form.size());
    chain_bytes_ += form;
  }
  reach_ = kMostTextPerByte * longest_ + kLongestEscape;
}

/// The trie of the forms; a next state of 0 is "none" here, as no edge of a trie leads to its
/// root. The rows name states by their offsets; `nodes` numbers them in the order they are made
/// and links each state's trie children (first child, next sibling) for link_failures.
std::vector<ScrubAutomaton::Node> ScrubAutomaton::make_trie(const std::vector<std::string>& forms) {
  const std::uint32_t width = kRowHead + classes_;
  std::size_t states = 1;
  for (const std::string& form : forms) states += form.size();
  rows_.assign(states * width, 0);
  std::vector<Node> nodes(states);
  std::uint32_t made = 1;
  for (const std::string& form : forms) {
    std::uint32_t s = 0, number = 0;  // the state's row and its number
    for (std::size_t k = 0; k < form.size(); ++k) {
      const std::uint32_t c = class_of_[(unsigned char)form[k]];
      std::uint32_t& next = rows_[s + kRowHead + c];
      if (next) {  // an earlier form's edge: its state is among the children
        for (number = nodes[number].first_child; nodes[number].edge != c;) number = nodes[number].sibling;
      } else {
        next = made * width;
        rows_[next + kDepth] = (std::uint32_t)(k + 1);
        nodes[made] = Node{0, nodes[number].first_child, 0, c};
        nodes[number].first_child = made;
        number = made++;
      }
      s = next;
    }
    rows_[s + kOutput] = (std::uint32_t)form.size();
  }
  rows_.resize(made * width);
  nodes.resize(made);
  return nodes;
}

/// Breadth first, each state gets its failure state (the longest proper suffix of its prefix
/// that is a prefix too): its missing edges are that state's, and so is the longest form ending
/// at it when no form ends at the state itself. The root's missing edges stay at the root.
void ScrubAutomaton::link_failures(std::vector<Node>& nodes) {
  const std::uint32_t width = kRowHead + classes_;
  std::vector<std::uint32_t> queue;  // numbers
  queue.reserve(nodes.size());
  for (std::uint32_t child = nodes[0].first_child; child; child = nodes[child].sibling) queue.push_back(child);
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const std::uint32_t s = queue[at];
    std::uint32_t* row = rows_.data() + s * width;
    const std::uint32_t* fail_row = rows_.data() + nodes[s].fail;
    if (!row[kOutput]) row[kOutput] = fail_row[kOutput];
    // The children's edges are found again through the links, so the failure state's row can
    // be copied over this one whole.
    std::copy(fail_row + kRowHead, fail_row + kRowHead + classes_, row + kRowHead);
    for (std::uint32_t child = nodes[s].first_child; child; child = nodes[child].sibling) {
      Node& node = nodes[child];
      node.fail = fail_row[kRowHead + node.edge];
      row[kRowHead + node.edge] = child * width;
      queue.push_back(child);
    }
  }
}

/// Chains, from each form's end back to its start, each state's from the next one's. A state
/// that several forms pass through keeps the chain of the first (its kChainEnd is set once it
/// has one): any one will do, as a scan only takes a chain the text matches. A chain holds no
/// backslash, where the text's two readings may part; a state before one ends its chain on
/// itself, with no bytes.
void ScrubAutomaton::make_chains(const std::vector<std::string>& forms) {
  std::vector<std::uint32_t> path;
  std::uint32_t at = 0;  // the form's place in chain_bytes_
  for (const std::string& form : forms) {
    path.assign(1, 0);
    for (unsigned char c : form) path.push_back(step(path.back(), c));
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
}

/// The pairs of bytes must_step looks up (a one-byte form before anything, a longer form's first
/// byte before its second or before a backslash, which must_step then looks at further), the
/// first bytes that are followed by a backslash in a form or are one alone, and the bytes a block
/// of text is compared with (the forms' first bytes and the backslash).
void ScrubAutomaton::mark_starts(const std::vector<std::string>& forms) {
  auto mark = [this](unsigned char a, unsigned char b) {
    const unsigned char bytes[2] = {a, b};
    const std::uint16_t pair = pair_at(bytes);
    starts_[pair >> 6] |= std::uint64_t(1) << (pair & 63);
  };
  auto mark_all = [&mark](unsigned char a) {
    for (unsigned b = 0; b < 256; ++b) mark(a, (unsigned char)b);
  };
  std::string firsts = "\\";
  for (const std::string& form : forms) {
    const auto first = (unsigned char)form[0];
    if (firsts.find(form[0]) == std::string::npos) firsts += form[0];
    if (form.size() == 1 || form[1] == '\\') backslash_seconds_[first >> 6] |= std::uint64_t(1) << (first & 63);
    if (form.size() == 1) {
      mark_all(first);
    } else {
      mark(first, (unsigned char)form[1]);
      mark(first, '\\');
    }
  }
  // first_byte_hits numbers the bytes of a block as a little-endian load does
  if (firsts.size() > kFewStarts || std::endian::native != std::endian::little) return;
  few_starts_ = (std::uint32_t)firsts.size();
  for (std::uint32_t k = 0; k < few_starts_; ++k) first_bytes_[k] = Lanes{} + (unsigned char)firsts[k];
}

/// The backslashes pass_backslash passes over by the byte after them alone: the two-byte escapes
/// (`\"`, `\n` ...) that passes_at_root lets by, and, when a backslash alone leads off the root
/// in neither reading, a backslash before a byte that starts no escape. A `\u` is read whole.
void ScrubAutomaton::mark_backslashes() {
  const unsigned char backslash = '\\';
  const bool alone_passes = passes_at_root(&backslash, Escape{{'\\'}, 1, 1});
  std::memset(passing_backslashes_, alone_passes ? 1 : 0, sizeof passing_backslashes_);
  for (const unsigned char c : std::string_view("\"\\/bfnrtu")) {
    const unsigned char bytes[2] = {'\\', c};
    const Escape e = read_escape(std::string_view(reinterpret_cast<const char*>(bytes), 2), 0);
    passing_backslashes_[c] = e.length && passes_at_root(bytes, e) ? 2 : 0;  // `\u` is read whole
  }
}

namespace {

/// One scan of `text`[0, n) that marks in `runs` every copy of a form ending there, and the
/// bytes its record of origins holds.
///
/// The text is read two ways in the one pass: as it is, and with its JSON escapes decoded. Each
/// reading has its state in the automaton. The decoded reading keeps, for its latest bytes, the
/// text offset each came from (an escape's bytes all come from its start), so a copy it finds
/// is hidden with the escapes it was written in. Where the text holds no escape the two
/// readings agree: from the point where they are in one state whose depth reaches back over no
/// escape, only the first is stepped until the next backslash, and at the root it skips the
/// bytes that cannot lead off it.
class Scan {
 public:
  Scan(const ScrubAutomaton& a, std::string_view text, std::size_t n, Runs& runs)
      : a_(a),
        text_(text),
        p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(n),
        runs_(runs),
        mask_(std::bit_ceil(std::max<std::size_t>(a.longest(), 1)) - 1),
        origin_(mask_ + 1) {}

  std::size_t run(ScrubWork* work) {
    while (i_ < n_) {
      if (together_) {
        read_together();
        if (i_ >= n_) break;
        part();
      }
      read_apart();
    }
    if (work) work->steps += steps_;
    return origin_.capacity() * sizeof(std::size_t);
  }

 private:
  /// The readings together: the raw one alone up to a backslash where they may part.
  void read_together() {
    const ScrubAutomaton& a = a_;
    const unsigned char* p = p_;
    const std::size_t n = n_, from = i_;
    std::size_t i = i_;
    std::uint32_t raw = raw_;
    // The automaton's tables in locals: the compiler need not read them again after each store.
    const std::uint32_t* rows = a.rows();
    const std::uint16_t* class_of = a.byte_classes();
    while (i < n) {
      if (raw == 0) {
        ScrubAutomaton::Passed passed;
        i = a.skip(text_, i, n, passed);
        passed_over(passed);
        if (i >= n) break;
      }
      // The readings part at an escape; a backslash that starts none is a byte to both.
      if (p[i] == '\\' && ScrubAutomaton::starts_escape(text_, i)) break;
      raw = rows[raw + kRowHead + class_of[p[i++]]];
      if (std::uint32_t length = rows[raw + kOutput]) {
        runs_.add(i - length, i);
      } else if (std::uint32_t k = rows[raw + kChain]; k >= kShortestChain && i >= compared_ && k <= n - i) {
        // The text may follow the chain: compare it at once. When it does not, no chain is
        // tried again before the bytes compared are stepped through, so each byte is compared
        // at most once.
        if (std::memcmp(p + i, a.chain_bytes() + rows[raw + kChainAt], k) == 0) {
          raw = rows[raw + kChainEnd];
          i += k;
          if (std::uint32_t length = rows[raw + kOutput]) runs_.add(i - length, i);
        } else {
          compared_ = i + k;
          steps_ += k;
        }
      }
    }
    steps_ += i - from;
    i_ = i;
    raw_ = raw;
  }

  /// What a skip passed over at the root besides bytes.
  void passed_over(const ScrubAutomaton::Passed& passed) {
    steps_ += passed.decoded + passed.compared;
    if (!passed.end) return;
    escape_end_ = passed.end;
    shift_ += passed.shrunk;
    recorded_ = passed.end - shift_;
  }

  /// The readings part at a backslash. The decoded one starts from the shared state, whose bytes
  /// were read as they are: their origins are their offsets.
  void part() {
    decoded_ = raw_;
    count_ = i_ - shift_;
    std::size_t first = std::max(recorded_, count_ - a_.rows()[raw_ + kDepth]);
    for (std::size_t k = first; k < count_; ++k) origin_[k & mask_] = k + shift_;
    steps_ += count_ - first;
    recorded_ = count_;
    together_ = false;
  }

  /// The readings apart: each byte, or escape, read both ways, until they go together again,
  /// in one state whose depth reaches back over no escape.
  [[gnu::noinline]] void read_apart() {
    const ScrubAutomaton& a = a_;
    const unsigned char* p = p_;
    std::size_t* origin = origin_.data();
    const std::uint32_t* rows = a.rows();  // as in read_together
    const std::uint16_t* class_of = a.byte_classes();
    std::uint32_t raw = raw_, decoded = decoded_;
    std::size_t i = i_, count = count_, escape_end = escape_end_, steps = 0;
    while (i < n_) {
      Escape e = p[i] == '\\' ? read_escape(text_, i) : Escape{};
      if (!e.length) e = Escape{{p[i]}, 1, 1};  // a byte, read alike both ways
      const std::size_t end = i + e.length;
      for (std::size_t k = i; k < end; ++k) {
        raw = rows[raw + kRowHead + class_of[p[k]]];
        if (std::uint32_t length = rows[raw + kOutput]) runs_.add(k + 1 - length, k + 1);
      }
      for (std::uint8_t b = 0; b < e.count; ++b) {
        decoded = rows[decoded + kRowHead + class_of[e.bytes[b]]];
        origin[count++ & mask_] = i;
        if (std::uint32_t length = rows[decoded + kOutput]) runs_.add(origin[(count - length) & mask_], end);
      }
      steps += e.length + e.count;
      if (e.length > 1) escape_end = end;
      i = end;
      if (raw == decoded && rows[raw + kDepth] <= i - escape_end) {
        together_ = true;
        shift_ = i - count;
        break;
      }
    }
    raw_ = raw;
    decoded_ = decoded;
    i_ = i;
    count_ = recorded_ = count;
    escape_end_ = escape_end;
    steps_ += steps;
  }

  const ScrubAutomaton& a_;
  std::string_view text_;
  const unsigned char* p_;
  std::size_t n_;
  Runs& runs_;
  std::size_t mask_;
  std::vector<std::size_t> origin_;  // by decoded byte, modulo its size
  std::uint32_t raw_ = 0, decoded_ = 0;  // the two readings' states
  bool together_ = true;
  std::size_t i_ = 0;           // the next byte of the text
  std::size_t shift_ = 0;       // while together: text offset minus decoded count
  std::size_t count_ = 0;       // decoded bytes so far (while apart)
  std::size_t recorded_ = 0;    // decoded bytes whose origin is in the ring
  std::size_t escape_end_ = 0;  // text offset after the latest escape
  std::size_t compared_ = 0;    // text offset before which no chain is compared
  std::size_t steps_ = 0;
};

/// The scrubbed form of `text`[0, safe), safe being the point before which every copy of a
/// secret lies wholly inside `text`[0, window) (the whole text when window is its size).
std::string scrub_prefix(const ScrubAutomaton& a, std::string_view text, std::size_t window, ScrubWork* work) {
  // Every byte inside a copy of a secret that ends in the window, or inside an escape that
  // starts in it.
  Cover cover(std::min(text.size(), window + kLongestEscape));
  Runs runs(cover, a.reach(), work);
  std::size_t held = Scan(a, text, std::min(window, text.size()), runs).run(work);
  runs.finish();
  // A copy that starts at `safe` or later may run past the window; before it, none can.
  const std::size_t safe = window >= text.size() ? text.size() : window - (a.reach() - 1);
  // The text between runs of hidden bytes, and "***" for each run that starts before `safe`.
  // The result's size, near enough to take its buffer once: hidden bytes past `safe` (at most
  // a copy's span and an escape's) are counted as shown.
  auto [hidden, masks] = cover.count(work);
  std::string out;
  out.reserve(safe - std::min(safe, hidden) + a.reach() + kLongestEscape + masks * kMask.size());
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

}  // namespace

SecretScrubber::SecretScrubber() = default;
SecretScrubber::~SecretScrubber() = default;

std::size_t SecretScrubber::builds() { return g_builds.load(std::memory_order_relaxed); }

void SecretScrubber::add(std::string_view secret) { add_form(secret); }

void SecretScrubber::add_form(std::string_view form) {
  if (built_.load(std::memory_order_relaxed))
    throw std::logic_error("secrets go to a scrubber before its automaton is built");
  if (form.empty() || std::find(forms_.begin(), forms_.end(), form) != forms_.end()) return;
  forms_.emplace_back(form);
}

void SecretScrubber::add_basic_credentials(std::string_view user, std::string_view password) {
  if (user.empty() && password.empty()) return;
  std::string pair = std::string(user) + ":" + std::string(password);
  add_form(password);
  if (!password.empty()) add_form(pair);
  add_form(base64_encode(pair));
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

void SecretScrubber::build() const { automaton(); }

const ScrubAutomaton& SecretScrubber::automaton() const {
  if (const ScrubAutomaton* built = built_.load(std::memory_order_acquire)) return *built;
  std::lock_guard<std::mutex> lock(building_);
  if (!automaton_) {
    automaton_ = std::make_unique<const ScrubAutomaton>(forms_);
    built_.store(automaton_.get(), std::memory_order_release);
    g_builds.fetch_add(1, std::memory_order_relaxed);
  }
  return *automaton_;
}

std::string SecretScrubber::scrub(std::string_view text, ScrubWork* work) const {
  if (forms_.empty()) return std::string(text);
  return scrub_prefix(automaton(), text, text.size(), work);
}

std::string SecretScrubber::excerpt(std::string_view text, std::size_t max_bytes, std::string_view more,
                                    ScrubWork* work) const {
  if (forms_.empty()) {
    std::string out(text.substr(0, max_bytes));
    if (text.size() > max_bytes) out += more;
    return out;
  }
  // Scrub a window of the text that, with few secrets in it, already yields more than the
  // excerpt; widen it (doubling, so the text is read a bounded number of times) while it does not.
  const ScrubAutomaton& a = automaton();
  std::size_t window = max_bytes + 2 * a.reach() + 64;
  for (;;) {
    if (window >= text.size()) window = text.size();
    std::string out = scrub_prefix(a, text, window, work);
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
