// JSON writer following the encoder of CPython's json module (floats by float.__repr__,
// keys coerced as json.dumps coerces them, tuples as arrays). No I/O. Strings are scanned for
// characters to escape sixteen bytes at a time with SSE2 (part of every x86-64 CPU), eight at a
// time in a 64-bit word elsewhere; floats get their shortest digits from fmt's Dragonbox and are
// laid out here.
#include "py/json_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QV_JSON_SSE2 1
#else
#define QV_JSON_SSE2 0
#endif

namespace qv::py {
namespace {

/// The output string written through a raw pointer. Room is made ahead (the string's size
/// runs ahead of the text, in steps that grow with it, so the zero-filling of std::string's
/// resize costs about one pass over the output); the size is set back to the text's end when
/// the sink goes, on every path.
class Sink {
 public:
  explicit Sink(std::string &s) : s_(s), start_(s.size()), cur_(s.data() + s.size()), end_(cur_) {}
  ~Sink() { s_.resize(static_cast<size_t>(cur_ - s_.data())); }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  /// At least n writable bytes at the end of the text; advance() says how many were used.
  char *room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
    return cur_;
  }
  void advance(size_t n) { cur_ += n; }
  void advance_to(char *end) { cur_ = end; }

  void put(char c) {
    *room(1) = c;
    ++cur_;
  }
  inline void put(const char *p, size_t n);
  void put(std::string_view v) { put(v.data(), v.size()); }

 private:
  // Steps grow with what this sink wrote, not with the string: callers append many small
  // values to one large body, and each would otherwise zero-fill half the body again.
  [[gnu::noinline]] void grow(size_t n) {
    const size_t used = static_cast<size_t>(cur_ - s_.data());
    s_.resize(used + std::max(n, (used - start_) / 2 + 256));
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string &s_;
  const size_t start_;  ///< the string's size when the sink was made
  char *cur_;  ///< the text's end
  char *end_;  ///< the string's end: room made so far
};

/// memcpy for the short pieces JSON is made of (d and p never overlap): up to 64 bytes as two
/// fixed-size moves that overlap in the middle, without a library call.
inline void copy_bytes(char *d, const char *p, size_t n) {
  if (n > 64) {
    std::memcpy(d, p, n);
  } else if (n >= 32) {
    std::memcpy(d, p, 32);
    std::memcpy(d + n - 32, p + n - 32, 32);
  } else if (n >= 16) {
    std::memcpy(d, p, 16);
    std::memcpy(d + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, p, 8);
    std::memcpy(d + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, p, 4);
    std::memcpy(d + n - 4, p + n - 4, 4);
  } else if (n) {
    d[0] = p[0];
    d[n / 2] = p[n / 2];
    d[n - 1] = p[n - 1];
  }
}

inline void Sink::put(const char *p, size_t n) {
  copy_bytes(room(n), p, n);
  cur_ += n;
}

constexpr char kHex[] = "0123456789abcdef";

/// \uXXXX at o; returns the end.
char *put_u16(char *o, unsigned v) {
  const char text[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  std::memcpy(o, text, 6);
  return o + 6;
}

/// Escapes as json's encoder does: \" \\ \n \r \t \b \f, other controls as \u00XX; others
/// (DEL, non-ASCII) as \uXXXX, or a surrogate pair past U+FFFF. At most 12 bytes at o.
char *put_escape(char *o, Py_UCS4 c) {
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: break;
  }
  if (short_form) {
    o[0] = '\\';
    o[1] = short_form;
    return o + 2;
  }
  if (c < 0x10000) return put_u16(o, c);
  c -= 0x10000;
  o = put_u16(o, 0xD800 | (c >> 10));
  return put_u16(o, 0xDC00 | (c & 0x3FF));
}

/// The escape of every byte value as put_escape writes it (a one-byte string holds Latin-1, so a
/// byte is its character): the text in the first bytes of eight, its length in the last.
struct ByteEscapes {
  char text[256][8];
  constexpr ByteEscapes() : text() {
    for (int c = 0; c < 256; ++c) {
      char *t = text[c];
      const char short_form = c == '"' ? '"' : c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r'
                              : c == '\t' ? 't' : c == '\b' ? 'b' : c == '\f' ? 'f' : 0;
      t[0] = '\\';
      if (short_form) {
        t[1] = short_form;
        t[7] = 2;
      } else {
        const char u00xx[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        for (int i = 0; i < 5; ++i) t[1 + i] = u00xx[i];
        t[7] = 6;
      }
    }
  }
};
constexpr ByteEscapes kByteEscapes;

/// The escape of byte c at o; returns its end. Writes eight bytes at o (room for them needed).
inline char *put_byte_escape(char *o, unsigned char c) {
  std::memcpy(o, kByteEscapes.text[c], 8);
  return o + kByteEscapes.text[c][7];
}

/// Bytes that json writes as they are: printable ASCII except '"' and '\\' (for the UTF-8
/// form also every byte of a multi-byte sequence; DEL is escaped only with ensure_ascii).
struct PlainTable {
  bool ascii[256];
  bool utf8[256];
  constexpr PlainTable() : ascii(), utf8() {
    for (int c = 0; c < 256; ++c) {
      const bool printable = c >= 0x20 && c != '"' && c != '\\';
      ascii[c] = printable && c < 0x7F;
      utf8[c] = printable;
    }
  }
};
constexpr PlainTable kPlain;

/// The bytes of w (eight, first in memory lowest) that need escaping, each flagged by its
/// high bit. Borrows and carries only run upwards from a flagged byte, so the lowest flag is
/// always exact; flags above it may be spurious and are never used.
template <bool Ascii>
inline uint64_t escape_flags(uint64_t w) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (k01 * '"');
  const uint64_t backslash = w ^ (k01 * '\\');
  uint64_t flags = ((w - k01 * 0x20) & ~w)            // below 0x20
                   | ((quote - k01) & ~quote)          // '"'
                   | ((backslash - k01) & ~backslash);  // '\\'
  if constexpr (Ascii) flags |= (w + k01) | w;        // 0x7F and above
  return flags & k80;
}

/// Length of the run at p[0..n) that needs no escaping: eight bytes at a time, the last
/// partial word read again overlapping the checked bytes before it.
template <bool Ascii>
inline size_t plain_run(const unsigned char *p, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      uint64_t w;
      size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        std::memcpy(&w, p + i, 8);
        if (const uint64_t f = escape_flags<Ascii>(w)) return i + (std::countr_zero(f) >> 3);
      }
      if (i == n) return n;
      std::memcpy(&w, p + n - 8, 8);
      const unsigned checked = static_cast<unsigned>(i - (n - 8));  // bytes already seen clean
      const uint64_t f = escape_flags<Ascii>(w) >> (checked * 8);
      return f ? i + (std::countr_zero(f) >> 3) : n;
    }
  }
  const bool *table = Ascii ? kPlain.ascii : kPlain.utf8;
  size_t i = 0;
  while (i < n && table[p[i]]) ++i;
  return i;
}

