"""Internals of the shared native library, exposed for the test suite only."""

from typing import Any

def json_dumps(obj: Any, compact: bool = False, ensure_ascii: bool = True, allow_nan: bool = True) -> str: ...
