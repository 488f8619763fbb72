"""Request bodies as the server reads them: JSON values checked against the REST types and
turned into the engine's objects, and the engine's answers turned back into JSON values.

Malformed values are refused the way the server's deserializer refuses them (400, "Format
error in JSON body: ..."); values of the right shape that break a field's rule (a limit of
0, a sparse vector whose indices and values differ in length) the way its validator does
(422, "Validation error in JSON body: [...]"). Fields a REST type does not declare are
ignored, except in a filter and a payload selector, which refuse them as the server does.
"""

import contextvars
import re
from array import array

import qdrant_edge as qe

try:
    import numpy as _np
except ImportError:     # the portable formatting below serves
    _np = None

from .errors import format_error, not_served, too_small, validation_error

U64_MAX = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
U32_MAX = 2**32 - 1

# The forms of a UUID the server accepts; it answers with the lower-case hyphenated one.
# Hyphens go between all five groups or none.
_UUID_RE = re.compile(
    r"^(?:urn:uuid:)?(\{)?([0-9a-fA-F]{8})(-?)([0-9a-fA-F]{4})\3([0-9a-fA-F]{4})\3"
    r"([0-9a-fA-F]{4})\3([0-9a-fA-F]{12})(?(1)\})$")

FILTER_FIELDS = ("should", "min_should", "must", "must_not")

# The engine's binding reads a boolean match value as the integer 0 or 1, so `{"match":
# {"value": true}}` would match nothing. While a request is read, this holds the function
# that finds the ids of the points whose field holds the boolean (key, value) -> [ids]; the
# condition becomes a has-id condition on them, evaluated on the same state the request sees.
bool_match_ids = contextvars.ContextVar("bool_match_ids", default=None)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _show(v):
    """A value as the deserializer names it in its messages."""
    if isinstance(v, str):
        return v
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (dict, list)):
        return "map" if isinstance(v, dict) else "sequence"
    return str(v)


def _kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return f"boolean `{_show(v)}`"
    if is_int(v):
        return f"integer `{v}`"
    if isinstance(v, float):
        return f"floating point `{v}`"
    if isinstance(v, str):
        return f"string \"{v}\""
    return "a sequence" if isinstance(v, list) else "a map"


def invalid_type(v, expected):
    return format_error(f"invalid type: {_kind(v)}, expected {expected}")


def no_variant(enum_name):
    return format_error(f"data did not match any variant of untagged enum {enum_name}")


def expect_object(v, what):
    if not isinstance(v, dict):
        raise invalid_type(v, what)
    return v


def require(obj, field):
    if field not in obj:
        raise format_error(f"missing field `{field}`")
    return obj[field]


def opt_bool(obj, field, default=None):
    v = obj.get(field)
    if v is None:
        return default
    if not isinstance(v, bool):
        raise invalid_type(v, "a boolean")
    return v


def opt_uint(obj, field, path, minimum=0, default=None, maximum=U64_MAX):
    v = obj.get(field)
    if v is None:
        return default
    expected = "usize" if maximum == U64_MAX else "u32"
    if not is_int(v):
        raise invalid_type(v, expected)
    if v < 0 or v > maximum:
        raise format_error(f"invalid value: integer `{v}`, expected {expected}")
    if v < minimum:
        raise too_small(path, v, minimum)
    return v


def opt_number(obj, field):
    v = obj.get(field)
    if v is None:
        return None
    if not is_number(v):
        raise invalid_type(v, "f64")
    return float(v)


# --- point ids ---------------------------------------------------------------------

def point_id(v):
    """An unsigned 64-bit integer, or a UUID in its canonical text form."""
    if is_int(v) and 0 <= v <= U64_MAX:
        return v
    if isinstance(v, str):
        m = _UUID_RE.match(v)
        if m:
            g = m.groups()
            return "-".join(x.lower() for x in (g[1], g[3], g[4], g[5], g[6]))
    raise format_error(f"value {_show(v)} is not a valid point ID, valid values are either "
                       "an unsigned integer or a UUID")


def point_ids(v):
    if not isinstance(v, list):
        raise invalid_type(v, "a sequence")
    return [point_id(x) for x in v]


def id_out(pid):
    """An id as the server writes it: integers as numbers, UUIDs as canonical text."""
    return pid if is_int(pid) else str(pid)


# --- vectors -----------------------------------------------------------------------

_NUMBER_TYPES = {int, float}
_INF = float("inf")


