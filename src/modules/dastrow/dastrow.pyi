"""Which optional capabilities the native core `quorvane_core_py` was built with."""

import json as json
import logging as logging

logger: logging.Logger
_cached_capabilities: set[str] | None

def _load_capabilities() -> set[str]:
    """The capability names reported by the native core's handshake; cached for the process.

    A missing native core (an import failure) caches an empty set; any other failure is raised
    and the handshake is tried again on the next call.
    """

def require_capability(name: str, context: str) -> None:
    """Return None when the native core offers `name`; raise RuntimeError naming `context` otherwise."""
