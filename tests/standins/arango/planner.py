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
    "IS_LIST", "IS_NULL", "IS_NUMBER", "IS_OBJECT", "IS_STRING", "LEFT", "LENGTH", "LOWER",
    "NOT_NULL", "RIGHT", "STARTS_WITH", "TO_BOOL", "TO_NUMBER", "TO_STRING", "UPPER",
})
_SAFE_BINARY = frozenset({"==", "!=", "<", "<=", ">", ">=", "IN", "NOT IN", "+", "-", "*"})
_FLIP = {"<": ">", "<=": ">=", ">": "<", ">=": "<=", "==": "=="}
# a cheap lookup this small is taken without looking at the costlier ones
_SMALL = 16


def is_safe(node):
    """True when evaluating the expression can neither raise, warn nor change anything."""
    return _facts(node)[1]


def uses_var(node, name):
    """True when the expression may read the variable `name`."""
    names = _facts(node)[2]
    return names is None or name in names


def reads_variables(node):
    """True when the expression may read any variable."""
    names = _facts(node)[2]
    return names is None or bool(names)


# (node, safe, names of the variables read or None for "any") by the node's identity; the
# entry keeps its node alive, so an identity is never reused while it is remembered. Syntax
# trees of cached query texts are analysed once.
_FACTS = {}
_NO_NAMES = frozenset()


