"""Helpers of the file baseline tests: log lines and the Python peer's encoding and decoding."""

from __future__ import annotations

import base64
import hashlib
import zlib

LOGGER = "quorvane.indexer.quimbrel"


def messages(caplog, logger=LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == logger]


def python_payload(text: str) -> str:
    """The stored form as the Python peer computes it."""
    return base64.b64encode(zlib.compress(text.encode("utf-8"), 3)).decode("ascii")


def python_decode(payload):
    """The read path as the Python peer runs it: the text, or the error's text."""
    try:
        return zlib.decompress(base64.b64decode(payload.encode("ascii"))).decode("utf-8")
    except Exception as e:  # noqa: BLE001 - the message is what is compared
        return ("error", str(e))


def sha256(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