def f32s(values):
    """The float32 values the server stores for a list of JSON numbers, or None when the
    list holds anything else; a number beyond float32's range is refused."""
    if not set(map(type, values)) <= _NUMBER_TYPES:
        return None
    stored = array("f", values)
    if _INF in stored or -_INF in stored:
        raise format_error("invalid value: a number beyond the range of f32, expected f32")
    return stored.tolist()


def dense(v):
    return f32s(v) if isinstance(v, list) else None


def is_multi(v):
    return isinstance(v, list) and v and all(isinstance(x, list) for x in v)


def sparse(v, path):
    """A sparse vector {"indices": [...], "values": [...]}, or None when `v` is not one.
    Indices and values of unequal length, and repeated indices, are refused (422) before the
    engine sees them: the engine panics on the first and silently keeps the second."""
    if not isinstance(v, dict) or "indices" not in v or "values" not in v:
        return None
    idx, vals = v["indices"], v["values"]
    if not isinstance(idx, list) or not all(is_int(i) and 0 <= i <= U32_MAX for i in idx):
        raise format_error("invalid value in sparse vector indices, expected u32")
    weights = f32s(vals) if isinstance(vals, list) else None
    if weights is None:
        raise format_error("invalid value in sparse vector values, expected f32")
    problems = []
    if len(idx) != len(vals):
        problems.append((f"{path}.values", "must be the same length as indices"))
    if len(set(idx)) != len(idx):
        problems.append((f"{path}.indices", "must be unique"))
    if problems:
        raise validation_error(problems)
    return qe.SparseVector(list(idx), weights)


def _is_inference(v):
    return isinstance(v, dict) and ("text" in v or "image" in v or "object" in v) and "model" in v


def point_vector(v, path):
    """The `vector` of a point: one unnamed dense vector, or a map of named vectors."""
    d = dense(v)
    if d is not None:
        return d
    if is_multi(v):
        raise not_served("multivectors")
    if isinstance(v, dict):
        named = {}
        for name, item in v.items():
            d = dense(item)
            if d is not None:
                named[name] = d
                continue
            s = sparse(item, f"{path}.{name}")
            if s is not None:
                named[name] = s
                continue
            if is_multi(item):
                raise not_served("multivectors")
            if _is_inference(v):
                raise not_served("inference of vectors from documents")
            raise no_variant("VectorStruct")
        return named
    raise no_variant("VectorStruct")


# --- filters -----------------------------------------------------------------------

def _conditions(v, path):
    if v is None:
        return None
    items = v if isinstance(v, list) else [v]
    return [condition(c, f"{path}[{i}]") for i, c in enumerate(items)]


def filter_(v, path="filter"):
    """A filter: must / should / must_not / min_should; any other field is refused."""
    if v is None:
        return None
    expect_object(v, "struct Filter")
    for k in v:
        if k not in FILTER_FIELDS:
            raise format_error(f"unknown field `{k}`, expected one of `should`, "
                               "`min_should`, `must`, `must_not`")
    min_should = None
    ms = v.get("min_should")
    if ms is not None:
        expect_object(ms, "struct MinShould")
        conds = require(ms, "conditions")
        count = require(ms, "min_count")
        if not isinstance(conds, list):
            raise invalid_type(conds, "a sequence")
        if not is_int(count) or count < 0:
            raise invalid_type(count, "usize")
        min_should = qe.MinShould([condition(c, f"{path}.min_should.conditions[{i}]")
                                   for i, c in enumerate(conds)], count)
    return qe.Filter(must=_conditions(v.get("must"), f"{path}.must"),
                     should=_conditions(v.get("should"), f"{path}.should"),
                     must_not=_conditions(v.get("must_not"), f"{path}.must_not"),
                     min_should=min_should)


def _payload_field(v):
    if not isinstance(v, dict) or not isinstance(v.get("key"), str):
        return None
    return v["key"]


def condition(c, path):
    if not isinstance(c, dict):
        raise no_variant("Condition")
    if "key" in c:
        return field_condition(c, path)
    if "is_empty" in c:
        key = _payload_field(c["is_empty"])
        if key is None:
            raise no_variant("Condition")
        return qe.IsEmptyCondition(key)
    if "is_null" in c:
        key = _payload_field(c["is_null"])
        if key is None:
            raise no_variant("Condition")
        return qe.IsNullCondition(key)
    if "has_id" in c:
        return qe.HasIdCondition(set(point_ids(c["has_id"])))
    if "has_vector" in c:
        if not isinstance(c["has_vector"], str):
            raise no_variant("Condition")
        return qe.HasVectorCondition(c["has_vector"])
    if "nested" in c:
        n = expect_object(c["nested"], "struct Nested")
        key = require(n, "key")
        if not isinstance(key, str):
            raise invalid_type(key, "a string")
        token = bool_match_ids.set(_no_bool_match_in_nested)
        try:
            inner = filter_(require(n, "filter"), f"{path}.nested.filter")
        finally:
            bool_match_ids.reset(token)
        return qe.NestedCondition(key, inner)
    if "slice" in c:
        raise not_served("slice conditions")
    if all(k in FILTER_FIELDS for k in c):
        return filter_(c, path)
    raise no_variant("Condition")


