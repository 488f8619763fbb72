"""Test double of the host's tracing module: spans are recorded in memory for assertions.

`start_span` is a context manager yielding a `Span`; every span, finished or not, is appended to
`spans` when it starts. `reset()` empties the record (the test suite calls it before each test).
"""

from __future__ import annotations

import contextlib
import json
from dataclasses import dataclass, field
from typing import Any, Iterator


@dataclass
class Span:
    name: str
    kind: str | None
    tracer_name: str | None
    attributes: dict[str, Any] = field(default_factory=dict)
    errors: list[BaseException] = field(default_factory=list)
    documents: list[dict] = field(default_factory=list)
    ended: bool = False
    # What left the span's context: the exception type given to __exit__, None when it ended cleanly.
    exit_exception: type[BaseException] | None = None


spans: list[Span] = []


def reset() -> None:
    spans.clear()


def find(name: str) -> list[Span]:
    """The recorded spans with that name, in start order."""
    return [s for s in spans if s.name == name]


@contextlib.contextmanager
def start_span(name: str, *, kind: str | None = None, attributes: dict[str, Any] | None = None,
               tracer_name: str | None = None) -> Iterator[Span]:
    span = Span(name=name, kind=kind, tracer_name=tracer_name, attributes=dict(attributes or {}))
    spans.append(span)
    try:
        yield span
    except BaseException as exc:
        span.exit_exception = type(exc)
        raise
    finally:
        span.ended = True


def set_span_attributes(span: Span, attributes: dict[str, Any]) -> None:
    span.attributes.update(attributes)


def serialize_for_span(value: Any) -> str:
    return json.dumps(value, default=str)


def record_span_error(span: Span, error: BaseException) -> None:
    span.errors.append(error)


def attach_retrieval_documents(span: Span, documents: list[dict]) -> None:
    span.documents.extend(documents)
