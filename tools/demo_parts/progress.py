"""The progress lines while the repository is indexed and while its commits are processed."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import re
import threading
import time

from demo_parts.output import count, shown, step
from demo_parts.stop import STOP


class ProgressLines:
    """The indexing's progress callback: a line about every `interval` seconds while files remain.
    `watch` adds lines while one file takes long (at least `interval` and two seconds), and while
    the run waits on a store (the pipeline tells which): those name the store, not the file."""

    LONG_FILE = 2.0

    def __init__(self, interval: float, store_wait: float = 0.0) -> None:
        self.interval = interval
        self.store_wait = store_wait  # how long a store call has been waited on when the pipeline says so
        self.next_at = time.monotonic() + interval
        self.last = None  # the latest progress and when it came
        self.last_at = time.monotonic()
        self.waiting: tuple[str, float] | None = None  # the store the run waits on, and since when

    def __call__(self, progress) -> None:
        now = time.monotonic()
        store = getattr(progress, "waiting_for", None)
        if store is not None:
            if self.waiting is None or self.waiting[0] != store:
                self.waiting = (store, now - self.store_wait)
            return
        self.waiting = None
        self.last, self.last_at = progress, now
        if not 0 < progress.files_done < progress.files_total or self.last_at < self.next_at:
            return
        self.next_at = self.last_at + self.interval
        step("progress", f"{progress.files_done} of {progress.files_total} files, "
                         f"{count(progress.entities, 'entity')}, {count(progress.relationships, 'relationship')}, "
                         f"{progress.files_per_second:.1f} files/s")

    async def watch(self) -> None:
        """Runs beside the index (cancelled when it ends): the store the run waits on, or the file
        in progress, while it takes long."""
        while True:
            await asyncio.sleep(0.5)
            now, last, waiting = time.monotonic(), self.last, self.waiting
            if last is None or now < self.next_at:
                continue
            done = (f"{last.files_done} of {last.files_total} files, {count(last.entities, 'entity')}, "
                    f"{count(last.relationships, 'relationship')}")
            if waiting is not None:
                store, since = waiting
                if now - since >= max(self.interval, self.LONG_FILE):
                    self.next_at = now + self.interval
                    step("progress", f"{done}; waiting {now - since:.0f} s for {store} to answer")
                continue
            current = last.next_file
            if current is None or now - self.last_at < max(self.interval, self.LONG_FILE):
                continue
            self.next_at = now + self.interval
            step("progress", f"{done}; at {shown(current)} for {now - self.last_at:.0f} s (parsing it or waiting for "
                             "a store)")


class CommitProgressLines(logging.Filter):
    """Turns the commit stages' progress log lines into a demo line about every `interval` seconds
    (commits done of the stage's total) while the stage has commits left; the stages' other info
    lines are not shown, their warnings are. `read_of` follows the counts when the demo reads only
    the latest commits of a longer history. When no line has come for `interval` and two seconds
    (a commit that takes long), `tick` adds one with the time the commit in progress has taken,
    about every `interval` seconds: it runs on a thread of its own, as the stages' store calls
    hold the loop's thread."""

    STAGES = {"Ingest": "ingesting", "Embedding": "embedding", "Summary": "summarising"}
    PROGRESS = re.compile(r"(Ingest|Embedding|Summary) progress: (\d+)/(\d+) commits$")
    FOUND = re.compile(r"Found (\d+) commits to process$")
    # the stages run in this order, each one loading the commits again
    COMPLETE = re.compile(r"Commit (ingestion|embedding) complete: ")
    NEXT = {"ingestion": "embedding", "embedding": "summarising"}
    LONG_COMMIT = 2.0

    def __init__(self, interval: float, read_of: str = "") -> None:
        super().__init__()
        self.interval = interval
        self.read_of = read_of
        self.next_at = time.monotonic() + interval
        self.stage, self.done, self.total = "ingesting", 0, None
        self.since = time.monotonic()  # when the commit in progress began
        self.shown_at = time.monotonic()  # when the last line was shown
        self.lock = threading.Lock()
        self.stopped = threading.Event()

    def counts(self) -> str:
        return f"{self.stage} commits: {self.done} of {self.total} done{self.read_of}"

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno >= logging.WARNING:
            return True
        message = record.getMessage()
        with self.lock:
            now = time.monotonic()
            if found := self.PROGRESS.match(message):
                self.stage = self.STAGES[found.group(1)]
                self.done, self.total = int(found.group(2)), int(found.group(3))
                self.since = now
                if self.done < self.total and now >= self.next_at:
                    self.next_at, self.shown_at = now + self.interval, now
                    step("progress", self.counts())
            elif found := self.FOUND.match(message):
                self.done, self.total, self.since = 0, int(found.group(1)), now
            elif found := self.COMPLETE.match(message):
                self.stage, self.total = self.NEXT[found.group(1)], None
        return False

    def tick(self) -> None:
        """Runs beside the stages until `stopped` is set: the commit in progress, while no line has
        come for long (and no signal has stopped the demo)."""
        while not self.stopped.wait(0.5):
            with self.lock:
                now = time.monotonic()
                if (self.total is None or self.done >= self.total or now < self.next_at
                        or now - self.shown_at < max(self.interval, self.LONG_COMMIT) or STOP.stopping):
                    continue
                self.next_at, self.shown_at = now + self.interval, now
                taking = now - self.since
                # the time of the commit in progress only once it is long
                step("progress", self.counts() + (f"; commit {self.done + 1} for {taking:.0f} s"
                                                  if taking >= self.LONG_COMMIT else ""))


@contextlib.contextmanager
def commit_progress_lines(interval: float, read_of: str = ""):
    """While the commit stages run, their info lines reach the filter that shows their progress,
    and its timer thread runs."""
    commits_logger = logging.getLogger("quorvane.git.commits")
    progress = CommitProgressLines(interval, read_of)
    ticker = threading.Thread(target=progress.tick, name="demo-commit-progress", daemon=True)
    level = commits_logger.level
    commits_logger.addFilter(progress)
    commits_logger.setLevel(logging.INFO)
    ticker.start()
    try:
        yield
    finally:
        progress.stopped.set()
        ticker.join()
        commits_logger.setLevel(level)
        commits_logger.removeFilter(progress)
