"""The reference host's indexing pipeline, `quorvane.indexer.pipeline.IndexingPipeline`.

It turns the Python files of one repository into code entities with the standard library's
`ast` (functions, classes and methods; a file without any becomes one module entity), writes them
with their relationships and file-contains edges to the graph store, and writes one point per
entity, with a dense and a sparse vector, to the vector store. The file watcher drives it change
by change; a host indexes a whole repository with `index_repository`.

Both stores are kept in step with the tree whatever fails along the way: what a file no longer
has leaves the vector store before the graph store, so a run that stops half-way leaves it in the
graph store, where the next run finds it again; and a full index also removes the files that the
stores hold and the tree no longer has. Files are read only inside the repository (a link that
leads out of it is refused, also one swapped in while the file is opened), and a file that cannot
be read or parsed, or that a store fails, is left out with a warning: one file never ends a run.

Writes made under an index lock carry the owner id and fencing token that the pipeline first
saw the lock hold (a lock whose policy lets its holder carry on after a loss forgets them; the
pipeline keeps them as long as anything refers to the lock), and a run that never saw its lock
held writes nothing. Before anything else under a new grant, a run records its pair as the
repository's stored fence by the graph store's fenced upsert's own rule (refused when the stored
fence is newer), so a run whose work is a removal or an empty file moves the fence past every
older writer as an accepted upsert does. The graph store's fenced upsert refuses a stale writer's
whole batch (before anything else of the file is touched), and the vector store's update filter
keeps a point written under a newer token. The other store steps carry no token: each confirms
the lock with the cache server right before it runs and, once the lock is lost and its policy lets
the run carry on, also that the repository's stored fence is not newer than the run's pair; the
vector deletes spare the points of a newer token. So a writer whose lock passed to another
indexer never removes or replaces what the new holder wrote, and a run refused once (a full
index, a watcher's batch) is refused to its end. Without a lock (the watcher's fallback when the
cache server is unreachable) entities are written unfenced.

Every blocking call (the graph store's client, the native core's scan, reading and parsing a
file, the commit processing) runs on a worker thread of the event loop's default executor: the
clients release the GIL while they wait, so the index lock's heartbeat, the file watcher and
anything else on the loop keep running while the stores work.

Entity ids are UUIDs derived from the repository, the file and the entity's qualified name, so
they are valid Qdrant point ids, stay the same while an entity keeps its name and place, and
serve as the graph document key and the point id at once.
"""

from __future__ import annotations

import ast
import asyncio
import codecs
import contextvars
import datetime
import functools
import io
import json
import logging
import os
import re
import stat
import time
import tokenize
import uuid
import weakref
from collections.abc import Callable
from typing import Any, NamedTuple

logger = logging.getLogger(__name__)

# Namespace of the entity ids; changing it re-keys every stored entity.
ENTITY_ID_NAMESPACE = uuid.UUID("5b7e0a52-3f0c-4d6e-9a51-0c2f6e1d4b83")
PYTHON_SUFFIXES = (".py", ".pyi")
# Line range covering every relationship edge of a file.
_WHOLE_FILE = (1, 2**31 - 1)
# Points per vector-store upsert: all the points of a file of 10,000 functions in one request
# outlast the client's request time limit.
UPSERT_BATCH_SIZE = 256


class UnreadableFile(Exception):
    """A file left out of the index: it cannot be read (gone, not a regular file, a link out
    of the repository), its name is not UTF-8, or its source does not parse."""


# Each directory of a path is opened under the one before it, never through a link.
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# No link, and no blocking open of a FIFO.
_FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


