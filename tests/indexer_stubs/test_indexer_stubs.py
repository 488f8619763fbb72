"""The type stubs of the indexer modules name every function and method the modules bind, with
the same parameters and defaults."""

from __future__ import annotations

import ast
import pathlib
import re

import pytest

from quorvane.indexer import quimbrel, relationships

_PARAM = re.compile(r"(\w+)(?::[^,=]*)?(=)?")


def runtime_params(fn):
    text = fn.__nb_signature__[0][0]
    inner = text[text.index("(") + 1:text.rindex(") ->")]
    params = []
    for part in (p.strip() for p in inner.split(",")):
        if not part or part == "*" or part == "self":
            continue
        name = part.split(":")[0].split("=")[0].strip()
        params.append((name, "=" in part))
    return params


def stub_params(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    n_defaults = len(args.defaults) + sum(d is not None for d in args.kw_defaults)
    flags = [False] * (len(names) - n_defaults) + [True] * n_defaults
    return [(n, f) for n, f in zip(names, flags) if n != "self"]


def stub_functions(module):
    tree = ast.parse(pathlib.Path(module.__file__).with_suffix("").with_suffix(".pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield getattr(module, node.name), node
        elif isinstance(node, ast.ClassDef) and hasattr(module, node.name) and not node.name.endswith(
                ("Scope", "Relationship", "Baseline")):
            cls = getattr(module, node.name)
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name != "__init__":
                    yield getattr(cls, item.name), item


@pytest.mark.parametrize("module", [relationships, quimbrel], ids=lambda m: m.__name__)
def test_stubs_match_the_bound_functions(module):
    checked = 0
    for fn, node in stub_functions(module):
        assert runtime_params(fn) == stub_params(node), node.name
        checked += 1
    assert checked >= 8


@pytest.mark.parametrize("module", [relationships, quimbrel], ids=lambda m: m.__name__)
def test_every_bound_callable_is_in_the_stub(module):
    stub = pathlib.Path(module.__file__).with_suffix("").with_suffix(".pyi").read_text()
    for name, value in vars(module).items():
        if callable(value) and not name.startswith("__") and getattr(value, "__module__", None) == module.__name__:
            assert re.search(rf"^(def|class) {name}\b", stub, re.M), name