def _match(m):
    if not isinstance(m, dict):
        raise no_variant("Match")
    if "value" in m:
        v = m["value"]
        if isinstance(v, str) or isinstance(v, bool) or (is_int(v) and I64_MIN <= v <= I64_MAX):
            return qe.MatchValue(v)
        raise no_variant("Match")
    for field, make in (("any", qe.MatchAny), ("except", qe.MatchExcept)):
        if field in m:
            vals = m[field]
            if isinstance(vals, list) and (all(isinstance(x, str) for x in vals) or all(
                    is_int(x) and I64_MIN <= x <= I64_MAX for x in vals)):
                return make(list(vals))
            raise no_variant("Match")
    for field, make in (("text", qe.MatchText), ("text_any", qe.MatchTextAny),
                        ("phrase", qe.MatchPhrase), ("prefix", qe.MatchPrefix)):
        if field in m:
            if not isinstance(m[field], str):
                raise no_variant("Match")
            return make(m[field])
    raise no_variant("Match")


def _range(r):
    if not isinstance(r, dict):
        raise no_variant("RangeInterface")
    bounds = {k: r.get(k) for k in ("gte", "gt", "lte", "lt") if r.get(k) is not None}
    if all(is_number(x) for x in bounds.values()):
        return qe.RangeFloat(**{k: float(x) for k, x in bounds.items()})
    if all(isinstance(x, str) for x in bounds.values()):
        try:
            return qe.RangeDateTime(**bounds)
        except ValueError as e:
            raise format_error(str(e)) from None
    raise no_variant("RangeInterface")


def _no_bool_match_in_nested(key, value):
    raise not_served("boolean match values inside nested conditions")


def field_condition(c, path):
    key = c["key"]
    if not isinstance(key, str):
        raise no_variant("Condition")
    for geo in ("geo_bounding_box", "geo_radius", "geo_polygon"):
        if c.get(geo) is not None:
            raise not_served("geo conditions")
    kwargs = {}
    by_id = None
    m = c.get("match")
    if isinstance(m, dict) and isinstance(m.get("value"), bool):
        find = bool_match_ids.get()
        if find is None:
            raise not_served("boolean match values here")
        by_id = qe.HasIdCondition(set(find(key, m["value"])))
    elif m is not None:
        kwargs["match"] = _match(m)
    if c.get("range") is not None:
        kwargs["range"] = _range(c["range"])
    vc = c.get("values_count")
    if vc is not None:
        if not isinstance(vc, dict) or not all(
                is_int(vc[k]) and vc[k] >= 0 for k in ("lt", "gt", "lte", "gte")
                if vc.get(k) is not None):
            raise no_variant("Condition")
        kwargs["values_count"] = qe.ValuesCount(
            **{k: vc[k] for k in ("lt", "gt", "lte", "gte") if vc.get(k) is not None})
    for flag in ("is_empty", "is_null"):
        if c.get(flag) is not None:
            if not isinstance(c[flag], bool):
                raise no_variant("Condition")
            kwargs[flag] = c[flag]
    if by_id is not None:
        return qe.Filter(must=[by_id, qe.FieldCondition(key, **kwargs)]) if kwargs else by_id
    if not kwargs:
        raise validation_error([(path, "At least one field condition must be specified")])
    return qe.FieldCondition(key, **kwargs)


# --- payload and vector selectors --------------------------------------------------

def with_payload(v, default):
    if v is None:
        return default
    if isinstance(v, bool):
        return v
    if isinstance(v, list) and all(isinstance(x, str) for x in v):
        return qe.PayloadSelector.Include(list(v))
    if isinstance(v, dict) and len(v) == 1:
        (k, keys), = v.items()
        if k in ("include", "exclude") and isinstance(keys, list) and all(
                isinstance(x, str) for x in keys):
            make = qe.PayloadSelector.Include if k == "include" else qe.PayloadSelector.Exclude
            return make(list(keys))
    raise no_variant("WithPayloadInterface")


