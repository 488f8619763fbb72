// The capability gate over the native core: one handshake per process, then set look-ups.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::dastrow {

namespace nb = nanobind;

/// The module object, set once at import; the cache slot and the functions are its attributes.
extern nb::handle g_module;

nb::object load_capabilities();
void require_capability(nb::handle name, nb::handle context);

}  // namespace qv::dastrow
