"""Index use: finds the documents a loop over a collection can possibly keep, from the
FILTER conditions that follow the loop, so that the loop reads those documents instead of
the whole collection.

An index only narrows the candidates: every FILTER still runs on them, and the candidates
are read in the collection's scan order, so a query returns exactly what a full scan
returns, in the same order. Conditions are used only when they cannot raise or warn
(``is_safe``): a document left out must be one that the scan would have dropped silently.
Anything else (an unknown shape, an attribute without an index, an array or object value)
means "every document", and the loop scans."""

from .lookup import is_scalar
from .values import hashable, truthy

# functions that return a value for any arguments, without warnings or side effects
SAFE_FUNCTIONS = frozenset({
    "CONCAT", "CONCAT_SEPARATOR", "CONTAINS", "HAS", "IS_ARRAY", "IS_BOOL", "IS_DOCUMENT",
    "IS_LIST", "IS_NULL", "IS_NUMBER", "IS_OBJECT", "IS_STRING", "LEFT", "LOWER", "NOT_NULL",
    "RIGHT", "STARTS_WITH", "TO_BOOL", "TO_NUMBER", "TO_STRING", "UPPER",
})
_SAFE_BINARY = frozenset({"==", "!=", "<", "<=", ">", ">=", "IN", "NOT IN", "+", "-", "*"})
_FLIP = {"<": ">", "<=": ">=", ">": "<", ">=": "<=", "==": "=="}
# a cheap lookup this small is taken without looking at the costlier ones
_SMALL = 16


def is_safe(node):
    """True when evaluating the expression can neither raise, warn nor change anything."""
    kind = node[0]
    if kind in ("const", "bind", "var"):
        return True
    if kind == "attr":
        return is_safe(node[1])
    if kind == "index":
        return is_safe(node[1]) and is_safe(node[2])
    if kind == "array":
        return all(is_safe(x) for x in node[1])
    if kind == "object":
        return all((isinstance(k, str) or is_safe(k)) and is_safe(v) for k, v in node[1])
    if kind in ("and", "or"):
        return is_safe(node[1]) and is_safe(node[2])
    if kind in ("not", "neg", "pos"):
        return is_safe(node[1])
    if kind == "ternary":
        return is_safe(node[1]) and (node[2] is None or is_safe(node[2])) and is_safe(node[3])
    if kind == "binary":
        return node[1] in _SAFE_BINARY and is_safe(node[2]) and is_safe(node[3])
    if kind == "call":
        return node[1] in SAFE_FUNCTIONS and all(is_safe(a) for a in node[2])
    return False


def uses_var(node, name):
    """True when the expression may read the variable `name`."""
    kind = node[0]
    if kind == "var":
        return node[1] == name
    if kind in ("const", "bind", "coll", "bindcoll", "collname", "bindcollname"):
        return False
    if kind in ("attr", "not", "neg", "pos"):
        return uses_var(node[1], name)
    if kind in ("index", "and", "or"):
        return uses_var(node[1], name) or uses_var(node[2], name)
    if kind == "binary":
        return uses_var(node[2], name) or uses_var(node[3], name)
    if kind == "ternary":
        return any(x is not None and uses_var(x, name) for x in node[1:4])
    if kind in ("array", "call"):
        items = node[1] if kind == "array" else node[2]
        return any(uses_var(x, name) for x in items)
    if kind == "object":
        return any((not isinstance(k, str) and uses_var(k, name)) or uses_var(v, name)
                   for k, v in node[1])
    return True     # subqueries, expansions, quantified comparisons: assume so


def attribute_path(node, var):
    """The attribute path of `var.a.b` (or `var["a"]`) as ("a", "b"); None otherwise."""
    parts = []
    while True:
        if node[0] == "attr":
            parts.append(node[2])
            node = node[1]
        elif node[0] == "index" and node[2][0] == "const" and isinstance(node[2][1], str):
            parts.append(node[2][1])
            node = node[1]
        else:
            break
    if node != ("var", var) or not parts:
        return None
    return tuple(reversed(parts))


