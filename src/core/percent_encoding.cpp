// Percent-encoding of URL path segments and query values. No Python, no I/O.
#include "core/percent_encoding.hpp"

namespace qv::core {

void percent_encode_append(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + bytes.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for bytes above 0x7F, so both kHex
  // lookups stay in range: 0xE9 becomes %E9.
  for (unsigned char c : bytes) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

namespace {

// Returns -1 for a non-digit, which percent_decode tests to leave a malformed escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    // The length test comes first so neither digit is read past the end. On failure only the "%"
    // is copied and the next character is examined afresh: "%%41" gives "%A".
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      // The loop's own increment passes the third character. Decoded bytes are not read again, so
      // "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view bytes) {
  std::string out;
  percent_encode_append(out, bytes);
  return out;
}

}  // namespace qv::core
