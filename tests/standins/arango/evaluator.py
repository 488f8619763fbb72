"""AQL execution: compiles the syntax tree into Python closures and runs a query as one
unit of work over the in-memory storage."""

import functools
import time

from .errors import ArangoError, QueryError
from .expressions import ExpressionCompiler
from .functions import FUNCTIONS
from .lookup import is_scalar
from .parser import parse
from .planner import Planner
from .storage import Journal
from .values import ReverseKey, SortKey, equals, hashable, truthy, type_name


class Context:
    """Per-query state shared by the compiled closures."""

    def __init__(self, server, db, bind_vars):
        self.server = server
        self.db = db
        self.bind_vars = bind_vars
        self.journal = Journal()
        self.warnings = []
        self.now_ms = int(time.time() * 1000)
        self.writes_executed = 0
        self.writes_ignored = 0
        self.scanned_full = 0
        self.scanned_index = 0
        self.filtered = 0

    def warn(self, code, message):
        if len(self.warnings) < 10:
            self.warnings.append({"code": code, "message": message})

    def read_document(self, coll, key):
        c = self.db.collections.get(coll)
        if c is None:
            return None
        self.scanned_index += 1
        return c.docs.get(key)

    def collection_count(self, name):
        return len(self.db.collection(name).docs)


class Compiler(ExpressionCompiler):
    def __init__(self, ctx, parsed):
        self.ctx = ctx
        self.parsed = parsed
        self.modified = set()
        self.any_write = False

    def coll_name(self, ref):
        if ref[0] == "coll":
            return ref[1]
        return self.ctx.bind_vars["@" + ref[1]]

    def note_read(self, name):
        if name in self.modified:
            raise QueryError(1579, args=(f"collection '{name}'",))

    def note_write(self, name):
        self.any_write = True
        if name in self.modified:
            raise QueryError(1579, args=(f"collection '{name}'",))
        self.modified.add(name)

    # expressions ------------------------------------------------------------
    def body(self, statements):
        """Compiles a statement list; the result maps a starting row to result values."""
        stages = []
        for i, st in enumerate(statements):
            if st[0] == "FOR":
                filters = []
                for nxt in statements[i + 1:]:
                    if nxt[0] != "FILTER":
                        break
                    filters.append(nxt[1])
                stages.append(self.s_for(st, filters))
            else:
                stages.append(getattr(self, "s_" + st[0].lower())(st))
        final = statements[-1][0]

        def run(row):
            rows = iter((row,))
            for stage in stages:
                rows = stage(rows, row)
            if final == "RETURN":
                return rows
            for _ in rows:
                pass
            return ()
        return run

    def s_for(self, st, filters=()):
        _, var, src, _options = st
        ctx = self.ctx
        if src[0] in ("coll", "bindcoll"):
            name = self.coll_name(src)
            self.note_read(name)
            coll = ctx.db.collection(name)
            cands = Planner(self, coll, var).candidates(filters) \
                if ctx.server.use_indexes else None

            def stage(rows, init):
                for row in rows:
                    docs = read_candidates(ctx, coll, cands, row)
                    for d in docs:
                        r = dict(row)
                        r[var] = d
                        yield r
            return stage
        ef = self.expr(src)

        def stage(rows, init):
            for row in rows:
                v = ef(row)
                if not isinstance(v, list):
                    raise QueryError(
                        1563, "collection or array expected as operand to FOR loop; "
                              f"you provided a value of type '{type_name(v)}'",
                        stage="while executing")
                for x in v:
                    r = dict(row)
                    r[var] = x
                    yield r
        return stage

    def s_let(self, st):
        _, var, e = st
        ef = self.expr(e)

        def stage(rows, init):
            for row in rows:
                r = dict(row)
                r[var] = ef(row)
                yield r
        return stage

    def s_filter(self, st):
        ef = self.expr(st[1])
        ctx = self.ctx

        def stage(rows, init):
            for row in rows:
                if truthy(ef(row)):
                    yield row
                else:
                    ctx.filtered += 1
        return stage

    def s_sort(self, st):
        keys = [(self.expr(e), asc) for e, asc in st[1]]

        def stage(rows, init):
            rows = list(rows)
            for kf, asc in reversed(keys):
                wrap = SortKey if asc else ReverseKey
                rows.sort(key=lambda r: wrap(kf(r)))
            return iter(rows)
        return stage

    def limit_value(self, node):
        """LIMIT values must be known when the query is compiled."""
        if not _is_constant(node):
            raise QueryError(1504, "number out of range")
        v = self.expr(node)({})
        if v is None:
            return None     # no bound
        if isinstance(v, bool) or not isinstance(v, (int, float)) or v < 0:
            raise QueryError(1504, "number out of range")
        return int(v)

    def s_limit(self, st):
        off = self.limit_value(st[1]) or 0
        cnt = self.limit_value(st[2])
        if cnt is None:
            cnt = float("inf")

        def stage(rows, init):
            if cnt == 0:
                for _ in rows:
                    pass
                return
            i = 0
            for row in rows:
                if i >= off:
                    yield row
                    if i + 1 >= off + cnt:
                        return
                i += 1
        return stage

    def s_return(self, st):
        _, distinct, e = st
        ef = self.expr(e)
        if not distinct:
            def stage(rows, init):
                for row in rows:
                    yield ef(row)
            return stage

        def stage_distinct(rows, init):
            seen = set()
            for row in rows:
                v = ef(row)
                h = hashable(v)
                if h in seen:
                    continue
                seen.add(h)
                yield v
        return stage_distinct

    def s_collect(self, st):
        _, groups, aggregates, into, keep, count_var, _options, into_vars = st
        gfs = [(name, self.expr(e)) for name, e in groups]
        afs = [(name, fname, self.expr(e)) for name, fname, e in aggregates]
        into_f = self.expr(into[1]) if into and into[1] is not None else None
        ctx = self.ctx

        def project(row):
            if into_f is not None:
                return into_f(row)
            names = keep if keep is not None else into_vars
            return {k: row.get(k) for k in names}

        def stage(rows, init):
            table = {}
            order = []
            for row in rows:
                gvals = [f(row) for _, f in gfs]
                h = tuple(hashable(v) for v in gvals)
                g = table.get(h)
                if g is None:
                    g = table[h] = [gvals, 0, [], [[] for _ in afs]]
                    order.append(h)
                g[1] += 1
                if into:
                    g[2].append(project(row))
                for i, (_, _, af) in enumerate(afs):
                    g[3][i].append(af(row))
            if not table and not gfs:
                table[()] = [[], 0, [], [[] for _ in afs]]
                order.append(())
            groups_sorted = sorted(table.values(), key=lambda g: SortKey(g[0]))
            for gvals, count, members, aggs in groups_sorted:
                r = dict(init)
                for (name, _), v in zip(gfs, gvals):
                    r[name] = v
                for (name, fname, _), vals in zip(afs, aggs):
                    r[name] = _aggregate(ctx, fname, vals)
                if count_var:
                    r[count_var] = count
                if into:
                    r[into[0]] = members
                yield r
        return stage

    # data modification --------------------------------------------------------
    def write_target(self, ref):
        name = self.coll_name(ref)
        coll = self.ctx.db.collection(name)
        self.note_write(name)
        return coll

    def options(self, node):
        if node is None:
            return {}
        if not _is_constant(node):
            raise QueryError(1575)
        opts = self.expr(node)({})
        if not isinstance(opts, dict):
            raise QueryError(1575)
        return opts

    def modify_stage(self, op, opts, body):
        """Wraps a per-row write with ignoreErrors and the error frame of the server."""
        ctx = self.ctx
        ignore = truthy(opts.get("ignoreErrors", False))

        def stage(rows, init):
            for row in rows:
                try:
                    r = body(row)
                except QueryError:
                    raise
                except ArangoError as e:
                    if ignore:
                        ctx.writes_ignored += 1
                        continue
                    raise QueryError(e.error_num, e.message, stage="while executing",
                                     code=e.code) from None
                ctx.writes_executed += 1
                yield r
        return stage

    def s_insert(self, st):
        _, doc_e, ref, opts_e = st
        opts = self.options(opts_e)
        df = self.expr(doc_e)
        coll = self.write_target(ref)
        journal = self.ctx.journal
        mode = opts.get("overwriteMode")
        if mode is None and truthy(opts.get("overwrite", False)):
            mode = "replace"
        keep_null = truthy(opts.get("keepNull", True))
        merge_objects = truthy(opts.get("mergeObjects", True))

        def body(row):
            doc = df(row)
            existed = mode == "ignore" and isinstance(doc, dict) and \
                isinstance(doc.get("_key"), str) and doc["_key"] in coll.docs
            new, old = coll.insert(doc, journal, overwrite_mode=mode,
                                   keep_null=keep_null, merge_objects=merge_objects)
            r = dict(row)
            r["NEW"] = None if existed else new     # an ignored insert has no NEW
            r["OLD"] = old
            return r
        return self.modify_stage("INSERT", opts, body)

    def _key_of(self, value):
        if isinstance(value, str):
            return value
        if isinstance(value, dict):
            if "_key" not in value:
                raise ArangoError(1226)
            k = value["_key"]
            if not isinstance(k, str):
                raise ArangoError(1221)
            return k
        raise ArangoError(1227)

    def _update_like(self, st, replace):
        _, key_e, doc_e, ref, opts_e = st
        opts = self.options(opts_e)
        kf = self.expr(key_e) if key_e is not None else None
        df = self.expr(doc_e)
        coll = self.write_target(ref)
        journal = self.ctx.journal
        keep_null = truthy(opts.get("keepNull", True))
        merge_objects = truthy(opts.get("mergeObjects", True))
        key_of = self._key_of

        def body(row):
            doc = df(row)
            key = key_of(kf(row) if kf is not None else doc)
            if replace:
                new, old = coll.replace(key, doc, journal)
            else:
                new, old = coll.update(key, doc, journal, keep_null=keep_null,
                                       merge_objects=merge_objects)
            r = dict(row)
            r["NEW"] = new
            r["OLD"] = old
            return r
        return self.modify_stage("REPLACE" if replace else "UPDATE", opts, body)

    def s_update(self, st):
        return self._update_like(st, False)

    def s_replace(self, st):
        return self._update_like(st, True)

    def s_remove(self, st):
        _, key_e, ref, opts_e = st
        opts = self.options(opts_e)
        kf = self.expr(key_e)
        coll = self.write_target(ref)
        journal = self.ctx.journal
        key_of = self._key_of

        def body(row):
            old = coll.remove(key_of(kf(row)), journal)
            r = dict(row)
            r["OLD"] = old
            return r
        return self.modify_stage("REMOVE", opts, body)

    def s_upsert(self, st):
        _, search_e, insert_e, mode, update_e, ref, opts_e = st
        opts = self.options(opts_e)
        coll = self.ctx.db.collection(self.coll_name(ref))
        use_indexes = self.ctx.server.use_indexes
        if search_e[0] == "filter":
            cond = self.expr(search_e[1])
            cands = Planner(self, coll, "CURRENT").candidates([search_e[1]]) \
                if use_indexes else None

            def lookup(row):
                sub = dict(row)
                keys = cands(row, None) if cands is not None else None
                docs = list(coll.docs.values()) if keys is None else in_scan_order(coll, keys)
                for d in docs:
                    sub["CURRENT"] = d
                    if truthy(cond(sub)):
                        return d
                return None
        else:
            sf = self.expr(search_e)

            def lookup(row):
                search = sf(row)
                if not isinstance(search, dict):
                    raise ArangoError(1227, "invalid document type")
                return _lookup(coll, search, use_indexes)
        inf = self.expr(insert_e)
        uf = self.expr(update_e)
        coll = self.write_target(ref)
        journal = self.ctx.journal
        keep_null = truthy(opts.get("keepNull", True))
        merge_objects = truthy(opts.get("mergeObjects", True))

        def body(row):
            found = lookup(row)
            r = dict(row)
            if found is None:
                new, _ = coll.insert(inf(row), journal)
                r["OLD"] = None
            else:
                sub = dict(row)
                sub["OLD"] = found
                doc = uf(sub)
                if mode == "UPDATE":
                    new, _ = coll.update(found["_key"], doc, journal, keep_null=keep_null,
                                         merge_objects=merge_objects)
                else:
                    new, _ = coll.replace(found["_key"], doc, journal)
                r["OLD"] = found
            r["NEW"] = new
            return r
        return self.modify_stage("UPSERT", opts, body)


