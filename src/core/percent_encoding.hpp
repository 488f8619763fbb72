// Percent-encoding of one URL path segment or query value (RFC 3986), and its decoding. No
// Python, no I/O.
#pragma once

#include <string>
#include <string_view>

namespace qv::core {

/// Encodes every byte outside the unreserved set A-Z a-z 0-9 "-" "." "_" "~" as %XX, so a value
/// holding "/", "?", "#" or "%" stays inside its own path segment.
std::string percent_encode(std::string_view bytes);

/// Appends the encoded form of `bytes` to `out`.
void percent_encode_append(std::string& out, std::string_view bytes);

/// Decodes every "%XX" escape (either letter case); a "%" not followed by two hex digits stays
/// as it is.
std::string percent_decode(std::string_view text);

}  // namespace qv::core