#if QV_JSON_SSE2
/// The bytes of x that need escaping, one bit each (bit i for byte i): '"', '\\', those below
/// 0x20, and for the ASCII form DEL and everything above it.
template <bool Ascii>
inline unsigned escape_mask(__m128i x) {
  __m128i flagged = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if constexpr (Ascii) {  // as signed bytes, 0x80 and above are below 0x20 too
    flagged = _mm_or_si128(flagged, _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                                 _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))));
  } else {  // x <= 0x1F unsigned: x is its own minimum with 0x1F
    flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(flagged));
}
#endif

/// Room a quoted string of n one-byte characters may need: every byte as \u00XX, the quotes,
/// and the slack of the whole 16-byte (or 8-byte escape) stores that may run past its end.
constexpr size_t quoted_bytes_room(size_t n) { return 6 * n + 2 + 16; }

/// Whether the n bytes at p (fewer than 16) all go out as they are; if so they are written at o
/// (room for 16 bytes there). Most names and values are this short: they are read as two
/// overlapping words (three single bytes below four) and written back the same way, so the
/// only branch is on the size class, not on every byte.
template <bool Ascii, bool Sse2>
[[gnu::always_inline]] inline bool put_short_plain(char *o, const unsigned char *p, size_t n) {
#if QV_JSON_SSE2
  if constexpr (Sse2) {  // the same, the two words in one register
    if (n >= 8) {
      // (The 64-bit loads and stores take any alignment; _mm_loadh_pd and _mm_storeh_pd would
      // not.)
      const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + n - 8)));
      if (escape_mask<Ascii>(x)) return false;
      _mm_storel_epi64(reinterpret_cast<__m128i *>(o), x);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(o + n - 8), _mm_unpackhi_epi64(x, x));
      return true;
    }
    if (n >= 4) {
      int lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      const __m128i x = _mm_unpacklo_epi32(_mm_cvtsi32_si128(lo), _mm_cvtsi32_si128(hi));
      if (escape_mask<Ascii>(x) & 0xFF) return false;  // the zeros above are no text
      std::memcpy(o, &lo, 4);
      std::memcpy(o + n - 4, &hi, 4);
      return true;
    }
  }
