// One translation of C++ exceptions to Python ones, and the ordinary-error test.
#include "py/errors.hpp"

#include "py/pyvalue.hpp"

#include <new>
#include <stdexcept>

namespace qv::py {

namespace {

// `runtime_error` and any kind without its own case end up as RuntimeError.
PyObject* builtin_type(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
  }
}

/// Sets the Python error indicator for `error`.
void set_error(std::exception_ptr error) noexcept {
  // Rethrowing recovers the dynamic type, so `error` must not be null. The first matching handler
  // wins: both nanobind types also derive from std::exception, so they have to stay above that
  // handler. For example, the std::out_of_range from vector::at() becomes IndexError, while a
  // plain std::runtime_error falls through to RuntimeError.
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (nb::builtin_exception& e) {
    PyErr_SetString(builtin_type(e.type()), e.what());
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace

nb::python_error python_error_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    // Keeps the original Python exception object; the move empties the caught exception, so treat
    // `error` as used up.
    return std::move(e);
  } catch (...) {
    // The default nb::python_error constructor takes over the pending Python error, so the
    // indicator must be set first; afterwards it is clear again.
    set_error(std::current_exception());
    return nb::python_error();
  }
}

// Call only inside a catch block; elsewhere std::current_exception() is null.
nb::python_error current_python_error() { return python_error_of(std::current_exception()); }

// Also needs an active handler, but leaves the indicator set, as a C-API function returning NULL
// requires.
void set_python_error_from_current() noexcept { set_error(std::current_exception()); }

// False for CancelledError, KeyboardInterrupt, SystemExit and GeneratorExit, which derive from
// BaseException directly.
bool is_ordinary_error(const nb::python_error& e) noexcept { return e.matches(PyExc_Exception); }

// Subclasses match too, such as ModuleNotFoundError.
bool is_import_or_attribute_error(const nb::python_error& e) noexcept {
  return e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError);
}

}  // namespace qv::py
