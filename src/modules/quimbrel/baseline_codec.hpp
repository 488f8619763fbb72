// The stored form of a file baseline: SHA-256 of the UTF-8 text, its line count, and the text as a
// zlib stream (level 3) in standard base64; and the way back. The encoding and decoding functions
// need no GIL; the UTF-8 view is taken with it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::quimbrel {

namespace nb = nanobind;

/// Texts at least this long (in UTF-8 bytes, summed over a batch) are encoded with the GIL
/// released; below it the release and re-acquisition cost more than they let other threads gain.
inline constexpr std::size_t kReleaseGilBytes = 64 * 1024;

/// The UTF-8 bytes of a str. `owner` keeps them alive: the str itself for ASCII text (whose data
/// already is UTF-8), else a new bytes object. Raises TypeError for anything but a str and
/// UnicodeEncodeError for lone surrogates, as str.encode("utf-8") does.
struct Utf8Text {
  nb::object owner;
  std::string_view bytes;
};
Utf8Text utf8_text(nb::handle content);

struct EncodedBaseline {
  std::string content_hash;  ///< 64 lowercase hexadecimal digits
  std::size_t line_count = 0;  ///< line-feed characters in the text
  std::string zlib_b64;      ///< base64 of the zlib stream
};

/// Hashes, counts and compresses UTF-8 text. Pure C++: safe without the GIL.
EncodedBaseline encode_baseline(std::string_view utf8);

/// Why a payload could not be decoded: which Python error kind the step raises, and its text.
enum class DecodeStep { base64, zlib };
struct DecodeFailure {
  DecodeStep step;
  std::string message;
};

/// Base64-decodes (leniently) and inflates ASCII payload bytes. Pure C++: safe without the GIL.
/// Returns false with `failure` filled when either step fails.
bool decode_payload(std::string_view ascii, std::string& out, DecodeFailure& failure);

}  // namespace qv::quimbrel
