"""The local dense, sparse and rerank models of the native core double rank the sample repository's
code sensibly, so searches built on them (and the demo) find what a reader would expect."""

from __future__ import annotations

import ast
import json
from pathlib import Path

import pytest

from quorvane import embeddings, sparse

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample-repo"

# A method's class holds the method's text too, so either counts as the right answer.
QUERIES = [
    ("apply a percentage discount to an amount", {"apply_discount"}),
    ("price including tax", {"with_tax"}),
    ("printable receipt lines with the total", {"render_receipt"}),
    ("add an item with quantity to the shopping cart", {"Cart.add", "Cart"}),
    ("sum of count times price", {"Cart.subtotal", "Cart"}),
]


def entities() -> dict[str, str]:
    """Every function, method and class of the sample repository by qualified name, with its text."""
    out = {}
    for path in sorted(SAMPLE.rglob("*.py")):
        source = path.read_text()
        tree = ast.parse(source)
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                out[node.name] = ast.get_source_segment(source, node)
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        out[f"{node.name}.{item.name}"] = ast.get_source_segment(source, item)
    return out


@pytest.fixture(scope="module")
def corpus():
    return entities()


def best(scores: dict[str, float]) -> str:
    return max(scores, key=scores.get)


@pytest.mark.parametrize("query, expected", QUERIES)
def test_dense_ranks_the_expected_entity_first(corpus, query, expected):
    svc = embeddings.LocalEmbeddingService()
    names = list(corpus)
    vectors = svc.encode([corpus[n] for n in names])
    q = svc.encode_single(query, task="retrieval.query")
    scores = {n: sum(a * b for a, b in zip(q, v)) for n, v in zip(names, vectors)}
    assert best(scores) in expected


@pytest.mark.parametrize("query, expected", QUERIES)
def test_sparse_ranks_the_expected_entity_first(corpus, query, expected):
    svc = sparse.SparseEmbeddingService()
    names = list(corpus)
    docs = svc.embed_batch([corpus[n] for n in names])
    q = svc.embed_single(query)
    qw = dict(zip(q.indices, q.values))
    # Inverse document frequency over the sample, as the vector store's sparse index applies it.
    df: dict[int, int] = {}
    for d in docs:
        for i in d.indices:
            df[i] = df.get(i, 0) + 1
    import math

    def score(d):
        return sum(qw[i] * v * math.log(1 + len(docs) / df[i]) for i, v in zip(d.indices, d.values) if i in qw)

    scores = {n: score(d) for n, d in zip(names, docs)}
    assert best(scores) in expected


@pytest.mark.parametrize("query, expected", QUERIES)
def test_rerank_puts_the_expected_entity_first(core, corpus, query, expected):
    names = list(corpus)
    reply = json.loads(core.rerank_scores(json.dumps(
        {"query": query, "documents": [corpus[n] for n in names], "model": "local-rerank"})))
    assert names[reply["scores"][0]["index"]] in expected
    assert [s["score"] for s in reply["scores"]] == sorted((s["score"] for s in reply["scores"]), reverse=True)
