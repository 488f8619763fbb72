// Test hooks of the Python value helpers (py/pyvalue) that modules use but bind nowhere alone.
#include "hooks.hpp"
#include "py/pyvalue.hpp"

#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace qv::testing {

namespace {

nb::tuple unpack(nb::handle item, int count) {
  if (count < 1) throw nb::value_error("count must be at least 1");
  std::vector<nb::object> parts(static_cast<size_t>(count));
  qv::py::py_unpack(item, parts.data(), count);
  PyObject* tuple = PyTuple_New(count);
  if (!tuple) throw nb::python_error();
  nb::tuple out = nb::steal<nb::tuple>(tuple);
  for (int i = 0; i < count; ++i) PyTuple_SET_ITEM(out.ptr(), i, parts[i].release().ptr());
  return out;
}

}  // namespace

void register_value_hooks(nb::module_ &m) {
  m.def("unpack", &unpack, "item"_a.none(), "count"_a,
        "The `count` items of `item` as the modules unpack them (`a, b = item` for count 2).");
}

}  // namespace qv::testing
