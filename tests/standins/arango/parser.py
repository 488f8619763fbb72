"""AQL parser: tokens to a small tuple-based syntax tree, with variable scoping and
the checks the server makes while parsing (functions, variables, bind parameters)."""

from .errors import QueryError
from .functions import FUNCTIONS, SERVER_FUNCTIONS
from .lexer import syntax_error, tokenize

MODIFY_OPS = ("INSERT", "UPDATE", "REPLACE", "REMOVE", "UPSERT")
STATEMENT_KEYWORDS = {"FOR", "LET", "FILTER", "SORT", "LIMIT", "COLLECT", "RETURN",
                      "INSERT", "UPDATE", "REPLACE", "REMOVE", "UPSERT", "WINDOW", "WITH"}
_AGGREGATES = {"LENGTH", "COUNT", "MIN", "MAX", "SUM", "AVERAGE", "AVG", "UNIQUE",
               "SORTED_UNIQUE", "COUNT_DISTINCT", "COUNT_UNIQUE", "PUSH", "STDDEV",
               "VARIANCE", "BIT_AND", "BIT_OR", "BIT_XOR"}


class ParsedQuery:
    __slots__ = ("body", "bind_names", "collections", "write_collections")

    def __init__(self, body, bind_names, collections, write_collections):
        self.body = body
        self.bind_names = bind_names          # value bind names, in first-use order
        self.collections = collections        # collection references (name or ("@", bind))
        self.write_collections = write_collections