class Planner:
    """Compiles FILTER conditions on the loop variable `var` over `coll` into a function of
    the current row that gives the candidate keys, or None for every document."""

    def __init__(self, compiler, coll, var):
        self.compiler = compiler
        self.coll = coll
        self.var = var

    def candidates(self, conditions):
        """A function row -> keys or None, or None when no condition can use an index."""
        if not conditions or not all(is_safe(c) for c in conditions):
            return None
        node = conditions[0]
        for c in conditions[1:]:
            node = ("and", node, c)
        f, indexed = self.plan(node)
        return f if indexed else None

    # plan building: each returns (function row -> keys or None, whether an index is used)
    def plan(self, node):
        if not uses_var(node, self.var):
            ef = self.compiler.expr(node)
            return (lambda row: None if truthy(ef(row)) else ()), False
        kind = node[0]
        if kind == "and":
            return self.plan_and(self.conjuncts(node))
        if kind == "or":
            a, ia = self.plan(node[1])
            b, ib = self.plan(node[2])
            if not (ia or ib):
                return _all, False
            return _union(a, b), True
        if kind == "binary":
            return self.plan_binary(node)
        if kind == "call" and node[1] == "STARTS_WITH" and len(node[2]) == 2:
            return self.plan_prefix(node[2][0], node[2][1])
        return self.plan_and([node])

    def conjuncts(self, node):
        if node[0] == "and" and uses_var(node, self.var):
            return self.conjuncts(node[1]) + self.conjuncts(node[2])
        return [node]

    def split(self, node):
        """(path, op, value node) of a comparison of an attribute with a value that does not
        read the loop variable, the attribute written on the left."""
        _, op, left, right = node
        var = self.var
        path = attribute_path(left, var)
        if path is not None and not uses_var(right, var):
            return path, op, right
        path = attribute_path(right, var)
        if path is not None and not uses_var(left, var) and op in _FLIP:
            return path, _FLIP[op], left
        return None

    def plan_binary(self, node):
        if node[1] in ("==", "IN"):
            return self.plan_and([node])
        parts = self.split(node) if node[1] in _FLIP else None
        if parts is None:
            return _all, False
        path, op, value = parts
        fm = self.coll.field_maps.get((path,))
        if fm is None:
            return _all, False
        vf = self.compiler.expr(value)

        def f(row):
            v = vf(row)
            if not is_scalar(v):
                return None
            if op in (">", ">="):
                return fm.in_range((v,), op == ">=", None, False)
            return fm.in_range(None, False, (v,), op == "<=")
        return f, True

    def plan_prefix(self, attr, prefix):
        path = attribute_path(attr, self.var)
        if path is None or uses_var(prefix, self.var):
            return _all, False
        fm = self.coll.field_maps.get((path,))
        if fm is None:
            return _all, False
        pf = self.compiler.expr(prefix)

        def f(row):
            p = pf(row)
            if isinstance(p, str):
                return fm.prefixed(p)
            if isinstance(p, list):
                # any of several prefixes (the two-argument form needs one match)
                out = set()
                for x in p:
                    if isinstance(x, str):
                        out.update(fm.prefixed(x))
                return out
            return ()       # STARTS_WITH is false for a prefix that is not text
        return f, True

    def plan_and(self, conds):
        """Equality and IN conditions first (their sizes are known at once, and several
        equalities together can use a map over more than one attribute), then the rest;
        the smallest candidate set wins."""
        consts, cheap, costly = [], [], []
        eqs = {}        # path -> value function (the first equality on that path)
        for c in conds:
            if not uses_var(c, self.var):
                ef = self.compiler.expr(c)
                consts.append(ef)
                continue
            if c[0] == "binary" and c[1] in ("==", "IN"):
                parts = self.split(c) if c[1] == "==" else self._split_in(c)
                if parts is not None:
                    path, op, value = parts
                    vf = self.compiler.expr(value)
                    if op == "==":
                        eqs.setdefault(path, vf)
                    else:
                        lf = self._lookup_in(path, vf)
                        if lf is not None:
                            cheap.append(lf)
                continue
            if len(conds) == 1:
                f, indexed = self.plan_single(c)
            else:
                f, indexed = self.plan(c)
            if indexed:
                costly.append(f)
        cheap = self._lookups_eq(eqs) + cheap
        if not cheap and not costly:
            if not consts:
                return _all, False
            return self._consts_only(consts), False

        def f(row):
            for ef in consts:
                if not truthy(ef(row)):
                    return ()
            best = None
            for lf in cheap:
                r = lf(row)
                if r is not None and (best is None or len(r) < len(best)):
                    best = r
            if best is not None and len(best) <= _SMALL:
                return best
            for lf in costly:
                r = lf(row)
                if r is not None and (best is None or len(r) < len(best)):
                    best = r
            return best
        return f, True

    def plan_single(self, node):
        kind = node[0]
        if kind == "or":
            return self.plan(node)
        if kind == "binary" and node[1] not in ("==", "IN"):
            return self.plan_binary(node)
        if kind == "call" and node[1] == "STARTS_WITH" and len(node[2]) == 2:
            return self.plan_prefix(node[2][0], node[2][1])
        return _all, False

    def _consts_only(self, consts):
        def f(row):
            for ef in consts:
                if not truthy(ef(row)):
                    return ()
            return None
        return f

    def _split_in(self, node):
        _, _, left, right = node
        path = attribute_path(left, self.var)
        if path is not None and not uses_var(right, self.var):
            return path, "IN", right
        return None

    def _lookup_in(self, path, vf):
        coll = self.coll
        if path == ("_key",) or (path == ("_id",) and not coll.is_system):
            return lambda row: _primary_in(coll, path, vf(row))
        fm = coll.field_maps.get((path,))
        if fm is None:
            return None

        def f(row):
            arr = vf(row)
            if not isinstance(arr, list):
                return ()       # IN a non-array is false
            if len(arr) == 1 and is_scalar(arr[0]):
                return fm.get((hashable(arr[0]),))
            out = set()
            for v in arr:
                if not is_scalar(v):
                    return None
                out.update(fm.get((hashable(v),)))
            return out
        return f

    def _lookups_eq(self, eqs):
        """One lookup per value map whose attributes all have an equality."""
        coll = self.coll
        out = []
        for path in (("_key",), ("_id",)):
            if path in eqs and (path == ("_key",) or not coll.is_system):
                vf = eqs[path]
                out.append(lambda row, vf=vf, path=path: _primary_in(coll, path, [vf(row)]))
        for paths, fm in coll.field_maps.items():
            if not all(p in eqs for p in paths):
                continue
            vfs = [eqs[p] for p in paths]

            def f(row, vfs=vfs, fm=fm):
                entry = []
                for vf in vfs:
                    v = vf(row)
                    if not is_scalar(v):
                        return None
                    entry.append(hashable(v))
                return fm.get(tuple(entry))
            out.append(f)
        return out


def _all(row):
    return None


def _union(a, b):
    def f(row):
        x = a(row)
        if x is None:
            return None
        y = b(row)
        if y is None:
            return None
        if not x:
            return y
        if not y:
            return x
        out = set(x)
        out.update(y)
        return out
    return f


def _primary_in(coll, path, values):
    if not isinstance(values, list):
        return ()
    docs = coll.docs
    out = []
    prefix = coll.name + "/"
    for v in values:
        if not isinstance(v, str):
            if not is_scalar(v):
                return None
            continue
        if path == ("_id",):
            if not v.startswith(prefix):
                continue
            v = v[len(prefix):]
        if v in docs:
            out.append(v)
    return out
