// quorvane._testing: internals of the shared library exposed for the test suite only.
#include "hooks.hpp"
#include "stub_docs.inc"

#include "py/module_support.hpp"

QV_MODULE(_testing, m) {
  qv::py::init_module(m);
  qv::testing::register_json_hooks(m);
  qv::testing::register_json_reader_hooks(m);
  qv::testing::register_watch_hooks(m);
  qv::testing::register_scrub_hooks(m);
  qv::testing::register_value_hooks(m);
  qv::testing::register_loop_hooks(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