#endif
  if (n >= 8) {
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + n - 8, 8);
    if (escape_flags<Ascii>(lo) | escape_flags<Ascii>(hi)) return false;  // flags are only ever extra above a real one
    std::memcpy(o, &lo, 8);
    std::memcpy(o + n - 8, &hi, 8);
    return true;
  }
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    if (escape_flags<Ascii>(lo | static_cast<uint64_t>(hi) << 32)) return false;
    std::memcpy(o, &lo, 4);
    std::memcpy(o + n - 4, &hi, 4);
    return true;
  }
  if (n == 0) return true;
  const unsigned char first = p[0], middle = p[n / 2], last = p[n - 1];
  constexpr uint64_t kPlainFill = 0x4141414141000000ULL;  // 'A' in the unused bytes
  if (escape_flags<Ascii>(kPlainFill | first | uint64_t{middle} << 8 | uint64_t{last} << 16)) return false;
  o[0] = static_cast<char>(first);
  o[n / 2] = static_cast<char>(middle);
  o[n - 1] = static_cast<char>(last);
  return true;
}

/// A quoted string of one-byte characters (ASCII text, or UTF-8 bytes for the UTF-8 form):
/// plain runs copied whole, the rest escaped. Room for the worst case is made once, so the
/// loop writes without further checks.
template <bool Ascii, bool Sse2>
[[gnu::noinline]] void write_quoted_bytes_scanned(Sink &out, const unsigned char *p, size_t n) {
  char *o = out.room(quoted_bytes_room(n));
  *o++ = '"';
#if QV_JSON_SSE2
  if constexpr (Sse2) {
    if (n >= 16) {
      // Sixteen bytes at a time: each block is stored as it is and the output advanced past
      // its plain bytes only, so the bytes after an escape are read again in the next block.
      const unsigned char *const end = p + n;
      while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), x);
        const unsigned flagged = escape_mask<Ascii>(x);
        if (!flagged) {
          p += 16;
          o += 16;
          continue;
        }
        const unsigned k = static_cast<unsigned>(std::countr_zero(flagged));
        o = put_byte_escape(o + k, p[k]);
        p += k + 1;
      }
      // The last bytes (fewer than 16): the string's last block, read again over bytes already
      // written, with those bytes' bits shifted out; its plain runs are copied.
      size_t left = static_cast<size_t>(end - p);
      unsigned flagged = escape_mask<Ascii>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16))) >>
                         (16 - left);
      while (flagged) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(flagged));
        copy_bytes(o, reinterpret_cast<const char *>(p), k);
        o = put_byte_escape(o + k, p[k]);
        p += k + 1;
        left -= k + 1;
        flagged >>= k + 1;
      }
      copy_bytes(o, reinterpret_cast<const char *>(p), left);
      o += left;
      *o++ = '"';
      out.advance_to(o);
      return;
    }
    // Shorter strings with something to escape take the word scan below.
  }
#endif
  size_t i = 0;
  while (true) {
    const size_t run = plain_run<Ascii>(p + i, n - i);
    copy_bytes(o, reinterpret_cast<const char *>(p + i), run);
    o += run;
    i += run;
    if (i == n) break;
    o = put_byte_escape(o, p[i++]);  // '"', '\\', a control, DEL or Latin-1
  }
  *o++ = '"';
  out.advance_to(o);
}

/// As write_quoted_bytes_scanned; a short string with nothing to escape, the usual name or
/// value, goes out inline.
template <bool Ascii, bool Sse2>
[[gnu::always_inline]] inline void write_quoted_bytes(Sink &out, const unsigned char *p, size_t n) {
  if (n < 16) {
    char *o = out.room(18);  // the quotes and the short write's 16 bytes
    if (put_short_plain<Ascii, Sse2>(o + 1, p, n)) {
      o[0] = '"';
      o[n + 1] = '"';
      out.advance_to(o + n + 2);
      return;
    }
  }
  write_quoted_bytes_scanned<Ascii, Sse2>(out, p, n);
}

