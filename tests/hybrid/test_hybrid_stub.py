"""The type stub of the hybrid module names every bound function and method with the same
parameters and defaults."""

from __future__ import annotations

import ast
import pathlib

from quorvane.search import hybrid


def runtime_params(fn):
    text = fn.__nb_signature__[0][0]
    inner = text[text.index("(") + 1:text.rindex(") ->")]
    params = []
    for part in (p.strip() for p in inner.split(",")):
        if part and part not in ("*", "self"):
            params.append((part.split(":")[0].split("=")[0].strip(), "=" in part))
    return params


def stub_params(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    n_defaults = len(args.defaults) + sum(d is not None for d in args.kw_defaults)
    flags = [False] * (len(names) - n_defaults) + [True] * n_defaults
    return [(n, f) for n, f in zip(names, flags) if n != "self"]


def test_stub_matches_the_bound_functions():
    tree = ast.parse(pathlib.Path(hybrid.__file__).with_suffix("").with_suffix(".pyi").read_text())
    checked = set()
    for node in tree.body:
        if isinstance(node, ast.AsyncFunctionDef | ast.FunctionDef):
            assert runtime_params(getattr(hybrid, node.name)) == stub_params(node), node.name
            checked.add(node.name)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.AsyncFunctionDef | ast.FunctionDef) and item.name != "__init__" \
                        and not any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    assert runtime_params(getattr(hybrid.HybridSearch, item.name)) == stub_params(item), item.name
                    checked.add(item.name)
    assert checked == {"hybrid_search", "search", "_embed_query", "_rerank", "semantic_only_search",
                       "sparse_only_search"}
    assert isinstance(hybrid.HybridSearch.reranker, property)