def _open_beneath(root: str, parts: list[str]) -> int:
    """A descriptor of the file `parts` (path components) under the directory `root`. Each
    component is opened relative to the descriptor of the one before it without following a
    link, so a directory of the path that was swapped for a link after the path was resolved
    fails the open instead of leading out of the tree."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in parts[:-1]:
            parent, fd = fd, -1
            try:
                fd = os.open(part, _DIRECTORY_FLAGS, dir_fd=parent)
            finally:
                os.close(parent)
        return os.open(parts[-1], _FILE_FLAGS, dir_fd=fd)
    finally:
        if fd >= 0:
            os.close(fd)


def read_source(repo_root, file_path) -> str:
    """The text of a file of the repository, decoded as the compiler decodes a source (see
    decode_source). Links are followed only while they stay inside the repository root.
    Raises UnreadableFile, also for a source whose encoding the compiler refuses."""
    try:
        # a link of the path can change while it is resolved (readlink then fails)
        root = os.path.realpath(repo_root)
        real = os.path.realpath(file_path)
        if os.path.commonpath([root, real]) != root:
            raise UnreadableFile("a link to a file outside the repository")
        fd = _open_beneath(root, os.path.relpath(real, root).split(os.sep))
    except OSError as exc:
        raise UnreadableFile(exc.strerror or str(exc)) from exc
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError as exc:
        os.close(fd)
        raise UnreadableFile(exc.strerror or str(exc)) from exc
    if not regular:  # a directory, a FIFO, a device
        os.close(fd)
        raise UnreadableFile("not a regular file")
    with open(fd, "rb", closefd=True) as fh:
        try:
            data = fh.read()
        except OSError as exc:
            raise UnreadableFile(exc.strerror or str(exc)) from exc
    return decode_source(data)


def decode_source(data: bytes) -> str:
    """The text of the source `data` as the compiler reads it: line breaks \\r\\n and a lone \\r
    become \\n (before decoding), a UTF-8 byte-order mark is dropped, and the bytes are decoded
    in the encoding a coding declaration names, UTF-8 otherwise. Raises UnreadableFile where the
    compiler refuses the source for its encoding: an unknown or non-text codec, a declaration
    other than UTF-8 after a byte-order mark, bytes the declared codec cannot decode, and bytes
    that are not UTF-8 outside a comment of a source read as UTF-8."""
    data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    bom = data.startswith(codecs.BOM_UTF8)
    if bom:
        data = data[len(codecs.BOM_UTF8):]
    name = _coding_declaration(data)
    if name is None or name == "utf-8":
        # the tokenizer reads UTF-8 as it is; undecodable bytes pass only inside a comment
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            pass
        return _utf8_with_bytes_in_comments(data)
    if bom:
        raise UnreadableFile(f"encoding problem: {name} with BOM")
    try:
        return data.decode(name)
    except LookupError as exc:  # an unknown codec; one that is no text encoding (rot13)
        raise UnreadableFile(str(exc)) from None
    except UnicodeDecodeError as exc:
        raise UnreadableFile(str(exc)) from None


# A coding declaration (PEP 263), found as the compiler's tokenizer finds it: on the first line,
# or on the second when the first is blank or a comment, a line that is a comment (only spaces,
# tabs and form feeds before its "#") holding "coding:" or "coding=", optional spaces or tabs,
# and a name of ASCII letters, digits, "-", "_" and ".".
_CODING_NAME = re.compile(rb"coding[:=][ \t]*([A-Za-z0-9._-]+)")
_COMMENT_LINE = re.compile(rb"[ \t\f]*#")
_BLANK_OR_COMMENT = re.compile(rb"[ \t\f]*(?:#|$)")
# The names the tokenizer reads as UTF-8 and Latin-1 whatever a codec lookup would say: it
# compares the name's first 12 characters, lower-cased with "_" as "-" (Emacs-style suffixes
# such as "-unix" and "-dos" included).
_UTF8_NAMES = re.compile(r"utf-8(?:-.*)?")
_LATIN1_NAMES = re.compile(r"(?:latin-1|iso-8859-1|iso-latin-1)(?:-.*)?")


def _coding_declaration(data: bytes) -> str | None:
    """The encoding name a coding declaration of `data` (line breaks already \\n, no byte-order
    mark) gives, normalised as the tokenizer normalises it, or None when there is none."""
    reader = io.BytesIO(data)
    lines = [reader.readline().rstrip(b"\n") for _ in range(2)]
    for number, line in enumerate(lines):
        if number == 1 and not _BLANK_OR_COMMENT.match(lines[0]):
            break
        comment = _COMMENT_LINE.match(line)
        if comment:
            found = _CODING_NAME.search(line, comment.end())
            if found:
                return _normal_name(found.group(1).decode("ascii"))
    return None


def _normal_name(name: str) -> str:
    short = name[:12].replace("_", "-").lower()
    if _UTF8_NAMES.fullmatch(short):
        return "utf-8"
    if _LATIN1_NAMES.fullmatch(short):
        return "iso-8859-1"
    return name


def _utf8_with_bytes_in_comments(data: bytes) -> str:
    """The text of a UTF-8 source with bytes that are not UTF-8, each replaced by U+FFFD, when
    all of them stand in comments (where the compiler takes them); UnreadableFile otherwise."""
    text = data.decode("utf-8", errors="replace")
    bad: dict[int, tuple[int, int]] = {}  # line number -> column (in characters) and value of its first such byte
    for number, line in enumerate(data.split(b"\n"), start=1):
        try:
            line.decode("utf-8")
        except UnicodeDecodeError as exc:
            bad[number] = (len(line[:exc.start].decode("utf-8")), line[exc.start])
    last = max(bad)
    comments: dict[int, int] = {}  # line number -> column where its comment starts
    try:
        for token in tokenize.generate_tokens(io.StringIO(text).readline):
            if token.start[0] > last:
                break
            if token.type == tokenize.COMMENT:
                comments[token.start[0]] = token.start[1]
    except (SyntaxError, tokenize.TokenError):
        pass  # a source that does not tokenize: the lines not reached hold no comment
    for number, (column, byte) in bad.items():
        if comments.get(number, column + 1) > column:
            raise UnreadableFile(f"Non-UTF-8 code starting with {byte:#04x} on line {number} outside a "
                                 "comment, but no encoding declared")
    return text


def _utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def entity_id(repo: str, rel_path: str, qualified_name: str) -> str:
    return str(uuid.uuid5(ENTITY_ID_NAMESPACE, f"{repo}\x00{rel_path}\x00{qualified_name}"))


def _callee_name(call: ast.Call) -> str | None:
    func = call.func
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        return func.attr
    return None


def _base_name(node: ast.expr) -> str | None:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        return node.attr
    return None


# The parser holds the GIL for the whole of one call, and with it the event loop: about 120 ms
# for a 400 KB module of tests. A larger source is parsed in pieces of about this size, cut at
# lines that may start a statement: at column 0 a definition, a decorator or an import, and
# inside a long class a member at the class body's indentation.
_PARSE_PIECE = 32 * 1024
_TOP_CUT = re.compile(r"^(?:def |async def |class |@|import |from )", re.MULTILINE)
_MEMBER_CUT = re.compile(r"^([ \t]+)(?:def |async def |class |@)", re.MULTILINE)


def _in_pieces(begin: int, end: int, cuts, parse) -> None:
    """Calls `parse(start, stop)` for consecutive pieces of [begin, end), each ending at one of
    `cuts` (ascending positions) at least _PARSE_PIECE after its start. A cut that does not start
    a statement (inside a string or brackets, after a decorator) leaves the piece before it
    unfinished, so that piece does not parse: the piece then runs on to the next cut, and after
    three such misses in a row the SyntaxError goes up."""
    start, misses = begin, 0
    for cut in cuts:
        if cut - start < _PARSE_PIECE or cut >= end:
            continue
        try:
            parse(start, cut)
        except (SyntaxError, ValueError):
            misses += 1
            if misses == 3:
                raise
            continue
        start, misses = cut, 0
    parse(start, end)


def _parse_at(source: str, start: int, stop: int, rel_path: str, head: str = "") -> list[ast.stmt]:
    """Parses source[start:stop] (after `head`, a line of its own) with the line numbers the nodes
    have in the whole source: blank lines ahead take the place of what comes before."""
    line = source.count("\n", 0, start) + 1
    return ast.parse("\n" * (line - 1 - head.count("\n")) + head + source[start:stop],
                     filename=rel_path).body


class _ClassEnds(Exception):
    """A piece of a long class's members also holds `after`, statements that follow the class
    (the last of them maybe cut short)."""

    def __init__(self, after: list[ast.stmt]) -> None:
        super().__init__()
        self.after = after


def _line_offset(source: str, line: int) -> int:
    """Where line `line` (1-based) of the source starts."""
    offset = 0
    for _ in range(line - 1):
        offset = source.index("\n", offset) + 1
    return offset


def _class_in_pieces(source: str, start: int, stop: int, rel_path: str) -> list[ast.stmt]:
    """The statements of source[start:stop], a piece whose first _PARSE_PIECE characters end
    inside a long class: the class's members are parsed in pieces, each after a stand-in class
    header, and joined to the class. The piece that shows the class's end (what follows it at
    column 0) is parsed with the rest of source[start:stop], so no statement after the class is
    cut. SyntaxError when the piece does not split so."""
    # the class body's indentation: the least of the members found after the first piece's size
    window = _MEMBER_CUT.finditer(source, start + _PARSE_PIECE, min(stop, start + 2 * _PARSE_PIECE))
    indent = min((m.group(1) for m in window), key=len, default=None)
    if indent is None:
        raise SyntaxError("no class members to cut at")
    out: list[ast.stmt] = []
    long: list[ast.ClassDef] = []  # the class, once the first piece has parsed

    def members(a: int, b: int) -> None:
        tail, *after = _parse_at(source, a, b, rel_path, head="class _:\n")
        long[0].body.extend(tail.body)
        if after and b < stop:
            raise _ClassEnds(after)
        out.extend(after)

    def parse(a: int, b: int) -> None:
        if long:
            members(a, b)
            return
        # the piece must end inside a class whose members stand at the cuts' indentation
        stmts = _parse_at(source, a, b, rel_path)
        if not stmts or not isinstance(stmts[-1], ast.ClassDef) or stmts[-1].body[0].col_offset != len(indent):
            raise SyntaxError("the piece does not end inside a class")
        out.extend(stmts)
        long.append(stmts[-1])

    cuts = (m.start() for m in _MEMBER_CUT.finditer(source, start + _PARSE_PIECE, stop) if m.group(1) == indent)
    try:
        _in_pieces(start, stop, cuts, parse)
    except _ClassEnds as end:
        # what follows the class: all but the last statement are whole; the last is parsed
        # again, from its first line (its first decorator's) to the end of the piece
        *whole, last = end.after
        if last.col_offset:
            raise SyntaxError("a statement after the class shares a line with another")
        out.extend(whole)
        first_line = min([last.lineno] + [d.lineno for d in getattr(last, "decorator_list", ())])
        out.extend(_parse_at(source, _line_offset(source, first_line), stop, rel_path))
    (cls,) = long
    cls.end_lineno, cls.end_col_offset = cls.body[-1].end_lineno, cls.body[-1].end_col_offset
    return out


def _module_body(source: str, rel_path: str) -> list[ast.stmt]:
    """The top-level statements of a module, as one `ast.parse` of the source gives them, parsed
    in pieces when the source is large. A piece that does not parse (after the misses that
    `_in_pieces` allows) makes the whole source parse at once, which gives the result or the
    SyntaxError of one parse."""
    # the parser counts a lone carriage return as a line break: such a source is parsed whole
    if len(source) <= 2 * _PARSE_PIECE or "\r" in source:
        return ast.parse(source, filename=rel_path).body
    body: list[ast.stmt] = []

    def parse(start: int, stop: int) -> None:
        if stop - start > 2 * _PARSE_PIECE:
            try:
                body.extend(_class_in_pieces(source, start, stop, rel_path))
                return
            except (SyntaxError, ValueError):
                pass
        body.extend(_parse_at(source, start, stop, rel_path))

    try:
        _in_pieces(0, len(source), (m.start() for m in _TOP_CUT.finditer(source)), parse)
    except (SyntaxError, ValueError):
        return ast.parse(source, filename=rel_path).body
    return body


# The line breaks the parser counts. `str.splitlines` also breaks at a form feed, a vertical tab,
# \x1c-\x1e, \x85 and the Unicode line and paragraph separators, which the parser takes as text:
# every line after one of them would be another line than the one `ast` numbers.
_LINE_BREAK = re.compile(r"\r\n|\r|\n")


def _source_lines(source: str) -> list[str]:
    """The lines of a source, numbered as `ast` numbers them (without their line breaks)."""
    lines = _LINE_BREAK.split(source)
    if not lines[-1]:  # a break at the end starts no line
        lines.pop()
    return lines


def _definition_lines(node: ast.AST) -> tuple[int, int]:
    """The first and last line of a definition; the first is its first decorator's."""
    start, end = node.lineno, node.end_lineno or node.lineno
    if getattr(node, "decorator_list", None):
        start = min([start] + [d.lineno for d in node.decorator_list])
    return start, end