def _is_constant(node):
    """True for expressions made of literals, bind values, operators and function calls."""
    kind = node[0]
    if kind in ("const", "bind"):
        return True
    if kind in ("var", "coll", "bindcoll", "collname", "bindcollname", "subquery", "expand"):
        return False
    if kind == "call":
        return node[1] not in ("DOCUMENT", "RAND", "DATE_NOW") and all(
            _is_constant(a) for a in node[2])
    if kind == "object":
        return all((isinstance(k, str) or _is_constant(k)) and _is_constant(v)
                   for k, v in node[1])
    if kind == "array":
        return all(_is_constant(x) for x in node[1])
    return all(_is_constant(x) for x in node[1:] if isinstance(x, tuple))


def _lookup(coll, search, use_indexes):
    key = search.get("_key")
    if isinstance(key, str):
        d = coll.docs.get(key)
        if d is None:
            return None
        return d if all(equals(d.get(k), v) for k, v in search.items()) else None
    if "_key" in search:
        return None
    docs = coll.docs.values()
    if use_indexes:
        best = None
        for paths in coll.lookup_paths:
            if not all(len(p) == 1 and p[0] in search and is_scalar(search[p[0]])
                       for p in paths):
                continue
            keys = coll.field_map(paths).get(tuple(hashable(search[p[0]]) for p in paths))
            if best is None or len(keys) < len(best):
                best = keys
        if best is not None:
            docs = in_scan_order(coll, best)
    for d in docs:
        if all(equals(d.get(k), v) for k, v in search.items()):
            return d
    return None


