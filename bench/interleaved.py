"""Interleaved timing shared by the benchmarks: the sides of a comparison take turns round by
round (A B, then B A, and so on), so a change in the machine's load falls on all of them alike.

Each call is timed for wall time (`time.perf_counter`) and for the CPU time of this process
(`time.process_time`); servers run in their own processes, so process CPU is the client's own
work. Results are medians with the spread (lowest and highest round); a ratio is the median of
the per-round ratios, so each ratio compares two calls made moments apart.

    from interleaved import interleave
    times = interleave({"ours": ours, "peer": peer}, rounds=9)
    print(times["ours"].wall.text(1e3), times.ratio("peer", "ours", "cpu").text())
"""

from __future__ import annotations

import inspect
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable


@dataclass
class Series:
    """One measure of one side, a value per round."""

    values: list[float] = field(default_factory=list)

    @property
    def median(self) -> float:
        return statistics.median(self.values)

    @property
    def low(self) -> float:
        return min(self.values)

    @property
    def high(self) -> float:
        return max(self.values)

    def text(self, scale: float = 1.0, digits: int = 1, suffix: str = "") -> str:
        """'12.3 (11.8-14.0)': the median and the spread, each multiplied by scale."""
        m, lo, hi = (f"{v * scale:,.{digits}f}" for v in (self.median, self.low, self.high))
        return f"{m}{suffix} ({lo}-{hi})"


@dataclass
class Side:
    wall: Series = field(default_factory=Series)
    cpu: Series = field(default_factory=Series)


class Results(dict):
    """Side name -> Side, plus per-round ratios between two sides."""

    def ratio(self, slower: str, faster: str, measure: str = "cpu") -> Series:
        """Per-round ratios slower/faster of a measure ("wall" or "cpu")."""
        a = getattr(self[slower], measure).values
        b = getattr(self[faster], measure).values
        return Series([x / y if y > 0 else float("inf") for x, y in zip(a, b)])


def _orders(names: list[str], rounds: int):
    for r in range(rounds):
        yield r, names if r % 2 == 0 else names[::-1]


def _record(side: Side, w0: float, c0: float) -> None:
    side.wall.values.append(time.perf_counter() - w0)
    side.cpu.values.append(time.process_time() - c0)


def _takes_round(fn: Callable) -> bool:
    try:
        return len(inspect.signature(fn).parameters) > 0
    except (TypeError, ValueError):
        return False


def interleave(sides: dict[str, Callable[..., Any]], rounds: int, warmup: int = 1) -> Results:
    """Calls each side `warmup` times, then `rounds` times in turn. A side's callable may take
    the round number (0 for warm-up calls, 1.. for measured rounds)."""
    names = list(sides)
    takes = {n: _takes_round(sides[n]) for n in names}
    for _ in range(warmup):
        for n in names:
            sides[n](0) if takes[n] else sides[n]()
    out = Results({n: Side() for n in names})
    for r, order in _orders(names, rounds):
        for n in order:
            w0, c0 = time.perf_counter(), time.process_time()
            sides[n](r + 1) if takes[n] else sides[n]()
            _record(out[n], w0, c0)
    return out


async def interleave_async(sides: dict[str, Callable[..., Awaitable[Any]]], rounds: int,
                           warmup: int = 1) -> Results:
    """As `interleave`, for coroutine functions awaited on the running loop."""
    names = list(sides)
    takes = {n: _takes_round(sides[n]) for n in names}
    for _ in range(warmup):
        for n in names:
            await (sides[n](0) if takes[n] else sides[n]())
    out = Results({n: Side() for n in names})
    for r, order in _orders(names, rounds):
        for n in order:
            w0, c0 = time.perf_counter(), time.process_time()
            await (sides[n](r + 1) if takes[n] else sides[n]())
            _record(out[n], w0, c0)
    return out
