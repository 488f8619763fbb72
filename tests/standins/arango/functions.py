"""AQL functions: each takes the evaluated arguments and the query context."""

from .errors import QueryError
from .values import to_array, to_number, to_string, truthy, type_name, type_rank

INF = 1 << 30


class FunctionDef:
    __slots__ = ("name", "min_args", "max_args", "impl", "collection_args", "lazy")

    def __init__(self, name, lo, hi, impl, collection_args=(), lazy=False):
        self.name = name
        self.min_args = lo
        self.max_args = hi
        self.impl = impl
        self.collection_args = collection_args
        self.lazy = lazy


FUNCTIONS = {}

# Functions of the server that the stand-in does not implement: a query naming one is
# refused with a message that says so, rather than as an unknown function.
SERVER_FUNCTIONS = frozenset("""
ABS ACOS APPEND APPLY ASIN ASSERT ATAN ATAN2
ATTRIBUTES AVERAGE AVG CALL CEIL CHAR_LENGTH CHECK_DOCUMENT COLLECTIONS
COLLECTION_COUNT CONCAT CONCAT_SEPARATOR CONTAINS COS COSINE_SIMILARITY COUNT COUNT_DISTINCT
COUNT_UNIQUE CRC32 CURRENT_DATABASE CURRENT_USER DATE_ADD DATE_COMPARE DATE_DAY DATE_DAYOFWEEK
DATE_DAYOFYEAR DATE_DAYS_IN_MONTH DATE_DIFF DATE_FORMAT DATE_HOUR DATE_ISO8601 DATE_ISOWEEK DATE_ISOWEEKYEAR
DATE_LEAPYEAR DATE_LOCALTOUTC DATE_MILLISECOND DATE_MINUTE DATE_MONTH DATE_NOW DATE_QUARTER DATE_ROUND
DATE_SECOND DATE_SUBTRACT DATE_TIMESTAMP DATE_TIMEZONE DATE_TIMEZONES DATE_TRUNC DATE_UTCTOLOCAL DATE_YEAR
DECAY_EXP DECAY_GAUSS DECAY_LINEAR DECODE_REV DEGREES DOCUMENT ENCODE_URI_COMPONENT ENTRIES
EXP EXP2 FAIL FIND_FIRST FIND_LAST FIRST FIRST_DOCUMENT FIRST_LIST
FLATTEN FLOOR FNV64 HAS HASH INTERLEAVE INTERSECTION IN_RANGE
IPV4_FROM_NUMBER IPV4_TO_NUMBER IS_ARRAY IS_BOOL IS_DATESTRING IS_DOCUMENT IS_IPV4 IS_KEY
IS_LIST IS_NULL IS_NUMBER IS_OBJECT IS_SAME_COLLECTION IS_STRING JACCARD JSON_PARSE
JSON_STRINGIFY KEEP KEEP_RECURSIVE KEYS L1_DISTANCE L2_DISTANCE LAST LEFT
LENGTH LEVENSHTEIN_DISTANCE LIKE LOG LOG10 LOG2 LOWER LTRIM
MATCHES MAX MD5 MEDIAN MERGE MERGE_RECURSIVE MIN MINHASH
MINHASH_COUNT MINHASH_ERROR MINUS MIN_MATCH NGRAM_POSITIONAL_SIMILARITY NGRAM_SIMILARITY NOEVAL NOOPT
NOT_NULL NTH OUTERSECTION PARSE_COLLECTION PARSE_IDENTIFIER PARSE_KEY PASSTHRU PERCENTILE
PI POP POSITION POW PRODUCT PUSH RADIANS RAND
RANDOM_TOKEN RANGE REGEX_MATCHES REGEX_REPLACE REGEX_SPLIT REGEX_TEST REMOVE_NTH REMOVE_VALUE
REMOVE_VALUES REPEAT REPLACE_NTH REVERSE RIGHT ROUND RTRIM SCHEMA_GET
SCHEMA_VALIDATE SHA1 SHA256 SHA512 SHARD_ID SHIFT SIN SLEEP
SLICE SORTED SORTED_UNIQUE SOUNDEX SPLIT SQRT STARTS_WITH STDDEV
STDDEV_POPULATION STDDEV_SAMPLE SUBSTITUTE SUBSTRING SUBSTRING_BYTES SUM TAN TOKENS
TO_ARRAY TO_BASE64 TO_BOOL TO_CHAR TO_HEX TO_LIST TO_NUMBER TO_STRING
TRANSLATE TRIM TYPENAME UNION UNION_DISTINCT UNIQUE UNSET UNSET_RECURSIVE
UNSHIFT UPPER UUID V8 VALUE VALUES VARIANCE VARIANCE_POPULATION
VARIANCE_SAMPLE VERSION WARN ZIP
""".split())


