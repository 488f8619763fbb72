"""Demo: the main job end to end. Index a repository, search it, keep it current, search again.

Starts a real redis-server and the ArangoDB and Qdrant stand-ins on free loopback ports (or uses
the servers named by --arango-url, --qdrant-url and --redis-url, or by QUORVANE_ARANGO_URL,
QUORVANE_QDRANT_URL and QUORVANE_REDIS_URL; the ArangoDB login comes from QUORVANE_ARANGO_USER
and QUORVANE_ARANGO_PASSWORD). Works on a temporary copy of the repository: the sample in
examples/sample-repo, made into a git repository with a few commits, or DIRECTORY.

Through the reference host in examples/host (settings, indexing pipeline) and the native core
double in tests/host, it scans the repository under its fenced index lock, writes entities,
files and relationships to the graph store and dense plus sparse points to the vector store,
ingests, summarises and embeds the commits, answers hybrid searches (then the same one from the
cache), watches the repository while a file changes and finds the change, and sums up the
stores' statistics. Each step prints one line.

How long a server may take to answer: QUORVANE_DEMO_ARANGO_TIMEOUT, seconds one request to the
graph store may take (default: its client's own limit, 60 s), and QUORVANE_DEMO_REDIS_TIMEOUT,
seconds the cache has to answer the demo's first contact (default 10 s).
"""

from __future__ import annotations

import signal

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
if __name__ == "__main__":
    # Held back until the stop path is in place, then acted on (tools/demo starts the interpreter
    # with them held back already, so that none comes while it starts)
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

import argparse
import asyncio
import contextlib
import json
import logging
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import warnings


def printable(text: str, keep_line_feeds: bool = False) -> str:
    """The text with every character that a terminal would not show as itself (a control character
    of C0 or C1, DEL, a line or paragraph separator, a bidirectional control) written as its
    escape, as in a string literal: \\r, \\x1b, \\u2028. A line feed stays one when asked."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() or (keep_line_feeds and c == "\n") else repr(c)[1:-1] for c in text)


def end_processes(own_session: bool) -> None:
    """Ends what this process started and everything that started in turn, found through /proc
    (`own_session`: only those in this process's session, the commands of the steps; the servers
    run in sessions of their own): SIGTERM, and SIGKILL to those still running a second later."""
    parents: dict[int, list[tuple[int, str, int]]] = {}  # parent -> (pid, start time, session)
    for entry in os.listdir("/proc"):
        info = _process_stat(entry) if entry.isdigit() else None
        if info is not None and info[0] != "Z":
            parents.setdefault(info[1], []).append((int(entry), info[3], info[2]))
    session = os.getsid(0)
    found, todo = [], [os.getpid()]
    while todo:
        for pid, started, sid in parents.get(todo.pop(), []):
            todo.append(pid)
            if not own_session or sid == session:
                found.append((pid, started))
    for signum in (signal.SIGTERM, signal.SIGKILL):
        found = _running(found)
        for pid, _ in found:
            with contextlib.suppress(OSError):
                os.kill(pid, signum)
        deadline = time.monotonic() + 1.0
        while found and time.monotonic() < deadline:
            time.sleep(0.01)
            found = _running(found)


def _running(processes: list[tuple[int, str]]) -> list[tuple[int, str]]:
    """Those of the (pid, start time) pairs that still run: the same process (not a later one with
    its pid), and not one that has ended and waits to be reaped."""
    return [(pid, started) for pid, started in processes
            if (info := _process_stat(str(pid))) is not None and info[3] == started and info[0] != "Z"]


def _process_stat(pid: str) -> tuple[str, int, int, str] | None:
    """(state, parent pid, session, start time) of a process, or None when it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            stat_line = fh.read()
    except OSError:
        return None
    fields = stat_line[stat_line.rindex(")") + 2:].split()  # after the name, which may hold anything
    return fields[0], int(fields[1]), int(fields[3]), fields[19]


