// The binding layer's one error policy: how a C++ exception becomes a Python one, which Python
// errors count as ordinary failures. Needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

namespace qv::py {

namespace nb = nanobind;

/// The Python exception a C++ exception stands for, translated as nanobind translates one that
/// leaves a bound function, so a failure reads the same from every call path (a coroutine body, a
/// callback, a guarded region): nb::python_error is returned as it is; nb::builtin_exception
/// becomes its Python type; std::bad_alloc MemoryError; std::invalid_argument, domain_error,
/// length_error and range_error ValueError; std::out_of_range IndexError; std::overflow_error
/// OverflowError; any other exception RuntimeError with its what().
nb::python_error python_error_of(std::exception_ptr error);

/// python_error_of the exception being handled (call inside a catch block).
nb::python_error current_python_error();

/// As current_python_error, for C-API code: sets the Python error indicator. Never throws.
void set_python_error_from_current() noexcept;

/// True for an ordinary failure: an instance of Exception. Cancellation (asyncio.CancelledError),
/// KeyboardInterrupt and SystemExit are not, and pass through every "catch every error".
bool is_ordinary_error(const nb::python_error& e) noexcept;

/// `except (ImportError, AttributeError)`: a host part that cannot be bound (a missing module or
/// a missing name in it).
bool is_import_or_attribute_error(const nb::python_error& e) noexcept;

}  // namespace qv::py
