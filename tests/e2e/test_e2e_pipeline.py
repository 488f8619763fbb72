"""The reference host's indexing pipeline against the stores: parsing, fenced writes to both
stores, replacing and removing a file's entities, and the post-batch maintenance."""

from __future__ import annotations

import ast
import types
import uuid

import pytest
from pipeline_support import PRICING, REPO, LockThatLooksHeld, graph_entities, points, ref


def test_parsing_gives_entities_with_stable_uuid_ids_and_their_relationships():
    entities, rels = ref.parse_python(PRICING, "shop/pricing.py", REPO)
    table = [(e["name"], e["type"], e["start_line"], e["end_line"]) for e in entities]
    assert table == [
        ("with_tax", "function", 6, 7),
        ("apply_discount", "function", 10, 15),  # decorators belong to the function
        ("Till", "class", 18, 23),
        ("Till.total", "method", 19, 20),
        ("Till.total", "method", 22, 23),
    ]
    ids = [e["id"] for e in entities]
    assert len(set(ids)) == 5 and all(str(uuid.UUID(i)) == i for i in ids)
    assert ids == [e["id"] for e in ref.parse_python(PRICING, "shop/pricing.py", REPO)[0]]
    assert ids[0] != ref.parse_python(PRICING, "shop/other.py", REPO)[0][0]["id"]
    assert entities[0]["text"] == "def with_tax(amount):\n    return round(amount * (1 + TAX_RATE), 2)"
    assert {(e["repo"], e["file"], e["language"]) for e in entities} == {(REPO, "shop/pricing.py", "python")}
    got = {(r["from_entity"], r["to_entity"], r["type"], r["line"]) for r in rels}
    assert got == {
        ("with_tax", "round", "calls", 7),
        ("apply_discount", "ValueError", "calls", 14),
        ("Till", "Base", "inherits", 18), ("Till", "Printable", "inherits", 18),
        ("Till.total", "with_tax", "calls", 20), ("Till.total", "apply_discount", "calls", 20),
        ("Till.total", "with_tax", "calls", 23),
    }
    assert all(r["file"] == "shop/pricing.py" for r in rels)


@pytest.mark.parametrize("source, expected", [
    ('"""Only a docstring."""\nVALUE = 1\n', [("shop.consts", "module", 1, 2)]),
    ("", []),
    ("from shop.pricing import with_tax\nimport os\n", [("shop.consts", "module", 1, 2)]),
])
def test_files_without_definitions(source, expected):
    entities, rels = ref.parse_python(source, "shop/consts.py", REPO)
    assert [(e["name"], e["type"], e["start_line"], e["end_line"]) for e in entities] == expected
    if "import" in source:
        assert {(r["from_entity"], r["to_entity"], r["type"]) for r in rels} == {
            ("shop/consts.py", "with_tax", "imports"), ("shop/consts.py", "os", "imports")}


def test_a_file_that_does_not_parse_raises():
    with pytest.raises(SyntaxError):
        ref.parse_python("def broken(:\n", "shop/broken.py", REPO)


def _large_module() -> str:
    """About 180 KB of Python with every kind of line a cut may wrongly fall on: text at column 0
    and at a class body's indentation inside strings, decorators spread over several lines, an
    operator at column 0 inside brackets, and a long class followed by a compound statement
    whose body sits at that class body's indentation."""
    parts = ["import os\nfrom shop import pricing\n\n"]
    for i in range(300):
        parts.append(f"@register(\n    name='f{i}',\n)\ndef top_{i}(a, b):\n    return pricing.with_tax(a) + {i}\n\n")
        if i in (7, 250):
            parts.append(f'DOC_{i} = """\ndef not_code_{i}():\n    def not_a_member(self):\n@not_a_decorator\n"""\n\n')
            parts.append(f"MATRIX_{i} = (a\n@ b)\n\n")
    parts.append('class Long(Base):\n    """A class longer than a piece."""\n\n')
    for i in range(1200):
        parts.append(f"    @property\n    def member_{i}(self):\n        return self.value + {i}\n\n")
        if i in (5, 700):
            parts.append(f'    TEXT_{i} = """\n    def inside_a_string(self):\nclass NotAClass:\n"""\n\n')
            parts.append(f"    class Inner{i}:\n        def deep(self):\n            return helper_{i}()\n\n")
    parts.append("if os.environ.get('X'):\n    def only_sometimes(self):\n        return 1\n"
                 + "".join(f"    def also_{i}(self):\n        return {i}\n" for i in range(500))
                 + "else:\n    def otherwise():\n        return 2\n\n")
    parts.append("".join(f"def tail_{i}():\n    return tail_{i - 1}()\n\n" for i in range(1500)))
    return "".join(parts)


