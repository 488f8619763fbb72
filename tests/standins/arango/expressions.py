"""AQL expressions compiled into closures that map a row (a dict of variables) to a
value. Mixed into the statement compiler of ``evaluator``."""

import math
import re

from .errors import QueryError
from .functions import FUNCTIONS
from .functions_text import like_regex
from .planner import is_safe, reads_variables
from .values import compare, equals, number, to_number, to_string, truthy


_LEAVES = frozenset({"const", "bind", "var"})


class ExpressionCompiler:
    """Compiles expression nodes; needs `ctx`, `coll_name`, `note_read` and `body` from
    the class it is mixed into."""

    def expr(self, node):
        kind = node[0]
        f = getattr(self, "e_" + kind)(node)
        if kind not in _LEAVES and not reads_variables(node) and is_safe(node):
            # computed once: it reads no variable and can neither fail nor warn
            v = f({})
            return lambda row: v
        return f

    def e_const(self, node):
        v = node[1]
        return lambda row: v

    def e_bind(self, node):
        v = self.ctx.bind_vars[node[1]]
        return lambda row: v

    def e_var(self, node):
        name = node[1]
        return lambda row: row.get(name)

    def e_coll(self, node):
        raise QueryError(1568, args=(node[1],))

    def e_bindcoll(self, node):
        raise QueryError(1568, args=(self.coll_name(node),))

    def e_collname(self, node):
        name = node[1]
        self.note_read(name)
        return lambda row: name

    def e_bindcollname(self, node):
        return self.e_collname(("collname", self.coll_name(("bindcoll", node[1]))))

    def e_attr(self, node):
        base = self.expr(node[1])
        name = node[2]

        def f(row):
            v = base(row)
            return v.get(name) if isinstance(v, dict) else None
        return f

    def e_index(self, node):
        base = self.expr(node[1])
        idx = self.expr(node[2])

        def f(row):
            v = base(row)
            i = idx(row)
            if isinstance(v, dict):
                if isinstance(i, str):
                    return v.get(i)
                return v.get(to_string(i)) if i is not None and not isinstance(i, (list, dict)) else None
            if isinstance(v, list):
                if isinstance(i, str):
                    try:
                        i = int(i)
                    except ValueError:
                        return None
                if isinstance(i, float) and i.is_integer():
                    i = int(i)
                if isinstance(i, int) and not isinstance(i, bool):
                    if -len(v) <= i < len(v):
                        return v[i]
                return None
            return None
        return f

    def e_array(self, node):
        items = [self.expr(x) for x in node[1]]
        return lambda row: [f(row) for f in items]

    def e_object(self, node):
        pairs = []
        for key, val in node[1]:
            if isinstance(key, str):
                kf = (lambda k: (lambda row: k))(key)
            else:
                kf = self.expr(key)
            pairs.append((kf, self.expr(val)))

        def f(row):
            out = {}
            for kf, vf in pairs:
                k = kf(row)
                if not isinstance(k, str):
                    k = to_string(k)
                out[k] = vf(row)
            return out
        return f

    def e_and(self, node):
        a, b = self.expr(node[1]), self.expr(node[2])

        def f(row):
            x = a(row)
            return b(row) if truthy(x) else x
        return f

    def e_or(self, node):
        a, b = self.expr(node[1]), self.expr(node[2])

        def f(row):
            x = a(row)
            return x if truthy(x) else b(row)
        return f

    def e_not(self, node):
        a = self.expr(node[1])
        return lambda row: not truthy(a(row))

    def e_neg(self, node):
        a = self.expr(node[1])
        return lambda row: number(-to_number(a(row)))

    def e_pos(self, node):
        a = self.expr(node[1])
        return lambda row: to_number(a(row))

    def e_ternary(self, node):
        c = self.expr(node[1])
        t = self.expr(node[2]) if node[2] is not None else None
        o = self.expr(node[3])

        def f(row):
            x = c(row)
            if truthy(x):
                return t(row) if t is not None else x
            return o(row)
        return f

    def e_binary(self, node):
        op = node[1]
        a, b = self.expr(node[2]), self.expr(node[3])
        ctx = self.ctx
        if op == "==":
            return lambda row: equals(a(row), b(row))
        if op == "!=":
            return lambda row: not equals(a(row), b(row))
        if op == "<":
            return lambda row: compare(a(row), b(row)) < 0
        if op == "<=":
            return lambda row: compare(a(row), b(row)) <= 0
        if op == ">":
            return lambda row: compare(a(row), b(row)) > 0
        if op == ">=":
            return lambda row: compare(a(row), b(row)) >= 0
        if op in ("IN", "NOT IN"):
            neg = op == "NOT IN"

            def f_in(row):
                x, arr = a(row), b(row)
                if not isinstance(arr, list):
                    return neg
                found = any(equals(x, y) for y in arr)
                return found != neg
            return f_in
        if op in ("LIKE", "NOT LIKE"):
            neg = op == "NOT LIKE"

            def f_like(row):
                x, p = a(row), b(row)
                if not isinstance(x, str) or not isinstance(p, str):
                    return neg
                return (like_regex(p, False).fullmatch(x) is not None) != neg
            return f_like
        if op in ("=~", "!~"):
            neg = op == "!~"

            def f_rx(row):
                x, p = to_string(a(row)), to_string(b(row))
                try:
                    rx = re.compile(p)
                except re.error:
                    ctx.warn(1543, "invalid regex value")
                    return None
                return (rx.search(x) is not None) != neg
            return f_rx
        if op == "..":
            def f_range(row):
                lo, hi = int(to_number(a(row))), int(to_number(b(row)))
                return list(range(lo, hi + 1)) if lo <= hi else list(range(lo, hi - 1, -1))
            return f_range
        return self.arith(op, a, b)

    def arith(self, op, a, b):
        ctx = self.ctx

        def f(row):
            x, y = to_number(a(row)), to_number(b(row))
            if op == "+":
                r = x + y
            elif op == "-":
                r = x - y
            elif op == "*":
                r = x * y
            elif y == 0:
                ctx.warn(1562, "division by zero")
                return None
            elif op == "/":
                r = x / y
            else:
                r = x - y * int(x / y) if isinstance(x, int) and isinstance(y, int) \
                    else math.fmod(x, y)
            if isinstance(r, float):
                return number(r)
            if isinstance(r, int) and abs(r) >= 2 ** 63:
                return number(float(r))
            return r
        return f

    def e_arraycmp(self, node):
        quant, op, left, right, atleast = node[1], node[2], node[3], node[4], node[5]
        a = self.expr(left)
        b = self.expr(right)
        n = self.expr(atleast) if atleast is not None else None
        cmp = self.e_binary(("binary", op, ("var", "\x00l"), ("var", "\x00r")))

        def f(row):
            arr = a(row)
            rv = b(row)
            if not isinstance(arr, list):
                return False
            hits = sum(1 for x in arr if cmp({"\x00l": x, "\x00r": rv}))
            if quant == "ALL":
                return hits == len(arr)
            if quant == "ANY":
                return hits > 0
            if quant == "NONE":
                return hits == 0
            return hits >= to_number(n(row))
        return f

    def e_expand(self, node):
        _, base, levels, filt, limit, ret, tail = node
        bf = self.expr(base)
        ff = self.expr(filt) if filt is not None else None
        rf = self.expr(ret) if ret is not None else None
        tf = None if tail == ("var", "CURRENT") else self.expr(tail)
        lim = None
        if limit is not None:
            lim = (self.expr(limit[0]), self.expr(limit[1]))

        def f(row):
            v = bf(row)
            if not isinstance(v, list):
                return []
            for _ in range(levels - 1):
                flat = []
                for x in v:
                    if isinstance(x, list):
                        flat.extend(x)
                    else:
                        flat.append(x)
                v = flat
            sub = dict(row)
            out = []
            for x in v:
                sub["CURRENT"] = x
                if ff is not None and not truthy(ff(sub)):
                    continue
                out.append(rf(sub) if rf is not None else x)
            if lim is not None:
                off, cnt = int(to_number(lim[0](row))), int(to_number(lim[1](row)))
                out = out[off:off + cnt]
            if tf is not None:
                res = []
                for x in out:
                    sub["CURRENT"] = x
                    res.append(tf(sub))
                out = res
            return out
        return f

    def e_call(self, node):
        name, args = node[1], node[2]
        fdef = FUNCTIONS[name]
        ctx = self.ctx
        if name == "DOCUMENT" and self.any_write:
            # a document-reading function after a data-modification is refused
            raise QueryError(1579, args=("function DOCUMENT",))
        if name in ("LENGTH", "COUNT", "COLLECTION_COUNT") and args[0][0] in (
                "collname", "bindcollname"):
            cname = args[0][1] if args[0][0] == "collname" else self.coll_name(
                ("bindcoll", args[0][1]))
            self.note_read(cname)
            coll = self.ctx.db.collection(cname)
            return lambda row: len(coll.docs)
        fs = [self.expr(a) for a in args]
        impl = fdef.impl
        if len(fs) == 1:
            f0 = fs[0]
            return lambda row: impl(ctx, f0(row))
        if len(fs) == 2:
            f0, f1 = fs
            return lambda row: impl(ctx, f0(row), f1(row))
        return lambda row: impl(ctx, *[f(row) for f in fs])

    def e_subquery(self, node):
        run = self.body(node[1])
        return lambda row: list(run(row))

    # statements -------------------------------------------------------------