template <bool Sse2>
void write_str_ascii(Sink &out, PyObject *s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  if (kind == PyUnicode_1BYTE_KIND) {
    write_quoted_bytes<true, Sse2>(out, static_cast<const unsigned char *>(data), static_cast<size_t>(n));
    return;
  }
  char *o = out.room(12 * static_cast<size_t>(n) + 2 + 8);  // a surrogate pair at most per character
  *o++ = '"';
  Py_ssize_t i = 0;
#if QV_JSON_SSE2
  if constexpr (Sse2) {
    if (kind == PyUnicode_2BYTE_KIND) {
      // Eight characters at a time, their plain run narrowed to bytes and stored whole.
      const auto *units = static_cast<const Py_UCS2 *>(data);
      while (n - i >= 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i));
        // Printable ASCII is 0x20-0x7E; as signed 16-bit units, 0x8000 and above are negative.
        const __m128i printable = _mm_and_si128(_mm_cmpgt_epi16(x, _mm_set1_epi16(0x1F)),
                                                _mm_cmplt_epi16(x, _mm_set1_epi16(0x7F)));
        const __m128i special = _mm_or_si128(_mm_cmpeq_epi16(x, _mm_set1_epi16('"')),
                                             _mm_cmpeq_epi16(x, _mm_set1_epi16('\\')));
        const __m128i flagged = _mm_or_si128(_mm_xor_si128(printable, _mm_set1_epi32(-1)), special);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o), _mm_packus_epi16(x, x));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(flagged));
        if (!mask) {
          i += 8;
          o += 8;
          continue;
        }
        const unsigned k = static_cast<unsigned>(std::countr_zero(mask)) / 2;
        o = put_escape(o + k, units[i + k]);
        i += k + 1;
      }
    }
  }
#endif
  for (; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') *o++ = static_cast<char>(c);
    else o = put_escape(o, c);
  }
  *o++ = '"';
  out.advance_to(o);
}

template <bool Sse2>
[[gnu::noinline]] void write_str_utf8_encoded(Sink &out, PyObject *s) {
  Py_ssize_t size = 0;
  const char *p = PyUnicode_AsUTF8AndSize(s, &size);
  if (!p) throw nb::python_error();
  write_quoted_bytes<false, Sse2>(out, reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(size));
}

template <bool Sse2>
inline void write_str_utf8(Sink &out, PyObject *s) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) {  // its characters are its UTF-8 bytes
    write_quoted_bytes<false, Sse2>(out, static_cast<const unsigned char *>(PyUnicode_DATA(s)),
                                    static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
    return;
  }
  write_str_utf8_encoded<Sse2>(out, s);
}

/// n (below 10^8) as eight ASCII digits, leading zeros kept, in memory order: the two 4-digit
/// halves, then 2-digit quarters, then single digits are split in parallel lanes of one word.
inline uint64_t eight_digits(uint32_t n) {
  uint64_t x = (n / 10000) | (static_cast<uint64_t>(n % 10000) << 32);
  uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;  // x / 100 per 32-bit lane
  x = hundreds | ((x - hundreds * 100) << 16);
  uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;  // x / 10 per 16-bit lane
  x = tens | ((x - tens * 10) << 8);
  return x + 0x3030303030303030ULL;
}

/// Decimal digits of v (1 to 17 of them): v < 10^17.
inline int count_digits(uint64_t v) {
  static constexpr uint64_t kPow10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                        10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                                        100000000000ULL, 1000000000000ULL, 10000000000000ULL,
                                        100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
                                        100000000000000000ULL};
  const int guess = (std::bit_width(v | 1) * 1233) >> 12;  // floor(log10) or one less
  return guess + (v >= kPow10[guess]);
}

}  // namespace

