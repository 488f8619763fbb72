// HTTP header values. No Python, no I/O.
#include "core/header_value.hpp"

namespace qv::core {

bool is_header_value_safe(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace qv::core