class _FileEntities:
    """The entities and relationships of one file, collected in the order of its source; a
    relationship met more than once is kept once."""

    def __init__(self, source: str, rel_path: str, repo: str) -> None:
        self.rel_path = rel_path
        self.repo = repo
        self.lines = _source_lines(source)
        self.now = datetime.datetime.now(datetime.timezone.utc).isoformat()
        self.entities: list[dict[str, Any]] = []
        self.relationships: list[dict[str, Any]] = []
        self._seen_rels: set[tuple] = set()
        self._used_names: dict[str, int] = {}

    def add_statement(self, node: ast.stmt) -> None:
        """What one top-level statement defines or imports."""
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            self.add_definition(node, node.name, "function")
        elif isinstance(node, ast.ClassDef):
            self.add_definition(node, node.name, "class")
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    self.add_definition(item, f"{node.name}.{item.name}", "method")
        elif isinstance(node, ast.ImportFrom) and node.module:
            for alias in node.names:
                self.relate(self.rel_path, alias.name, "imports", node.lineno)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                self.relate(self.rel_path, alias.name, "imports", node.lineno)

    def add_definition(self, node: ast.AST, name: str, kind: str) -> None:
        """The entity of a function, class or method, and what it calls or inherits from."""
        start, end = _definition_lines(node)
        self.entities.append({
            "id": entity_id(self.repo, self.rel_path, self._key_name(name)), "name": name, "type": kind,
            "file": self.rel_path, "repo": self.repo, "start_line": start, "end_line": end,
            "language": "python", "text": "\n".join(self.lines[start - 1:end]), "indexed_at": self.now,
        })
        if kind in ("function", "method"):
            self._relate_calls(node, name)
        elif kind == "class":
            self._relate_bases(node, name)

    def add_module(self, source: str) -> None:
        """The whole file as one module entity, for a file that defines nothing."""
        module_name = os.path.splitext(self.rel_path)[0].replace("/", ".")
        self.entities.append({
            "id": entity_id(self.repo, self.rel_path, "<module>"), "name": module_name, "type": "module",
            "file": self.rel_path, "repo": self.repo, "start_line": 1, "end_line": max(len(self.lines), 1),
            "language": "python", "text": source, "indexed_at": self.now,
        })

    def relate(self, from_name: str, to_name: str, kind: str, line: int) -> None:
        item = (from_name, to_name, kind, line)
        if item not in self._seen_rels:
            self._seen_rels.add(item)
            self.relationships.append({"from_entity": from_name, "to_entity": to_name, "type": kind,
                                       "file": self.rel_path, "line": line})

    def _key_name(self, name: str) -> str:
        # two definitions of one name in a file (a property setter, a redefinition) get distinct ids
        count = self._used_names.get(name, 0)
        self._used_names[name] = count + 1
        return name if count == 0 else f"{name}#{count + 1}"

    def _relate_calls(self, node: ast.AST, name: str) -> None:
        for sub in ast.walk(node):
            if isinstance(sub, ast.Call):
                callee = _callee_name(sub)
                if callee:
                    self.relate(name, callee, "calls", sub.lineno)

    def _relate_bases(self, node: ast.ClassDef, name: str) -> None:
        for base in node.bases:
            base_name = _base_name(base)
            if base_name:
                self.relate(name, base_name, "inherits", node.lineno)


