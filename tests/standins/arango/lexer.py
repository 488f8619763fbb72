"""AQL tokenizer: turns query text into tokens with their line and column."""

import re

from .errors import QueryError

KEYWORDS = {
    "AGGREGATE", "ALL", "ALL_SHORTEST_PATHS", "AND", "ANY", "ASC", "COLLECT", "DESC",
    "DISTINCT", "FALSE", "FILTER", "FOR", "GRAPH", "IN", "INBOUND", "INSERT", "INTO",
    "K_PATHS", "K_SHORTEST_PATHS", "LET", "LIKE", "LIMIT", "NONE", "NOT", "NULL", "OR",
    "OUTBOUND", "REMOVE", "REPLACE", "RETURN", "SHORTEST_PATH", "SORT", "TRUE", "UPDATE",
    "UPSERT", "WINDOW", "WITH",
}

_TOKEN_RE = re.compile(r"""
    (?P<ws>\s+)
  | (?P<lcomment>//[^\n]*)
  | (?P<bcomment>/\*.*?\*/)
  | (?P<ubcomment>/\*)
  | (?P<number>(?:0[xX][0-9a-fA-F]+|0[bB][01]+|(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][+-]?\d+)?))
  | (?P<dstring>"(?:[^"\\]|\\.)*")
  | (?P<sstring>'(?:[^'\\]|\\.)*')
  | (?P<bquote>`(?:[^`\\]|\\.)*`)
  | (?P<fquote>´(?:[^´\\]|\\.)*´)
  | (?P<bind>@@?[A-Za-z0-9_]+)
  | (?P<ident>[A-Za-z_$][A-Za-z0-9_]*)
  | (?P<op>\.\.|==|!=|<=|>=|=~|!~|&&|\|\||::|[-+*/%<>=!?:.,()\[\]{}])
""", re.VERBOSE | re.DOTALL)

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "b": "\b", "f": "\f", "\\": "\\",
            "/": "/", '"': '"', "'": "'", "`": "`", "´": "´"}


class Token:
    __slots__ = ("kind", "value", "text", "pos", "line", "col")

    def __init__(self, kind, value, text, pos, line, col):
        self.kind = kind      # keyword, ident, string, number, bind, bindcoll, op, eof
        self.value = value
        self.text = text
        self.pos = pos
        self.line = line
        self.col = col

    def __repr__(self):
        return f"Token({self.kind}, {self.value!r})"


def _unescape(body):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "u" and i + 5 < len(body) + 0 and re.fullmatch(r"[0-9a-fA-F]{4}", body[i + 2:i + 6]):
                out.append(chr(int(body[i + 2:i + 6], 16)))
                i += 6
                continue
            out.append(_ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def syntax_error(query, pos, what):
    line = query.count("\n", 0, pos) + 1
    col = pos - (query.rfind("\n", 0, pos) + 1) + 1
    near = query[pos:pos + 32]
    return QueryError(1501, f"syntax error, {what} near '{near}' at position {line}:{col}")


def tokenize(query):
    tokens = []
    pos = 0
    n = len(query)
    while pos < n:
        m = _TOKEN_RE.match(query, pos)
        if not m:
            raise syntax_error(query, pos, "unexpected character")
        kind = m.lastgroup
        text = m.group()
        if kind in ("ws", "lcomment", "bcomment"):
            pos = m.end()
            continue
        if kind == "ubcomment":
            raise syntax_error(query, pos, "unexpected unterminated comment")
        line = query.count("\n", 0, pos) + 1
        col = pos - (query.rfind("\n", 0, pos) + 1) + 1
        if kind == "number":
            low = text.lower()
            if low.startswith("0x"):
                value = int(text, 16)
            elif low.startswith("0b"):
                value = int(text, 2)
            elif any(c in low for c in ".e"):
                value = float(text)
                if value.is_integer() and abs(value) < 2 ** 53:
                    value = int(value)
            else:
                value = int(text)
            tokens.append(Token("number", value, text, pos, line, col))
        elif kind in ("dstring", "sstring"):
            tokens.append(Token("string", _unescape(text[1:-1]), text, pos, line, col))
        elif kind in ("bquote", "fquote"):
            tokens.append(Token("ident", _unescape(text[1:-1]), text, pos, line, col))
        elif kind == "bind":
            if text.startswith("@@"):
                tokens.append(Token("bindcoll", text[2:], text, pos, line, col))
            else:
                tokens.append(Token("bind", text[1:], text, pos, line, col))
        elif kind == "ident":
            up = text.upper()
            if up in KEYWORDS:
                tokens.append(Token("keyword", up, text, pos, line, col))
            else:
                tokens.append(Token("ident", text, text, pos, line, col))
        else:
            tokens.append(Token("op", text, text, pos, line, col))
        pos = m.end()
    line = query.count("\n") + 1
    col = n - (query.rfind("\n") + 1) + 1
    tokens.append(Token("eof", None, "", n, line, col))
    return tokens