def with_vector(v, default=False):
    if v is None:
        return default
    if isinstance(v, bool):
        return v
    if isinstance(v, list) and all(isinstance(x, str) for x in v):
        return list(v)
    raise no_variant("WithVector")


def payload(v, field="payload"):
    if v is None:
        return None
    if not isinstance(v, dict):
        raise invalid_type(v, "a map")
    return v


# --- queries -----------------------------------------------------------------------

DEFAULT_LIMIT = 10
DEFAULT_RRF_K = 2


def search_params(v):
    if v is None:
        return None
    expect_object(v, "struct SearchParams")
    kwargs = {}
    hnsw_ef = opt_uint(v, "hnsw_ef", "params.hnsw_ef")
    if hnsw_ef is not None:
        kwargs["hnsw_ef"] = hnsw_ef
    for flag in ("exact", "indexed_only"):
        b = opt_bool(v, flag)
        if b is not None:
            kwargs[flag] = b
    qv = v.get("quantization")
    if qv is not None:
        expect_object(qv, "struct QuantizationSearchParams")
        qk = {}
        for flag in ("ignore", "rescore"):
            b = opt_bool(qv, flag)
            if b is not None:
                qk[flag] = b
        ov = opt_number(qv, "oversampling")
        if ov is not None:
            qk["oversampling"] = ov
        kwargs["quantization"] = qe.QuantizationSearchParams(**qk)
    if v.get("acorn") is not None:
        raise not_served("acorn search parameters")
    return qe.SearchParams(**kwargs)


def scoring_query(v, using, path):
    """The `query` of a query request or a prefetch, as the engine's scoring query."""
    if v is None:
        return None
    d = dense(v)
    if d is not None:
        return qe.Query.Nearest(d, using=using)
    s = sparse(v, path)
    if s is not None:
        return qe.Query.Nearest(s, using=using)
    if is_multi(v):
        raise not_served("multivectors")
    if is_int(v) or isinstance(v, str):
        point_id(v)
        raise not_served("queries by point id")
    if not isinstance(v, dict):
        raise no_variant("QueryInterface")
    if "nearest" in v:
        if v.get("mmr") is not None:
            raise not_served("maximal marginal relevance")
        inner = v["nearest"]
        d = dense(inner)
        if d is not None:
            return qe.Query.Nearest(d, using=using)
        s = sparse(inner, f"{path}.nearest")
        if s is not None:
            return qe.Query.Nearest(s, using=using)
        if is_multi(inner):
            raise not_served("multivectors")
        if is_int(inner) or isinstance(inner, str):
            point_id(inner)
            raise not_served("queries by point id")
        raise no_variant("QueryInterface")
    if "fusion" in v:
        f = v["fusion"]
        if f == "rrf":
            return qe.Fusion.Rrf(k=DEFAULT_RRF_K)
        if f == "dbsf":
            return qe.Fusion.Dbsf()
        raise format_error(f"unknown variant `{_show(f)}`, expected `rrf` or `dbsf`")
    if "rrf" in v:
        r = expect_object(v["rrf"], "struct Rrf")
        k = opt_uint(r, "k", f"{path}.rrf.k", minimum=1, default=DEFAULT_RRF_K)
        weights = r.get("weights")
        if weights is not None:
            if not isinstance(weights, list) or not all(is_number(x) for x in weights):
                raise no_variant("QueryInterface")
            return qe.Fusion.Rrf(k=k, weights=[float(x) for x in weights])
        return qe.Fusion.Rrf(k=k)
    for other in ("recommend", "discover", "context", "order_by", "formula", "sample",
                  "relevance_feedback"):
        if other in v:
            raise not_served(f"{other} queries")
    raise no_variant("QueryInterface")


def _using(v):
    u = v.get("using")
    if u is not None and not isinstance(u, str):
        raise invalid_type(u, "a string")
    return u


def _reject_lookup(v):
    if v.get("lookup_from") is not None:
        raise not_served("lookup_from")
    if v.get("shard_key") is not None:
        raise not_served("shard keys")


def prefetches(v, path):
    if v is None:
        return []
    items = v if isinstance(v, list) else [v]
    return [prefetch(p, f"{path}[{i}]") for i, p in enumerate(items)]


