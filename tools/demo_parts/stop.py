"""The stop path: how the demo ends at a signal, whatever it is doing."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import threading
import time

from demo_parts import STOP_SIGNALS
from demo_parts.output import LINES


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


def descendants(own_session: bool) -> list[tuple[int, str]]:
    """What this process started and everything that started in turn, still running, found
    through /proc, as (pid, start time) (`own_session`: only those in this process's session, the
    commands of the steps; the servers run in sessions of their own)."""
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
    return found


def end_processes(own_session: bool) -> None:
    """Ends the descendants (`own_session`: see `descendants`): SIGTERM, and SIGKILL to those still
    running a second later (a stopped process too)."""
    found = descendants(own_session)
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
    """The one way the demo ends at SIGINT, SIGTERM or SIGHUP, whatever it is doing: the servers it
    started are stopped, the processes its steps started are ended, its working copy is removed,
    and one `demo: stopped` line is printed, the last; exit code 128 + the first signal's number.

    The interpreter's C-level handler writes each signal's number to the wakeup descriptor at
    once, whatever the main thread is doing; a thread of this object reads it (`_watch`). A
    Python-level handler, by contrast, runs only when the main thread runs Python code, never
    while it waits in a blocking call. At the first signal the thread asks the main thread to
    stop: the steps on the event loop are cancelled, and where the main thread is `interrupting`
    a KeyboardInterrupt stops its work; it then ends through `end_as_stopped`. When it has not
    ended GRACE seconds after the signal (the loop's thread waits on a server that does not answer
    or on a git command, a server does not stop, the output is a pipe nobody reads), the thread
    ends the demo itself without it: it kills what the demo started, removes what it made and
    writes the stopped line only if that can be done at once.

    Signals are held back until `install` has put this in place: one that came before is acted
    on then. Once the run's outcome is out (`settle`), a signal changes nothing."""

    GRACE = 2.0
    # how long the servers the demo started have to stop when asked, before they are killed
    SERVERS_STOP = 5.0
    # how long the forced end waits for its line to be written
    LAST_WRITE = 0.5

    def __init__(self) -> None:
        self.signum: int | None = None
        self.servers: list = []  # the stop functions of the servers the demo started
        self.folders: list[str] = []  # the folders of the servers the demo started
        self.workdir: str | None = None  # the working copy's temporary directory
        self._state = threading.Lock()  # signum, _steps, _over
        self._noted = threading.Event()
        self._steps = None  # (loop, task) while the steps run
        self._over = False  # the run's outcome is out: later signals change nothing
        self._interrupting = False
        self._seen = False  # by the main thread's handler, which may run before the thread notes it
        self._cleaning = threading.Lock()

    def install(self) -> None:
        """Handlers, wakeup descriptor and watching thread; then lets the signals in (main thread).
        Signals that came while they were held back are taken in the order of their numbers: the
        kernel keeps no order of its own for them (and would run their handlers in reverse)."""
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._handler)
        wakeup_r, wakeup_w = os.pipe()
        os.set_blocking(wakeup_w, False)
        signal.set_wakeup_fd(wakeup_w, warn_on_full_buffer=False)
        threading.Thread(target=self._watch, args=(wakeup_r,), name="demo-stop", daemon=True).start()
        pending = signal.sigpending()
        for signum in sorted(s for s in STOP_SIGNALS if s in pending):
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])  # its handler runs before this returns
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def own(self, stop, folder: str | None = None) -> None:
        """A server the demo started: `stop` stops it and removes its folder; `folder` is removed
        at a forced end, which kills the server instead."""
        self.servers.append(stop)
        if folder:
            self.folders.append(folder)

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
        import asyncio

        with self._state:
            self._steps = (asyncio.get_running_loop(), asyncio.current_task())
        try:
            if self.stopping:
                raise asyncio.CancelledError
            await make_steps()
        finally:
            with self._state:
                self._steps = None

    def clean_up(self) -> None:
        """Ends the processes the steps started and left running (a git command of an abandoned
        step), stops the servers (killed when they have not stopped within SERVERS_STOP seconds:
        a frozen one does not) and removes the working copy."""
        with self._cleaning:
            end_processes(own_session=True)  # before the working copy goes: they may write into it
            stopping = threading.Thread(target=self._stop_servers, name="demo-stop-servers", daemon=True)
            stopping.start()
            stopping.join(self.SERVERS_STOP)
            end_processes(own_session=False)  # a server not stopped in time, or whose start was cut short
            stopping.join(1.0)
            for folder in [self.workdir, *self.folders]:  # a server's own, should its stop have left it
                if folder is not None:
                    shutil.rmtree(folder, ignore_errors=True)

    def _stop_servers(self) -> None:
        while self.servers:
            stop = self.servers.pop()
            try:
                stop()
            except Exception as exc:  # a server that will not stop must not hide the outcome
                LINES.complain(f"demo: could not stop a server: {exc}")

    def _clean_up_now(self) -> None:
        """The cleanup at the deadline, whatever the main thread's cleanup is doing: every process
        the demo started ends (a server that does not stop in time, a frozen one too, is killed),
        then what it made is removed."""
        end_processes(own_session=False)
        for folder in [self.workdir, *self.folders]:
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)

    def _what_became(self) -> str:
        """What the stopped line says of the run: only what is true once the cleanup is done."""
        session = os.getsid(0)
        # the servers run in sessions of their own
        running = [pid for pid, _ in descendants(own_session=False)
                   if (info := _process_stat(str(pid))) is not None and info[2] != session]
        left = [folder for folder in [self.workdir, *self.folders] if folder is not None and os.path.lexists(folder)]
        if not running and not left:
            return STOPPED
        servers = ("the servers the demo started are stopped" if not running else
                   f"the servers the demo started could not all be stopped (still running: pid "
                   f"{', '.join(map(str, running))})")
        made = "its working copy removed" if not left else f"left in place: {', '.join(left)}"
        return f"; {servers}; {made}"

    def end_as_stopped(self, forced: bool = False):
        """Cleans up, prints the stopped line and ends the process with 128 + the signal's number.
        `forced`: by the watching thread at the deadline, while the main thread may still run; it
        waits for neither the main thread's cleanup nor its own output."""
        self._noted.wait()  # the main thread's KeyboardInterrupt comes from a signal noted at once
        if forced:
            self._clean_up_now()
        else:
            self.clean_up()
        line = stopped_line(self.signum, self._what_became())
        LINES.say_last(line, wait=self.LAST_WRITE if forced else None)
        os._exit(128 + self.signum)

    def settle(self) -> bool:
        """The run's outcome is about to be printed: from now on a signal changes nothing (it is
        ignored, also while the interpreter shuts down). False when a signal came first: the demo
        then ends as stopped. Main thread only."""
        if self._seen:  # a signal the thread notes in a moment
            self._noted.wait()
        with self._state:
            if self.signum is not None:
                return False
            self._over = True
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        return True

    def end_normally(self, code: int) -> int:
        """The demo's end without a signal: cleans up; returns `code`, or ends as stopped when a
        signal came before the run's outcome was settled."""
        self.clean_up()
        if not self.settle():
            self.end_as_stopped()
        return code


STOP = Stop()
