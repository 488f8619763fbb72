"""The demo's output: its step lines, the log lines, and how names and counts are written in them."""

from __future__ import annotations

import contextlib
import logging
import sys
import threading
import warnings


def printable(text: str, keep_line_feeds: bool = False) -> str:
    """The text with every character that a terminal would not show as itself (a control character
    of C0 or C1, DEL, a line or paragraph separator, a bidirectional control) written as its
    escape, as in a string literal: \\r, \\x1b, \\u2028. A line feed stays one when asked."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() or (keep_line_feeds and c == "\n") else repr(c)[1:-1] for c in text)


def shown(name: str) -> str:
    """A file or folder name for a line of output: as it is, or as a string literal (a line feed
    in it written as \\n) when it holds a character that cannot be printed as it is."""
    return name if name.isprintable() else repr(name)


def count(n: int, word: str) -> str:
    if n == 1:
        return f"{n} {word}"
    if word.endswith("y"):
        return f"{n} {word[:-1]}ies"
    return f"{n} {word}es" if word.endswith(("ch", "sh", "s", "x")) else f"{n} {word}s"


logger = logging.getLogger("demo")


class Lines:
    """The demo's standard output, a line at a time, each one whole: every character a terminal
    would not show as itself is escaped, and nothing is written once the last line is out. A line
    that cannot be written (the terminal has gone, the pipe is closed) is skipped."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._over = False
        self.doing = ""  # what the demo is doing, for a failure's line: "indexing"

    def say(self, line: str) -> None:
        with self._lock:
            if not self._over:
                _write(sys.stdout, line)

    def say_last(self, line: str, wait: float | None = None) -> None:
        """The last line: none is written after it. `wait`: at most this many seconds for it to be
        written (behind a line being written to a full pipe), after which it is given up."""
        if wait is None:
            self._say_last(line)
            return
        writer = threading.Thread(target=self._say_last, args=(line,), name="demo-last-line", daemon=True)
        writer.start()
        writer.join(wait)

    def _say_last(self, line: str) -> None:
        with self._lock:
            if not self._over:
                self._over = True
                _write(sys.stdout, line)
                with contextlib.suppress(OSError, ValueError):
                    sys.stderr.flush()

    @staticmethod
    def complain(line: str) -> None:
        """A line to standard error."""
        _write(sys.stderr, line)


def _write(stream, line: str) -> None:
    """Writes the line, every character a terminal would not show escaped; skipped when it cannot be."""
    try:
        print(printable(line), file=stream, flush=True)
    except (OSError, ValueError):  # the output has gone or been closed
        pass


LINES = Lines()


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
    """One line of the demo: its label, then what the step did."""
    LINES.say(f"demo: {label:<12} {text}")


def doing(what: str) -> None:
    """What the demo does from now on (a step begins): a failure's line names it."""
    LINES.doing = what


def hit_line(hit: dict) -> str:
    score = hit.get("rerank_score", hit.get("score", 0))
    return (f"    {score:6.3f}  {hit.get('entity_type', '?'):<8} {shown(str(hit.get('name', ''))):<28} "
            f"{shown(str(hit.get('file')))}:{hit.get('start_line')}-{hit.get('end_line')}")


def print_hits(hits: list[dict]) -> None:
    for hit in hits:
        LINES.say(hit_line(hit))
