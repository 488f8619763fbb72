// Secrets out of error and log text. No Python, no I/O.
#include "core/secret_scrub.hpp"

#include "core/base64.hpp"
#include "core/percent_encoding.hpp"

#include <algorithm>

namespace qv::core {

void SecretScrubber::add(std::string_view secret) {
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void SecretScrubber::add_url_credentials(std::string_view user, std::string_view password) {
  if (password.empty()) return;
  add(password);
  std::string plain_user = percent_decode(user), plain_password = percent_decode(password);
  add(plain_password);
  add(std::string(user) + ":" + std::string(password));
  add(base64_encode(plain_user + ":" + plain_password));
}

std::string SecretScrubber::scrub(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_)
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  return out;
}

std::string SecretScrubber::excerpt(std::string_view text, std::size_t max_bytes) const {
  std::string out = scrub(text);
  if (out.size() <= max_bytes) return out;
  out.resize(max_bytes);
  out += "...";
  return out;
}

}  // namespace qv::core
