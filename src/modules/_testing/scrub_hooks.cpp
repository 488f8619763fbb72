// Test hooks of the secret scrubber: what a client's error text would show, and the work it took.
#include "core/secret_scrub.hpp"
#include "hooks.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace qv::testing {

namespace {

using Credentials = std::optional<std::pair<std::string, std::string>>;

nb::tuple scrub(nb::bytes text, const std::vector<std::string>& secrets, const Credentials& url_credentials,
                const Credentials& basic_credentials, std::optional<std::size_t> max_bytes) {
  core::SecretScrubber scrubber;
  for (const std::string& s : secrets) scrubber.add(s);
  if (url_credentials) scrubber.add_url_credentials(url_credentials->first, url_credentials->second);
  if (basic_credentials) scrubber.add_basic_credentials(basic_credentials->first, basic_credentials->second);
  std::string_view view(text.c_str(), text.size());
  core::ScrubWork work;
  std::string out = max_bytes ? scrubber.excerpt(view, *max_bytes, "...", &work) : scrubber.scrub(view, &work);
  return nb::make_tuple(nb::bytes(out.data(), out.size()), work.steps, work.held);
}

}  // namespace

void register_scrub_hooks(nb::module_ &m) {
  m.def("scrub", &scrub, "text"_a, "secrets"_a = std::vector<std::string>(), nb::kw_only(),
        "url_credentials"_a = nb::none(), "basic_credentials"_a = nb::none(), "max_bytes"_a = nb::none(),
        "A client's scrubber with these secrets (and credentials of a URL's user-info, as written in the URL, "
        "or of Basic authentication) applied to `text`, or its excerpt of `max_bytes`: (result, steps taken, "
        "most bytes held at once).");
}

}  // namespace qv::testing