def in_scan_order(coll, keys):
    """The documents of `keys` (all stored) in the order a full scan reads them."""
    docs, seq = coll.docs, coll.seq
    if not isinstance(keys, (set, frozenset)):
        keys = set(keys)
    return [docs[k] for k in sorted(keys, key=seq.__getitem__)]


def read_candidates(ctx, coll, cands, row):
    """The documents a loop reads: the candidates an index gives for the row, or all of
    them when there are none or when they would be most of the collection anyway."""
    keys = None
    if cands is not None:
        keys = cands(row, int(ctx.server.scan_share * len(coll.docs)))
    if keys is None:
        docs = list(coll.docs.values())
        ctx.scanned_full += len(docs)
        return docs
    docs = in_scan_order(coll, keys)
    ctx.scanned_index += len(docs)
    return docs


def _aggregate(ctx, fname, vals):
    if fname in ("LENGTH", "COUNT"):
        return len(vals)
    if fname == "PUSH":
        return list(vals)
    if fname in ("COUNT_DISTINCT", "COUNT_UNIQUE"):
        return len({hashable(v) for v in vals})
    fdef = FUNCTIONS[fname]
    return fdef.impl(ctx, vals)


@functools.lru_cache(maxsize=512)
def _parse_short(query):
    return parse(query)


