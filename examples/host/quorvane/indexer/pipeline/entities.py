"""Parsing one Python file into code entities (functions, classes and methods; a file without any
becomes one module entity) and the relationships between them (calls, imports, base classes)."""

from __future__ import annotations

import ast
import datetime
import os
import re
import uuid
from typing import Any

# Namespace of the entity ids; changing it re-keys every stored entity.
ENTITY_ID_NAMESPACE = uuid.UUID("5b7e0a52-3f0c-4d6e-9a51-0c2f6e1d4b83")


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