class Parser:
    def __init__(self, query):
        self.query = query
        self.toks = tokenize(query)
        self.i = 0
        self.scopes = [set()]
        self.bind_names = []
        self.collections = []
        self.write_collections = []
        self.no_in = [False]
        self.in_aggregate = False
        self.decl_log = []      # (scope, name, declared after a FOR of that scope)
        self.for_scopes = []

    # token helpers ------------------------------------------------------
    def peek(self, k=0):
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self):
        t = self.toks[self.i]
        if t.kind != "eof":
            self.i += 1
        return t

    def error(self, tok=None):
        tok = tok or self.peek()
        if tok.kind == "eof":
            what = "unexpected end of query string"
        elif tok.kind == "number":
            what = "unexpected numeric value"
        elif tok.kind == "string":
            what = "unexpected quoted string"
        elif tok.kind == "ident":
            what = "unexpected identifier"
        elif tok.kind == "keyword":
            what = f"unexpected {tok.value} keyword"
        elif tok.kind in ("bind", "bindcoll"):
            what = "unexpected bind parameter"
        else:
            what = f"unexpected '{tok.value}'"
        return syntax_error(self.query, tok.pos, what)

    def is_kw(self, kw, k=0):
        t = self.peek(k)
        return t.kind == "keyword" and t.value == kw

    def is_op(self, op, k=0):
        t = self.peek(k)
        return t.kind == "op" and t.value == op

    def is_word(self, word, k=0):
        t = self.peek(k)
        return t.kind == "ident" and t.value.upper() == word

    def expect_kw(self, kw):
        if not self.is_kw(kw):
            raise self.error()
        return self.next()

    def expect_op(self, op):
        if not self.is_op(op):
            raise self.error()
        return self.next()

    # scopes ---------------------------------------------------------------
    def visible(self, name):
        return any(name in s for s in self.scopes)

    def declare(self, name, tok=None):
        if name in ("OLD", "NEW", "CURRENT"):
            pass
        elif self.visible(name):
            raise QueryError(1511, args=(name,))
        scope = self.scopes[-1]
        self.decl_log.append((scope, name, any(sc is scope for sc in self.for_scopes)))
        scope.add(name)

    def use_bind(self, name):
        if name not in self.bind_names:
            self.bind_names.append(name)

    # query structure ------------------------------------------------------
    def parse(self):
        if self.peek().kind == "eof":
            raise QueryError(1502)
        while self.is_kw("WITH") and not self.statement_started:
            self.next()
            self.collection_ref(read=True)
            while self.is_op(","):
                self.next()
                self.collection_ref(read=True)
        body = self.statements(top=True)
        if self.peek().kind != "eof":
            raise self.error()
        return ParsedQuery(body, self.bind_names, self.collections, self.write_collections)

    statement_started = False

    def statements(self, top):
        body = []
        while True:
            t = self.peek()
            if t.kind != "keyword" or t.value not in STATEMENT_KEYWORDS or t.value == "WITH":
                break
            self.statement_started = True
            st = self.statement()
            body.append(st)
            if st[0] == "RETURN":
                break
        if not body or body[-1][0] not in ("RETURN",) + MODIFY_OPS:
            raise self.error()
        return body

    def statement(self):
        kw = self.next().value
        return getattr(self, "st_" + kw.lower())()

    def variable_name(self):
        t = self.next()
        if t.kind != "ident":
            raise self.error(t)
        return t.value

    def st_for(self):
        name = self.variable_name()
        if self.is_op(","):
            raise self.unsupported("graph traversals")
        self.expect_kw("IN")
        t = self.peek()
        if t.kind == "keyword" and t.value in ("OUTBOUND", "INBOUND", "ANY", "GRAPH",
                                               "SHORTEST_PATH", "K_PATHS", "K_SHORTEST_PATHS",
                                               "ALL_SHORTEST_PATHS"):
            raise self.unsupported("graph traversals")
        expr = self.expression()
        t = self.peek()
        if t.kind == "keyword" and t.value in ("OUTBOUND", "INBOUND", "ANY"):
            raise self.unsupported("graph traversals")
        options = self.options()
        self.for_scopes.append(self.scopes[-1])
        self.declare(name)
        return ("FOR", name, expr, options)

    def st_let(self):
        name = self.variable_name()
        self.expect_op("=")
        expr = self.expression()
        self.declare(name)
        return ("LET", name, expr)

    def st_filter(self):
        return ("FILTER", self.expression())

    def st_sort(self):
        keys = []
        while True:
            e = self.expression()
            asc = True
            if self.is_kw("ASC"):
                self.next()
            elif self.is_kw("DESC"):
                self.next()
                asc = False
            keys.append((e, asc))
            if not self.is_op(","):
                break
            self.next()
        return ("SORT", keys)

    def st_limit(self):
        first = self.expression()
        if self.is_op(","):
            self.next()
            second = self.expression()
            return ("LIMIT", first, second)
        return ("LIMIT", ("const", 0), first)

    def st_return(self):
        distinct = False
        if self.is_kw("DISTINCT"):
            self.next()
            distinct = True
        return ("RETURN", distinct, self.expression())

    def st_window(self):
        raise self.unsupported("WINDOW")

    def unsupported(self, what):
        tok = self.peek()
        return syntax_error(self.query, tok.pos,
                            f"{what} not supported by the test stand-in")

    def st_collect(self):
        pending = []   # the variables COLLECT declares, in order
        groups = self._collect_groups(pending)
        aggregates = self._collect_aggregates(pending)
        into, keep, count_var = self._collect_into(pending)
        if not groups and not aggregates and count_var is None and into is None:
            raise self.error()
        options = self.options()
        # INTO copies the variables of the current scope; those declared before its
        # first FOR count as top level and are left out, unless there is no FOR
        scope = self.scopes[-1]
        declared = [(n, after) for sc, n, after in self.decl_log if sc is scope]
        if any(after for _, after in declared):
            into_vars = [n for n, after in declared if after]
        else:
            into_vars = [n for n, _ in declared]
        # variables of the current scope disappear behind COLLECT
        self.scopes[-1] = set()
        for name in pending:
            self.declare(name)
        return ("COLLECT", groups, aggregates, into, keep, count_var, options, into_vars)

    def _collect_groups(self, pending):
        """`name = expression, ...`: the grouping variables."""
        groups = []
        if self.peek().kind == "ident" and self.is_op("=", 1):
            while True:
                name = self.variable_name()
                self.expect_op("=")
                groups.append((name, self.expression()))
                pending.append(name)
                if not self.is_op(","):
                    break
                self.next()
        return groups

    def _collect_aggregates(self, pending):
        """`AGGREGATE name = FUNC(expression), ...`, each an aggregate function of one argument."""
        aggregates = []
        if not self.is_kw("AGGREGATE"):
            return aggregates
        self.next()
        while True:
            name = self.variable_name()
            self.expect_op("=")
            self.in_aggregate = True
            try:
                e = self.expression()
            finally:
                self.in_aggregate = False
            if e[0] != "call" or e[1] not in _AGGREGATES or len(e[2]) != 1:
                raise QueryError(1574, stage="while parsing")
            aggregates.append((name, e[1], e[2][0]))
            pending.append(name)
            if not self.is_op(","):
                break
            self.next()
        return aggregates

    def _collect_into(self, pending):
        """`WITH COUNT INTO name`, or `INTO name [= expression] [KEEP name, ...]`:
        (into, keep, count variable), each None when absent."""
        if self.is_kw("WITH"):
            self.next()
            if not self.is_word("COUNT"):
                raise self.error()
            self.next()
            self.expect_kw("INTO")
            count_var = self.variable_name()
            pending.append(count_var)
            return None, None, count_var
        if not self.is_kw("INTO"):
            return None, None, None
        self.next()
        name = self.variable_name()
        expr = None
        if self.is_op("="):
            self.next()
            expr = self.expression()
        pending.append(name)
        keep = None
        if self.is_word("KEEP"):
            self.next()
            keep = [self.variable_name()]
            while self.is_op(","):
                self.next()
                keep.append(self.variable_name())
            for k in keep:
                if not self.visible(k):
                    raise QueryError(1512, args=(k,))
        return (name, expr), keep, None

    def in_collection(self):
        t = self.next()
        if not (t.kind == "keyword" and t.value in ("IN", "INTO")):
            raise self.error(t)
        return self.collection_ref(read=False)

    def collection_ref(self, read):
        t = self.next()
        if t.kind == "ident":
            ref = ("coll", t.value)
        elif t.kind == "string":
            ref = ("coll", t.value)
        elif t.kind == "bindcoll":
            self.use_bind("@" + t.value)
            ref = ("bindcoll", t.value)
        else:
            raise self.error(t)
        self.collections.append(ref)
        if not read:
            self.write_collections.append(ref)
        return ref

    def after_modify(self, old, new):
        if old:
            self.scopes[-1].add("OLD")
        if new:
            self.scopes[-1].add("NEW")

    def st_insert(self):
        doc = self.target_expression()
        coll = self.in_collection()
        options = self.options()
        # OLD exists after INSERT only when it may replace or update a document
        opts = options[1] if options is not None and options[0] == "const" else {}
        mode = opts.get("overwriteMode") if isinstance(opts, dict) else None
        with_old = mode in ("replace", "update") or (
            mode is None and isinstance(opts, dict) and opts.get("overwrite") is True)
        self.after_modify(with_old, True)
        return ("INSERT", doc, coll, options)

    def _update_like(self, kind):
        first = self.target_expression()
        key = None
        if self.is_kw("WITH"):
            self.next()
            key = first
            doc = self.target_expression()
        else:
            doc = first
        coll = self.in_collection()
        options = self.options()
        self.after_modify(True, True)
        return (kind, key, doc, coll, options)

    def st_update(self):
        return self._update_like("UPDATE")

    def st_replace(self):
        return self._update_like("REPLACE")

    def st_remove(self):
        key = self.target_expression()
        coll = self.in_collection()
        options = self.options()
        self.after_modify(True, False)
        return ("REMOVE", key, coll, options)

    def st_upsert(self):
        if self.is_kw("FILTER"):
            self.next()
            self.scopes.append({"CURRENT"})
            search = ("filter", self.target_expression())
            self.scopes.pop()
        else:
            tok = self.peek()
            search = self.expression()
            if search[0] not in ("const", "object") or (search[0] == "const" and not isinstance(
                    search[1], dict)) or (search[0] == "object" and not all(
                    isinstance(k, str) for k, _ in search[1])):
                raise syntax_error(self.query, tok.pos,
                                   "UPSERT search expression must be an object literal")
        self.expect_kw("INSERT")
        insert = self.expression()
        t = self.next()
        if not (t.kind == "keyword" and t.value in ("UPDATE", "REPLACE")):
            raise self.error(t)
        # OLD is visible inside the UPDATE/REPLACE expression
        self.scopes.append({"OLD"})
        update = self.target_expression()
        self.scopes.pop()
        coll = self.in_collection()
        options = self.options()
        self.after_modify(True, True)
        return ("UPSERT", search, insert, t.value, update, coll, options)

    def options(self):
        if self.is_word("OPTIONS"):
            self.next()
            if not self.is_op("{"):
                raise self.error()
            return self.primary()
        return None

    # expressions ----------------------------------------------------------
    def expression(self):
        return self.ternary()

    def ternary(self):
        cond = self.logical_or()
        if self.is_op("?"):
            self.next()
            if self.is_op(":"):
                self.next()
                other = self.ternary()
                return ("ternary", cond, None, other)
            then = self.ternary()
            self.expect_op(":")
            other = self.ternary()
            return ("ternary", cond, then, other)
        return cond

    def logical_or(self):
        left = self.logical_and()
        while self.is_kw("OR") or self.is_op("||"):
            self.next()
            left = ("or", left, self.logical_and())
        return left

    def logical_and(self):
        left = self.equality()
        while self.is_kw("AND") or self.is_op("&&"):
            self.next()
            left = ("and", left, self.equality())
        return left

    def quantifier(self, ops):
        """Reads ALL/ANY/NONE/AT LEAST (n) when an operator of `ops` follows."""
        t = self.peek()
        if t.kind == "keyword" and t.value in ("ALL", "ANY", "NONE"):
            if self._op_at(1) in ops:
                self.next()
                return (t.value, None)
        if self.is_word("AT") and self.is_word("LEAST", 1) and self.is_op("(", 2):
            save = self.i
            self.i += 3
            n = self.expression()
            self.expect_op(")")
            if self._op_at(0) in ops:
                return ("AT LEAST", n)
            self.i = save
        return None

    def _op_at(self, k):
        t = self.peek(k)
        if t.kind == "op":
            return t.value
        if t.kind == "keyword":
            if t.value == "NOT" and self.peek(k + 1).kind == "keyword":
                return "NOT " + self.peek(k + 1).value
            return t.value
        return None

    def _binary_level(self, ops, sub):
        left = sub()
        while True:
            q = self.quantifier(ops)
            op = self._op_at(0)
            if op not in ops:
                if q:
                    raise self.error()
                return left
            self.next()
            if op.startswith("NOT "):
                self.next()
            right = sub()
            left = ("arraycmp", q[0], op, left, right, q[1]) if q else ("binary", op, left, right)

    def equality(self):
        return self._binary_level(("==", "!=", "LIKE", "NOT LIKE", "=~", "!~"), self.membership)

    def membership(self):
        if self.no_in[-1]:
            return self._binary_level(("NOT IN",), self.relational)
        return self._binary_level(("IN", "NOT IN"), self.relational)

    def target_expression(self):
        """An expression ended by the IN/INTO of a data-modification operation."""
        self.no_in.append(True)
        try:
            return self.expression()
        finally:
            self.no_in.pop()

    def nested(self, parse):
        self.no_in.append(False)
        try:
            return parse()
        finally:
            self.no_in.pop()

    def relational(self):
        return self._binary_level(("<", "<=", ">", ">="), self.range)

    def range(self):
        left = self.additive()
        if self.is_op(".."):
            self.next()
            return ("binary", "..", left, self.additive())
        return left

    def additive(self):
        left = self.multiplicative()
        while self.is_op("+") or self.is_op("-"):
            op = self.next().value
            left = ("binary", op, left, self.multiplicative())
        return left

    def multiplicative(self):
        left = self.unary()
        while self.is_op("*") or self.is_op("/") or self.is_op("%"):
            op = self.next().value
            left = ("binary", op, left, self.unary())
        return left

    def unary(self):
        if self.is_op("!") or self.is_kw("NOT"):
            self.next()
            return ("not", self.unary())
        if self.is_op("-"):
            self.next()
            operand = self.unary()
            if operand[0] == "const" and isinstance(operand[1], (int, float)) \
                    and not isinstance(operand[1], bool):
                return ("const", -operand[1])
            return ("neg", operand)
        if self.is_op("+"):
            self.next()
            return ("pos", self.unary())
        return self.postfix(self.primary())

    def postfix(self, node):
        while True:
            if self.is_op("."):
                self.next()
                t = self.next()
                if t.kind in ("ident", "keyword"):
                    node = ("attr", node, t.text if t.kind == "keyword" else t.value)
                elif t.kind == "string":
                    node = ("attr", node, t.value)
                elif t.kind == "bind":
                    self.use_bind(t.value)
                    node = ("index", node, ("bind", t.value))
                else:
                    raise self.error(t)
            elif self.is_op("["):
                if self.is_op("*", 1):
                    base = node
                    node = self.nested(lambda: self.expansion(base))
                    continue
                self.next()
                idx = self.nested(self.expression)
                self.expect_op("]")
                node = ("index", node, idx)
            else:
                return node

    def expansion(self, base):
        self.expect_op("[")
        levels = 0
        while self.is_op("*"):
            self.next()
            levels += 1
        filt = limit = ret = None
        self.scopes.append({"CURRENT"})
        if self.is_kw("FILTER"):
            self.next()
            filt = self.expression()
        if self.is_kw("LIMIT"):
            self.next()
            a = self.expression()
            if self.is_op(","):
                self.next()
                limit = (a, self.expression())
            else:
                limit = (("const", 0), a)
        if self.is_kw("RETURN"):
            self.next()
            ret = self.expression()
        self.expect_op("]")
        # attribute accesses after [*] apply to every element
        tail = self.postfix(("var", "CURRENT"))
        self.scopes.pop()
        return ("expand", base, levels, filt, limit, ret, tail)

    def primary(self):
        return self.nested(self._primary)

    _KEYWORD_CONSTANTS = {"NULL": None, "TRUE": True, "FALSE": False}

    def _primary(self):
        t = self.next()
        k = t.kind
        if k in ("number", "string"):
            return ("const", t.value)
        if k == "bind":
            self.use_bind(t.value)
            return ("bind", t.value)
        if k == "bindcoll":
            self.use_bind("@" + t.value)
            self.collections.append(("bindcoll", t.value))
            return ("bindcoll", t.value)
        if k == "keyword":
            if t.value in self._KEYWORD_CONSTANTS:
                return ("const", self._KEYWORD_CONSTANTS[t.value])
            if t.value == "LIKE" and self.is_op("("):
                return self.function_call(t)
            raise self.error(t)
        if k == "ident":
            return self._name(t)
        if k == "op" and t.value == "(":
            return self._parenthesised()
        if k == "op" and t.value == "[":
            return self._array_literal()
        if k == "op" and t.value == "{":
            return self.object_literal()
        raise self.error(t)

    def _name(self, t):
        """A function call, a variable in scope, or a collection."""
        if self.is_op("("):
            return self.function_call(t)
        if self.is_op("::"):
            raise self.error(self.peek())
        name = t.value
        if self.visible(name):
            return ("var", name)
        if t.text.startswith(("`", "´")) or name not in ("OLD", "NEW", "CURRENT"):
            self.collections.append(("coll", name))
            return ("coll", name)
        raise QueryError(1512, args=(name,))

    def _parenthesised(self):
        """After "(": a subquery or an expression in parentheses."""
        if self.is_kw_statement_start():
            self.scopes.append(set())
            body = self.statements(top=False)
            self.scopes.pop()
            self.expect_op(")")
            return ("subquery", body)
        e = self.expression()
        self.expect_op(")")
        return e

    def _array_literal(self):
        """After "[": the items (a trailing comma allowed); constant when every item is."""
        items = []
        if not self.is_op("]"):
            while True:
                items.append(self.expression())
                if not self.is_op(","):
                    break
                self.next()
                if self.is_op("]"):
                    break
        self.expect_op("]")
        if all(x[0] == "const" for x in items):
            return ("const", [x[1] for x in items])
        return ("array", items)

    def expression_or_query(self):
        """A function argument: an expression, or a query without its parentheses."""
        if self.is_kw_statement_start():
            self.scopes.append(set())
            body = self.statements(top=False)
            self.scopes.pop()
            return ("subquery", body)
        return self.expression()

    def is_kw_statement_start(self):
        t = self.peek()
        return t.kind == "keyword" and t.value in STATEMENT_KEYWORDS and t.value != "WITH"

    def object_literal(self):
        pairs = []
        while not self.is_op("}"):
            t = self.next()
            if t.kind in ("ident", "keyword") and not self.is_op(":"):
                # shorthand { name } for the variable of that name
                if t.kind != "ident" or not self.visible(t.value):
                    raise self.error(t)
                pairs.append((t.value, ("var", t.value)))
            else:
                if t.kind in ("ident", "string"):
                    key = t.value
                elif t.kind == "keyword":
                    key = t.text
                elif t.kind == "number":
                    raise self.error(t)
                elif t.kind == "bind":
                    self.use_bind(t.value)
                    key = ("bind", t.value)
                elif t.kind == "op" and t.value == "[":
                    key = self.expression()
                    self.expect_op("]")
                else:
                    raise self.error(t)
                self.expect_op(":")
                pairs.append((key, self.expression()))
            if self.is_op(","):
                self.next()
                continue
            if not self.is_op("}"):
                raise self.error()
        self.next()
        if all(isinstance(k, str) and v[0] == "const" for k, v in pairs):
            return ("const", {k: v[1] for k, v in pairs})
        return ("object", pairs)

    def function_call(self, name_tok):
        name = name_tok.value.upper()
        self.expect_op("(")
        args = []
        if not self.is_op(")"):
            while True:
                args.append(self.expression_or_query())
                if not self.is_op(","):
                    break
                self.next()
        self.expect_op(")")
        if self.in_aggregate and name in _AGGREGATES and len(args) <= 1:
            return ("call", name, args or [("const", 1)])
        fdef = FUNCTIONS.get(name)
        if fdef is None:
            if name in SERVER_FUNCTIONS:
                raise QueryError(1540, f"usage of unknown function '{name}()' "
                                       "(not implemented by the test stand-in)")
            raise QueryError(1540, args=(name,))
        lo, hi = fdef.min_args, fdef.max_args
        if len(args) < lo or len(args) > hi:
            raise QueryError(1541, args=(name, lo, hi))
        # a bare collection name is allowed as the argument of a few functions
        args = [("collname", a[1]) if a[0] == "coll" and i in fdef.collection_args else
                ("bindcollname", a[1]) if a[0] == "bindcoll" and i in fdef.collection_args else a
                for i, a in enumerate(args)]
        return ("call", name, args)


def parse(query):
    return Parser(query).parse()