class Stop:
    """The one way the demo ends at SIGINT or SIGTERM, whatever it is doing: the servers it started
    are stopped, the processes its steps started are ended, its working copy is removed, and one
    `demo: stopped` line is printed, the last; exit code 128 + the first signal's number.

    The interpreter's C-level handler writes each signal's number to the wakeup descriptor at
    once, whatever the main thread is doing; a thread of this object reads it (`_watch`). A
    Python-level handler, by contrast, runs only when the main thread runs Python code, never
    while it waits in a blocking call. At the first signal the thread asks the main thread to
    stop: the steps on the event loop are cancelled, and where the main thread is `interrupting`
    a KeyboardInterrupt stops its work; it then ends through `finish`. When it has not ended GRACE
    seconds after the signal (the loop's thread waits on a server that does not answer or on a
    git command), the thread ends the demo itself without it.

    Signals are held back until `install` has put this in place: one that came before is
    acted on then."""

    GRACE = 2.0

    def __init__(self) -> None:
        self.signum: int | None = None
        self.servers: list = []  # the stop functions of the servers the demo started
        self.workdir: str | None = None  # the working copy's temporary directory
        self._state = threading.Lock()  # signum, _steps, _over
        self._noted = threading.Event()
        self._steps = None  # (loop, task) while the steps run
        self._over = False  # the demo has ended without a signal: later ones change nothing
        self._interrupting = False
        self._seen = False  # by the main thread's handler, which may run before the thread notes it
        self._cleaning = threading.Lock()
        self._output = threading.Lock()
        self._told = False

    def install(self) -> None:
        """Handlers, wakeup descriptor and watching thread; then lets the signals in (main thread)."""
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._handler)
        wakeup_r, wakeup_w = os.pipe()
        os.set_blocking(wakeup_w, False)
        signal.set_wakeup_fd(wakeup_w, warn_on_full_buffer=False)
        threading.Thread(target=self._watch, args=(wakeup_r,), name="demo-stop", daemon=True).start()
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def _handler(self, signum, frame) -> None:
        """The Python-level handler (main thread): KeyboardInterrupt where the main thread is
        `interrupting`, once; elsewhere the signal is only seen, the watching thread acts."""
        self._seen = True
        if self._interrupting:
            self._interrupting = False
            raise KeyboardInterrupt

    def _watch(self, wakeup: int) -> None:
        while True:
            for signum in os.read(wakeup, 64):
                if self._note(signum):
                    time.sleep(self.GRACE)
                    self.finish(forced=True)

    def _note(self, signum: int) -> bool:
        """The first signal: noted, and the main thread asked to stop. Whether it was the first."""
        with self._state:
            if self._over or self.signum is not None or signum not in STOP_SIGNALS:
                return False
            self.signum = signum
            steps = self._steps
        self._noted.set()
        if self._interrupting:  # its handler may have run before: once more, now that it raises
            signal.pthread_kill(threading.main_thread().ident, signum)
        if steps is not None:
            loop, task = steps
            with contextlib.suppress(RuntimeError):  # the loop has closed meanwhile
                loop.call_soon_threadsafe(task.cancel)
        return True

    @property
    def stopping(self) -> bool:
        """Whether a signal came (the main thread knows it from its handler before the watching
        thread may have noted it)."""
        return self._seen or self._noted.is_set()

    @contextlib.contextmanager
    def interrupting(self, on: bool = True):
        """In the block a signal stops the main thread's work by KeyboardInterrupt, also one noted
        before it (`on`), or the block is not interrupted (`on` False: what it makes must be
        recorded for the cleanup first). Main thread only."""
        before = self._interrupting
        self._interrupting = on
        try:
            if on and self.stopping:
                raise KeyboardInterrupt
            yield
        finally:
            self._interrupting = before
            if before and not on and self.stopping:
                self._interrupting = False
                raise KeyboardInterrupt

    async def steps(self, make_steps) -> None:
        """Runs the coroutine `make_steps` returns as the steps the first signal cancels."""
        with self._state:
            self._steps = (asyncio.get_running_loop(), asyncio.current_task())
        try:
            if self.stopping:
                raise asyncio.CancelledError
            await make_steps()
        finally:
            with self._state:
                self._steps = None

    def clean_up(self, wait: float | None = None) -> None:
        """Ends the processes the steps started and left running (a git command of an abandoned
        step), stops the servers and removes the working copy; at most `wait` seconds for a
        cleanup that another thread is doing."""
        if not self._cleaning.acquire(timeout=-1 if wait is None else wait):
            return
        try:
            end_processes(own_session=True)  # before the working copy goes: they may write into it
            while self.servers:
                stop = self.servers.pop()
                try:
                    stop()
                except Exception as exc:  # a server that will not stop must not hide the outcome
                    print(printable(f"demo: could not stop a server: {exc}"), file=sys.stderr, flush=True)
            if self.workdir is not None:
                shutil.rmtree(self.workdir, ignore_errors=True)
            end_processes(own_session=False)  # a server whose start was cut short
        finally:
            self._cleaning.release()

    def finish(self, forced: bool = False):
        """Cleans up, prints the stopped line and ends the process with 128 + the signal's number.
        `forced`: by the watching thread at the deadline, while the main thread may still run."""
        self._noted.wait()  # the main thread's KeyboardInterrupt comes from a signal noted at once
        self.clean_up(wait=self.GRACE if forced else None)
        word = "terminated" if self.signum == signal.SIGTERM else "interrupted"
        held = self._output.acquire(timeout=1.0)  # a line being written to a full pipe must not hold the end
        try:
            if not self._told:
                self._told = True
                print(f"demo: {'stopped':<12} {word}; the servers the demo started are stopped and its working copy "
                      "removed", flush=True)
            sys.stderr.flush()
        except Exception:  # an output that has gone (a closed pipe): the process ends all the same
            pass
        finally:
            if held:
                self._output.release()
        os._exit(128 + self.signum)

    def end(self, code: int) -> int:
        """The demo's end without a signal: cleans up; returns `code`, or ends as stopped when a
        signal came meanwhile. A signal after it changes nothing."""
        self.clean_up()
        if self._seen:  # a signal the thread notes in a moment
            self.finish()
        with self._state:
            if self.signum is None:
                self._over = True
                return code
        self.finish()

    def say(self, line: str) -> None:
        """Prints a line of the demo's output, every character a terminal would not show escaped;
        nothing once the stopped line is out."""
        with self._output:
            if not self._told:
                print(printable(line), flush=True)


STOP = Stop()
if __name__ == "__main__":
    STOP.install()

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, "examples", "sample-repo")

# The sample's history: (message, files) in commit order.
SAMPLE_HISTORY = [
    ("Add prices with tax and percentage discounts", ["shop/__init__.py", "shop/pricing.py"]),
    ("Add the shopping cart with subtotal and total", ["shop/cart.py"]),
    ("Print receipts for a cart", ["shop/receipt.py", "README.md"]),
]
SAMPLE_QUERIES = ["apply a percentage discount to an amount", "shopping cart total with tax",
                  "add an item to the cart"]
