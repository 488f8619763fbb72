// Test hooks for the JSON reader.
#include "hooks.hpp"

#include "py/json_reader.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qv::testing {

void register_json_reader_hooks(nb::module_ &m) {
  m.def(
      "json_loads",
      [](nb::bytes data) { return qv::py::json_read(std::string_view(data.c_str(), data.size())); },
      "data"_a, "Parse JSON bytes with the native reader.");
}

}  // namespace qv::testing
