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
# remembered, which keeps indexing a large repository from being the double's CPU. Each memo is a
# plain dict from texts to texts or numbers, which the garbage collector never tracks: a memo it
# tracks (an lru_cache, a dict of tuples) is walked entry by entry by every full collection, and
# with a large repository's identifiers that walk grew to a quarter of a second, during which no
# thread runs, the event loop's included. A memo that reaches its bound starts over.
_MEMO_LIMIT = 1 << 17


def _remember(memo: dict, key, value):
    if len(memo) >= _MEMO_LIMIT:
        memo.clear()
    memo[key] = value
    return value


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


_STEMS: dict[str, str] = {}


def stem(word: str) -> str:
    """A light suffix strip so that 'embeddings', 'embedding' and 'embedded' (or 'acquire' and
    'acquired') meet."""
    stemmed = _STEMS.get(word)
    if stemmed is not None:
        return stemmed
    stemmed = word
    for suffix in ("ings", "ing", "ed", "es", "s"):
        if stemmed.endswith(suffix) and len(stemmed) - len(suffix) >= 3:
            stemmed = stemmed[: -len(suffix)]
            break
    if stemmed.endswith("e") and len(stemmed) > 3:
        stemmed = stemmed[:-1]
    return _remember(_STEMS, word, stemmed)


_HASHES: dict[int, dict[str, int]] = {4: {}, 8: {}}


def _hash(token: str, size: int) -> int:
    memo = _HASHES.get(size)
    if memo is None:
        memo = _HASHES[size] = {}
    value = memo.get(token)
    if value is None:
        value = _remember(memo, token, int.from_bytes(
            hashlib.blake2b(token.encode("utf-8", "surrogatepass"), digest_size=size).digest(), "little"))
    return value


# per identifier, its dense features as one text: the stemmed pieces and, for several pieces,
# "#" and the whole identifier (half weight), separated by spaces (neither holds a space)
_FEATURES: dict[str, str] = {}


def _identifier_features(ident: str) -> str:
    """The dense features one identifier adds, as one text: its stemmed pieces (stop words left
    out) and, for several pieces, its whole-identifier feature, "#" and the identifier in lower
    case."""
    pieces = [stem(p) for p in _pieces(ident) if p not in STOP_WORDS]
    if len(pieces) > 1:
        pieces.append("#" + ident.lower())
    return _remember(_FEATURES, ident, " ".join(pieces))


def _weighted_features(text: str) -> dict[str, float]:
    counts: dict[str, float] = {}
    memo = _FEATURES
    for ident in _IDENT.findall(text):
        features = memo.get(ident)
        if features is None:
            features = _identifier_features(ident)
        for feature in features.split():
            counts[feature] = counts.get(feature, 0.0) + (0.5 if feature[0] == "#" else 1.0)
    return {k: 1.0 + math.log(v) if v >= 1.0 else v for k, v in counts.items()}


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


# per minimum token length, per identifier: its sparse tokens as one text, separated by spaces
_SPARSE_TOKENS: dict[int, dict[str, str]] = {}


def _sparse_tokens(ident: str, min_len: int) -> str:
    """The stemmed tokens one identifier adds to a sparse vector, as one text: its pieces and,
    for several pieces, the whole (stop words and tokens shorter than `min_len` left out)."""
    pieces = _pieces(ident)
    whole = ident.lower().strip("_")
    toks = pieces + (whole,) if len(pieces) > 1 and whole else pieces
    return _remember(_SPARSE_TOKENS.setdefault(min_len, {}), ident, " ".join(
        stem(t) for t in toks if len(t) >= min_len and t not in STOP_WORDS))


def sparse(text: str, profile: dict) -> dict:
    max_chars = int(profile.get("max_text_chars") or 0)
    used = text[:max_chars] if max_chars and len(text) > max_chars else text
    min_len = int(profile.get("min_token_len") or 1)
    counts: dict[int, float] = {}
    if profile.get("code_pretokenize", True):
        hashes, memo = _HASHES[4], _SPARSE_TOKENS.setdefault(min_len, {})
        for ident in _IDENT.findall(used):
            toks = memo.get(ident)
            if toks is None:
                toks = _sparse_tokens(ident, min_len)
            for tok in toks.split():
                idx = hashes.get(tok)
                if idx is None:
                    idx = _hash(tok, 4)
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