CHANGE_FUNCTION = '''

def loyalty_discount(amount, points):
    """Amount after redeeming loyalty points: one percent per hundred points, at most 30."""
    return apply_discount(amount, min(points // 100, 30))
'''
CHANGE_FILE_OWN = '''"""Added by the quorvane demo while the watcher runs."""


def loyalty_discount(amount, points):
    """Amount after redeeming loyalty points: one percent per hundred points, at most 30."""
    return amount * (100 - min(points // 100, 30)) / 100
'''
CHANGE_QUERY = "redeem loyalty points"
# The demo reads at most this many commits, the latest, of the history.
COMMIT_LIMIT = 200
# Folders that tools make, left out of the copy (the scan leaves them out too): by names that
# nothing else takes, and a virtual environment, whatever its name, by the file it holds.
SKIP_DIRS = ("node_modules", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache", ".tox")
VIRTUAL_ENV_MARK = "pyvenv.cfg"
_SKIP_NAMES = shutil.ignore_patterns(*SKIP_DIRS, "*.pyc")


logger = logging.getLogger("demo")


class DemoFailure(Exception):
    pass


_last_step = ""


def shown(name: str) -> str:
    """A file or folder name for a line of output: as it is, or as a string literal (a line feed
    in it written as \\n) when it holds a character that cannot be printed as it is."""
    return name if name.isprintable() else repr(name)


class LogLines(logging.Formatter):
    """Log records as demo lines: "demo: LEVEL module: message", the demo's own without the
    module's name (the line's prefix names it). A character in the line that cannot be printed as
    it is (a line feed or an escape in a file name the message gives) is written as its escape, so
    the line stays one and the terminal shows it as it is; a traceback that follows it keeps its
    line feeds only."""

    def __init__(self) -> None:
        super().__init__("demo: %(levelname)s %(name)s: %(message)s")
        self.own = logging.Formatter("demo: %(levelname)s %(message)s")

    def formatMessage(self, record: logging.LogRecord) -> str:
        return printable(self.own.formatMessage(record) if record.name == logger.name else
                         super().formatMessage(record))

    def formatException(self, ei) -> str:
        return printable(super().formatException(ei), keep_line_feeds=True)

    def formatStack(self, stack_info: str) -> str:
        return printable(super().formatStack(stack_info), keep_line_feeds=True)


def configure_output() -> None:
    """Warnings and errors logged go to stderr as demo lines. The parser's warnings about the
    code it indexes (a SyntaxWarning for an invalid escape sequence, say) are not shown: that
    code is the user's, and its warnings are no part of the demo's outcome."""
    handler = logging.StreamHandler()
    handler.setFormatter(LogLines())
    logging.basicConfig(level=logging.WARNING, handlers=[handler])
    warnings.filterwarnings("ignore", category=SyntaxWarning)


def step(label: str, text: str) -> None:
    global _last_step
    _last_step = label
    STOP.say(f"demo: {label:<12} {text}")


def safe_url(url: str) -> str:
    """The URL without its user information (a password may be in it)."""
    parts = urllib.parse.urlsplit(url)
    if parts.username is None and parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port:
        host = f"{host}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, parts.query, parts.fragment))


def split_credentials(url: str) -> tuple[str, str | None, str | None]:
    """(URL without its user information, user name, password), the last two decoded."""
    parts = urllib.parse.urlsplit(url)
    user = urllib.parse.unquote(parts.username) if parts.username is not None else None
    password = urllib.parse.unquote(parts.password) if parts.password is not None else None
    return safe_url(url), user, password


def directory_problem(directory: str) -> str | None:
    """What keeps the demo from reading DIRECTORY, or None when it can list it."""
    try:
        info = os.stat(directory)
    except FileNotFoundError:
        return "does not exist"
    except OSError as exc:
        return f"cannot be reached: {exc.strerror or exc}"
    if not stat.S_ISDIR(info.st_mode):
        return "is not a directory"
    try:
        with os.scandir(directory) as entries:
            for entry in entries:  # listing needs read permission, looking at an entry search permission
                entry.stat(follow_symlinks=False)
                break
    except OSError as exc:
        return f"cannot be read: {exc.strerror or exc}"
    return None


def skip_copy(directory: str, names: list[str]) -> set[str]:
    """The names of a folder's entries that a copy leaves out (shutil.copytree's `ignore`)."""
    skipped = set(_SKIP_NAMES(directory, names))
    return skipped | {name for name in names if name not in skipped
                      and os.path.isfile(os.path.join(directory, name, VIRTUAL_ENV_MARK))}


def find_python_files(directory: str) -> tuple[bool, list[tuple[str, str]]]:
    """Whether the directory holds a .py or .pyi file outside the folders the demo leaves out,
    and the folders that could not be listed on the way, as (path relative to it, reason)."""
    unreadable: list[tuple[str, str]] = []

    def note(exc: OSError) -> None:
        where = os.path.relpath(exc.filename, directory) if exc.filename else directory
        unreadable.append((where + os.sep, exc.strerror or str(exc)))

    for dirpath, dirnames, filenames in os.walk(directory, onerror=note):
        skipped = skip_copy(dirpath, dirnames)
        dirnames[:] = [d for d in dirnames if d not in skipped and not d.startswith(".")]
        if any(name.endswith((".py", ".pyi")) for name in filenames):
            return True, unreadable
    return False, unreadable


def git(repo: str, *args: str) -> str:
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, GIT_TERMINAL_PROMPT="0")
    out = subprocess.run(
        ["git", "-c", "user.name=Quorvane Demo", "-c", "user.email=demo@example.invalid",
         "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", *args],
        cwd=repo, env=env, check=True, capture_output=True, text=True)
    return out.stdout


def copy_readable(source: str, target: str) -> list[tuple[str, str]]:
    """Copies the tree (links as links) without the folders the demo leaves out and compiled
    files, and without what cannot be read: a directory that cannot be listed or a file that
    cannot be opened is left out. Returns those as (path relative to `source`, reason). A failure
    to write the copy still raises. When `source` holds the temporary directory, the folders that
    demos make there are not copied: the directory that holds `target` (the copy would copy
    itself), the servers' folders and other demos' working copies are no part of `source`. They
    are told by the mark each carries from its making, not by their names, which a user's
    folder may share."""
    from fixtures.temporary_folders import is_temporary_folder

    left_out: list[tuple[str, str]] = []
    holder = os.stat(os.path.dirname(target))

    def made_by_demos(directory: str, name: str, info: os.stat_result) -> bool:
        return os.path.samestat(info, holder) or is_temporary_folder(os.path.join(directory, name))

    def ignore(directory: str, names: list[str]) -> set[str]:
        skipped = skip_copy(directory, names)
        for name in names:
            if name in skipped:
                continue
            path = os.path.join(directory, name)
            is_dir = False
            try:
                info = os.lstat(path)
                is_dir = stat.S_ISDIR(info.st_mode)
                if is_dir and made_by_demos(directory, name, info):
                    skipped.add(name)
                elif is_dir:
                    with os.scandir(path):
                        pass
            except OSError as exc:
                shown = os.path.relpath(path, source) + (os.sep if is_dir else "")
                left_out.append((shown, exc.strerror or str(exc)))
                skipped.add(name)
        return skipped

    def copy_file(src: str, dst: str) -> None:
        try:
            shutil.copy(src, dst)
        except shutil.SpecialFileError as exc:  # a named pipe: reading it would wait for a writer
            left_out.append((os.path.relpath(src, source), str(exc)))
        except OSError as exc:
            if exc.filename != src:  # the copy's side: not something to leave out
                raise
            left_out.append((os.path.relpath(src, source), exc.strerror or str(exc)))

    shutil.copytree(source, target, ignore=ignore, symlinks=True, copy_function=copy_file)
    return left_out


def warn_left_out(left_out: list[tuple[str, str]], at_most: int = 10) -> None:
    for path, reason in left_out[:at_most]:
        logger.warning("left out %s: %s", shown(path), reason)
    if len(left_out) > at_most:
        logger.warning("left out %d more paths that cannot be read", len(left_out) - at_most)


