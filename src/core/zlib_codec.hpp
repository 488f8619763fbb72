// zlib streams (RFC 1950 around deflate) through the system's zlib. No Python; safe to call
// without the GIL.
#pragma once

#include <string>
#include <string_view>

namespace qv::core {

/// One zlib stream of `bytes` at compression `level` (0-9), as zlib's compress2 writes it.
/// Throws std::bad_alloc when memory runs out.
std::string zlib_compress(std::string_view bytes, int level);

/// Inflates the zlib stream at the start of `data`; bytes after the stream's end are ignored, as
/// Python's zlib.decompress ignores them. On failure returns false and puts in `error` the text
/// Python's zlib module reports, e.g. "Error -3 while decompressing data: incorrect header check".
bool zlib_decompress(std::string_view data, std::string& out, std::string& error);

}  // namespace qv::core
