// The rule every HTTP header value a client sends must keep. No Python, no I/O.
#pragma once

#include <string_view>

namespace qv::core {

/// True when `value` may go out as an HTTP header value: it holds no control character
/// (bytes 0x00-0x1F and 0x7F) other than the horizontal tab. A CR or LF would end the header
/// line and let the rest of the value add header lines of its own (or a body) to the request.
bool is_header_value_safe(std::string_view value);

}  // namespace qv::core
