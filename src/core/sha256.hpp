// SHA-256 digests through OpenSSL's libcrypto. No Python; safe to call without the GIL and from
// several threads at once.
#pragma once

#include <string>
#include <string_view>

namespace qv::core {

/// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits. Throws std::runtime_error
/// only when libcrypto itself fails (no SHA-256 provider).
std::string sha256_hex(std::string_view bytes);

}  // namespace qv::core
