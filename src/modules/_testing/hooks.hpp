// Registration functions of the test-only hooks, one per area of the shared library.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::testing {

void register_json_hooks(nanobind::module_ &m);
void register_json_reader_hooks(nanobind::module_ &m);
void register_watch_hooks(nanobind::module_ &m);
void register_scrub_hooks(nanobind::module_ &m);
void register_value_hooks(nanobind::module_ &m);
void register_loop_hooks(nanobind::module_ &m);

}  // namespace qv::testing
