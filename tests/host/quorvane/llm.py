"""Test double of the host's language-model module: `get_llm_service()` and its coroutine
`summarize_commit(message, diff_stat)`.

The summary is deterministic: "Summary: " and the message's first line, then " (" and the number
of diff characters seen, " diff chars)". Tests steer it through `control`: a reply per message
(any value, returned as is: blank text, a number), an error per message or for every call, a
gate (an asyncio.Event the call awaits before answering) and a log of the calls. `reset()`
restores all of it; the process-wide service itself survives, as the host's does.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field


@dataclass
class Control:
    replies: dict[str, object] = field(default_factory=dict)         # message -> reply as is
    failures: dict[str, BaseException] = field(default_factory=dict)  # message -> error raised
    fail_all: BaseException | None = None
    gate: asyncio.Event | None = None
    calls: list[tuple[str, str]] = field(default_factory=list)


control = Control()


def reset() -> None:
    global control
    control = Control()


def summary_for(message: str, diff_stat: str) -> str:
    """The summary the double gives for these arguments when no reply or failure is set."""
    first = message.strip().splitlines()[0] if message.strip() else ""
    return f"Summary: {first} ({len(diff_stat)} diff chars)"


class LLMService:
    async def summarize_commit(self, message: str, diff_stat: str):
        control.calls.append((message, diff_stat))
        if control.gate is not None:
            await control.gate.wait()
        if control.fail_all is not None:
            raise control.fail_all
        if message in control.failures:
            raise control.failures[message]
        if message in control.replies:
            return control.replies[message]
        return summary_for(message, diff_stat)


_llm_service: LLMService | None = None


def get_llm_service() -> LLMService:
    global _llm_service
    if _llm_service is None:
        _llm_service = LLMService()
    return _llm_service