size_t format_float_repr(char *buf, double v) {
  // The shortest digits that read back to v, laid out as float.__repr__: fixed notation when
  // the decimal point falls within -4 < decpt <= 16, else d.ddde(+|-)XX. The digits come from
  // fmt's Dragonbox, the routine behind its own "{}": the significand without trailing zeros
  // and its power of ten. fmt's public API only writes its own layout (no ".0" on integral
  // values), so its entry point in fmt::detail is called; it has kept this form since fmt 7
  // (Debian 12 ships 9.1, Debian 13 10.1). Digits are copied in fixed 16-byte pieces: buf has
  // room for them past the text's end.
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  const uint64_t sig = dec.significand;  // below 10^17
  // All 17 places, leading zeros included; the number's own digits are the last ndigits.
  char places[40];
  std::memcpy(places + 17, "0000000000000000", 16);  // read by the fixed-size copies below
  const uint64_t high = sig / 100000000;
  places[0] = static_cast<char>('0' + high / 100000000);
  const uint64_t mid = eight_digits(static_cast<uint32_t>(high % 100000000));
  const uint64_t low = eight_digits(static_cast<uint32_t>(sig % 100000000));
  std::memcpy(places + 1, &mid, 8);
  std::memcpy(places + 9, &low, 8);
  const int ndigits = sig ? count_digits(sig) : 1;
  const char *digits = places + 17 - ndigits;
  const int decpt = ndigits + dec.exponent;  // digits[0] sits just before this position
  char *o = buf;
  if (std::signbit(v)) *o++ = '-';
  if (decpt <= -4 || decpt > 16) {
    *o++ = digits[0];
    *o = '.';
    std::memcpy(o + 1, digits + 1, 16);
    o += ndigits > 1 ? ndigits : 0;
    const int exp10 = decpt - 1;
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    const unsigned e = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);
    if (e >= 100) *o++ = static_cast<char>('0' + e / 100);
    *o++ = static_cast<char>('0' + e / 10 % 10);  // two digits at least, as float.__repr__
    *o++ = static_cast<char>('0' + e % 10);
  } else if (decpt <= 0) {  // 0.000ddd
    std::memcpy(o, "0.000", 5);
    o += 2 - decpt;
    std::memcpy(o, digits, 17);
    o += ndigits;
  } else if (decpt >= ndigits) {  // ddd000.0 (0.0 too: the digit "0" at decpt 1)
    std::memcpy(o, digits, 16);
    o += ndigits;
    std::memset(o, '0', 16);
    o += decpt - ndigits;
    *o++ = '.';
    *o++ = '0';
  } else {  // ddd.ddd
    std::memcpy(o, digits, 16);
    o += decpt;
    *o = '.';
    std::memcpy(o + 1, digits + decpt, 16);
    o += 1 + ndigits - decpt;
  }
  return static_cast<size_t>(o - buf);
}

namespace {

void write_float(Sink &out, double v, const JsonStyle &style) {
  if (!std::isfinite(v)) [[unlikely]] {
    if (!style.allow_nan) {
      PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R",
                   nb::float_(v).ptr());
      throw nb::python_error();
    }
    out.put(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"));
    return;
  }
  out.advance(format_float_repr(out.room(kFloatReprRoom), v));
}

void write_int(Sink &out, PyObject *o) {
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(o))) {  // one digit: no overflow
    char *p = out.room(24);
    out.advance_to(std::to_chars(p, p + 24, static_cast<long long>(PyUnstable_Long_CompactValue(
                                                reinterpret_cast<PyLongObject *>(o)))).ptr);
    return;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (!overflow) {
    char *p = out.room(24);
    out.advance_to(std::to_chars(p, p + 24, v).ptr);
    return;
  }
  // int.__repr__ of the exact value, as json does for int subclasses too.
  PyObject *text = PyLong_Type.tp_repr(o);
  if (!text) throw nb::python_error();
  Py_ssize_t n = 0;
  const char *p = PyUnicode_AsUTF8AndSize(text, &n);
  if (p) out.put(p, static_cast<size_t>(n));
  Py_DECREF(text);
  if (!p) throw nb::python_error();
}

/// One writer per layout (compact or not, ASCII or UTF-8), so the choices are made once; Sse2
/// picks the string scan (false: the portable one).
template <bool Compact, bool Ascii, bool Sse2>
class Writer {
 public:
  Writer(Sink &out, const JsonStyle &style) : out_(out), style_(style) {}

