"""One translation of C++ exceptions for every call path: a bound function, a coroutine body and
an async iterator's step raise the same Python exception for the same C++ one."""

from __future__ import annotations

import pytest

from quorvane import _coro_testing as ct

KINDS = ["bad_alloc", "invalid_argument", "domain_error", "length_error", "out_of_range", "range_error",
         "overflow_error", "key_error", "attribute_error", "runtime_error"]


@pytest.mark.parametrize("kind", KINDS)
async def test_a_cpp_exception_reads_the_same_from_every_call_path(kind):
    with pytest.raises(BaseException) as bound:
        ct.raise_cpp(kind, "boom")
    with pytest.raises(BaseException) as body:
        await ct.raise_cpp_async(kind, "boom")
    with pytest.raises(BaseException) as step:
        await ct.raise_cpp_iterator(kind, "boom").__anext__()
    assert type(body.value) is type(bound.value) and type(step.value) is type(bound.value)
    assert str(body.value) == str(bound.value) == str(step.value)
