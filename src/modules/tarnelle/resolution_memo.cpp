// The per-batch endpoint memo (see resolution_memo.hpp).
#include "resolution_memo.hpp"

namespace qv::tarnelle {

namespace {

// Keeps a stack of memos per thread, linked through `outer`: a scope pushes its own memo when
// built and pops it when destroyed, so scopes must end in reverse order.
thread_local ResolutionMemo* t_memo = nullptr;

}  // namespace

ResolutionMemoScope::ResolutionMemoScope(nb::handle client) {
  memo_.client = client.ptr();
  memo_.files_present = nb::steal(PySet_New(nullptr));
  if (!memo_.files_present.is_valid()) throw nb::python_error();
  memo_.outer = t_memo;
  t_memo = &memo_;
}

ResolutionMemoScope::~ResolutionMemoScope() { t_memo = memo_.outer; }

// Looks only at the innermost memo: while another client's scope is nested inside, the outer
// client gets nullptr and has to do without its memo.
ResolutionMemo* active_memo(nb::handle client) {
  return t_memo != nullptr && t_memo->client == client.ptr() ? t_memo : nullptr;
}

nb::object memo_get(nb::handle dict, nb::handle key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
  if (value == nullptr) {
    PyErr_Clear();  // absent, or unhashable
    return nb::object();
  }
  return nb::borrow(value);
}

void memo_set(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) PyErr_Clear();
}

}  // namespace qv::tarnelle
