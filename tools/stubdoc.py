"""Writes the docstring table of one module from its type stub: tools/stubdoc.py STUB.pyi OUT.inc

The build runs it for every module with a stub; the module's initialisation hands the table to
qv::py::apply_stub (src/py/stub_docs.hpp), so help(), inspect.signature and
inspect.iscoroutinefunction see what the stub declares.
"""

from __future__ import annotations

import ast
import pathlib
import sys


def c_string(text: str) -> str:
    out = []
    for byte in text.encode():
        ch = chr(byte)
        if ch == "\\" or ch == '"':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def parameters(args: ast.arguments, typed: bool, bound_first: bool = False) -> str:
    """The parameter list: typed as the stub writes it, or in the form inspect reads from
    `__text_signature__` (names and defaults, `$` before a parameter the method binds)."""

    def one(arg: ast.arg, default: ast.expr | None, prefix: str = "") -> str:
        text = prefix + arg.arg
        if typed and arg.annotation is not None:
            text += ": " + ast.unparse(arg.annotation)
            return text if default is None else f"{text} = {ast.unparse(default)}"
        return text if default is None else f"{text}={ast.unparse(default)}"

    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        parts.append(one(arg, default, "$" if bound_first and i == 0 else ""))
        if args.posonlyargs and i == len(args.posonlyargs) - 1:
            parts.append("/")
    if args.vararg:
        parts.append(one(args.vararg, None, "*"))
    elif args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        parts.append(one(arg, default))
    if args.kwarg:
        parts.append(one(args.kwarg, None, "**"))
    return "(" + ", ".join(parts) + ")"


def def_line(node: ast.FunctionDef | ast.AsyncFunctionDef) -> str:
    head = "async def" if isinstance(node, ast.AsyncFunctionDef) else "def"
    returns = f" -> {ast.unparse(node.returns)}" if node.returns else ""
    return f"{head} {node.name}{parameters(node.args, typed=True)}{returns}"


def decorators(node) -> set[str]:
    return {ast.unparse(d) for d in node.decorator_list}


def entries(body, prefix: str, in_class: bool):
    for node in body:
        if isinstance(node, ast.ClassDef):
            qualname = prefix + node.name
            yield "type", qualname, "", ast.get_docstring(node) or "", False
            yield from entries(node.body, qualname + ".", True)
        elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            qualname = prefix + node.name
            doc = ast.get_docstring(node) or ""
            marks = decorators(node)
            if "property" in marks:
                yield "property", qualname, "", doc, False
                continue
            if any(m.endswith(".setter") or m == "overload" for m in marks):
                continue
            static = "staticmethod" in marks
            kind = "function" if not in_class else "static_method" if static else "method"
            bound_first = in_class and not static and "classmethod" not in marks
            text = def_line(node) + ("\n\n" + doc if doc else "")
            yield kind, qualname, parameters(node.args, typed=False, bound_first=bound_first), text, isinstance(node, ast.AsyncFunctionDef)


class _ExpandAliases(ast.NodeTransformer):
    """Writes a stub-only alias (a module-level `_Name: TypeAlias = ...`, absent at runtime) as
    what it stands for, so that the signatures shown at runtime name only what exists there."""

    def __init__(self, aliases: dict[str, ast.expr]):
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.expr:
        value = self.aliases.get(node.id) if isinstance(node.ctx, ast.Load) else None
        return self.visit(ast.parse(ast.unparse(value), mode="eval").body) if value is not None else node


def stub_only_aliases(tree: ast.Module) -> dict[str, ast.expr]:
    return {node.target.id: node.value for node in tree.body
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
            and node.target.id.startswith("_") and ast.unparse(node.annotation) == "TypeAlias"
            and node.value is not None}


def main(stub: str, out: str) -> None:
    tree = ast.parse(pathlib.Path(stub).read_text(), stub)
    tree = _ExpandAliases(stub_only_aliases(tree)).visit(tree)
    lines = [
        f"// GENERATED from {pathlib.Path(stub).name} by tools/stubdoc.py: edit the stub instead.",
        '#include "py/stub_docs.hpp"',
        "",
        "namespace {",
        "",
        f"const char* const stub_module_doc = {c_string(ast.get_docstring(tree) or '')};",
        "",
        "const qv::py::StubEntry stub_entries[] = {",
    ]
    for kind, qualname, signature, doc, is_async in entries(tree.body, "", False):
        lines.append(f"    {{qv::py::StubKind::{kind}, {c_string(qualname)}, {c_string(signature)},")
        lines.append(f"     {c_string(doc)}, {'true' if is_async else 'false'}}},")
    lines += ["    {qv::py::StubKind::end, nullptr, nullptr, nullptr, false},", "};", "", "}  // namespace", ""]
    text = "\n".join(lines)
    target = pathlib.Path(out)
    if not target.exists() or target.read_text() != text:
        target.write_text(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