def parse_cached(query):
    """Parsing depends on the text alone, and the syntax tree is never changed: a text
    sent again (the stores send the same few texts with new bind values) is parsed once.
    Long texts (values written into the query) are not kept."""
    if len(query) > 16384:
        return parse(query)
    return _parse_short(query)


def prepare(server, db, query, bind_vars):
    """Parses and checks a query; returns (compiled runner, context)."""
    if not isinstance(query, str) or not query.strip():
        raise QueryError(1502)
    if bind_vars is None:
        bind_vars = {}
    if not isinstance(bind_vars, dict):
        raise QueryError(1550)
    parsed = parse_cached(query)
    for name in parsed.bind_names:
        if name not in bind_vars:
            raise QueryError(1551, args=(name,))
    for name in bind_vars:
        if name not in parsed.bind_names:
            raise QueryError(1552, args=(name,))
    for name in parsed.bind_names:
        if name.startswith("@"):
            v = bind_vars[name]
            if not isinstance(v, str) or not v:
                raise QueryError(1553, args=(name,))
    for ref in parsed.collections:
        name = ref[1] if ref[0] == "coll" else bind_vars["@" + ref[1]]
        if name not in db.collections:
            raise QueryError(1203, f"collection or view not found: {name}", code=404)
    ctx = Context(server, db, bind_vars)
    run = Compiler(ctx, parsed).body(parsed.body)
    return run, ctx


def execute(server, db, query, bind_vars):
    """Runs a query whole; on any error every write it made is undone."""
    run, ctx = prepare(server, db, query, bind_vars)
    try:
        result = list(run({}))
    except QueryError:
        ctx.journal.rollback()
        raise
    except ArangoError as e:
        ctx.journal.rollback()
        raise QueryError(e.error_num, e.message, stage="while executing", code=e.code) from None
    except RecursionError:
        ctx.journal.rollback()
        raise QueryError(4, "internal error", stage="while executing", code=500) from None
    return result, ctx
