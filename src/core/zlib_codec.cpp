// zlib compression and decompression of whole buffers. No Python.
#include "core/zlib_codec.hpp"

#include <zlib.h>

#include <climits>
#include <new>
#include <stdexcept>

namespace qv::core {

namespace {

/// The message Python's zlib module builds for a failed inflate.
std::string inflate_error(int err, const char* zmsg) {
  // zlib's own message wins when there is one; the switch only fills in for codes that come
  // without. A code not listed, such as Z_NEED_DICT (2), gives just "Error 2 while decompressing
  // data".
  if (!zmsg) {
    switch (err) {
      case Z_BUF_ERROR: zmsg = "incomplete or truncated stream"; break;
      case Z_STREAM_ERROR: zmsg = "inconsistent stream state"; break;
      case Z_DATA_ERROR: zmsg = "invalid input data"; break;
      default: break;
    }
  }
  std::string text = "Error " + std::to_string(err) + " while decompressing data";
  if (zmsg) text += std::string(": ") + zmsg;
  return text;
}

}  // namespace

std::string zlib_compress(std::string_view bytes, int level) {
  // Deflate in one call when the input fits zlib's 32-bit counters, otherwise stream it through.
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) throw std::bad_alloc();
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  size_t in_left = bytes.size();
  size_t produced = 0;
  int err = Z_OK;
  // The body runs at least once, so empty input still reaches Z_FINISH and yields a complete
  // stream.
  do {
    const uInt in_chunk = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
    zs.avail_in = in_chunk;
    in_left -= in_chunk;
    const int flush = in_left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output window means deflate may hold more, so it is called again before
    // the next input chunk replaces avail_in.
    do {
      if (produced == out.size()) out.resize(out.size() * 2 + 64);
      const size_t room = out.size() - produced;
      // Set again on each pass because the resize above may have moved the buffer.
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
      const uInt before = zs.avail_out;
      err = deflate(&zs, flush);
      produced += before - zs.avail_out;
    } while (zs.avail_out == 0 && err != Z_STREAM_END);
  } while (in_left > 0);
  deflateEnd(&zs);
  if (err != Z_STREAM_END) throw std::runtime_error("zlib failed to finish a stream");
  out.resize(produced);
  return out;
}

// Returns false with `error` set and `out` empty for bad or truncated data; running out of memory
// throws instead. Bytes after the end of the stream are ignored.
bool zlib_decompress(std::string_view data, std::string& out, std::string& error) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
  out.clear();
  // A first guess, doubled when full: 100 input bytes start with 656 bytes of room, then 1312.
  out.resize(data.size() * 4 + 256);
  size_t produced = 0;
  size_t in_left = data.size();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  int err = Z_OK;
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      const uInt chunk = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
      zs.avail_in = chunk;
      in_left -= chunk;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    const size_t room = out.size() - produced;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
    const uInt before = zs.avail_out;
    err = inflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (err == Z_STREAM_END) break;
    if (err == Z_MEM_ERROR) {
      inflateEnd(&zs);
      throw std::bad_alloc();
    }
    // With Z_FINISH, inflate also returns Z_BUF_ERROR when the output is merely full, so that code
    // alone does not prove truncation.
    if (err == Z_OK || err == Z_BUF_ERROR) {
      // Progress is possible only with more room or more input; without either the stream is cut.
      if (zs.avail_out == 0 || (zs.avail_in == 0 && in_left > 0)) continue;
      err = Z_BUF_ERROR;
      // Cleared so that inflate_error picks its own text for Z_BUF_ERROR, "incomplete or truncated
      // stream".
      zs.msg = nullptr;
    }
    error = inflate_error(err, zs.msg);
    inflateEnd(&zs);
    out.clear();
    return false;
  }
  inflateEnd(&zs);
  out.resize(produced);
  return true;
}

}  // namespace qv::core
