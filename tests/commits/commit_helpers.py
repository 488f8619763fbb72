"""Helpers of the commit processing tests: the module's log lines and what the store holds.

A uniquely named module (not conftest) so that every test folder can be collected together.
"""

from __future__ import annotations

import asyncio

LOGGER = "quorvane.git.commits"


def lines(caplog, level=None) -> list[str]:
    """The module's log messages, optionally of one level, in order."""
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def stored_commits(store, repo="demo") -> dict[str, dict]:
    """sha -> stored document (without _id and _rev) of one repository."""
    rows = store._aql_list("FOR c IN commits FILTER c.repo == @repo RETURN c", {"repo": repo})
    return {r["commit_sha"]: {k: v for k, v in r.items() if k not in ("_id", "_rev")} for r in rows}


def edges(store, collection: str) -> list[dict]:
    return store._aql_list(f"FOR e IN {collection} RETURN e")


class CountingGate:
    """A gate for the doubles' `control.gate` that opens `opens` times (across every service that
    shares it), then stays shut for good; `reached` counts the awaits that arrived."""

    def __init__(self, opens: int):
        self.opens = opens
        self.reached = 0

    async def wait(self):
        self.reached += 1
        if self.reached > self.opens:
            await asyncio.Event().wait()