def prepare_repository(directory: str | None, workdir: str) -> tuple[str, str, bool, list[tuple[str, str]]]:
    """A temporary copy to work on: (path, repository name, whether the demo made its history,
    what could not be read and was left out)."""
    if directory is None:
        path = os.path.join(workdir, "sample-repo")
        shutil.copytree(SAMPLE, path, ignore=skip_copy, copy_function=shutil.copy)
        git(path, "init", "-q")
        for message, files in SAMPLE_HISTORY:
            git(path, "add", "--", *files)
            git(path, "commit", "-q", "-m", message)
        return path, "sample-repo", True, []
    name = os.path.basename(os.path.normpath(directory)) or "repository"
    path = os.path.join(workdir, name)
    return path, name, False, copy_readable(directory, path)


def count(n: int, word: str) -> str:
    if n == 1:
        return f"{n} {word}"
    if word.endswith("y"):
        return f"{n} {word[:-1]}ies"
    return f"{n} {word}es" if word.endswith(("ch", "sh", "s", "x")) else f"{n} {word}s"


def hit_line(hit: dict) -> str:
    score = hit.get("rerank_score", hit.get("score", 0))
    return (f"    {score:6.3f}  {hit.get('entity_type', '?'):<8} {shown(str(hit.get('name', ''))):<28} "
            f"{shown(str(hit.get('file')))}:{hit.get('start_line')}-{hit.get('end_line')}")


class ProgressLines:
    """The indexing's progress callback: a line about every `interval` seconds while files remain.
    `watch` adds lines while one file takes long (at least `interval` and two seconds)."""

    LONG_FILE = 2.0

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.next_at = time.monotonic() + interval
        self.last = None  # the latest progress and when it came
        self.last_at = time.monotonic()

    def __call__(self, progress) -> None:
        self.last, self.last_at = progress, time.monotonic()
        if not 0 < progress.files_done < progress.files_total or self.last_at < self.next_at:
            return
        self.next_at = self.last_at + self.interval
        step("progress", f"{progress.files_done} of {progress.files_total} files, "
                         f"{count(progress.entities, 'entity')}, {count(progress.relationships, 'relationship')}, "
                         f"{progress.files_per_second:.1f} files/s")

    async def watch(self) -> None:
        """Runs beside the index (cancelled when it ends): the file in progress, while it takes long."""
        while True:
            await asyncio.sleep(0.5)
            now, last = time.monotonic(), self.last
            current = getattr(last, "next_file", None)
            if current is None or now - self.last_at < max(self.interval, self.LONG_FILE) or now < self.next_at:
                continue
            self.next_at = now + self.interval
            step("progress", f"{last.files_done} of {last.files_total} files, {count(last.entities, 'entity')}, "
                             f"{count(last.relationships, 'relationship')}; indexing {shown(current)} for "
                             f"{now - self.last_at:.0f} s")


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


async def take_index_lock(stack: contextlib.AsyncExitStack, pelloran, cache, repo: str):
    """The repository's index lock and the seconds spent waiting for another run's lock (None when
    there was none to wait for). A lock that another run holds is waited for while it runs
    down: a run that ended without releasing it (killed, crashed) leaves it to expire after at
    most the lock's TTL. A lock that is renewed meanwhile belongs to a run that is alive."""
    key = f"lock:index:{repo}"
    began = time.monotonic()
    announced = False
    last_ttl: int | None = None
    while True:
        try:
            lock = await stack.enter_async_context(pelloran.IndexLock(cache, repo))
            return lock, time.monotonic() - began if announced else None
        except pelloran.IndexingLockError:
            pass
        ttl = await cache.client.ttl(key)
        if ttl == -2:  # released or expired since the attempt
            continue
        if ttl == -1:
            raise DemoFailure(f"the index lock of {repo!r} ({key}) never expires: it was not set by an index "
                              "run; delete the key to go on")
        if last_ttl is not None and ttl > last_ttl:
            raise DemoFailure(f"{repo!r} is being indexed by another run right now (its index lock was just "
                              "renewed): try again when that run has ended")
        if not announced:
            step("lock", f"{repo!r} is locked by another run, maybe one that was killed: waiting for its "
                         f"lock to expire (up to {ttl} s) or to be released")
            announced = True
        last_ttl = ttl
        await asyncio.sleep(0.5)


