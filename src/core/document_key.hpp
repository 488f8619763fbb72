// The document key rule of the graph store: any code point outside [A-Za-z0-9_-] becomes "_",
// a leading "_" gets an "e" in front, and the result is cut to 254 characters.
// No Python here: callers hand over the code points of their text.
#pragma once

#include <cstddef>
#include <algorithm>
#include <string>
#include <string_view>

namespace qv::core {

/// Longest key the rule produces (characters, and bytes: the result is ASCII).
inline constexpr std::size_t kMaxDocumentKeyLength = 254;

/// Applies the key rule to a sequence of Unicode code points. One code point outside the
/// allowed set (however many bytes it takes in UTF-8) becomes exactly one "_".
std::string sanitize_document_key(std::u32string_view code_points);

/// Same rule over Latin-1 text (code points 0-255, one byte each), the common case.
std::string sanitize_document_key_latin1(std::string_view latin1);

/// Same rule over UCS-2 text (code points up to U+FFFF).
std::string sanitize_document_key_ucs2(std::u16string_view ucs2);

}  // namespace qv::core
