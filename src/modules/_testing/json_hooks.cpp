// Test hooks for the JSON writer.
#include "hooks.hpp"

#include "py/json_writer.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qv::testing {

void register_json_hooks(nb::module_ &m) {
  m.def(
      "json_dumps",
      [](nb::handle obj, bool compact, bool ensure_ascii, bool allow_nan) {
        return qv::py::json_dumps_str(obj, qv::py::JsonStyle{compact, ensure_ascii, allow_nan});
      },
      "obj"_a.none(), "compact"_a = false, "ensure_ascii"_a = true, "allow_nan"_a = true);
  // The same with the string scan of builds without SSE2.
  m.def(
      "json_dumps_portable",
      [](nb::handle obj, bool compact, bool ensure_ascii) {
        std::string text;
        qv::py::detail::json_write_portable(text, obj, qv::py::JsonStyle{compact, ensure_ascii, true});
        return nb::str(text.data(), text.size());
      },
      "obj"_a.none(), "compact"_a = false, "ensure_ascii"_a = true);
  // The wire form as bytes, reusing one buffer from call to call as the clients do.
  m.def(
      "json_dumps_wire",
      [](nb::handle obj) {
        thread_local std::string buffer;
        buffer.clear();
        qv::py::json_write(buffer, obj, qv::py::kWire);
        nb::bytes out(buffer.data(), buffer.size());
        if (buffer.capacity() > (size_t(64) << 20)) std::string().swap(buffer);
        return out;
      },
      "obj"_a.none());
}

}  // namespace qv::testing