def parse_python(source: str, rel_path: str, repo: str) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """Code entities and relationships of one Python file. Raises SyntaxError for a file that
    does not parse."""
    body = _module_body(source, rel_path)
    found = _FileEntities(source, rel_path, repo)
    for node in body:
        found.add_statement(node)
    if not found.entities and source.strip():
        found.add_module(source)
    return found.entities, found.relationships


def embedding_text(entity: dict[str, Any]) -> str:
    """What is embedded for an entity: its kind, name and file, then its text."""
    return f"{entity['type']} {entity['name']} in {entity['file']}\n{entity['text']}"


class IndexProgress(NamedTuple):
    """Where a whole-repository index stands: `index_repository` hands one to its `progress`
    callback after the scan and after every file it handled."""

    files_done: int  # files to index handled so far: indexed or failed
    files_total: int  # files this run indexes: the Python files added or changed since the stored scan
    entities: int  # entities written so far
    relationships: int  # relationship edges written so far
    elapsed: float  # seconds since the run started
    next_file: str | None = None  # the file being indexed until the next report (none after the last)

    @property
    def files_per_second(self) -> float:
        return self.files_done / self.elapsed if self.elapsed > 0 else 0.0


async def _off_loop(call, /, *args, **kwargs):
    """Runs one blocking call on a worker thread and returns its result. A call cannot be
    recalled once it runs: when the caller is cancelled meanwhile, the call still finishes
    before the cancellation goes on, so nothing is left writing after the caller has left its
    index lock."""
    loop = asyncio.get_running_loop()
    context = contextvars.copy_context()
    future = loop.run_in_executor(None, functools.partial(context.run, call, *args, **kwargs))
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        # however often the caller is cancelled meanwhile
        while not future.done():
            try:
                await asyncio.wait([future])
            except asyncio.CancelledError:
                pass
        if not future.cancelled():
            future.exception()  # retrieved: the cancellation is what the caller gets
        raise


def _run_on_own_loop(make_coroutine):
    """Runs a coroutine to its end on a new event loop of the calling (worker) thread."""
    return asyncio.run(make_coroutine())


def _in_git_repository(path) -> bool:
    """Whether the directory or one above it holds a git repository; as git, it does not look
    into a directory of GIT_CEILING_DIRECTORIES or above."""
    current = os.path.abspath(os.fspath(path))
    ceilings = {os.path.abspath(c) for c in os.environ.get("GIT_CEILING_DIRECTORIES", "").split(os.pathsep) if c}
    while True:
        if os.path.exists(os.path.join(current, ".git")):
            return True
        parent = os.path.dirname(current)
        if parent == current or parent in ceilings:
            return False
        current = parent


async def _confirm_lock(lock) -> None:
    """Asks the cache server, right before a store step, whether the index lock is still this
    writer's (`LockLostError` under strict enforcement). A lock can expire in the middle of a
    file and pass to another indexer; the stores fence only the writes that carry a token, so
    every other step must not start once the lock is gone."""
    if lock is not None:
        await lock.assert_held(force=True)


class _RunFence:
    """The fencing pair that a run under an index lock writes with (a full index, a watcher's
    batch of changes): the owner id and token that the pipeline first saw the lock hold, whether
    the pair is recorded as the repository's stored fence yet, and the stored fence that refused
    the run, once one has."""

    __slots__ = ("token", "owner", "recorded", "refused_by")

    def __init__(self, token: int, owner: str | None) -> None:
        self.token, self.owner = token, owner
        self.recorded = False
        self.refused_by: tuple[Any, Any] | None = None

    def held_by(self, lock) -> bool:
        """Whether `lock` still holds this pair: one that was lost forgets it."""
        return (getattr(lock, "fencing_token", None) == self.token
                and getattr(lock, "owner_id", None) == self.owner)

    def yields_to(self, token, owner) -> bool:
        """Whether the stored fence (`token`, `owner`) refuses this pair, as the graph store's
        fenced upsert decides: a higher token, or the same one with another known owner."""
        if token is None:
            return False
        if token != self.token:
            return token > self.token
        return owner is not None and self.owner is not None and owner != self.owner

    def refusal(self, repo: str) -> Exception:
        from quorvane.storage.tarnelle import StaleFenceTokenError

        token, owner = self.refused_by
        return StaleFenceTokenError(repo=repo, incoming_token=self.token, current_token=token,
                                    incoming_owner_id=self.owner, current_owner_id=owner)


# A file's stored code entities by exact path and repository, which the entity indexes on `file`
# and `repo` answer. The graph store's own file lookup also takes every file of the same name
# (each `__init__.py`, each `models.py`) and stops at 10,000 rows by start line: on a large
# repository that costs thousands of rows per file and can leave out the file's own entities,
# so a function removed from the file would stay in the graph.
_STORED_ENTITY_KEYS = ("FOR e IN code_entities FILTER e.file == @file AND e.repo == @repo "
                       "AND e.type NOT IN @exclude_types RETURN e._key")