  void value(PyObject *o) {
    if (o == Py_None) { out_.put("null"); return; }
    if (o == Py_True) { out_.put("true"); return; }
    if (o == Py_False) { out_.put("false"); return; }
    if (PyUnicode_Check(o)) { str(o); return; }
    if (PyLong_Check(o)) { write_int(out_, o); return; }
    if (PyFloat_Check(o)) { write_float(out_, PyFloat_AS_DOUBLE(o), style_); return; }
    if (PyList_Check(o) || PyTuple_Check(o)) {
      Depth depth;
      if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) sequence(o, o);
      else subclass_sequence(o);
      return;
    }
    if (PyDict_Check(o)) {
      Depth depth;
      if (PyDict_CheckExact(o)) mapping(o);
      else mapping_items(o);
      return;
    }
    PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", _PyType_Name(Py_TYPE(o)));
    throw nb::python_error();
  }

 private:
  /// Python's recursion limit guards the nesting, as in json.dumps (RecursionError).
  struct Depth {
    Depth() {
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw nb::python_error();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;
  };

  /// Containers being written: the first few are scanned, deeper ones are kept in a set,
  /// so the check stays cheap for shallow values and linear in depth for deep ones.
  static constexpr size_t kScanned = 16;

  void enter(PyObject *o) {
    const size_t scanned = stack_.size() < kScanned ? stack_.size() : kScanned;
    bool seen = false;
    for (size_t i = 0; i < scanned && !seen; ++i) seen = stack_[i] == o;
    if (!seen && stack_.size() > kScanned) seen = deep_.count(o) != 0;
    if (seen) {
      PyErr_SetString(PyExc_ValueError, "Circular reference detected");
      throw nb::python_error();
    }
    if (stack_.size() >= kScanned) deep_.insert(o);
    stack_.push_back(o);
  }

  void leave() {
    if (stack_.size() > kScanned) deep_.erase(stack_.back());
    stack_.pop_back();
  }

  /// A list or a tuple subclass: what its own iteration gives (its __iter__ may differ from
  /// the items it holds), collected first, as json does.
  void subclass_sequence(PyObject *o) {
    nb::object items = nb::steal(PySequence_Fast(o, "_iterencode_list needs a sequence"));
    if (!items.is_valid()) throw nb::python_error();
    sequence(o, items.ptr());
  }

  /// The items of `items` (a list or a tuple) as the array `self` (the same object, or the
  /// subclass instance they were collected from). Items are read in place; the size is read
  /// again at every step and each item held while written, since a dict subclass's items()
  /// or a list subclass's __iter__ runs Python code.
  void sequence(PyObject *self, PyObject *items) {
    if (PySequence_Fast_GET_SIZE(items) == 0) { out_.put("[]"); return; }
    enter(self);
    out_.put('[');
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
      if (i) put_sep(item_sep_);
      PyObject *item = PySequence_Fast_GET_ITEM(items, i);
      if (PyFloat_CheckExact(item)) {  // vectors: no reference needed, no Python code runs
        write_float(out_, PyFloat_AS_DOUBLE(item), style_);
        continue;
      }
      Py_INCREF(item);
      try {
        value(item);
      } catch (...) {
        Py_DECREF(item);
        throw;
      }
      Py_DECREF(item);
    }
    out_.put(']');
    leave();
  }

  void key(PyObject *k) {
    if (PyUnicode_Check(k)) { str(k); return; }
    out_.put('"');
    if (k == Py_True) out_.put("true");
    else if (k == Py_False) out_.put("false");
    else if (k == Py_None) out_.put("null");
    else if (PyLong_Check(k)) write_int(out_, k);
    else if (PyFloat_Check(k)) write_float(out_, PyFloat_AS_DOUBLE(k), style_);
    else {
      // The type's full name, as json gives it ("datetime.date"), not only its __name__.
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
      throw nb::python_error();
    }
    out_.put('"');
  }

  void str(PyObject *s) {
    if constexpr (Ascii) write_str_ascii<Sse2>(out_, s);
    else write_str_utf8<Sse2>(out_, s);
  }

  void put_sep(const char (&sep)[2]) {
    std::memcpy(out_.room(2), sep, 2);
    out_.advance(sep_len_);
  }

  /// A member's name between its separators: [item_sep]"name"key_sep. The usual name (ASCII,
  /// nothing to escape in either form) takes one room check and one copy.
  void member_name(PyObject *k, bool first) {
    if (PyUnicode_CheckExact(k) && PyUnicode_IS_COMPACT_ASCII(k)) {
      const auto *p = static_cast<const unsigned char *>(PyUnicode_DATA(k));
      const auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(k));
      char *o = out_.room(n + 22);  // separators, quotes, and the short write's 16 bytes
      std::memcpy(o, item_sep_, 2);
      o += first ? 0 : sep_len_;
      *o++ = '"';
      if (n < 16 ? put_short_plain<true, Sse2>(o, p, n) : plain_run<true>(p, n) == n) {
        if (n >= 16) copy_bytes(o, reinterpret_cast<const char *>(p), n);
        o += n;
        *o++ = '"';
        std::memcpy(o, key_sep_, 2);
        out_.advance_to(o + sep_len_);
        return;
      }
    }
    if (!first) put_sep(item_sep_);
    if (PyUnicode_CheckExact(k)) str(k);
    else key(k);
    put_sep(key_sep_);
  }

  void mapping(PyObject *o) {
    if (PyDict_GET_SIZE(o) == 0) { out_.put("{}"); return; }
    enter(o);
    out_.put('{');
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    bool first = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      member_name(k, first);
      first = false;
      if (PyUnicode_CheckExact(v)) {  // scalars: no Python code runs, no reference needed
        str(v);
      } else if (v == Py_None || v == Py_True || v == Py_False) {
        out_.put(v == Py_None ? "null" : v == Py_True ? "true" : "false");
      } else if (PyLong_CheckExact(v)) {
        write_int(out_, v);
      } else if (PyFloat_CheckExact(v)) {
        write_float(out_, PyFloat_AS_DOUBLE(v), style_);
      } else {
        // Borrowed references: keep them alive while a nested write runs Python code.
        nb::object hold_k = nb::borrow(k), hold_v = nb::borrow(v);
        value(v);
      }
    }
    out_.put('}');
    leave();
  }

  /// A dict subclass (OrderedDict, Counter, ...): its items(), in their order, as json does.
  void mapping_items(PyObject *o) {
    if (PyDict_GET_SIZE(o) == 0) { out_.put("{}"); return; }
    nb::object items = nb::steal(PyMapping_Items(o));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    enter(o);
    out_.put('{');
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *item = PyList_GET_ITEM(items.ptr(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
        throw nb::python_error();
      }
      if (i) put_sep(item_sep_);
      key(PyTuple_GET_ITEM(item, 0));
      put_sep(key_sep_);
      value(PyTuple_GET_ITEM(item, 1));
    }
    out_.put('}');
    leave();
  }

  Sink &out_;
  const JsonStyle &style_;
  static constexpr char item_sep_[2] = {',', ' '};  ///< ", ", or "," (sep_len_ of them)
  static constexpr char key_sep_[2] = {':', ' '};   ///< ": ", or ":"
  static constexpr size_t sep_len_ = Compact ? 1 : 2;
  std::vector<PyObject *> stack_;
  std::unordered_set<PyObject *> deep_;
};