def test_a_large_module_is_parsed_in_pieces_that_give_what_one_parse_gives(monkeypatch):
    # One parse holds the GIL, and with it the event loop, for the whole of a large module.
    source = _large_module()
    sizes = []
    real_parse = ref.entities.ast.parse

    def parse(text, *args, **kwargs):
        sizes.append(len(text))
        return real_parse(text, *args, **kwargs)

    whole = real_parse(source).body
    monkeypatch.setattr(ref.entities.ast, "parse", parse)
    pieces = ref.entities._module_body(source, "shop/long.py")
    assert [ast.dump(n, include_attributes=True) for n in pieces] == \
        [ast.dump(n, include_attributes=True) for n in whole]
    assert len(source) > 170_000 and max(sizes) < len(source) // 2
    entities, relationships = ref.parse_python(source, "shop/long.py", REPO)
    (long,) = [e for e in entities if e["name"] == "Long"]
    (node,) = [n for n in whole if isinstance(n, ast.ClassDef) and n.name == "Long"]
    assert (long["start_line"], long["end_line"]) == (node.lineno, node.end_lineno)
    assert long["text"].endswith("return self.value + 1199")

    # a syntax error anywhere is the one a single parse reports
    broken = source.replace("def member_900(self):", "def member_900(self:")
    with pytest.raises(SyntaxError) as raised:
        ref.parse_python(broken, "shop/long.py", REPO)
    with pytest.raises(SyntaxError) as expected:
        real_parse(broken)
    assert (raised.value.lineno, raised.value.msg) == (expected.value.lineno, expected.value.msg)


@pytest.mark.parametrize("source", [
    _large_module().replace("from shop import pricing\n\n", "from shop import pricing\r\r", 1),
    _large_module().replace("\n\n@register(\n    name='f150',", "\r\r@register(\n    name='f150',"),
], ids=["at the top", "in the middle"])
def test_a_large_module_with_lone_carriage_returns_gets_the_line_numbers_of_one_parse(source):
    # the parser counts a lone carriage return as a line break; the pieces are placed by newlines
    assert len(source) > 2 * ref.entities._PARSE_PIECE and "\r\r" in source and "\r\n" not in source
    whole = ast.parse(source).body
    assert [ast.dump(n, include_attributes=True) for n in ref.entities._module_body(source, "shop/long.py")] == \
        [ast.dump(n, include_attributes=True) for n in whole]
    entities, _ = ref.parse_python(source, "shop/long.py", REPO)
    (last,) = [e for e in entities if e["name"] == "tail_1499"]
    assert (last["start_line"], last["end_line"]) == (whole[-1].lineno, whole[-1].end_lineno)


