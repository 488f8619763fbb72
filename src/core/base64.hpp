// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks). No Python.
#pragma once

#include <string>
#include <string_view>

namespace qv::core {

/// The base64 text of `bytes`, padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

/// Decodes base64 leniently, the way Python's `base64.b64decode` does without validation:
/// characters outside the alphabet are skipped, and decoding stops at the padding that completes
/// a quantum. A quantum left unfinished fails. On failure returns false and puts in `error` the
/// message Python's binascii module gives for the same input.
bool base64_decode_lenient(std::string_view text, std::string& out, std::string& error);

}  // namespace qv::core
