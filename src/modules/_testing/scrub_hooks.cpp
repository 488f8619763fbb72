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

// Both hooks register through this function, so the benchmark builds scrubbers from the same input
// that `scrub` tests. A credential pair that is absent is skipped.
void register_secrets(core::SecretScrubber& scrubber, const std::vector<std::string>& secrets,
                      const Credentials& url_credentials, const Credentials& basic_credentials) {
  for (const std::string& s : secrets) scrubber.add(s);
  if (url_credentials) scrubber.add_url_credentials(url_credentials->first, url_credentials->second);
  if (basic_credentials) scrubber.add_basic_credentials(basic_credentials->first, basic_credentials->second);
}

nb::tuple scrub(nb::bytes text, const std::vector<std::string>& secrets, const Credentials& url_credentials,
                const Credentials& basic_credentials, std::optional<std::size_t> max_bytes) {
  core::SecretScrubber scrubber;
  register_secrets(scrubber, secrets, url_credentials, basic_credentials);
  // The view points into the bytes object, which the `text` parameter keeps alive for the whole
  // call.
  std::string_view view(text.c_str(), text.size());
  core::ScrubWork work;
  // The choice depends on whether a limit was given, not on its value: max_bytes=0 still takes the
  // excerpt path. Both paths fill `work`, so the cost can be checked either way.
  std::string out = max_bytes ? scrubber.excerpt(view, *max_bytes, "...", &work) : scrubber.scrub(view, &work);
  // Returned as bytes, so the result need not be valid UTF-8.
  return nb::make_tuple(nb::bytes(out.data(), out.size()), work.steps, work.held);
}

/// Builds `count` scrubbers with these secrets, as a client does when it is made: what a
/// benchmark times to learn one build's cost.
void build_scrubbers(std::size_t count, const std::vector<std::string>& secrets, const Credentials& url_credentials,
                     const Credentials& basic_credentials) {
  // The arguments are already C++ strings here and the loop touches no Python object, so other
  // threads may run meanwhile.
  nb::gil_scoped_release released;
  for (std::size_t i = 0; i < count; ++i) {
    // A new scrubber for each round, because one scrubber builds its automaton only once; reusing
    // it would time a single build.
    core::SecretScrubber scrubber;
    register_secrets(scrubber, secrets, url_credentials, basic_credentials);
    // Asked for explicitly, since the automaton is otherwise not built until the first scrub, and
    // nothing is scrubbed here.
    scrubber.build();
  }
}

}  // namespace

void register_scrub_hooks(nb::module_ &m) {
  // Everything after `secrets` is keyword-only, so the two credential pairs, which have the same
  // shape, cannot be swapped by position.
  m.def("scrub", &scrub, "text"_a, "secrets"_a = std::vector<std::string>(), nb::kw_only(),
        "url_credentials"_a = nb::none(), "basic_credentials"_a = nb::none(), "max_bytes"_a = nb::none(),
        "A client's scrubber with these secrets (and credentials of a URL's user-info, as written in the URL, "
        "or of Basic authentication) applied to `text`, or its excerpt of `max_bytes`: (result, steps taken, "
        "most bytes held at once).");
  m.def("build_scrubbers", &build_scrubbers, "count"_a, "secrets"_a = std::vector<std::string>(), nb::kw_only(),
        "url_credentials"_a = nb::none(), "basic_credentials"_a = nb::none(),
        "Build `count` scrubbers with these secrets (and credentials, as `scrub` takes them) and drop them.");
  // The count covers the whole process, so a test has to compare the values before and after its
  // own work.
  m.def("scrubber_builds", &core::SecretScrubber::builds,
        "How many scrubber automata were built in this process (by any client or hook): one per scrubber, "
        "at its first scrub.");
}

}  // namespace qv::testing