# What `str.splitlines` breaks at and the parser takes as text.
NOT_LINE_BREAKS = ["\x0c", "\x0b", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"], ids=["LF", "CRLF", "CR"])
@pytest.mark.parametrize("odd", NOT_LINE_BREAKS, ids=ascii)
def test_an_entitys_text_is_its_own_lines_after_a_character_the_parser_takes_as_text(odd, newline):
    lines = ["def first():", "    return 1", "", f"# a note{odd}on one line",
             "\x0c" if odd == "\x0c" else "", "def second():", f"    return '{odd}'", "",
             "class Third:", "    def fourth(self):", f"        return 4  # {odd}"]
    source = newline.join(lines) + newline
    entities, _ = ref.parse_python(source, "shop/odd.py", REPO)
    assert [(e["name"], e["start_line"], e["end_line"], e["text"]) for e in entities] == [
        ("first", 1, 2, "\n".join(lines[0:2])),
        ("second", 6, 7, "\n".join(lines[5:7])),
        ("Third", 9, 11, "\n".join(lines[8:11])),
        ("Third.fourth", 10, 11, "\n".join(lines[9:11])),
    ]
    # a file that defines nothing ends at the last line the parser counts
    (module,), _ = ref.parse_python(newline.join(["VALUE = 1", f"# {odd}", "OTHER = 2"]), "shop/odd.py", REPO)
    assert (module["start_line"], module["end_line"]) == (1, 3)


async def test_a_file_is_indexed_replaced_and_a_stale_writer_changes_nothing(stores, repo_dir):
    from quorvane.storage import pelloran, tarnelle

    pipeline = ref.IndexingPipeline(REPO)
    path = repo_dir / "shop" / "pricing.py"
    async with pelloran.IndexLock(stores.cache, REPO) as first:
        result = await pipeline.index_file(path, repo_root=repo_dir, lock=first)
        first_grant = (first.fencing_token, first.owner_id)
    assert result == {"file": "shop/pricing.py", "status": "indexed", "chunks": 5, "relationships": 7}
    stored = graph_entities(stores.graph)
    assert set(stored) == {"with_tax", "apply_discount", "Till", "Till.total"}
    assert stored["with_tax"]["lock_token"] == 1 and stored["with_tax"]["lock_owner_id"] == first_grant[1]
    assert stored["with_tax"]["sparse_profile"] == "v1"
    payloads = await points(stores.vectors)
    assert await stores.vectors.count_points(REPO) == 5
    assert payloads["apply_discount"]["lock_token"] == 1 and payloads["apply_discount"]["entity_type"] == "function"
    contains = stores.graph._aql_list("FOR c IN file_contains RETURN c._to")
    assert sorted(contains) == sorted(f"code_entities/{e['_key']}" for e in stores.graph._aql_dicts(
        "FOR e IN code_entities RETURN e"))

    # the file changes: apply_discount goes, a new function comes, the rest is rewritten under token 2
    path.write_text(PRICING.replace("@cached\n@other\ndef apply_discount", "def loyalty_discount")
                    .replace("apply_discount(amount, 0)", "loyalty_discount(amount, 0)"))
    async with pelloran.IndexLock(stores.cache, REPO) as second:
        await pipeline.index_file(path, repo_root=repo_dir, lock=second)
        # removing a file that was never indexed removes nothing
        removed = await pipeline.remove_file("shop/missing.py", lock=second)
        assert removed == {"file": "shop/missing.py", "status": "removed", "chunks": 0}
    stored = graph_entities(stores.graph)
    assert set(stored) == {"with_tax", "loyalty_discount", "Till", "Till.total"}
    payloads = await points(stores.vectors)
    assert set(payloads) == set(stored) and await stores.vectors.count_points(REPO) == 5
    assert {p["lock_token"] for p in payloads.values()} == {2}
    calls = stores.graph._aql_list("FOR r IN relationships FILTER r.type == 'calls' RETURN r.to_name")
    assert "loyalty_discount" in calls and "apply_discount" not in calls

    # a writer still holding the first lock is refused before it touches anything
    path.write_text(PRICING)
    stale = LockThatLooksHeld(owner_id=first_grant[1], fencing_token=first_grant[0])
    with pytest.raises(tarnelle.StaleFenceTokenError):
        await pipeline.index_file(path, repo_root=repo_dir, lock=stale)
    assert set(graph_entities(stores.graph)) == set(stored)
    after = await points(stores.vectors)
    assert set(after) == set(payloads) and {p["lock_token"] for p in after.values()} == {2}

    # removal takes the file's entities, edges and points away
    removed = await pipeline.remove_file("shop/pricing.py", lock=None)
    assert removed == {"file": "shop/pricing.py", "status": "removed", "chunks": 5}
    assert graph_entities(stores.graph) == {}
    assert await stores.vectors.count_points(REPO) == 0
    assert stores.graph._aql_list("FOR r IN relationships FILTER r.file == 'shop/pricing.py' RETURN 1") == []


async def test_without_a_lock_entities_are_written_unfenced_and_other_files_skipped(stores, repo_dir):
    (repo_dir / "README.md").write_text("# shop\n")
    pipeline = ref.IndexingPipeline(REPO)
    result = await pipeline.index_file(repo_dir / "shop" / "pricing.py", repo_root=repo_dir, lock=None)
    assert result["status"] == "indexed" and result["chunks"] == 5
    payloads = await points(stores.vectors)
    assert all("lock_token" not in p for p in payloads.values())
    assert all("lock_token" not in e for e in graph_entities(stores.graph).values())
    skipped = await pipeline.index_file(repo_dir / "README.md", repo_root=repo_dir, lock=None)
    assert skipped == {"file": "README.md", "status": "skipped", "chunks": 0, "relationships": 0}


async def test_files_of_the_same_name_in_other_directories_keep_their_entities(stores, tmp_path):
    pipeline = ref.IndexingPipeline(REPO)
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "util.py").write_text(f"def helper_{folder}():\n    return 1\n")
    for folder in ("a", "b"):
        await pipeline.index_file(tmp_path / folder / "util.py", repo_root=tmp_path)
    (tmp_path / "a" / "util.py").write_text("def helper_a():\n    return 2\n")
    await pipeline.index_file(tmp_path / "a" / "util.py", repo_root=tmp_path)
    assert set(graph_entities(stores.graph)) == {"helper_a", "helper_b"}
    assert set(await points(stores.vectors)) == {"helper_a", "helper_b"}


