"""The command line: the arguments, the DIRECTORY's check, and the demo from its servers to its end."""

from __future__ import annotations

import argparse
import asyncio
import os
import time
import urllib.parse

from demo_parts import DemoFailure
from demo_parts.output import LINES, configure_output, count, doing, shown, step
from demo_parts.servers import safe_url, start_servers
from demo_parts.steps import run
from demo_parts.stop import STOP
from demo_parts.working_copy import (directory_problem, find_python_files, make_workdir, make_working_copy,
                                     scan_filter)


def parse_arguments(description: str) -> argparse.Namespace:
    """The command line (a DIRECTORY given relative to where the demo was started is made absolute);
    `description`: what --help says of the demo."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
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


def outcome(label: str, text: str) -> None:
    """The line of the run's outcome (done, FAILED): a signal that came before it ends the demo as
    stopped instead, and one that comes after it changes nothing."""
    if not STOP.settle():
        STOP.end_as_stopped()
    step(label, text)


def check_directory(directory: str) -> int | None:
    """Ends the demo with one line (returns its exit code) when DIRECTORY cannot be indexed: not
    there, not a directory, not readable (2), or holding no Python files that the scan takes (1)."""
    problem = directory_problem(directory)
    if problem is not None:
        outcome("FAILED", f"DIRECTORY {shown(directory)} {problem}")
        return 2
    try:
        takes = scan_filter(directory)
    except Exception as exc:  # the settings or the native modules cannot be loaded: one line, not a traceback
        outcome("FAILED", f"{type(exc).__name__}: {exc}")
        return 1
    found, unreadable = find_python_files(directory, takes)
    if found:
        return None
    if unreadable:
        folders = ", ".join(f"{shown(path)} ({reason})" for path, reason in unreadable[:3])
        more = f" and {len(unreadable) - 3} more" if len(unreadable) > 3 else ""
        outcome("FAILED", f"{shown(directory)} holds no Python files (.py, .pyi) that can be read: nothing to "
                          f"index; {count(len(unreadable), 'folder')} cannot be read: {folders}{more}")
    elif find_python_files(directory, lambda path, is_dir: os.path.basename(path) != ".git")[0]:
        outcome("FAILED", f"{shown(directory)} holds no Python files (.py, .pyi) that the ignore patterns "
                          "keep: nothing to index")
    else:
        outcome("FAILED", f"{shown(directory)} holds no Python files (.py, .pyi): nothing to index")
    return 1


def run_steps(make_steps) -> None:
    """Runs the coroutine that `make_steps` returns on a new event loop, as the steps a signal
    cancels."""
    with asyncio.Runner() as runner:
        runner.run(STOP.steps(make_steps))


def failure_text(exc: BaseException) -> str:
    """What a failure's line says of an error: its type and text, and for a store's error the
    store and its URL, each said once (a text that names both is the whole line)."""
    text = f"{type(exc).__name__}: {exc}"
    store = store_of(exc)
    if store is None:
        return text
    name, url = store
    where = urllib.parse.urlsplit(url)
    address = f"{where.hostname}:{where.port}" if where.port else where.hostname or url
    named = address in str(exc)
    if named and name in str(exc):
        return str(exc)
    return f"{name}: {text}" if named else f"{name} at {url}: {text}"


def store_of(exc: BaseException) -> tuple[str, str] | None:
    """(the store's name, its URL without a login) when `exc` is the error of a store's client:
    its transport (refused, closed, no answer) or its server's error; the index lock is the cache's."""
    from quorvane.config import settings
    from quorvane.storage import pelloran, tarnelle, vossik

    qdrant = tuple(getattr(vossik, name) for name in ("HttpError", "UnexpectedResponse", "ResponseHandlingException")
                   if isinstance(getattr(vossik, name, None), type))
    if qdrant and isinstance(exc, qdrant):
        return "Qdrant", safe_url(settings.qdrant_url)
    if isinstance(exc, tarnelle.ArangoDBClient.ArangoError):
        return "ArangoDB", safe_url(settings.arango_url)
    if isinstance(exc, (pelloran.Redis.RedisError, pelloran.Redis.ConnectionError, pelloran.IndexingLockError)):
        return "Redis", safe_url(settings.redis_url)
    return None


def run_demo(args: argparse.Namespace) -> int:
    """The demo's steps; returns the exit code. The servers it starts and its working copy are
    the stop path's to clean up as soon as they exist."""
    from quorvane.config import settings

    began = time.monotonic()
    try:
        with STOP.interrupting():
            doing("starting the servers")
            step("servers", start_servers(args, settings, STOP))
            with STOP.interrupting(False):
                make_workdir()
            doing("copying the repository")
            repo_root, repo, own_history, left_out = make_working_copy(args.directory, STOP.workdir)
        run_steps(lambda: run(repo_root, repo, own_history, args.progress_every, left_out))
        outcome("done", f"in {time.monotonic() - began:.1f} s")
        return 0
    except DemoFailure as exc:  # a signal that cut the step short ends the demo as stopped instead
        outcome("FAILED", str(exc))
        return 1
    except Exception as exc:  # one line for the user, not a traceback
        where = f" (while {LINES.doing})" if LINES.doing else ""
        outcome("FAILED", failure_text(exc) + where)
        return 1


def main(description: str) -> int:
    """The demo from its command line to its end; returns the exit code (a signal ends the process
    through the stop path instead)."""
    code = 1
    try:
        with STOP.interrupting():
            args = parse_arguments(description)
            configure_output()
            refused = check_directory(args.directory) if args.directory is not None else None
        code = refused if refused is not None else run_demo(args)
    except SystemExit as exc:  # --help, or an argument the parser refused and said so
        code = exc.code if isinstance(exc.code, int) else 0 if exc.code is None else 2
    except KeyboardInterrupt:  # a signal stopped the work outside the steps
        STOP.end_as_stopped()
    except asyncio.CancelledError:  # the steps, cancelled by a signal
        if not STOP.stopping:
            raise
        STOP.end_as_stopped()
    return STOP.end_normally(code)