def prefetch(v, path):
    expect_object(v, "struct Prefetch")
    _reject_lookup(v)
    using = _using(v)
    kwargs = {
        "limit": opt_uint(v, "limit", f"{path}.limit", minimum=1, default=DEFAULT_LIMIT),
        "query": scoring_query(v.get("query"), using, f"{path}.query"),
        "prefetches": prefetches(v.get("prefetch"), f"{path}.prefetch"),
        "filter": filter_(v.get("filter"), f"{path}.filter"),
        "params": search_params(v.get("params")),
        "score_threshold": opt_number(v, "score_threshold"),
    }
    return qe.Prefetch(**kwargs)


def query_request(v):
    """A query request; REST defaults: limit 10, offset 0, no payload, no vectors."""
    expect_object(v, "struct QueryRequestInternal")
    _reject_lookup(v)
    if v.get("with_lookup") is not None:
        raise not_served("with_lookup")
    using = _using(v)
    return qe.QueryRequest(
        limit=opt_uint(v, "limit", "limit", minimum=1, default=DEFAULT_LIMIT),
        offset=opt_uint(v, "offset", "offset", default=0),
        query=scoring_query(v.get("query"), using, "query"),
        prefetches=prefetches(v.get("prefetch"), "prefetch"),
        with_vector=with_vector(v.get("with_vector"), False),
        with_payload=with_payload(v.get("with_payload"), False),
        filter=filter_(v.get("filter")),
        score_threshold=opt_number(v, "score_threshold"),
        params=search_params(v.get("params")),
    )


def scroll_request(v):
    """A scroll request; REST defaults: limit 10, payload returned, vectors not."""
    expect_object(v, "struct ScrollRequestInternal")
    if v.get("shard_key") is not None:
        raise not_served("shard keys")
    if v.get("order_by") is not None:
        raise not_served("order_by in scroll")
    offset = v.get("offset")
    return qe.ScrollRequest(
        offset=None if offset is None else point_id(offset),
        limit=opt_uint(v, "limit", "limit", minimum=1, default=DEFAULT_LIMIT),
        filter=filter_(v.get("filter")),
        with_payload=with_payload(v.get("with_payload"), True),
        with_vector=with_vector(v.get("with_vector"), False),
    )


def count_request(v):
    expect_object(v, "struct CountRequestInternal")
    if v.get("shard_key") is not None:
        raise not_served("shard keys")
    exact = v.get("exact", True)
    if not isinstance(exact, bool):
        raise invalid_type(exact, "a boolean")
    return qe.CountRequest(exact=exact, filter=filter_(v.get("filter")))


# --- answers -----------------------------------------------------------------------

def f32_out(x):
    """A float32 as the server prints it: the shortest decimal that reads back as the same
    float32 (0.1 stays 0.1 instead of 0.10000000149011612)."""
    return f32s_out([x])[0]


def f32s_out(values):
    """`f32_out` of every value of a list."""
    if _np is None:
        return f32s_out_portable(values)
    # numpy prints a float32 in its shortest form, about three times faster than the below
    return [float(str(x)) for x in _np.asarray(values, dtype=_np.float32)]


def f32s_out_portable(values):
    """`f32s_out` without numpy. Six significant digits are tried first: "%g" drops
    trailing zeros, so a number written with six digits or fewer comes back as written;
    then seven and eight; nine always read back."""
    exact = array("f", values)
    out = [0.0] * len(exact)
    todo = range(len(exact))
    for fmt in ("%.6g", "%.7g", "%.8g"):
        texts = [fmt % exact[i] for i in todo]
        back = array("f", map(float, texts))
        rest = []
        for j, i in enumerate(todo):
            if back[j] == exact[i]:
                out[i] = float(texts[j])
            else:
                rest.append(i)
        todo = rest
        if not todo:
            return out
    for i in todo:
        out[i] = float("%.9g" % exact[i])
    return out


def vector_out(v):
    if isinstance(v, list):
        if v and isinstance(v[0], list):
            return [f32s_out(row) for row in v]
        return f32s_out(v)
    if isinstance(v, dict):
        return {name: vector_out(item) for name, item in v.items()}
    if isinstance(v, qe.SparseVector):
        return {"indices": list(v.indices), "values": f32s_out(v.values)}
    return v


def record_out(r):
    out = {"id": id_out(r.id)}
    if r.payload is not None:
        out["payload"] = r.payload
    if r.vector is not None:
        out["vector"] = vector_out(r.vector)
    return out


def scored_out(p):
    out = {"id": id_out(p.id), "version": p.version, "score": f32_out(p.score)}
    if p.payload is not None:
        out["payload"] = p.payload
    if p.vector is not None:
        out["vector"] = vector_out(p.vector)
    return out
