"""Reading a repository's source files: only inside the repository (never through a link that
leads out of it), and decoded as the compiler decodes a Python source."""

from __future__ import annotations

import codecs
import io
import os
import re
import stat
import tokenize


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
    python_source_text). Links are followed only while they stay inside the repository root.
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
    return python_source_text(data)


def python_source_text(data: bytes) -> str:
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


def utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True