# The files that a repository's stored code entities name. The file vertices cannot tell them
# all: paths that the document key rule makes alike (`a_b.py` and `a/b.py`) share one vertex,
# which keeps the path of its first writer only.
_STORED_ENTITY_FILES = ("FOR e IN code_entities FILTER e.repo == @repo AND e.type NOT IN @exclude_types "
                        "RETURN DISTINCT e.file")


def _stored_code_texts(graph, query: str, bind_vars: dict[str, Any]) -> set[str]:
    """The texts that `query` returns over the stored code entities (not the other kinds)."""
    from quorvane.storage import tarnelle

    rows = graph._aql_list(query, {**bind_vars, "exclude_types": list(tarnelle.NON_CODE_TYPES)})
    return {row for row in rows if isinstance(row, str)}


# Records a run's fencing pair as the repository's stored fence, by the graph store's fenced upsert's
# own rule and in one query, so that two writers cannot both pass: refused when the stored token
# is higher, or the same with another known owner; otherwise the pair and the database's time
# replace the three fencing fields (the document is made with them and the repository's name
# when it is missing). With @check_owner, a document that records another repository's name
# (the key rule is lossy) is left alone and that name returned.
_RECORD_FENCE = """
LET repo_doc = DOCUMENT("repos", @repo_key)
LET current_token = (repo_doc != null && HAS(repo_doc, "last_lock_token") && repo_doc.last_lock_token != null)
  ? TO_NUMBER(repo_doc.last_lock_token) : null
LET current_owner_id = repo_doc != null ? repo_doc.last_lock_owner_id : null
LET refused = current_token != null && (@lock_token < current_token || (@lock_token == current_token
  && @lock_owner_id != null && current_owner_id != null && current_owner_id != @lock_owner_id))
LET held_by = (@check_owner && repo_doc != null && IS_STRING(repo_doc.name) && repo_doc.name != ""
  && repo_doc.name != @repo) ? repo_doc.name : null
LET recorded = (
  FOR unused IN (held_by == null && !refused ? [1] : [])
    UPSERT { _key: @repo_key }
    INSERT { _key: @repo_key, name: @repo, last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id,
             lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
    UPDATE { last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id,
             lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
    IN repos
    RETURN 1
)
RETURN { refused: refused, current_token: current_token, current_owner_id: current_owner_id, held_by: held_by }
"""


def _record_pair(graph, repo: str, token: int, owner: str | None) -> tuple[Any, Any] | None:
    """Records (`token`, `owner`) as the stored fence of `repo`; returns the stored pair that
    refused it, None when it is recorded. A fence document of another repository whose name
    gives the same key is not this run's to write: the fenced upsert refuses every write there."""
    bind_vars = {"repo": repo, "repo_key": graph._sanitize_key(repo), "lock_token": token,
                 "lock_owner_id": owner, "check_owner": True}
    (row,) = graph._aql_dicts(_RECORD_FENCE, bind_vars)
    held_by = row.get("held_by")
    if held_by is not None:
        if graph._sanitize_key(held_by) == bind_vars["repo_key"]:
            return None
        (row,) = graph._aql_dicts(_RECORD_FENCE, {**bind_vars, "check_owner": False})
    return (row.get("current_token"), row.get("current_owner_id")) if row.get("refused") else None


def _stored_entity_keys(graph, repo: str, rel: str) -> set[str]:
    return _stored_code_texts(graph, _STORED_ENTITY_KEYS, {"file": rel, "repo": repo})


def _stored_entity_files(graph, repo: str) -> set[str]:
    return _stored_code_texts(graph, _STORED_ENTITY_FILES, {"repo": repo})


def _upsert_unfenced(graph, entities: list[dict[str, Any]]) -> None:
    for entity in entities:
        graph.upsert_entity(dict(entity))


def _token_of(fence: _RunFence | None) -> int | None:
    return None if fence is None else fence.token


def _stamp_fence(entities: list[dict[str, Any]], fence: _RunFence | None) -> None:
    """Marks the entities with the lock they are written under, which the stores fence on."""
    if fence is not None:
        for entity in entities:
            entity["lock_token"] = fence.token
            entity["lock_owner_id"] = fence.owner


async def _upsert_points(qdrant, entities: list[dict[str, Any]], texts: list[str], sparse: list,
                         confirm: Callable[[], Any], token: int | None) -> None:
    """Writes one point per entity, in batches of UPSERT_BATCH_SIZE, each after `confirm()` (a
    coroutine that raises when the writer must stop); the update filter keeps a point written
    under a newer token."""
    from quorvane.embeddings import get_embedding_service
    from quorvane.storage import vossik

    dense = await get_embedding_service().encode_async(texts)
    sparse_vectors = [vossik.models.SparseVector(indices=list(v.indices), values=list(v.values))
                      for v in sparse]
    update_filter = qdrant.build_lock_update_filter(token)
    for start in range(0, len(entities), UPSERT_BATCH_SIZE):
        end = start + UPSERT_BATCH_SIZE
        await confirm()
        await qdrant.upsert_hybrid(entities[start:end], dense[start:end], sparse_vectors[start:end],
                                   update_filter=update_filter)


def _new_totals(changes: dict[str, Any], *, skipped: int) -> dict[str, Any]:
    """The totals of a whole-repository run before any file is indexed: the files the scan found
    unchanged, and the other files left out at once."""
    return {"files": 0, "entities": 0, "relationships": 0, "removed": 0, "failed": [],
            "skipped": skipped, "unchanged": len(changes.get("stat_cache") or {}) - skipped, "empty": 0}


def _count_result(totals: dict[str, Any], result: dict[str, Any]) -> None:
    """Adds the result of one `index_file` to the totals of a run."""
    if result["status"] == "indexed":
        totals["files"] += 1
        totals["entities"] += result["chunks"]
        totals["relationships"] += result["relationships"]
        if not result["chunks"]:  # an empty file: nothing of it is stored
            totals["empty"] += 1
    else:
        totals["skipped"] += 1


def _progress_reporter(progress: Callable[[IndexProgress], Any] | None, to_index: list[str],
                       totals: dict[str, Any], started: float) -> Callable[[int], None]:
    """The run's `report(done)`: calls `progress`, when given, with where the run stands after
    `done` files of `to_index`."""
    def report(done: int) -> None:
        if progress is not None:
            progress(IndexProgress(files_done=done, files_total=len(to_index), entities=totals["entities"],
                                   relationships=totals["relationships"],
                                   elapsed=time.monotonic() - started,
                                   next_file=to_index[done] if done < len(to_index) else None))

    return report


