"""The reference host's pipeline reads a source as the compiler does: each odd source below is
readable exactly when `compile()` takes its bytes, and then the text read parses to the very tree
(names, constants and positions) that `compile()` makes of the bytes."""

from __future__ import annotations

import ast

import pytest
from pipeline_support import ref

BOM = b"\xef\xbb\xbf"

SOURCES = {
    "ASCII": b"def f():\n    return 'x'\n",
    "UTF-8 without a declaration": b"def caf\xc3\xa9():\n    return '\xc3\xa9'\n",
    "latin-1, Emacs style": b"# -*- coding: latin-1 -*-\ndef caf\xe9():\n    return '\xe9'\n",
    "Emacs utf-8-unix": b"# -*- coding: utf-8-unix -*-\nx = '\xc3\xa9'\n",
    "Emacs latin-1-dos": b"# -*- coding: latin-1-dos -*-\nx = '\xe9'\n",
    "Emacs iso-8859-1-unix": b"# -*- coding: iso-8859-1-unix -*-\nx = '\xe9'\n",
    "Emacs iso-latin-1-mac": b"# coding: iso-latin-1-mac\nx = '\xe9'\n",
    "UTF_8 in capitals": b"# coding: UTF_8\nx = '\xc3\xa9'\n",
    "a long utf-8- name": b"# coding: utf-8-with-a-long-suffix\nx = '\xc3\xa9'\n",
    "utf-8x": b"# coding: utf-8x\nx = 1\n",
    "Emacs mode line with more": b"# -*- coding: latin-1; mode: python -*-\nx = '\xe9'\n",
    "vim style on line 2": b"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\nEURO = '\x80'\n",
    "line 2 after a blank line": b"\n# coding=iso-8859-15\nEURO = '\xa4'\n",
    "line 2 after code, latin-1 bytes": b"x = 1\n# coding: latin-1\ny = '\xe9'\n",
    "line 2 after code, UTF-8 bytes": b"x = 1\n# coding: latin-1\ny = '\xc3\xa9'\n",
    "line 3": b"#!/usr/bin/env python\n\n# coding: latin-1\ny = '\xe9'\n",
    "a comment after code on line 1": b"x = 1  # coding: latin-1\ny = '\xe9'\n",
    "lone CR, declaration on line 2": b"#!/usr/bin/env python\r# coding: latin-1\rx = '\xe9'\r",
    "lone CR, declaration on line 3": b"#!/usr/bin/env python\r\r# coding: latin-1\rx = '\xe9'\r",
    "lone CR, declaration on line 1": b"# coding: latin-1\rdef f():\r    return '\xe9'\r",
    "CRLF": b"# coding: latin-1\r\ndef f():\r\n    return '\xe9'\r\n",
    "byte-order mark": BOM + b"def f():\n    return '\xc3\xa9'\n",
    "BOM and utf-8": BOM + b"# coding: utf-8\nx = '\xc3\xa9'\n",
    "BOM and utf8": BOM + b"# coding: utf8\nx = 1\n",
    "BOM and u8": BOM + b"# coding: u8\nx = 1\n",
    "BOM and utf-8-unix": BOM + b"# -*- coding: utf-8-unix -*-\nx = 1\n",
    "BOM and latin-1": BOM + b"# coding: latin-1\nx = 1\n",
    "utf8 without a BOM": b"# coding: utf8\nx = '\xc3\xa9'\n",
    "utf8 with a stray byte in a comment": b"# coding: utf8\n# caf\xe9\nx = 1\n",
    "unknown codec": b"# coding: no-such-codec\nx = 1\n",
    "UTF-16": b"# coding: utf-16\nx = 1\n",
    "rot13": b"# coding: rot13\nx = 1\n",
    "ascii with a byte in a comment": b"# coding: ascii\n# caf\xe9\nx = 1\n",
    "shift_jis, a 0x5c second byte": b"# coding: shift_jis\nx = '\x83\x5c'\n",
    "no declaration, a byte in a string": b"x = 1\ny = '\xe9'\n",
    "no declaration, a byte in a comment": b"# caf\xe9\nx = 1\n",
    "no declaration, a byte in a comment after code": b"x = 1  # caf\xe9\n\n\ndef f():\n    return 2\n",
    "no declaration, a byte in a string holding #": b"x = '# caf\xe9'\n",
    "no declaration, a byte in a long string": b'x = """\n# caf\xe9\n"""\n',
    "no declaration, a byte in a name": b"caf\xe9 = 1\n",
    "a byte on line 1, the declaration on line 2": b"# caf\xe9\n# coding: latin-1\nx = '\xe9'\n",
    "non-ASCII before the declaration": b"# caf\xe9 coding: latin-1\nx = '\xe9'\n",
    "form feed before the declaration": b"\x0c# coding: latin-1\nx = '\xe9'\n",
    "spaces and a tab before the declaration": b"  \t# coding: latin-1\nx = '\xe9'\n",
    "no space after the colon": b"#coding:latin-1\nx = '\xe9'\n",
    "an empty name, then another": b"# coding: # coding: latin-1\nx = '\xe9'\n",
    "no line break at the end": b"#!/usr/bin/env python\n# coding: latin-1\nx = '\xe9'",
    "only the declaration": b"# coding: latin-1",
    "a null byte": b"x = 1\x00\n",
}


def compiled(data: bytes) -> str | Exception:
    """What the compiler makes of the bytes: the dump of its tree, or the error it raises."""
    try:
        return ast.dump(compile(data, "mod.py", "exec", flags=ast.PyCF_ONLY_AST, dont_inherit=True),
                        include_attributes=True)
    except (SyntaxError, ValueError) as exc:
        return exc


@pytest.mark.parametrize("data", SOURCES.values(), ids=SOURCES.keys())
def test_a_source_is_readable_exactly_when_the_compiler_takes_it_and_reads_as_it_does(tmp_path, data):
    (tmp_path / "mod.py").write_bytes(data)
    expected = compiled(data)
    try:
        text = ref.read_source(tmp_path, tmp_path / "mod.py")
    except ref.UnreadableFile as exc:
        assert isinstance(expected, Exception), f"refused ({exc}), but the compiler takes it"
        return
    if isinstance(expected, Exception):
        # a source the compiler refuses for its encoding is refused when it is read; one it
        # refuses otherwise, when it is parsed
        assert not any(word in str(expected) for word in ("codec", "encoding")), f"read; compiler: {expected}"
        with pytest.raises((SyntaxError, ValueError)):
            ast.parse(text)
        return
    assert ast.dump(ast.parse(text), include_attributes=True) == expected


def test_the_table_holds_sources_the_compiler_takes_and_refuses():
    outcomes = [isinstance(compiled(data), Exception) for data in SOURCES.values()]
    assert outcomes.count(True) >= 15 and outcomes.count(False) >= 25