def fn(name, lo, hi=None, collection_args=(), aliases=()):
    def deco(f):
        fdef = FunctionDef(name, lo, lo if hi is None else hi, f, collection_args)
        for n in (name,) + tuple(aliases):
            FUNCTIONS[n] = fdef
        return f
    return deco


def warn(ctx, name, code=1542):
    if code == 1542:
        ctx.warn(1542, f"invalid argument type in call to function '{name}()'")
    else:
        ctx.warn(code, None)


# type checks and casts ------------------------------------------------------

@fn("TO_NUMBER", 1)
def f_to_number(ctx, v):
    return to_number(v)


@fn("TO_STRING", 1)
def f_to_string(ctx, v):
    return to_string(v)


@fn("TO_BOOL", 1)
def f_to_bool(ctx, v):
    return truthy(v)


@fn("TO_ARRAY", 1, aliases=("TO_LIST",))
def f_to_array(ctx, v):
    return list(to_array(v))


@fn("IS_NULL", 1)
def f_is_null(ctx, v):
    return v is None


@fn("IS_BOOL", 1)
def f_is_bool(ctx, v):
    return isinstance(v, bool)


@fn("IS_NUMBER", 1)
def f_is_number(ctx, v):
    return type_rank(v) == 2


@fn("IS_STRING", 1)
def f_is_string(ctx, v):
    return isinstance(v, str)


@fn("IS_ARRAY", 1, aliases=("IS_LIST",))
def f_is_array(ctx, v):
    return isinstance(v, list)


@fn("IS_OBJECT", 1, aliases=("IS_DOCUMENT",))
def f_is_object(ctx, v):
    return isinstance(v, dict)


@fn("TYPENAME", 1)
def f_typename(ctx, v):
    return type_name(v)


# documents and objects ------------------------------------------------------------

def _split_id(ident):
    if not isinstance(ident, str) or ident.count("/") != 1:
        return None, None
    c, k = ident.split("/")
    return c, k


@fn("DOCUMENT", 1, 2, collection_args=(0,))
def f_document(ctx, *args):
    if len(args) == 1:
        ids = args[0]
        if isinstance(ids, list):
            out = []
            for i in ids:
                d = _doc_by_id(ctx, i)
                if d is not None:
                    out.append(d)
            return out
        return _doc_by_id(ctx, ids)
    coll, ids = args
    if not isinstance(coll, str):
        warn(ctx, "DOCUMENT")
        return None
    if isinstance(ids, list):
        out = []
        for i in ids:
            d = _doc_in(ctx, coll, i)
            if d is not None:
                out.append(d)
        return out
    return _doc_in(ctx, coll, ids)


def _doc_by_id(ctx, ident):
    if isinstance(ident, dict):
        ident = ident.get("_id")
    c, k = _split_id(ident)
    if c is None:
        return None
    return ctx.read_document(c, k)


def _doc_in(ctx, coll, ident):
    if isinstance(ident, dict):
        ident = ident.get("_id")
    if not isinstance(ident, str):
        return None
    if "/" in ident:
        c, k = _split_id(ident)
        if c != coll:
            return None
    else:
        k = ident
    return ctx.read_document(coll, k)


@fn("HAS", 2)
def f_has(ctx, doc, name):
    if not isinstance(doc, dict):
        return False
    return to_string(name) in doc


@fn("ATTRIBUTES", 1, 3, aliases=("KEYS",))
def f_attributes(ctx, doc, remove_system=False, sort=False):
    if not isinstance(doc, dict):
        warn(ctx, "ATTRIBUTES")
        return None
    keys = [k for k in doc if not (truthy(remove_system) and k.startswith("_"))]
    if truthy(sort):
        keys.sort()
    return keys