def _facts(node):
    kind = node[0]
    # leaves are cheap to look at and not remembered (a constant may hold a large value)
    if kind in ("const", "bind"):
        return node, True, _NO_NAMES
    if kind == "var":
        return node, True, frozenset((node[1],))
    if kind in ("coll", "bindcoll", "collname", "bindcollname"):
        return node, False, _NO_NAMES
    m = _FACTS.get(id(node))
    if m is not None and m[0] is node:
        return m
    safe, children, names = True, (), _NO_NAMES
    if kind in ("attr", "not", "neg", "pos"):
        children = (node[1],)
    elif kind in ("index", "and", "or"):
        children = (node[1], node[2])
    elif kind == "binary":
        safe = node[1] in _SAFE_BINARY
        children = (node[2], node[3])
    elif kind == "ternary":
        children = tuple(x for x in node[1:4] if x is not None)
    elif kind == "array":
        children = tuple(node[1])
    elif kind == "call":
        safe = node[1] in SAFE_FUNCTIONS
        children = tuple(node[2])
    elif kind == "object":
        children = tuple(x for k, v in node[1] for x in (
            (v,) if isinstance(k, str) else (k, v)))
    else:       # subqueries, expansions, quantified comparisons
        safe, names = False, None
    for child in children:
        _, child_safe, child_names = _facts(child)
        safe = safe and child_safe
        if names is not None:
            names = None if child_names is None else (
                names | child_names if child_names else names)
    if len(_FACTS) > 200000:
        _FACTS.clear()
    m = _FACTS[id(node)] = (node, safe, names)
    return m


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
    """Compiles FILTER conditions on the loop variable `var` over `coll` into a function
    (row, limit) -> candidate keys, or None for "every document" (also given when there
    would be more than `limit` candidates, so that large sets are never built for nothing;
    a limit of None means no limit)."""

    def __init__(self, compiler, coll, var):
        self.compiler = compiler
        self.coll = coll
        self.var = var

    def candidates(self, conditions):
        """The candidate function, or None when no condition can use an index."""
        if not conditions or not all(is_safe(c) for c in conditions):
            return None
        node = conditions[0]
        for c in conditions[1:]:
            node = ("and", node, c)
        f, indexed = self.plan(node)
        return f if indexed else None

    # plan building: each returns (candidate function, whether an index is used)
    def plan(self, node):
        if not uses_var(node, self.var):
            ef = self.compiler.expr(node)
            return (lambda row, limit: None if truthy(ef(row)) else ()), False
        kind = node[0]
        if kind == "and":
            return self.plan_and(self.conjuncts(node))
        if kind == "or":
            a, ia = self.plan(node[1])
            b, ib = self.plan(node[2])
            if not (ia or ib):
                return _all, False
            return _union(a, b), True
        if kind == "binary" and node[1] not in ("==", "IN"):
            return self.plan_binary(node)
        if kind == "call" and node[1] == "STARTS_WITH" and len(node[2]) == 2:
            return self.plan_prefix(node[2][0], node[2][1])
        if kind in ("binary", "or"):
            return self.plan_and([node])
        return _all, False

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
        parts = self.split(node) if node[1] in _FLIP else None
        if parts is None:
            return _all, False
        path, op, value = parts
        coll = self.coll
        if (path,) not in coll.lookup_paths:
            return _all, False
        vf = self.compiler.expr(value)

        def f(row, limit):
            v = vf(row)
            if not is_scalar(v):
                return None
            fm = coll.field_map((path,))
            if op in (">", ">="):
                return fm.in_range((v,), op == ">=", None, False, limit)
            return fm.in_range(None, False, (v,), op == "<=", limit)
        return f, True

    def plan_prefix(self, attr, prefix):
        path = attribute_path(attr, self.var)
        if path is None or uses_var(prefix, self.var):
            return _all, False
        coll = self.coll
        if (path,) not in coll.lookup_paths:
            return _all, False
        pf = self.compiler.expr(prefix)

        def f(row, limit):
            p = pf(row)
            fm = coll.field_map((path,))
            if isinstance(p, str):
                return fm.prefixed(p, limit)
            if isinstance(p, list):
                # any of several prefixes (the two-argument form needs one match)
                out = set()
                for x in p:
                    if isinstance(x, str):
                        keys = fm.prefixed(x, limit)
                        if keys is None:
                            return None
                        out.update(keys)
                return _capped(out, limit)
            return ()       # STARTS_WITH is false for a prefix that is not text
        return f, True

    def plan_and(self, conds):
        """Equality and IN conditions first (their sizes are known at once, and several
        equalities together can use a map over more than one attribute), then the rest,
        each asked only for a set smaller than the best so far; the smallest wins."""
        consts, cheap, costly = [], [], []
        eqs = {}        # path -> (guard function or None, value function)
        for c in conds:
            if not uses_var(c, self.var):
                consts.append(self.compiler.expr(c))
                continue
            guarded = self._guarded_eq(c)
            if guarded is not None:
                path, guard, value = guarded
                if path not in eqs:
                    eqs[path] = (self.compiler.expr(guard), self.compiler.expr(value))
            if c[0] == "binary" and c[1] in ("==", "IN"):
                parts = self.split(c) if c[1] == "==" else self._split_in(c)
                if parts is not None:
                    path, op, value = parts
                    vf = self.compiler.expr(value)
                    if op == "==":
                        if path not in eqs or eqs[path][0] is not None:
                            eqs[path] = (None, vf)
                    else:
                        lf = self._lookup_in(path, vf)
                        if lf is not None:
                            cheap.append(lf)
                    continue
                suffix = self._plan_suffix(c) if c[1] == "==" else None
                if suffix is not None:
                    costly.append(suffix)
                continue
            f, indexed = self.plan(c)
            if indexed:
                costly.append(f)
        cheap = self._lookups_eq(eqs) + cheap
        if not cheap and not costly:
            if not consts:
                return _all, False
            return self._consts_only(consts), False

        def f(row, limit):
            for ef in consts:
                if not truthy(ef(row)):
                    return ()
            best = None
            for lf in cheap:
                r = lf(row, limit)
                if r is not None:
                    best, limit = r, len(r) - 1
            if best is not None and len(best) <= _SMALL:
                return best
            for lf in costly:
                if limit is not None and limit < 0:
                    break
                r = lf(row, limit)
                if r is not None:
                    best, limit = r, len(r) - 1
            return best
        return f, True

    def _guarded_eq(self, node):
        """(path, guard, value) of `guard OR x.path == value`, an equality that holds
        whenever the guard (which does not read the loop variable) is false."""
        if node[0] != "or":
            return None
        for guard, cond in ((node[1], node[2]), (node[2], node[1])):
            if uses_var(guard, self.var) or cond[0] != "binary" or cond[1] != "==":
                continue
            parts = self.split(cond)
            if parts is not None:
                return parts[0], guard, parts[2]
        return None

    def _plan_suffix(self, node):
        """`RIGHT(x.path, n) == text`: RIGHT gives a tail of its argument's text form, so
        only documents whose value ends with the text (or is not a string) can match."""
        _, _, left, right = node
        for call, other in ((left, right), (right, left)):
            if call[0] != "call" or call[1] != "RIGHT" or uses_var(other, self.var) or \
                    uses_var(call[2][1], self.var):
                continue
            path = attribute_path(call[2][0], self.var)
            if path is None or (path,) not in self.coll.lookup_paths:
                continue
            coll, tf = self.coll, self.compiler.expr(other)

            def f(row, limit):
                text = tf(row)
                if not isinstance(text, str):
                    return ()       # RIGHT gives a string, never equal to anything else
                return coll.field_map((path,)).suffixed(text, limit)
            return f
        return None

    def _consts_only(self, consts):
        def f(row, limit):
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
            return lambda row, limit: _capped(_primary_in(coll, path, vf(row)), limit)
        if (path,) not in coll.lookup_paths:
            return None

        def f(row, limit):
            arr = vf(row)
            if not isinstance(arr, list):
                return ()       # IN a non-array is false
            fm = coll.field_map((path,))
            if len(arr) == 1 and is_scalar(arr[0]):
                return _capped(fm.get((hashable(arr[0]),)), limit)
            out = set()
            for v in arr:
                if not is_scalar(v):
                    return None
                out.update(fm.get((hashable(v),)))
                if limit is not None and len(out) > limit:
                    return None
            return out
        return f

    def _lookups_eq(self, eqs):
        """One lookup per value map whose attributes all have an equality."""
        coll = self.coll
        out = []
        for path in (("_key",), ("_id",)):
            if path in eqs and eqs[path][0] is None and (path == ("_key",) or
                                                        not coll.is_system):
                vf = eqs[path][1]
                out.append(lambda row, limit, vf=vf, path=path: _capped(
                    _primary_in(coll, path, [vf(row)]), limit))
        for paths in coll.lookup_paths:
            if not all(p in eqs for p in paths):
                continue
            vfs = [eqs[p] for p in paths]

            def f(row, limit, vfs=vfs, paths=paths):
                entry = []
                for guard, vf in vfs:
                    if guard is not None and truthy(guard(row)):
                        return None     # that equality is not in force
                    v = vf(row)
                    if not is_scalar(v):
                        return None
                    entry.append(hashable(v))
                return _capped(coll.field_map(paths).get(tuple(entry)), limit)
            out.append(f)
        return out


def _all(row, limit):
    return None


def _capped(keys, limit):
    if keys is None or (limit is not None and len(keys) > limit):
        return None
    return keys


def _union(a, b):
    def f(row, limit):
        x = a(row, limit)
        if x is None:
            return None
        y = b(row, limit)
        if y is None:
            return None
        if not x:
            return y
        if not y:
            return x
        out = set(x)
        out.update(y)
        return _capped(out, limit)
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
