"""Internals of the shared native library, exposed for the test suite only."""

from collections.abc import Sequence
from typing import Any

def json_dumps(obj: Any, compact: bool = False, ensure_ascii: bool = True, allow_nan: bool = True) -> str: ...
def json_dumps_portable(obj: Any, compact: bool = False, ensure_ascii: bool = True) -> str: ...
def json_dumps_wire(obj: Any) -> bytes: ...
def json_loads(data: bytes) -> Any:
    """Parse JSON bytes with the native reader."""
def limit_file_watches(n: int) -> None:
    """Refuse directory watches beyond n per watch with ENOSPC, as the kernel does at
    fs.inotify.max_user_watches; a negative n lifts the limit."""
def loop_listeners() -> int:
    """How many listeners hear of the running loop's close (the clients' connections and
    handles bound to it)."""
def loop_held() -> int:
    """How many futures and tasks the running loop keeps for the clients that wait on them."""
def unpack(item: Any, count: int) -> tuple[Any, ...]:
    """The `count` items of `item` as the modules unpack them (`a, b = item` for count 2)."""
def scrub(
    text: bytes,
    secrets: Sequence[str] = [],
    *,
    url_credentials: tuple[str, str] | None = None,
    basic_credentials: tuple[str, str] | None = None,
    max_bytes: int | None = None,
) -> tuple[bytes, int, int]: ...
def build_scrubbers(
    count: int,
    secrets: Sequence[str] = [],
    *,
    url_credentials: tuple[str, str] | None = None,
    basic_credentials: tuple[str, str] | None = None,
) -> None:
    """Build `count` scrubbers with these secrets (and credentials, as `scrub` takes them) and drop them."""
def scrubber_builds() -> int:
    """How many scrubber automata were built in this process (by any client or hook): one per scrubber, at its first scrub."""