class IndexingPipeline:
    """Indexes the files of one repository into the graph and vector stores."""

    def __init__(self, repo_name: str) -> None:
        self.repo_name = repo_name
        # commit options; the watcher sets them from the repository's stored configuration
        self._ingest_commits = True
        self._summarize_commits = False
        self._embed_commits = False
        self._commit_limit = 500
        self.last_commit_stats: dict[str, Any] | None = None
        self.maintenance_runs = 0
        # a lock -> the fencing pair of the runs under it, for as long as anything refers to the lock
        self._fences: weakref.WeakKeyDictionary[Any, _RunFence] = weakref.WeakKeyDictionary()

    async def _run_fence(self, lock) -> _RunFence | None:
        """The fencing pair that the writes under `lock` carry: the owner id and token that the
        pipeline first saw the lock hold, kept for as long as anything refers to the lock (a run
        in progress, a watcher's batch). A lock whose policy lets its holder carry on after a
        loss forgets both, and a write without a token passes every fence; the run's writes keep
        the pair it began with, so the stores refuse them once a newer holder has written.
        Under a new grant the pair is first recorded as the repository's stored fence, before
        anything of the run is read from the stores or written to them, so also a run that only
        removes moves the fence past every older writer. None without a lock. Raises
        `LockLostError` for a lock never seen held (its pair cannot be known, so nothing may be
        written under it) and `StaleFenceTokenError` once a newer fence has refused a run under
        the lock."""
        if lock is None:
            return None
        token = getattr(lock, "fencing_token", None)
        fence = self._fences.get(lock)
        if token is not None:
            owner = getattr(lock, "owner_id", None)
            if fence is None or (fence.token, fence.owner) != (token, owner):  # a new grant
                fence = self._fences[lock] = _RunFence(token, owner)
        elif fence is None:
            from quorvane.storage.pelloran import LockLostError

            await _confirm_lock(lock)  # strict enforcement raises its own error
            raise LockLostError(f"The index lock of repository '{self.repo_name}' was not held when "
                                "this run began; nothing is written without its fencing token")
        if not fence.recorded and fence.refused_by is None:
            await self._record_fence(fence)
        if fence.refused_by is not None:
            raise fence.refusal(self.repo_name)
        return fence

    async def _record_fence(self, fence: _RunFence) -> None:
        """Records the run's pair as the repository's stored fence (one query per grant), or
        keeps the stored fence that refuses it."""
        from quorvane.storage.tarnelle import get_arango

        refused_by = await _off_loop(_record_pair, get_arango(), self.repo_name, fence.token, fence.owner)
        fence.recorded = True
        if refused_by is not None:
            fence.refused_by = refused_by

    async def _confirm_fence(self, lock, fence: _RunFence | None) -> None:
        """Right before a store step that carries no fence (a delete, an edge, the scan state):
        confirms the lock with the cache server, and, when the lock no longer holds the run's
        pair (it was lost, and its policy lets the run carry on), that the repository's stored
        fence is not newer than that pair. Raises `StaleFenceTokenError` when it is, and from
        then on for every step of the run."""
        await _confirm_lock(lock)
        if fence is None:
            return
        if fence.refused_by is None and not fence.held_by(lock):
            from quorvane.storage.tarnelle import get_arango

            stored = await _off_loop(get_arango().get_repo_config, self.repo_name) or {}
            token, owner = stored.get("last_lock_token"), stored.get("last_lock_owner_id")
            if fence.yields_to(token, owner):
                fence.refused_by = (token, owner)
        if fence.refused_by is not None:
            raise fence.refusal(self.repo_name)

    # ---- one file ----

    async def index_file(self, file_path, *, repo_root, lock=None) -> dict[str, Any]:
        """Replaces what the file had in the index by its current entities, relationships and
        points. The result map: `file`, `status` ("indexed" or "skipped"), `chunks` (entities
        written), `relationships`."""
        from quorvane.sparse import get_sparse_service
        from quorvane.storage import vossik
        from quorvane.storage.tarnelle import get_arango

        rel = os.path.relpath(os.fspath(file_path), os.fspath(repo_root)).replace(os.sep, "/")
        graph = get_arango()
        if not rel.endswith(PYTHON_SUFFIXES):
            return {"file": rel, "status": "skipped", "chunks": 0, "relationships": 0}
        fence = await self._run_fence(lock)
        sparse_service = get_sparse_service()
        entities, relationships, texts, sparse = await _off_loop(
            self._prepare, repo_root, file_path, rel, sparse_service)
        _stamp_fence(entities, fence)

        previous = await _off_loop(_stored_entity_keys, graph, self.repo_name, rel)
        # The fenced write comes first: a stale writer is refused before anything of the file
        # is removed or replaced. Every later step confirms the lock (and the fence) first.
        await _confirm_lock(lock)
        await self._upsert_entities(graph, entities, fence)
        current = {e["id"] for e in entities}
        qdrant = await vossik.get_qdrant()
        await self._remove_stale(graph, qdrant, rel, sorted(previous - current), keep=current,
                                 lock=lock, fence=fence)
        edges = await self._add_edges(graph, rel, entities, relationships, lock, fence)
        if entities:
            await _upsert_points(qdrant, entities, texts, sparse, lambda: self._confirm_fence(lock, fence),
                                 _token_of(fence))
        return {"file": rel, "status": "indexed", "chunks": len(entities), "relationships": edges}

    async def _upsert_entities(self, graph, entities: list[dict[str, Any]], fence: _RunFence | None) -> None:
        """Writes the file's entities, fenced under the run's pair (a stale writer's whole batch
        is refused, and so is the rest of its run). An empty batch is no write, and no check."""
        from quorvane.storage.tarnelle import StaleFenceTokenError

        if fence is None:
            await _off_loop(_upsert_unfenced, graph, entities)
            return
        try:
            await _off_loop(graph.upsert_entities_with_fencing, self.repo_name, entities, fence.token,
                            fence.owner)
        except StaleFenceTokenError as exc:
            fence.refused_by = (exc.current_token, exc.current_owner_id)
            raise

    async def _remove_stale(self, graph, qdrant, rel: str, gone: list[str], *, keep: set[str], lock,
                            fence: _RunFence | None) -> None:
        """Removes the file's points but those of `keep`, then its entities of `gone`, then all
        its relationship edges."""
        # The vector store first: until the graph store has let go of an entity, every later
        # run still sees it there and removes it from both.
        await self._confirm_fence(lock, fence)
        await self._delete_points(qdrant, rel, keep=keep, token=_token_of(fence))
        if gone:
            await self._confirm_fence(lock, fence)
            await _off_loop(graph.delete_entities_by_ids, gone)
        await self._confirm_fence(lock, fence)
        await _off_loop(graph.delete_relationships_by_file_and_line_ranges, rel, [_WHOLE_FILE],
                        repo=self.repo_name)

    async def _add_edges(self, graph, rel: str, entities: list[dict[str, Any]],
                         relationships: list[dict[str, Any]], lock, fence: _RunFence | None) -> int:
        """Writes the file's relationship edges and its file-contains edges; returns how many
        relationship edges the graph store wrote."""
        edges = 0
        if relationships:
            await self._confirm_fence(lock, fence)
            edges = await _off_loop(graph.add_relationships_batch, relationships, repo=self.repo_name)
        if entities:
            await self._confirm_fence(lock, fence)
            await _off_loop(graph.add_file_contains_edges_batch,
                            [(rel, e["id"], self.repo_name) for e in entities])
        return edges

    def _prepare(self, repo_root, file_path, rel: str, sparse_service) -> tuple[list, list, list, list]:
        """Reads and parses one file and makes its sparse vectors (on a worker thread): the
        entities (with their sparse profile), the relationships, the embedding texts and the
        sparse vectors. Raises UnreadableFile."""
        if not _utf8(rel):
            raise UnreadableFile("the file name is not UTF-8")
        source = read_source(repo_root, file_path)
        try:
            entities, relationships = parse_python(source, rel, self.repo_name)
        except (SyntaxError, ValueError, RecursionError, MemoryError) as exc:
            raise UnreadableFile(f"{type(exc).__name__}: {exc}") from exc
        texts = [embedding_text(e) for e in entities]
        sparse = sparse_service.embed_batch(texts) if texts else []
        profile = sparse_service.profile_version
        for entity, vector in zip(entities, sparse):
            entity["sparse_profile"] = profile
            if vector.truncated:
                entity["sparse_truncated"] = True
                entity["sparse_original_chars"] = vector.original_chars
                entity["sparse_used_chars"] = vector.used_chars
        return entities, relationships, texts, sparse

    async def _delete_points(self, qdrant, rel: str, *, keep: set[str], token: int | None) -> None:
        """Deletes the file's points whose ids are not in `keep`, also those that only the
        vector store still knows. Under a fencing token it leaves the points written under a
        newer one: a writer whose lock passed to another indexer in the middle of the file
        never deletes what the new holder wrote."""
        from quorvane.storage.vossik import models

        spared = [models.HasIdCondition(has_id=sorted(keep))] if keep else []
        if token is not None:
            spared.append(models.FieldCondition(key="lock_token", range=models.Range(gt=token)))
        if not spared:
            await qdrant.delete_by_file(rel, self.repo_name)
            return
        selector = models.FilterSelector(filter=models.Filter(
            must=[models.FieldCondition(key="file", match=models.MatchValue(value=rel)),
                  models.FieldCondition(key="repo", match=models.MatchValue(value=self.repo_name))],
            must_not=spared))
        await qdrant.client.delete(collection_name=qdrant._collection, points_selector=selector)

    async def remove_file(self, file_path, *, lock=None) -> dict[str, Any]:
        """Removes a file's entities, edges and points (`file_path` relative to the root): the
        points first, so a failure half-way leaves the entities for the next removal to find."""
        from quorvane.storage import vossik
        from quorvane.storage.tarnelle import get_arango

        rel = os.fspath(file_path).replace(os.sep, "/")
        fence = await self._run_fence(lock)
        qdrant = await vossik.get_qdrant()
        await self._confirm_fence(lock, fence)
        await self._delete_points(qdrant, rel, keep=set(), token=_token_of(fence))
        await self._confirm_fence(lock, fence)
        removed = await _off_loop(get_arango().delete_entities_by_file, rel, repo=self.repo_name)
        return {"file": rel, "status": "removed", "chunks": removed}

    # ---- after each batch ----

    async def _invalidate_cache(self) -> None:
        """Drops the cached searches of this repository."""
        from quorvane.storage.pelloran import get_redis

        await (await get_redis()).invalidate_search_cache(self.repo_name)

    async def _process_commits(self, repo_path) -> None:
        """Ingests the commits made since the last processed one (and summarises and embeds
        them, as the options say), then records the newest as the last processed commit. The
        processing runs on a worker thread with an event loop of its own: its store and native
        core calls are blocking."""
        try:
            if self._ingest_commits and _in_git_repository(repo_path):
                await _off_loop(self._process_new_commits, repo_path)
        finally:
            self.maintenance_runs += 1

    def _process_new_commits(self, repo_path) -> None:
        from quorvane.git.commits import CommitProcessor
        from quorvane.storage.tarnelle import get_arango

        graph = get_arango()
        since_sha = (graph.get_repo_config(self.repo_name) or {}).get("last_commit_sha") or None
        processor = CommitProcessor(repo_path, self.repo_name)
        stats = _run_on_own_loop(lambda: processor.process_commits(
            limit=self._commit_limit or 500, since_sha=since_sha, summarize=bool(self._summarize_commits),
            embed_commits=bool(self._embed_commits)))
        self.last_commit_stats = stats
        latest = stats.get("latest_commit_sha")
        # a commit that failed is loaded again next time: the cursor moves only past a clean run
        if latest and latest != since_sha and not stats.get("errors"):
            graph.upsert_repo_config(self.repo_name, last_commit_sha=latest)

    # ---- a whole repository ----

    async def _stored_but_gone(self, graph, state: dict, present: dict) -> set[str]:
        """Python files that the stores hold entities of and the tree no longer has: those of
        the stored scan state, of the graph store's file vertices and of the stored entities
        themselves (the watcher indexes files without updating the scan state). A vertex without
        entities (one that only commit history refers to) is left alone."""
        known = set(state.get("stat_cache") or {}) | set(
            await _off_loop(graph.get_indexed_file_paths, self.repo_name))
        known |= await _off_loop(_stored_entity_files, graph, self.repo_name)
        gone = set()
        for rel in known:
            if rel in present or not rel.endswith(PYTHON_SUFFIXES):
                continue
            if await _off_loop(graph.get_entity_base_names_by_file, rel, repo=self.repo_name):
                gone.add(rel)
        return gone

    async def index_repository(self, repo_root, *, lock=None,
                               progress: Callable[[IndexProgress], Any] | None = None) -> dict[str, Any]:
        """Indexes what changed since the stored scan state (everything on the first run),
        removes what was deleted, and stores the new scan state with the configuration's
        fingerprint. Files that fail to parse or to be read are counted in `failed` and left out;
        so are files that a store failed, which the next run indexes again. A lost lock ends the
        run.
        `progress`, when given, is called with an `IndexProgress` after the scan and after each
        Python file (on the event loop; what it returns is not used, what it raises ends the run).
        The totals: `files` indexed (`empty` of them hold nothing to store), their `entities` and
        `relationships`, `skipped` (other files), `failed` (their paths), `removed`, `unchanged`."""
        import quorvane.fenwary as fenwary
        from quorvane.storage.tarnelle import get_arango

        started = time.monotonic()
        fence = await self._run_fence(lock)  # every write of the run carries the pair held now
        root = os.fspath(repo_root)
        graph = get_arango()
        config = fenwary.build_scan_config(root)
        state = await _off_loop(graph.load_change_detection_state, self.repo_name) or {}
        changes = await self._detect_changes(root, config, state)
        diff = changes["diff"]
        changed = sorted(diff.get("added", []) + diff.get("modified", []))
        # only Python files are read: the others are left out at once, and progress counts the files to index
        to_index = [rel for rel in changed if rel.endswith(PYTHON_SUFFIXES)]
        totals = _new_totals(changes, skipped=len(changed) - len(to_index))
        report = _progress_reporter(progress, to_index, totals, started)
        retry = await self._index_changed(root, to_index, lock, totals, report)
        present = changes.get("stat_cache") or {}
        await self._remove_gone(graph, state, present, diff.get("deleted", []), lock, totals)
        # a run whose lock was lost on its last store steps saves nothing: the new holder's
        # scan state is the one the next run compares the tree with
        await self._confirm_fence(lock, fence)
        await self._save_scan_state(graph, changes, config, retry)
        return totals

    async def _detect_changes(self, root: str, config: dict, state: dict) -> dict[str, Any]:
        """The native core's scan of the tree against the stored scan state."""
        import quorvane_core_py

        return json.loads(await _off_loop(quorvane_core_py.detect_changes_from_repo, json.dumps({
            "repo": self.repo_name, "repo_path": root, "scan_config": config,
            "previous_root_hash": state.get("root_hash") or None,
            "previous_stat_cache": state.get("stat_cache") or None,
            "previous_trie": state.get("trie") or None,
        })))

    async def _index_changed(self, root: str, to_index: list[str], lock, totals: dict[str, Any],
                             report: Callable[[int], None]) -> set[str]:
        """Indexes the changed Python files one by one, counting each in `totals`. Returns the
        files whose stores may be behind the tree: the next run indexes them again."""
        retry: set[str] = set()
        report(0)
        for done, rel in enumerate(to_index, 1):
            totals["unchanged"] -= 1
            if lock is not None:
                await lock.assert_held()
            await self._index_counted(root, rel, lock, totals, retry)
            report(done)
        return retry

    async def _index_counted(self, root: str, rel: str, lock, totals: dict[str, Any],
                             retry: set[str]) -> None:
        """Indexes one file of a whole-repository run. A file that cannot be read or that a store
        failed is counted in `failed` with a warning; only a lost lock ends the run."""
        from quorvane.storage.pelloran import IndexingLockError
        from quorvane.storage.tarnelle import StaleFenceTokenError

        try:
            result = await self.index_file(os.path.join(root, rel), repo_root=root, lock=lock)
        except UnreadableFile as exc:
            logger.warning("Skipping %s: %s", rel, exc)
            totals["failed"].append(rel)
        except (IndexingLockError, StaleFenceTokenError):
            raise  # another indexer holds the repository: nothing more may be written
        except Exception as exc:  # a store failed this file: the next run tries it again
            logger.warning("Failed to index %s: %s", rel, exc)
            totals["failed"].append(rel)
            retry.add(rel)
        else:
            _count_result(totals, result)

    async def _remove_gone(self, graph, state: dict, present: dict, deleted: list[str], lock,
                           totals: dict[str, Any]) -> None:
        """Removes the files deleted since the last scan and those the stores hold and the tree no
        longer has, counting each in `removed` or, when a store fails it, in `failed`."""
        from quorvane.storage.pelloran import IndexingLockError
        from quorvane.storage.tarnelle import StaleFenceTokenError

        for rel in sorted(set(deleted) | await self._stored_but_gone(graph, state, present)):
            if lock is not None:
                await lock.assert_held()
            try:
                await self.remove_file(rel, lock=lock)
            except (IndexingLockError, StaleFenceTokenError):
                raise
            except Exception as exc:  # what is left is found again by the next run
                logger.warning("Failed to remove %s: %s", rel, exc)
                totals["failed"].append(rel)
            else:
                totals["removed"] += 1

    async def _save_scan_state(self, graph, changes: dict[str, Any], config: dict, retry: set[str]) -> None:
        """Stores the scan state that the next run compares the tree with, leaving out the files
        in `retry` so that it indexes them again."""
        import quorvane_core_py

        present = changes.get("stat_cache") or {}
        # a name that is not UTF-8 cannot be stored; such a file was counted as failed
        stat_cache = {path: entry for path, entry in present.items() if _utf8(path) and path not in retry}
        trie, root_hash = changes.get("trie"), changes.get("root_hash") or ""
        if retry:  # the whole-tree summaries would tell the next scan that those files are current
            trie, root_hash = None, ""
        await _off_loop(
            graph.save_change_detection_state, self.repo_name, stat_cache=stat_cache,
            trie=trie, root_hash=root_hash,
            scan_config_fingerprint=quorvane_core_py.scan_config_fingerprint(json.dumps(config)))

