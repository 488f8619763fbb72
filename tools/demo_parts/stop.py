"""The stop path: how the demo ends at a signal, whatever it is doing."""

from __future__ import annotations

import asyncio
import contextlib
import os
import shutil
import signal
import sys
import threading
import time

from demo_parts import STOP_SIGNALS
from demo_parts.output import LINES, printable


# what the stopped line says of the run when the cleanup is done
STOPPED = "; the servers the demo started are stopped and its working copy removed"


def _stopped_form() -> tuple[str, dict[int, str]]:
    """The stopped line's form and each signal's word, from the file tools/demo reads too."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "stopped_line.txt"), encoding="utf-8") as fh:
        rows = [row.rstrip("\n") for row in fh if row.strip() and not row.startswith("#")]
    words = dict(row.split(" ", 1) for row in rows[1:])
    return rows[0], {getattr(signal, name): word for name, word in words.items()}


_STOPPED_LINE, _WORDS = _stopped_form()


def stopped_line(signum: int, what: str) -> str:
    """The demo's last line when signal `signum` stopped it."""
    return _STOPPED_LINE.replace("{word}", _WORDS[signum]).replace("{what}", what)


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
    a KeyboardInterrupt stops its work; it then ends through `end_as_stopped`. When it has not ended GRACE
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
                    self.end_as_stopped(forced=True)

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

    def end_as_stopped(self, forced: bool = False):
        """Cleans up, prints the stopped line and ends the process with 128 + the signal's number.
        `forced`: by the watching thread at the deadline, while the main thread may still run."""
        self._noted.wait()  # the main thread's KeyboardInterrupt comes from a signal noted at once
        self.clean_up(wait=self.GRACE if forced else None)
        try:
            # a line being written to a full pipe must not hold the end
            LINES.say_last(stopped_line(self.signum, STOPPED), wait=1.0)
            sys.stderr.flush()
        except Exception:  # an output that has gone (a closed pipe): the process ends all the same
            pass
        os._exit(128 + self.signum)

    def end_normally(self, code: int) -> int:
        """The demo's end without a signal: cleans up; returns `code`, or ends as stopped when a
        signal came meanwhile. A signal after it changes nothing."""
        self.clean_up()
        if self._seen:  # a signal the thread notes in a moment
            self._noted.wait()
        with self._state:
            if self.signum is None:
                self._over = True
                return code
        self.end_as_stopped()


STOP = Stop()
