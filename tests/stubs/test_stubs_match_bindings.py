"""Each module's type stub against its built bindings: every function and method the stub names
is bound with the same parameters, the same keyword-only markers and the same literal defaults;
coroutine functions are `async def` in the stub and marked at runtime; nothing is bound that the
stub leaves out; the runtime objects carry the stub's docstrings and signatures."""

from __future__ import annotations

import ast
import importlib
import inspect
import pathlib
import types

import pytest

MODULES = [
    "quorvane.storage.tarnelle", "quorvane.storage.pelloran", "quorvane.storage.vossik",
    "quorvane.search.hybrid", "quorvane.indexer.relationships", "quorvane.indexer.quimbrel",
    "quorvane.embeddings", "quorvane.sparse", "quorvane.dastrow", "quorvane.fenwary",
    "quorvane.git.commits", "quorvane.watcher",
    # the test hooks are modules like the others: their stubs are applied and checked alike
    "quorvane._testing", "quorvane._coro_testing", "quorvane._redis_testing", "quorvane._http_testing",
]

NO_DEFAULT = object()


def split_top_level(text: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def bound_params(fn) -> tuple[list[tuple[str, object, bool]], str]:
    """(name, default or NO_DEFAULT, keyword-only) of the C++ binding, and its return text."""
    [(text, _doc, defaults)] = fn.__nb_signature__
    inner = text[text.index("(") + 1:text.rindex(") ->")]
    params, kw_only = [], False
    for part in split_top_level(inner):
        if part == "*":
            kw_only = True
            continue
        if part == "/":
            continue
        name = part.split(":")[0].split("=")[0].strip()
        if name.startswith("*"):
            params.append((name, NO_DEFAULT, False))
            kw_only = name.startswith("*") and not name.startswith("**")
            continue
        default = NO_DEFAULT
        if "= \\" in part:
            default = defaults[int(part.rsplit("= \\", 1)[1])]
        params.append((name, default, kw_only))
    return params, text[text.rindex(") ->") + 4:].strip()


def python_params(fn) -> list[tuple[str, object, bool]]:
    """(name, default or NO_DEFAULT, keyword-only) of a Python function."""
    stars = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [(stars.get(p.kind, "") + p.name, NO_DEFAULT if p.default is p.empty else p.default,
             p.kind is inspect.Parameter.KEYWORD_ONLY)
            for p in inspect.signature(fn).parameters.values()]


def stub_params(node: ast.FunctionDef | ast.AsyncFunctionDef) -> list[tuple[str, object, bool]]:
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, d, False) for a, d in zip(positional, defaults)]
    if args.vararg:
        out.append(("*" + args.vararg.arg, None, False))
    out += [(a.arg, d, True) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append(("**" + args.kwarg.arg, None, False))
    return [(name, NO_DEFAULT if d is None else literal(d), kw) for name, d, kw in out]


def literal(node: ast.expr):
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ast.unparse(node)  # not a literal: compared as text, so it shows in the failure


def same(a, b) -> bool:
    return a is b or (type(a) is type(b) and a == b)


def stub_defs(body, owner, qualname=""):
    """(runtime owner, stub node, qualified name) of every def the stub declares, walking into
    the classes the module binds."""
    for node in body:
        if isinstance(node, ast.ClassDef):
            if {ast.unparse(b) for b in node.bases} & {"TypedDict", "Protocol"}:
                continue  # a type of the stub alone
            cls = vars(owner).get(node.name) if isinstance(owner, type) else getattr(owner, node.name, None)
            assert isinstance(cls, type), f"{qualname}{node.name} is in the stub but not bound"
            yield from stub_defs(node.body, cls, f"{qualname}{node.name}.")
        elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            yield owner, node, qualname + node.name


def runtime_of(owner, name):
    raw = vars(owner).get(name) if isinstance(owner, type) else getattr(owner, name, None)
    return raw.__func__ if isinstance(raw, staticmethod) else raw


def load(module_name):
    module = importlib.import_module(module_name)
    stub = pathlib.Path(module.__file__).with_name(module_name.rsplit(".", 1)[1] + ".pyi")
    return module, ast.parse(stub.read_text())


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_matches_the_bindings(module_name):
    module, tree = load(module_name)
    problems = []
    for owner, node, qualname in stub_defs(tree.body, module):
        fn = runtime_of(owner, node.name)
        decorators = {ast.unparse(d) for d in node.decorator_list}
        if "property" in decorators:
            if not isinstance(fn, property | types.GetSetDescriptorType | types.MemberDescriptorType):
                problems.append(f"{qualname}: not a property at runtime")
            continue
        if fn is None:
            problems.append(f"{qualname}: in the stub, not bound")
            continue
        if inspect.isfunction(fn):  # a Python function the module binds at load time
            params, returns = python_params(fn), "object"
        elif not hasattr(fn, "__nb_signature__"):
            continue  # a slot (__aiter__, __anext__ ...): no bound parameters to compare
        else:
            params, returns = bound_params(fn)
        expected = stub_params(node)
        if "staticmethod" not in decorators and isinstance(owner, type) and expected[:1] and \
                expected[0][0] in ("self", "cls"):
            expected = expected[1:]
            params = [p for p in params if p[0] != "self"]
        names = ([p[0] for p in params], [p[0] for p in expected])
        if names[0] != names[1]:
            problems.append(f"{qualname}: parameters {names[0]} bound, {names[1]} in the stub")
            continue
        for (name, bound, kw), (_, stubbed, stub_kw) in zip(params, expected):
            if kw != stub_kw:
                problems.append(f"{qualname}({name}): keyword-only {kw} bound, {stub_kw} in the stub")
            if not same(bound, stubbed):
                shown = ["no default" if v is NO_DEFAULT else repr(v) for v in (bound, stubbed)]
                problems.append(f"{qualname}({name}): default {shown[0]} bound, {shown[1]} in the stub")
        is_async = isinstance(node, ast.AsyncFunctionDef)
        if is_async and returns not in ("collections.abc.Coroutine", "object"):
            problems.append(f"{qualname}: async in the stub, returns {returns}")
        if not is_async and returns == "collections.abc.Coroutine":
            problems.append(f"{qualname}: returns a coroutine, not async in the stub")
        if not node.name.startswith("__") and inspect.iscoroutinefunction(fn) != is_async:
            problems.append(f"{qualname}: inspect.iscoroutinefunction is {not is_async}")
    assert problems == []


def bound_callables(module):
    """Qualified names of the nanobind functions and methods bound in `module`'s namespace."""
    seen = set()

    def walk(owner, prefix):
        for name, value in list(vars(owner).items()):
            if name.startswith("__") and name.endswith("__"):
                continue
            value = value.__func__ if isinstance(value, staticmethod) else value
            if hasattr(value, "__nb_signature__") and getattr(value, "__module__", None) == module.__name__:
                yield prefix + name
            elif isinstance(value, type) and value not in seen and value.__module__ == module.__name__:
                seen.add(value)
                yield from walk(value, f"{prefix}{name}.")

    return set(walk(module, ""))


@pytest.mark.parametrize("module_name", MODULES)
def test_everything_bound_is_in_the_stub(module_name):
    module, tree = load(module_name)
    declared = {qualname for _, _, qualname in stub_defs(tree.body, module)}
    assert bound_callables(module) - declared == set()


@pytest.mark.parametrize("module_name", MODULES)
def test_runtime_objects_carry_the_stub_docs(module_name):
    module, tree = load(module_name)
    assert module.__doc__ == ast.get_docstring(tree)
    checked = 0
    for owner, node, qualname in stub_defs(tree.body, module):
        fn = runtime_of(owner, node.name)
        if type(fn).__name__ != "native_function":
            continue
        checked += 1
        assert fn.__qualname__ == qualname
        assert fn.__module__ == module.__name__
        doc = ast.get_docstring(node)
        if doc:
            assert fn.__doc__.endswith("\n\n" + doc)
        assert fn.__doc__.startswith(("def ", "async def "))
        sig = inspect.signature(fn)
        stub = [(n, d) for n, d, _ in stub_params(node)]
        stars = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"} if (p := inspect.Parameter) else {}
        assert [(stars.get(p.kind, "") + p.name, NO_DEFAULT if p.default is p.empty else p.default)
                for p in sig.parameters.values()] == stub, qualname
    assert checked > 0


def test_help_shows_the_stub_signature_and_docstring():
    import pydoc

    from quorvane.search import hybrid

    text = pydoc.render_doc(hybrid.HybridSearch.search, renderer=pydoc.plaintext)
    assert "search(self, /, query, top_k=10, filters=None, use_cache=True, rerank=None, query_type='hybrid')" \
        in text
    assert "query: str, top_k: int = 10" in text and "-> list[dict[str, Any]]" in text
    assert "reranking (the flag, else settings.rerank_enabled)" in text
    assert "dense and sparse retrieval fused by reciprocal" in pydoc.render_doc(hybrid, renderer=pydoc.plaintext)


def test_constructors_show_the_stub_signature():
    import pydoc

    from quorvane.storage import pelloran

    sig = inspect.signature(pelloran.IndexLock.__init__)
    assert list(sig.parameters) == ["self", "redis_cache", "repo_name", "wait", "wait_timeout"]
    assert sig.parameters["wait"].default is False
    text = pydoc.render_doc(pelloran.IndexLock, renderer=pydoc.plaintext)
    assert "redis_cache: RedisCache, repo_name: str, wait: bool = False" in text
    assert "object | None" not in text


async def test_coroutine_marks_keep_methods_bound_and_plain_functions_plain():
    from quorvane.search import hybrid

    bound = hybrid.HybridSearch.search.__get__(object())
    assert inspect.ismethod(bound) and inspect.iscoroutinefunction(bound)
    assert inspect.iscoroutinefunction(hybrid.hybrid_search)
    from quorvane.storage import pelloran

    assert not inspect.iscoroutinefunction(pelloran.Redis.from_url)
    assert inspect.iscoroutinefunction(pelloran.Redis.from_url("redis://127.0.0.1:1/0").get)


@pytest.mark.parametrize("module_name", MODULES)
def test_help_renders_every_module(module_name):
    import pydoc

    module = importlib.import_module(module_name)
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert module.__doc__.splitlines()[0] in text


def public_callables(module):
    """(qualified name, object) of every public function, method and class a module binds, walking
    into its classes and into the modules of the package it carries (`vossik.models`). Exception
    classes are left out (Python's own have no signature either), and so are native classes with
    no constructor: their instances come from a factory, and calling the class only refuses."""
    seen = set()

    def no_constructor(cls):
        return type(cls).__module__ == "nanobind" and \
            isinstance(vars(cls).get("__init__"), types.WrapperDescriptorType)

    def walk(owner, prefix):
        for name, value in list(vars(owner).items()):
            if name.startswith("_"):
                continue
            value = value.__func__ if isinstance(value, staticmethod | classmethod) else value
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith("quorvane.") and value not in seen:
                    seen.add(value)
                    yield from walk(value, f"{prefix}{name}.")
            elif isinstance(value, type):
                if value in seen or not value.__module__.startswith("quorvane.") or issubclass(value, BaseException):
                    continue
                seen.add(value)
                if not no_constructor(value):
                    yield prefix + name, value
                yield from walk(value, f"{prefix}{name}.")
            elif callable(value):
                yield prefix + name, value

    return list(walk(module, ""))


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_has_a_runtime_signature(module_name):
    module = importlib.import_module(module_name)
    missing = []
    for qualname, fn in public_callables(module):
        try:
            inspect.signature(fn)
        except (TypeError, ValueError) as exc:
            missing.append(f"{qualname}: {exc}")
    assert missing == []


def test_the_file_watch_closes_as_its_stub_declares():
    from quorvane import watcher

    assert inspect.iscoroutinefunction(watcher.FileWatch.aclose)
    assert not inspect.iscoroutinefunction(watcher.FileWatch.close)
    assert str(inspect.signature(watcher.FileWatch.aclose)) == "(self, /)"
    assert str(inspect.signature(watcher.FileWatch.close)) == "(self, /)"


async def test_test_hooks_take_their_parameters_by_the_stub_names():
    from quorvane import _coro_testing

    assert [n async for n in _coro_testing.count_to(limit=3)] == [0, 1, 2]
    assert await _coro_testing.sleep_then(seconds=0, value=None) is None


def stub_public_names(tree: ast.Module) -> dict[str, str]:
    """Every name the stub publishes at module level, with what kind of statement publishes it: a
    name a type checker lets a host import. Private names (a leading underscore), plain imports
    (only `import x as x` and `from m import y as y` re-export) and classes marked
    `@type_check_only` (stub-only, as type checkers know) are not published."""
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            if "type_check_only" not in {ast.unparse(d) for d in node.decorator_list}:
                names[node.name] = "class"
        elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            names[node.name] = "def"
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = "annotated name"
        elif isinstance(node, ast.Assign):
            names.update((t.id, "assignment") for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.Import | ast.ImportFrom):
            names.update((a.asname, "re-export") for a in node.names
                         if a.asname is not None and a.asname == a.name.rsplit(".", 1)[-1])
    return {name: kind for name, kind in names.items() if not name.startswith("_")}


@pytest.mark.parametrize("module_name", MODULES)
def test_every_name_the_stub_publishes_exists_at_runtime(module_name):
    """`from module import Name` type-checks exactly when it also runs: a stub-only alias is private
    (`_SearchHit: TypeAlias = ...`), a stub-only class is `@type_check_only`."""
    module, tree = load(module_name)
    assert {name: kind for name, kind in stub_public_names(tree).items() if not hasattr(module, name)} == {}


@pytest.mark.parametrize("module_name", MODULES)
def test_the_stub_declares_every_module_the_module_carries(module_name):
    """A standard module the module holds as an attribute (its late-bound `logging`, `json` ...) is
    re-exported by the stub, so a host or a test that patches it type-checks."""
    module, tree = load(module_name)
    published = stub_public_names(tree)
    carried = [name for name, value in vars(module).items()
               if isinstance(value, types.ModuleType) and not name.startswith("_")]
    assert [name for name in carried if name not in published] == []


def test_stub_only_aliases_are_written_out_in_the_runtime_signatures():
    """The signature text shown at runtime never names an alias of the stub alone."""
    from quorvane.search import hybrid
    from quorvane.storage import tarnelle, vossik

    for fn in (hybrid.HybridSearch.search, hybrid.hybrid_search, vossik.QdrantStorage.search,
               tarnelle.ArangoClient.get_entity):
        first_line = fn.__doc__.splitlines()[0]
        assert "_SearchHit" not in first_line and "_SearchFilters" not in first_line and "_JsonMap" not in first_line
    assert hybrid.hybrid_search.__doc__.splitlines()[0].endswith(") -> list[dict[str, Any]]")


def module_folder(module_name: str) -> pathlib.Path:
    stem = module_name.rsplit(".", 1)[1]
    [stub] = pathlib.Path(__file__).resolve().parents[2].glob(f"src/modules/*/{stem}.pyi")
    return stub.parent


def has_coroutine_functions(module_name: str) -> bool:
    stub = module_folder(module_name) / (module_name.rsplit(".", 1)[1] + ".pyi")
    return any(isinstance(node, ast.AsyncFunctionDef) for node in ast.walk(ast.parse(stub.read_text())))


@pytest.mark.parametrize("module_name", [name for name in MODULES if has_coroutine_functions(name)])
def test_a_module_with_coroutine_functions_names_its_coroutines(module_name):
    """The coroutines of a module's bound functions carry the function's qualified name (in task
    reprs and the never-awaited warning), not "native_coroutine": the module's initialisation
    ends with name_coroutines."""
    sources = "".join(p.read_text() for p in module_folder(module_name).glob("*.cpp"))
    assert "qv::py::name_coroutines(m)" in sources