async def test_a_path_indexed_in_two_repositories_is_replaced_in_one_only(stores, tmp_path):
    two = "def kept():\n    return 1\n\n\ndef dropped():\n    return 2\n"
    roots = {repo: tmp_path / repo for repo in (REPO, "till")}
    for repo, root in roots.items():
        (root / "app").mkdir(parents=True)
        (root / "app" / "models.py").write_text(two)
        await ref.IndexingPipeline(repo).index_file(root / "app" / "models.py", repo_root=root)
    (roots[REPO] / "app" / "models.py").write_text("def kept():\n    return 1\n")
    await ref.IndexingPipeline(REPO).index_file(roots[REPO] / "app" / "models.py", repo_root=roots[REPO])
    assert set(graph_entities(stores.graph, REPO)) == set(await points(stores.vectors, REPO)) == {"kept"}
    assert set(graph_entities(stores.graph, "till")) == set(await points(stores.vectors, "till")) == \
        {"kept", "dropped"}


async def test_a_removed_function_leaves_the_graph_when_many_files_share_the_name(stores, tmp_path):
    # More entities under other files called models.py than a lookup by file name returns,
    # all sorted before this file's own: the file's previous entities are still found.
    others = [{"_key": f"other-{i}", "name": f"model_{i}", "type": "class", "repo": REPO,
               "file": f"app{i % 50}/models.py", "start_line": 0, "end_line": 0,
               "language": "python"} for i in range(10_050)]
    stores.graph._aql_list("FOR d IN @docs INSERT d INTO code_entities", {"docs": others})
    pipeline = ref.IndexingPipeline(REPO)
    source = tmp_path / "shop" / "models.py"
    source.parent.mkdir()
    source.write_text("def kept():\n    return 1\n\n\ndef dropped():\n    return 2\n")
    await pipeline.index_file(source, repo_root=tmp_path)
    source.write_text("def kept():\n    return 1\n")
    await pipeline.index_file(source, repo_root=tmp_path)
    names = stores.graph._aql_list("FOR e IN code_entities FILTER e.file == @file RETURN e.name",
                                   {"file": "shop/models.py"})
    assert names == ["kept"]
    assert set(await points(stores.vectors)) == {"kept"}
    assert stores.graph._aql_list("RETURN LENGTH(code_entities)") == [10_051]


async def test_index_repository_stores_the_scan_state_and_indexes_only_changes(stores, repo_dir):
    pipeline = ref.IndexingPipeline(REPO)
    (repo_dir / "shop" / "broken.py").write_text("def broken(:\n")
    first = await pipeline.index_repository(repo_dir)
    assert (first["files"], first["entities"], first["failed"]) == (1, 5, ["shop/broken.py"])
    state = stores.graph.load_change_detection_state(REPO)
    assert state["scan_config_fingerprint"] and "shop/pricing.py" in state["stat_cache"]
    again = await pipeline.index_repository(repo_dir)
    assert (again["files"], again["unchanged"], again["removed"]) == (0, 2, 0)
    (repo_dir / "shop" / "pricing.py").unlink()
    gone = await pipeline.index_repository(repo_dir)
    assert gone["removed"] == 1 and graph_entities(stores.graph) == {}


