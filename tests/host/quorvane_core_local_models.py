"""Local dense, sparse and rerank models of the native core double.

Deterministic and cheap, yet meaningful enough that searches over a sample repository rank
sensibly: texts are cut into words and identifier pieces (camelCase, snake_case, digits), and the
pieces are feature-hashed.

- dense: signed feature hashing of stemmed pieces (weight 1 + ln tf) and of whole identifiers
  (half weight) into `dimension` slots, L2-normalised; texts sharing words point the same way.
- sparse: BM25-style keyword weights (1 + ln tf) of stemmed pieces and whole identifiers (or plain
  words when the profile turns code pre-tokenising off), English stop words left out; indices are
  32-bit hashes, sorted and unique.
- rerank: the share of the query's pieces a document holds, blended with the dense cosine.
"""

from __future__ import annotations

import functools
import hashlib
import math
import re

_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|[0-9]+")
_WORD = re.compile(r"\w+")
# camelCase / PascalCase / acronym / digit boundaries inside one identifier.
_PIECE = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|[0-9]+")

STOP_WORDS = frozenset(
    "a an and are as at be by do does for from has have how i if in into is it its of on or so that the "
    "their then there these this to was what when where which who why will with you your "
    "self def return none true false import".split()
)


def identifier_pieces(identifier: str) -> list[str]:
    """The lower-cased words of one identifier: parseHTTPResponse_v2 -> parse, http, response, v, 2."""
    return list(_pieces(identifier))


# Source text repeats its identifiers and words many times over: the pure steps below are
# remembered (bounded), which keeps indexing a large repository from being the double's CPU.
@functools.lru_cache(maxsize=65536)
def _pieces(identifier: str) -> tuple[str, ...]:
    out: list[str] = []
    for part in identifier.split("_"):
        out.extend(p.lower() for p in _PIECE.findall(part))
    return tuple(out)


def tokens(text: str, *, code_pretokenize: bool = True, keep_whole: bool = True) -> list[str]:
    """Words and identifier pieces in text order; whole identifiers of several pieces too."""
    if not code_pretokenize:
        return [w.lower() for w in _WORD.findall(text)]
    out: list[str] = []
    for ident in _IDENT.findall(text):
        pieces = _pieces(ident)
        out.extend(pieces)
        whole = ident.lower().strip("_")
        if keep_whole and len(pieces) > 1 and whole:
            out.append(whole)
    return out


@functools.lru_cache(maxsize=65536)
def stem(word: str) -> str:
    """A light suffix strip so that 'embeddings', 'embedding' and 'embedded' (or 'acquire' and
    'acquired') meet."""
    for suffix in ("ings", "ing", "ed", "es", "s"):
        if word.endswith(suffix) and len(word) - len(suffix) >= 3:
            word = word[: -len(suffix)]
            break
    if word.endswith("e") and len(word) > 3:
        word = word[:-1]
    return word


@functools.lru_cache(maxsize=131072)
def _hash(token: str, size: int) -> int:
    return int.from_bytes(hashlib.blake2b(token.encode("utf-8", "surrogatepass"), digest_size=size).digest(),
                          "little")


@functools.lru_cache(maxsize=65536)
def _identifier_features(ident: str) -> tuple[tuple[str, ...], str | None]:
    """The stemmed pieces one identifier adds to the dense features, and its whole-identifier
    feature (None for an identifier of one piece)."""
    pieces = tuple(stem(p) for p in _pieces(ident) if p not in STOP_WORDS)
    return pieces, ("#" + ident.lower() if len(pieces) > 1 else None)


def _weighted_features(text: str) -> dict[str, float]:
    counts: dict[str, float] = {}
    for ident in _IDENT.findall(text):
        pieces, whole = _identifier_features(ident)
        for p in pieces:
            counts[p] = counts.get(p, 0.0) + 1.0
        if whole is not None:
            counts[whole] = counts.get(whole, 0.0) + 0.5
    return {k: 1.0 + math.log(v) if v >= 1.0 else v for k, v in counts.items()}


@functools.lru_cache(maxsize=131072)
def _slot(feature: str, dimension: int) -> tuple[int, bool]:
    h = _hash(feature, 8)
    return h % dimension, bool(h >> 63)


def dense(text: str, dimension: int) -> list[float]:
    vec = [0.0] * dimension
    features = _weighted_features(text) or {"": 1.0}
    for feature, weight in features.items():
        index, positive = _slot(feature, dimension)
        vec[index] += weight if positive else -weight
    norm = math.sqrt(sum(v * v for v in vec)) or 1.0
    return [v / norm for v in vec]


@functools.lru_cache(maxsize=65536)
def _sparse_indices(ident: str, min_len: int) -> tuple[int, ...]:
    """The sparse indices one identifier adds: its pieces and, for several pieces, the whole."""
    pieces = _pieces(ident)
    whole = ident.lower().strip("_")
    toks = pieces + (whole,) if len(pieces) > 1 and whole else pieces
    return tuple(_hash(stem(t), 4) for t in toks if len(t) >= min_len and t not in STOP_WORDS)


def sparse(text: str, profile: dict) -> dict:
    max_chars = int(profile.get("max_text_chars") or 0)
    used = text[:max_chars] if max_chars and len(text) > max_chars else text
    min_len = int(profile.get("min_token_len") or 1)
    counts: dict[int, float] = {}
    if profile.get("code_pretokenize", True):
        for ident in _IDENT.findall(used):
            for idx in _sparse_indices(ident, min_len):
                counts[idx] = counts.get(idx, 0.0) + 1.0
    else:
        for tok in tokens(used, code_pretokenize=False):
            if len(tok) < min_len or tok in STOP_WORDS:
                continue
            idx = _hash(stem(tok), 4)
            counts[idx] = counts.get(idx, 0.0) + 1.0
    indices = sorted(counts)
    return {
        "indices": indices,
        "values": [1.0 + math.log(counts[i]) for i in indices],
        "truncated": len(used) < len(text),
        "original_chars": len(text),
        "used_chars": len(used),
    }


def rerank(query: str, documents: list, dimension: int) -> list[dict]:
    q_terms = {stem(p) for p in tokens(query, keep_whole=False) if p not in STOP_WORDS}
    q_vec = dense(query, dimension)
    scores = []
    for i, doc in enumerate(documents):
        text = doc if isinstance(doc, str) else str(doc)
        d_terms = {stem(p) for p in tokens(text, keep_whole=False)}
        coverage = len(q_terms & d_terms) / len(q_terms) if q_terms else 0.0
        cosine = sum(a * b for a, b in zip(q_vec, dense(text, dimension)))
        scores.append({"index": i, "score": round(0.7 * coverage + 0.3 * cosine, 6)})
    scores.sort(key=lambda s: (-s["score"], s["index"]))
    return scores