async def wait_for(predicate, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise DemoFailure(f"timed out after {timeout:.0f} s waiting for {what}")
        await asyncio.sleep(0.05)


def load_host_modules() -> None:
    """Loads every module the steps use before the first of them, so that one that cannot be loaded
    ends the demo at once instead of after the repository has been indexed."""
    from quorvane import observability  # noqa: F401
    from quorvane.indexer.pipeline import IndexingPipeline  # noqa: F401

    import quorvane.dastrow as dastrow  # noqa: F401
    import quorvane.fenwary as fenwary  # noqa: F401
    from quorvane.config import settings  # noqa: F401
    from quorvane.embeddings import get_embedding_service  # noqa: F401
    from quorvane.git.commits import CommitProcessor  # noqa: F401
    from quorvane.search.hybrid import hybrid_search  # noqa: F401
    from quorvane.storage import pelloran, tarnelle, vossik  # noqa: F401
    from quorvane.watcher import FileWatcher  # noqa: F401


async def run(repo_root: str, repo: str, own_history: bool, progress_every: float, left_out: int = 0) -> None:
    """The demo's steps on the stores, in order; once open, the stores' clients are closed whatever happens."""
    load_host_modules()
    report_native_core(repo_root)
    graph, qdrant, cache = await open_stores()
    filters = {"repo": repo}
    try:
        token = await index_repository(repo_root, repo, cache, progress_every, left_out)
        check_fencing(graph, repo, token)
        await ingest_commits(graph, repo_root, repo, own_history, progress_every)
        queries = SAMPLE_QUERIES if own_history else queries_from_names(graph, repo)
        await search_queries(queries, filters)
        await search_again_from_cache(queries[0], filters)
        changed = await keep_index_current(repo_root, repo, own_history, cache)
        await search_for_change(changed, filters)
        await summarise(graph, qdrant, cache, repo)
    finally:
        await cache.close()
        await qdrant.close()
        graph.close()


def report_native_core(repo_root: str) -> None:
    import quorvane.dastrow as dastrow
    import quorvane.fenwary as fenwary

    caps = sorted(dastrow._load_capabilities())
    config = fenwary.build_scan_config(repo_root)
    step("native core", f"capabilities {', '.join(caps) or '(none)'}; scan configuration: ignore mode "
                        f"{config['ignore_mode']}, {len(config['builtin_patterns'])} built-in patterns")


def left_out_by_patterns(directory: str) -> str:
    """How many files of DIRECTORY (and how many Python files among them) its scan configuration
    leaves out: the native core's path filter with the ignore patterns, the repository's ignore
    files and the virtual environments (the copy does not take the largest of them). Git's own
    files (a `.git` folder or file) and the folders demos make are not counted."""
    import quorvane.fenwary as fenwary
    import quorvane_core_py
    from fixtures.temporary_folders import is_temporary_folder

    config = fenwary.build_scan_config(directory)

    def indexed(path: str, is_dir: bool) -> bool:
        return bool(quorvane_core_py.should_index_path(json.dumps(
            {"scan_config": config, "path": path, "is_dir": is_dir})))

    files = python = 0

    def left_out(names) -> None:
        nonlocal files, python
        files += len(names)
        python += sum(name.endswith((".py", ".pyi")) for name in names)

    for dirpath, dirnames, filenames in os.walk(directory):
        kept = []
        for name in dirnames:
            path = os.path.join(dirpath, name)
            # a link is copied as a link, not entered; what demos make is not copied
            if name == ".git" or os.path.islink(path) or is_temporary_folder(path):
                continue
            if indexed(path, True):
                kept.append(name)
                continue
            for _, inner, names in os.walk(path):
                inner[:] = [d for d in inner if d != ".git"]
                left_out([n for n in names if n != ".git"])
        dirnames[:] = kept
        left_out([name for name in filenames
                  if name != ".git" and not indexed(os.path.join(dirpath, name), False)])
    of_them = f", {python} of them Python" if python else ""
    return f"{count(files, 'file')} left out by the ignore patterns{of_them}"


async def open_stores():
    """The clients of the graph store, the vector store and the cache."""
    from quorvane.config import settings
    from quorvane.storage import pelloran, tarnelle, vossik

    graph = open_graph_store()
    qdrant = await vossik.get_qdrant()
    with warnings_held_back("quorvane.storage.pelloran"):
        cache = await open_cache(pelloran, settings.redis_url)
    step("stores", f"graph database {settings.arango_db!r} ready, vector collection "
                   f"{settings.qdrant_collection!r} ({await qdrant.detect_schema()}, {qdrant._dimension} dims), "
                   "cache connected")
    return graph, qdrant, cache


def open_graph_store():
    """The graph store's client. A failure is the client's own message, which says what happened
    (refused, no answer within its time limit, the connection closed)."""
    from quorvane.storage import tarnelle

    try:
        return tarnelle.get_arango()
    except tarnelle.ArangoDBClient.ArangoTransportError as exc:
        raise DemoFailure(str(exc)) from None


@contextlib.contextmanager
def warnings_held_back(name: str):
    """The warnings that logger `name` logs in the block are shown only when it ends without an
    error: a failure's own line then tells what they would, and a connection's "will retry"
    means nothing to a demo that ends."""
    held: list[logging.LogRecord] = []

    def hold(record: logging.LogRecord) -> bool:
        held.append(record)
        return False

    log = logging.getLogger(name)
    log.addFilter(hold)
    try:
        yield
    finally:
        log.removeFilter(hold)
    for record in held:
        log.handle(record)


async def open_cache(pelloran, url: str):
    """The cache's client. The demo's first contact with the server is bounded (the client waits
    for an answer as long as the server takes): one that takes the connection and never answers
    ends the demo with one line."""
    limit = seconds_from_environment("QUORVANE_DEMO_REDIS_TIMEOUT", 10.0)
    try:
        return await asyncio.wait_for(pelloran.get_redis(), limit)
    except TimeoutError:
        raise DemoFailure(f"Redis at {safe_url(url)} did not answer within {limit:g} s") from None


def seconds_from_environment(name: str, default: float | None) -> float | None:
    """A time limit from the environment variable `name`, or `default` when it is not set."""
    value = os.environ.get(name)
    if not value:
        return default
    try:
        seconds = float(value)
    except ValueError:
        seconds = float("nan")
    if not 0 < seconds < float("inf"):
        raise DemoFailure(f"{name} must be a positive number of seconds, not {value!r}")
    return seconds


async def index_repository(repo_root: str, repo: str, cache, progress_every: float, left_out: int) -> int:
    """Indexes the copy under the repository's index lock; returns the lock's fencing token.
    `left_out`: how many paths of DIRECTORY could not be read and are not in the copy."""
    from quorvane.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(repo)
    started = time.monotonic()
    totals, token, waited = await index_under_lock(pipeline, repo_root, repo, cache, progress_every)
    seconds = time.monotonic() - started
    took = (f"in {seconds:.1f} s" if waited is None else
            f"in {seconds - waited:.1f} s (after waiting {waited:.1f} s for another run's lock)")
    failed = f", {len(totals['failed'])} not read or parsed (see the warnings)" if totals["failed"] else ""
    # an empty file is indexed but has nothing to store: the graph's file count leaves it out
    empty = f" ({totals['empty']} of them empty)" if totals.get("empty") else ""
    step("indexed", f"{count(totals['files'], 'file')}{empty} under the index lock (fencing token {token}): "
                    f"{count(totals['entities'], 'entity')}, {count(totals['relationships'], 'relationship')}, "
                    f"{count(totals['skipped'], 'other file')} left out, {totals['removed']} removed{failed} {took}")
    if not stores_entities_of(repo):
        why = []
        if totals["failed"]:
            why.append(f"{count(len(totals['failed']), 'Python file')} could not be read or parsed (see the warnings)")
        if totals["files"]:
            why.append(f"{count(totals['files'], 'file')} read held no code")
        if left_out:
            why.append(f"{count(left_out, 'path')} that cannot be read left out (see the warnings)")
        step("nothing", f"indexed: {', '.join(why) or f'the stores hold no code of {repo!r}'}; the searches will "
                        "find nothing, and a search that finds nothing is not cached")
    return token


def stores_entities_of(repo: str) -> bool:
    """Whether the graph store holds any code entity of the repository."""
    from quorvane.storage.tarnelle import get_arango

    return bool(get_arango()._aql_list("FOR e IN code_entities FILTER e.repo == @repo LIMIT 1 RETURN 1",
                                       {"repo": repo}))


async def index_under_lock(pipeline, repo_root: str, repo: str, cache,
                           progress_every: float) -> tuple[dict, int, float | None]:
    """The pipeline's totals, the fencing token of the lock it ran under and the seconds spent
    waiting for another run's lock (None when there was none)."""
    from quorvane.storage import pelloran, tarnelle

    try:
        async with contextlib.AsyncExitStack() as stack:
            lock, waited = await take_index_lock(stack, pelloran, cache, repo)
            await lock.assert_held(force=True)
            lines = ProgressLines(progress_every)
            watch = asyncio.create_task(lines.watch())
            try:
                totals = await pipeline.index_repository(repo_root, lock=lock, progress=lines)
            finally:
                watch.cancel()
                await asyncio.gather(watch, return_exceptions=True)
            return totals, lock.fencing_token, waited
    except tarnelle.StaleFenceTokenError as exc:
        # the graph store remembers a newer token than the cache's counter gives out, which
        # happens when the cache's runtime state was cleared but the graph database was not
        raise DemoFailure(f"the graph store holds fencing token {exc.current_token} for {repo!r}, newer than "
                          f"the lock's {exc.incoming_token}: clear the repository's index data or use "
                          "another database") from None


def check_fencing(graph, repo: str, token: int) -> None:
    """A writer whose lock was taken over is refused by the graph store's fence."""
    from quorvane.storage import tarnelle

    paths = graph.get_indexed_file_paths(repo)
    sample = graph.get_entity_records_by_file(paths[0], repo=repo)[:1] if paths else []
    if not sample:
        return
    entity = {"id": sample[0]["key"], "name": sample[0]["name"], "file": sample[0]["file"], "repo": repo}
    try:
        graph.upsert_entities_with_fencing(repo, [entity], max(token - 1, 0), "stale-writer")
        step("fencing", "a stale writer was NOT refused")
        raise DemoFailure("the graph store accepted a stale fencing token")
    except tarnelle.StaleFenceTokenError as exc:
        step("fencing", f"a writer holding the older token {exc.incoming_token} is refused "
                        f"(the graph store holds {exc.current_token})")


async def ingest_commits(graph, repo_root: str, repo: str, own_history: bool, progress_every: float) -> None:
    """Ingests, summarises and embeds the copy's commits, then finds the one closest to a query."""
    from quorvane.git.commits import CommitProcessor

    if not is_git_repository(repo_root):
        step("commits", "none: the directory is not a git repository")
        return
    started = time.monotonic()
    history = history_length(repo_root)
    longer = history is not None and history > COMMIT_LIMIT
    with commit_progress_lines(progress_every, f" (the latest {COMMIT_LIMIT} of {history})" if longer else ""):
        # a batch of one: a progress log line per commit, of which the filter shows one in a while
        commit_stats = await CommitProcessor(repo_root, repo).process_commits(limit=COMMIT_LIMIT, summarize=True,
                                                                              embed_commits=True, batch_size=1)
    if commit_stats["latest_commit_sha"] and not commit_stats["errors"]:
        # the watcher's commit step goes on from here: it ingests only newer commits
        graph.upsert_repo_config(repo, last_commit_sha=commit_stats["latest_commit_sha"])
    read = (f" of {history} ingested (the demo reads the latest {COMMIT_LIMIT})" if longer else " ingested")
    line = (f"{commit_stats['commits_processed']}{read}, {commit_stats['commits_summarized']} "
            f"summarised, {commit_stats['commits_embedded']} embedded")
    if commit_stats["commits_processed"]:
        line += await closest_commit(graph, repo, "discount" if own_history else "fix")
    step("commits", f"{line} in {time.monotonic() - started:.1f} s")


def history_length(repo_root: str) -> int | None:
    """How many commits the copy's history holds (None when git cannot tell: no commit yet)."""
    try:
        return int(git(repo_root, "rev-list", "--count", "HEAD"))
    except (subprocess.CalledProcessError, ValueError):
        return None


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


async def closest_commit(graph, repo: str, query: str) -> str:
    """The commit closest to the query, as a clause of the commits line ("" when none is found)."""
    from quorvane.embeddings import get_embedding_service

    vector = await get_embedding_service().encode_single_async(query)
    best = graph.search_commits_semantic(None, vector, limit=1, repo=repo)
    if not best:
        return ""
    return f"; closest to {query!r}: {best[0]['sha'][:8]} {best[0]['message'].splitlines()[0]!r}"


def print_hits(hits: list[dict]) -> None:
    for hit in hits:
        STOP.say(hit_line(hit))


async def search_queries(queries: list[str], filters: dict) -> None:
    from quorvane.search.hybrid import hybrid_search

    for n, query in enumerate(queries):
        # the last one is reranked by the native core's local reranker
        rerank = n == len(queries) - 1 and len(queries) > 1
        hits = await hybrid_search(query, top_k=3, filters=filters, rerank=rerank)
        step("search", f"{query!r}{' (reranked)' if rerank else ''}: {count(len(hits), 'hit')}")
        print_hits(hits)


async def search_again_from_cache(query: str, filters: dict) -> None:
    """The same search again, which the cache answers (the search's trace span says so)."""
    from quorvane import observability
    from quorvane.search.hybrid import hybrid_search

    again = await hybrid_search(query, top_k=3, filters=filters)
    span = observability.find("search.hybrid")[-1]
    from_cache = span.attributes.get("metadata.search.cache_hit") is True
    if not again and not from_cache:
        step("cache", f"{query!r} again: no hits, so nothing to serve from the cache (a search that finds "
                      "nothing is not cached)")
        return
    step("cache", f"{query!r} again: {count(len(again), 'hit')}, served from the cache: {from_cache}")
    if not from_cache:
        raise DemoFailure("the repeated search was not served from the cache")


async def keep_index_current(repo_root: str, repo: str, own_history: bool, cache) -> str:
    """Watches the repository while a file changes, until the watcher has indexed the change;
    returns the changed file's path."""
    from quorvane.watcher import FileWatcher

    watcher = FileWatcher(repo_root, repo, debounce_ms=200)
    results: list[dict] = []
    watch_task = asyncio.create_task(watcher.watch(results.append))
    try:
        await wait_for(lambda: watcher.is_running or watch_task.done(), 10, "the watcher to start")
        await asyncio.sleep(0.3)
        runs_before = watcher._pipeline.maintenance_runs
        cached_before = await cache.count_pattern("search:*")
        rel = change_a_file(repo_root, own_history)
        await wait_for(lambda: watcher._pipeline.maintenance_runs > runs_before or watch_task.done(), 30,
                       "the watcher's batch")
        if watch_task.done():
            watch_task.result()  # the watcher's own error, if it ended with one
            raise DemoFailure("the watcher stopped before the change was indexed")
    finally:
        watch_task.cancel()
        await asyncio.gather(watch_task, return_exceptions=True)
    await report_watcher(watcher, [r for r in results if r.get("file") == rel], rel, cached_before, cache)
    return rel


def change_a_file(repo_root: str, own_history: bool) -> str:
    """Adds loyalty_discount: to the sample's pricing module, committed, or in a new file of a
    DIRECTORY's copy (which may have no git history). Returns the file's path."""
    if own_history:
        rel = "shop/pricing.py"
        with open(os.path.join(repo_root, rel), "a", encoding="utf-8") as fh:
            fh.write(CHANGE_FUNCTION)
        git(repo_root, "commit", "-q", "-am", "Add loyalty discounts")
        how = "appended loyalty_discount and committed"
    else:
        rel = "quorvane_demo_change.py"
        with open(os.path.join(repo_root, rel), "w", encoding="utf-8") as fh:
            fh.write(CHANGE_FILE_OWN)
        how = "created with loyalty_discount"
    step("edit", f"{rel}: {how}")
    return rel


async def report_watcher(watcher, mine: list[dict], rel: str, cached_before: int, cache) -> None:
    """What the watcher did with the changed file (`mine`: its results for it), to the cached
    searches and to the commit history."""
    commits = watcher._pipeline.last_commit_stats
    history = (f"commit history processed ({count(commits.get('commits_processed', 0), 'commit')})"
               if commits is not None else "no commit history")
    cached_after = await cache.count_pattern("search:*")
    step("watcher", f"{rel}: {mine[-1].get('status') if mine else 'not seen'} "
                    f"({count(mine[-1].get('chunks', 0) if mine else 0, 'entity')}); cached searches "
                    f"{cached_before} -> {cached_after}; {history}")


async def search_for_change(rel: str, filters: dict) -> None:
    from quorvane.search.hybrid import hybrid_search

    hits = await hybrid_search(CHANGE_QUERY, top_k=3, filters=filters)
    found = [h for h in hits if h.get("name") == "loyalty_discount" and h.get("file") == rel]
    step("search", f"{CHANGE_QUERY!r}: {count(len(hits), 'hit')}, the change is "
                   f"{'found' if found else 'NOT found'}")
    print_hits(hits)
    if not found:
        raise DemoFailure("the search after the change did not find it")


async def summarise(graph, qdrant, cache, repo: str) -> None:
    """What the three stores hold at the end."""
    g = graph.get_stats()
    v = await qdrant.get_stats()
    points = (await qdrant.count_points_by_repo(repo)).get(repo, 0)
    files = len(graph.db.aql.execute("FOR e IN code_entities FILTER e.repo == @repo COLLECT file = e.file "
                                     "RETURN file", bind_vars={"repo": repo}))
    cached = await cache.count_pattern("search:*")
    step("summary", f"graph: {count(g['entities'], 'entity')}, {count(files, 'file')} with entities of "
                    f"{repo!r}, "
                    f"{count(g['relationships'], 'relationship')}, {count(g['symbol_nodes'], 'symbol')}, "
                    f"{count(g['commits'], 'commit')}, {count(g['repos'], 'repository')}; vectors: "
                    f"{count(v['points_count'], 'point')} ({points} of {repo!r}), status {v['status']}, "
                    f"schema {v['schema_type']}; cache: {count(cached, 'cached search')}")


def is_git_repository(path: str) -> bool:
    return os.path.exists(os.path.join(path, ".git"))


def drop_unreachable_history(path: str) -> bool:
    """Removes the copy's `.git` file when git cannot reach the git directory it names from the
    copy (a submodule's names one inside its superproject, which is not copied): the copy then has
    no history, instead of one that every git command fails on. Returns whether it did."""
    dot_git = os.path.join(path, ".git")
    if os.path.islink(dot_git) or not os.path.isfile(dot_git):
        return False
    try:
        git(path, "rev-parse", "--git-dir")
    except subprocess.CalledProcessError:
        os.remove(dot_git)
        return True
    return False


def queries_from_names(graph, repo: str) -> list[str]:
    """Up to three searches made of the words of indexed function names (for a DIRECTORY)."""
    queries: list[str] = []
    for path in graph.get_indexed_file_paths(repo):
        for entity in graph.get_entities_by_file(path, repo=repo, entity_types=["function", "method"]):
            words = " ".join(w for w in entity["name"].split(".")[-1].split("_") if w)
            if len(words.split()) > 1 and words not in queries:
                queries.append(words)
                break
        if len(queries) == 3:
            break
    return queries or ["main"]


def parse_arguments() -> argparse.Namespace:
    """The command line (a DIRECTORY given relative to where the demo was started is made absolute)."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory", nargs="?", help="repository to index (default: the sample repository)")
    parser.add_argument("--arango-url", default=os.environ.get("QUORVANE_ARANGO_URL"),
                        help="ArangoDB server (default: start the stand-in)")
    parser.add_argument("--qdrant-url", default=os.environ.get("QUORVANE_QDRANT_URL"),
                        help="Qdrant server (default: start the stand-in)")
    parser.add_argument("--redis-url", default=os.environ.get("QUORVANE_REDIS_URL"),
                        help="Redis server (default: start a redis-server)")
    parser.add_argument("--progress-every", type=float, default=2.0, metavar="SECONDS",
                        help="seconds between two progress lines while indexing (default: 2)")
    args = parser.parse_args()
    if args.directory is not None:
        args.directory = os.path.join(os.environ.get("QUORVANE_DEMO_CWD") or os.getcwd(), args.directory)
    return args


def check_directory(directory: str) -> int | None:
    """Ends the demo with one line (returns its exit code) when DIRECTORY cannot be indexed: not
    there, not a directory, not readable (2), or holding no Python files (1)."""
    problem = directory_problem(directory)
    if problem is not None:
        step("FAILED", f"DIRECTORY {shown(directory)} {problem}")
        return 2
    found, unreadable = find_python_files(directory)
    if found:
        return None
    if unreadable:
        folders = ", ".join(f"{shown(path)} ({reason})" for path, reason in unreadable[:3])
        more = f" and {len(unreadable) - 3} more" if len(unreadable) > 3 else ""
        step("FAILED", f"{shown(directory)} holds no Python files (.py, .pyi) that can be read: nothing to index; "
                       f"{count(len(unreadable), 'folder')} cannot be read: {folders}{more}")
    else:
        step("FAILED", f"{shown(directory)} holds no Python files (.py, .pyi): nothing to index")
    return 1


def start_servers(args: argparse.Namespace, settings, stops: list) -> str:
    """Points the settings at the servers the command line names and starts the others; each one
    started puts its stop function in `stops` at once, so that a later failure still stops it.
    Returns the servers' names for the servers line.

    The servers the demo starts are its own (`owned`): each runs in a session of its own, so
    Ctrl-C in the terminal reaches only the demo, which stops them after its last request, and
    each ends when the demo ends, killed or not."""
    return ", ".join([use_arango(args.arango_url, settings, stops), use_qdrant(args.qdrant_url, settings, stops),
                      use_redis(args.redis_url, settings, stops)])


def use_arango(url: str | None, settings, stops: list) -> str:
    limit_graph_store_requests(seconds_from_environment("QUORVANE_DEMO_ARANGO_TIMEOUT", None))
    if url:
        # a login in the URL is the one to use; the URL itself goes on without it
        settings.arango_url, user, password = split_credentials(url)
        if user is not None:
            settings.arango_user = user
        if password is not None:
            settings.arango_password = password
        return f"ArangoDB {settings.arango_url}"
    from standins.arango.fixture import start_standin

    arango = start_standin(owned=True)
    stops.append(arango.stop)
    settings.arango_url, settings.arango_user, settings.arango_password = (
        arango.url, arango.username, arango.password)
    return f"ArangoDB stand-in {arango.url}"


def limit_graph_store_requests(seconds: float | None) -> None:
    """The graph store's client takes `seconds` as its request limit (None: its own)."""
    if seconds is None:
        return
    from quorvane.storage import tarnelle

    class LimitedClient(tarnelle.ArangoDBClient):
        def __init__(self, hosts="http://127.0.0.1:8529", request_timeout=seconds):
            super().__init__(hosts, request_timeout=request_timeout)

    tarnelle.ArangoDBClient = LimitedClient


def use_qdrant(url: str | None, settings, stops: list) -> str:
    if url:
        settings.qdrant_url = url
        return f"Qdrant {safe_url(url)}"
    from standins.qdrant.fixture import start_standin as start_qdrant

    qdrant = start_qdrant(owned=True)
    stops.append(qdrant.stop)
    settings.qdrant_url = qdrant.url
    return f"Qdrant stand-in {qdrant.url}"


def use_redis(url: str | None, settings, stops: list) -> str:
    if url:
        settings.redis_url = url
        return f"Redis {safe_url(url)}"
    if not (shutil.which("redis-server") or os.path.exists("/usr/bin/redis-server")):
        raise DemoFailure("redis-server is not installed: run bash tools/setup, or pass --redis-url")
    from fixtures.redis_server import RedisServer

    redis = RedisServer(owned=True)
    stops.append(redis.close)  # also removes its directory when the start is interrupted
    redis.start()
    settings.redis_url = redis.url
    return f"redis-server {redis.url}"


def make_workdir() -> str:
    """The directory that holds the working copy (the stop path's to remove from the moment it
    exists), marked as the demo's own. Git commands of the demo and of all it starts stop at it: a
    copy that is not a git repository at its own root has no history, even when the temporary
    directory lies inside another checkout."""
    from fixtures.temporary_folders import mark_temporary_folder

    STOP.workdir = workdir = tempfile.mkdtemp(prefix="quorvane-demo-")
    mark_temporary_folder(workdir)
    ceilings = os.environ.get("GIT_CEILING_DIRECTORIES")
    os.environ["GIT_CEILING_DIRECTORIES"] = workdir + (os.pathsep + ceilings if ceilings else "")
    return workdir


def make_working_copy(directory: str | None, workdir: str) -> tuple[str, str, bool, int]:
    """The temporary copy of the repository: (path, repository name, whether the demo made its history,
    how many paths that cannot be read it leaves out)."""
    repo_root, repo, own_history, left_out = prepare_repository(directory, workdir)
    source = "examples/sample-repo" if directory is None else shown(directory)
    outside = not own_history and drop_unreachable_history(repo_root)
    history = f"git history of {len(SAMPLE_HISTORY)} commits made" if own_history else (
        "with its git history" if is_git_repository(repo_root) else
        "its git history lies outside it and is not copied" if outside else "no git history")
    if left_out:
        warn_left_out(left_out)
        history += f"; {count(len(left_out), 'path')} that cannot be read left out, see the warnings"
    step("repository", f"{repo!r}: a temporary copy of {source} ({history})")
    if directory is not None:
        step("ignored", left_out_by_patterns(directory))
    return repo_root, repo, own_history, len(left_out)


def run_steps(make_steps) -> None:
    """Runs the coroutine that `make_steps` returns on a new event loop, as the steps a signal
    cancels."""
    with asyncio.Runner() as runner:
        runner.run(STOP.steps(make_steps))


def run_demo(args: argparse.Namespace) -> int:
    """The demo's steps; returns the exit code. The servers it starts and its working copy are
    the stop path's to clean up as soon as they exist."""
    from quorvane.config import settings

    began = time.monotonic()
    try:
        with STOP.interrupting():
            step("servers", start_servers(args, settings, STOP.servers))
            with STOP.interrupting(False):
                make_workdir()
            repo_root, repo, own_history, left_out = make_working_copy(args.directory, STOP.workdir)
        run_steps(lambda: run(repo_root, repo, own_history, args.progress_every, left_out))
        step("done", f"in {time.monotonic() - began:.1f} s")
        return 0
    except DemoFailure as exc:
        if STOP.stopping:  # the failure of a step that the signal cut short
            STOP.finish()
        step("FAILED", str(exc))
        return 1
    except Exception as exc:  # one line for the user, not a traceback
        if STOP.stopping:
            STOP.finish()
        where = f" (after the {_last_step!r} step)" if _last_step else ""
        step("FAILED", f"{type(exc).__name__}: {exc}{where}")
        return 1


def main() -> int:
    code = 1
    try:
        with STOP.interrupting():
            args = parse_arguments()
            configure_output()
            refused = check_directory(args.directory) if args.directory is not None else None
        code = refused if refused is not None else run_demo(args)
    except SystemExit as exc:  # --help, or an argument the parser refused and said so
        code = exc.code if isinstance(exc.code, int) else 0 if exc.code is None else 2
    except KeyboardInterrupt:  # a signal stopped the work outside the steps
        STOP.finish()
    except asyncio.CancelledError:  # the steps, cancelled by a signal
        if not STOP.stopping:
            raise
        STOP.finish()
    return STOP.end(code)


if __name__ == "__main__":
    sys.exit(main())
