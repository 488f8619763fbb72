"""Test-only entry points of the Redis protocol layers (developer builds)."""

from typing import Any

def read_replies(chunks: list[bytes], *, password: bytes | None = None) -> list[Any]:
    """Every complete reply one reader makes of `chunks`; with `password`, taken out of its errors as a client's reader does."""
def encode(*args: str | bytes | int | float) -> bytes: ...
def parse_url(url: str) -> dict[str, Any]: ...
def write_buffer_capacity(client: Any) -> int:
    """Bytes reserved by the write buffers of a Redis client's connections."""