@fn("VALUES", 1, 2)
def f_values(ctx, doc, remove_system=False):
    if not isinstance(doc, dict):
        warn(ctx, "VALUES")
        return None
    return [v for k, v in doc.items() if not (truthy(remove_system) and k.startswith("_"))]


@fn("MERGE", 1, INF)
def f_merge(ctx, *docs):
    if len(docs) == 1:
        # the single-argument form takes an array of objects
        if not isinstance(docs[0], list):
            warn(ctx, "MERGE")
            return None
        docs = docs[0]
    out = {}
    for d in docs:
        if not isinstance(d, dict):
            warn(ctx, "MERGE")
            return None
        out.update(d)
    return out


def _merge_recursive(a, b):
    out = dict(a)
    for k, v in b.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = _merge_recursive(out[k], v)
        else:
            out[k] = v
    return out


@fn("MERGE_RECURSIVE", 1, INF)
def f_merge_recursive(ctx, *docs):
    if len(docs) == 1 and isinstance(docs[0], list):
        docs = docs[0]
    out = {}
    for d in docs:
        if not isinstance(d, dict):
            warn(ctx, "MERGE_RECURSIVE")
            return None
        out = _merge_recursive(out, d)
    return out


def _names(args):
    names = set()
    for a in args:
        if isinstance(a, list):
            names.update(to_string(x) for x in a)
        else:
            names.add(to_string(a))
    return names


@fn("UNSET", 1, INF)
def f_unset(ctx, doc, *names):
    if not isinstance(doc, dict):
        warn(ctx, "UNSET")
        return None
    drop = _names(names)
    return {k: v for k, v in doc.items() if k not in drop}


@fn("KEEP", 1, INF)
def f_keep(ctx, doc, *names):
    if not isinstance(doc, dict):
        warn(ctx, "KEEP")
        return None
    keep = _names(names)
    return {k: v for k, v in doc.items() if k in keep}


@fn("PARSE_IDENTIFIER", 1)
def f_parse_identifier(ctx, ident):
    if isinstance(ident, dict):
        ident = ident.get("_id")
    c, k = _split_id(ident)
    if c is None:
        warn(ctx, "PARSE_IDENTIFIER")
        return None
    return {"collection": c, "key": k}


@fn("PARSE_KEY", 1)
def f_parse_key(ctx, ident):
    r = f_parse_identifier(ctx, ident)
    return None if r is None else r["key"]


@fn("PARSE_COLLECTION", 1)
def f_parse_collection(ctx, ident):
    r = f_parse_identifier(ctx, ident)
    return None if r is None else r["collection"]


@fn("NOT_NULL", 1, INF)
def f_not_null(ctx, *vals):
    for v in vals:
        if v is not None:
            return v
    return None


@fn("FIRST_DOCUMENT", 1, INF)
def f_first_document(ctx, *vals):
    for v in vals:
        if isinstance(v, dict):
            return v
    return None


@fn("FIRST_LIST", 1, INF)
def f_first_list(ctx, *vals):
    for v in vals:
        if isinstance(v, list):
            return v
    return None


@fn("ENTRIES", 1)
def f_entries(ctx, doc):
    if not isinstance(doc, dict):
        warn(ctx, "ENTRIES")
        return None
    return [[k, v] for k, v in doc.items()]


# control ---------------------------------------------------------------------------

@fn("FAIL", 0, 1)
def f_fail(ctx, reason=None):
    raise QueryError(1569, args=(to_string(reason) if reason is not None else "",),
                     stage="while executing")


@fn("ASSERT", 2)
def f_assert(ctx, cond, message):
    if not truthy(cond):
        raise QueryError(1593, to_string(message), stage="while executing")
    return True


@fn("NOOPT", 1, aliases=("PASSTHRU", "NOEVAL"))
def f_noopt(ctx, v):
    return v


@fn("CURRENT_DATABASE", 0)
def f_current_database(ctx):
    return ctx.db.name


@fn("COLLECTION_COUNT", 1, collection_args=(0,))
def f_collection_count(ctx, name):
    return ctx.collection_count(name)


# the other function families register themselves on import
from . import functions_arrays, functions_text  # noqa: E402

FAMILIES = (functions_arrays, functions_text)