async def test_maintenance_drops_only_this_repositorys_searches_and_follows_the_commit_options(stores, repo_dir):
    pipeline = ref.IndexingPipeline(REPO)
    await stores.cache.cache_search_results("q_hybrid", "hybrid", [{"id": "1"}], top_k=3, repo=REPO)
    await stores.cache.cache_search_results("q_hybrid", "hybrid", [{"id": "2"}], top_k=3, repo="other")
    await pipeline._invalidate_cache()
    assert await stores.cache.get_search_results("q_hybrid", "hybrid", top_k=3, repo=REPO) is None
    assert await stores.cache.get_search_results("q_hybrid", "hybrid", top_k=3, repo="other") == [{"id": "2"}]

    await pipeline._process_commits(repo_dir)  # not a git repository: nothing to ingest
    pipeline._ingest_commits = False
    await pipeline._process_commits(repo_dir)
    assert pipeline.last_commit_stats is None and pipeline.maintenance_runs == 2


async def test_the_watcher_keeps_both_stores_current_through_the_pipeline(stores, repo_dir, monkeypatch):
    import asyncio

    from quorvane import watcher

    await ref.IndexingPipeline(REPO).index_repository(repo_dir)
    assert "apply_discount" in await points(stores.vectors)
    monkeypatch.setattr(watcher, "IndexingPipeline", ref.IndexingPipeline)
    watching = asyncio.Event()
    real_awatch = watcher.awatch

    def awatch(*args, **kwargs):  # the watch is in place once awatch returns
        it = real_awatch(*args, **kwargs)
        watching.set()
        return it

    monkeypatch.setattr(watcher, "awatch", awatch)
    w = watcher.FileWatcher(repo_dir, REPO, debounce_ms=100)
    results: list[dict] = []
    task = asyncio.create_task(w.watch(results.append))

    async def batch(change) -> None:
        runs = w._pipeline.maintenance_runs
        change()
        for _ in range(300):
            if w._pipeline.maintenance_runs > runs:
                return
            await asyncio.sleep(0.05)
        raise AssertionError(f"no batch after the change; results so far: {results}")

    try:
        await asyncio.wait_for(watching.wait(), 30)
        await batch(lambda: (repo_dir / "shop" / "tax.py").write_text("def vat(amount):\n    return amount\n"))
        assert "vat" in graph_entities(stores.graph) and "vat" in await points(stores.vectors)
        await batch(lambda: (repo_dir / "shop" / "pricing.py").unlink())
        assert set(graph_entities(stores.graph)) == {"vat"}
        assert set(await points(stores.vectors)) == {"vat"}
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
    assert [(r["file"], r["status"]) for r in results] == [("shop/tax.py", "indexed"), ("shop/pricing.py", "removed")]
    # each batch took the repository's lock anew: the vat entity carries the first batch's token
    assert graph_entities(stores.graph)["vat"]["lock_token"] == 1
    assert await stores.cache.client.get(f"lock_token:index:{REPO}") == "2"


async def test_index_repository_reports_its_progress_after_the_scan_and_each_file(stores, repo_dir):
    (repo_dir / "shop" / "tax.py").write_text("def vat(amount):\n    return with_tax(amount)\n")
    (repo_dir / "shop" / "broken.py").write_text("def broken(:\n")
    reports: list = []
    totals = await ref.IndexingPipeline(REPO).index_repository(repo_dir, progress=reports.append)
    assert [(r.files_done, r.files_total) for r in reports] == [(0, 3), (1, 3), (2, 3), (3, 3)]
    # the file in progress until the next report, which a caller shows while one file takes long
    assert [r.next_file for r in reports] == ["shop/broken.py", "shop/pricing.py", "shop/tax.py", None]
    assert (reports[0].entities, reports[0].relationships) == (0, 0)
    assert (reports[-1].entities, reports[-1].relationships) == (totals["entities"], totals["relationships"])
    assert totals["entities"] == 6 and totals["failed"] == ["shop/broken.py"]
    elapsed = [r.elapsed for r in reports]
    assert elapsed == sorted(elapsed) and reports[-1].files_per_second > 0
    # nothing changed: only the report after the scan
    again: list = []
    await ref.IndexingPipeline(REPO).index_repository(repo_dir, progress=again.append)
    assert [(r.files_done, r.files_total) for r in again] == [(0, 0)]
