// The document key rule. No Python, no I/O.
#include "core/document_key.hpp"

namespace qv::core {

namespace {

constexpr bool is_key_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
       c == U'-';
}

/// Shared body for the three code-unit widths; each unit is one code point.
template <typename CharT>
std::string sanitize(const CharT* data, std::size_t size) {
  std::string out;
  // The "e" prefix is decided by the first mapped character, which is "_" exactly when the
  // first code point is "_" or not a key character.
  const bool prefix = size > 0 && (static_cast<char32_t>(data[0]) == U'_' || !is_key_char(data[0]));
  const std::size_t keep = std::min(size + (prefix ? 1 : 0), kMaxDocumentKeyLength);
  out.reserve(keep);
  if (prefix) out.push_back('e');
  for (std::size_t i = 0; out.size() < keep; ++i) {
    const auto c = static_cast<char32_t>(data[i]);
    out.push_back(is_key_char(c) ? static_cast<char>(c) : '_');
  }
  return out;
}

}  // namespace

std::string sanitize_document_key(std::u32string_view code_points) {
  return sanitize(code_points.data(), code_points.size());
}

std::string sanitize_document_key_latin1(std::string_view latin1) {
  return sanitize(reinterpret_cast<const unsigned char*>(latin1.data()), latin1.size());
}

std::string sanitize_document_key_ucs2(std::u16string_view ucs2) { return sanitize(ucs2.data(), ucs2.size()); }

}  // namespace qv::core
