// Percent-encoding of URL path segments and query values. No Python, no I/O.
#include "core/percent_encoding.hpp"

namespace qv::core {

void percent_encode_append(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + bytes.size());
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

std::string percent_encode(std::string_view bytes) {
  std::string out;
  percent_encode_append(out, bytes);
  return out;
}

}  // namespace qv::core