template <bool Sse2>
void write_json(std::string &out, nb::handle obj, const JsonStyle &style) {
  Sink sink(out);
  if (style.compact) {
    if (style.ensure_ascii) Writer<true, true, Sse2>(sink, style).value(obj.ptr());
    else Writer<true, false, Sse2>(sink, style).value(obj.ptr());
  } else {
    if (style.ensure_ascii) Writer<false, true, Sse2>(sink, style).value(obj.ptr());
    else Writer<false, false, Sse2>(sink, style).value(obj.ptr());
  }
}

}  // namespace

void json_write(std::string &out, nb::handle obj, JsonStyle style) { write_json<QV_JSON_SSE2 != 0>(out, obj, style); }

namespace detail {
void json_write_portable(std::string &out, nb::handle obj, JsonStyle style) { write_json<false>(out, obj, style); }
}  // namespace detail

std::string json_dumps(nb::handle obj, JsonStyle style) {
  std::string out;
  json_write(out, obj, style);
  return out;
}

nb::str json_dumps_str(nb::handle obj, JsonStyle style) {
  // One buffer reused from call to call (a very large one is returned); a call made while
  // it is in use (from a dict subclass's items()) writes into a buffer of its own.
  thread_local std::string reused;
  thread_local bool reused_busy = false;
  std::string own;
  const bool reuse = !reused_busy;
  std::string &text = reuse ? reused : own;
  struct Release {
    bool active;
    ~Release() {
      if (active) reused_busy = false;
    }
  } release{reuse};
  if (reuse) reused_busy = true;
  text.clear();
  json_write(text, obj, style);
  PyObject *out;
  if (style.ensure_ascii) {  // every character was written as ASCII: no decoding needed
    out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (out) std::memcpy(PyUnicode_DATA(out), text.data(), text.size());
  } else {
    out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  if (text.capacity() > (size_t(64) << 20)) std::string().swap(text);
  if (!out) throw nb::python_error();
  return nb::steal<nb::str>(out);
}

}  // namespace qv::py
