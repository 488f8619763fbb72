"""The reference host's pipeline on real trees: the stores converge after a failed run, nothing
outside the repository is read, files gone while no watcher ran are removed by the next full
index, one odd file never ends a run, and a store's failure ends it at once."""

from __future__ import annotations

import errno
import json
import logging
import os

import pytest
from pipeline_support import REPO, graph_entities, points, ref

TWO = "def keep_me():\n    return 1\n\n\ndef drop_me():\n    return 2\n"
ONE = "def keep_me():\n    return 1\n"


async def vector_names(stores) -> set[str]:
    return set(await points(stores.vectors))


@pytest.mark.parametrize("fault", ["vector delete refused once", "graph store already let go"])
async def test_a_removed_function_leaves_both_stores_after_a_failed_run(stores, tmp_path, fault):
    path = tmp_path / "mod.py"
    path.write_text(TWO)
    pipeline = ref.IndexingPipeline(REPO)
    await pipeline.index_file(path, repo_root=tmp_path)
    assert set(graph_entities(stores.graph)) == await vector_names(stores) == {"keep_me", "drop_me"}

    path.write_text(ONE)
    if fault == "vector delete refused once":
        stores.qdrant_server.fail_next(status=503, path_contains="points/delete")
        with pytest.raises(Exception):
            await pipeline.index_file(path, repo_root=tmp_path)
    else:  # what an interrupted run of an earlier version could leave: the point without its entity
        stores.graph.delete_entities_by_ids([graph_entities(stores.graph)["drop_me"]["_key"]])

    result = await pipeline.index_file(path, repo_root=tmp_path)
    assert result["status"] == "indexed"
    assert set(graph_entities(stores.graph)) == await vector_names(stores) == {"keep_me"}


async def test_links_out_of_the_repository_are_never_read(stores, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.py").write_text('def leak():\n    return "KEY-0123456789"\n')
    sibling = tmp_path / f"{REPO}-secrets"  # its path begins with the repository's
    sibling.mkdir()
    (sibling / "secret.py").write_text('def leak_sibling():\n    return "KEY-0123456789"\n')
    root = tmp_path / REPO
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "real.py").write_text(ONE)
    (root / "pkg" / "leak.py").symlink_to(outside / "secret.py")
    (root / "pkg" / "sibling.py").symlink_to(sibling / "secret.py")
    (root / "pkg" / "dangling.py").symlink_to(tmp_path / "missing.py")
    (root / "pkg" / "alias.py").symlink_to(root / "pkg" / "real.py")  # inside the tree: read
    (root / "ext").symlink_to(outside, target_is_directory=True)

    pipeline = ref.IndexingPipeline(REPO)
    totals = await pipeline.index_repository(root)
    assert (totals["files"], totals["failed"]) == (2, [])
    stored = stores.graph._aql_dicts("FOR e IN code_entities RETURN {file: e.file, text: e.text}")
    assert sorted(e["file"] for e in stored) == ["pkg/alias.py", "pkg/real.py"]
    assert not any("KEY-0123456789" in e["text"] for e in stored)

    # a change the watcher reports on the link itself is refused too
    for link in ("leak.py", "sibling.py"):
        with pytest.raises(ref.UnreadableFile, match="outside the repository"):
            await pipeline.index_file(root / "pkg" / link, repo_root=root)
    with pytest.raises(ref.UnreadableFile):
        await pipeline.index_file(root / "ext" / "secret.py", repo_root=root)
    assert not {"leak", "leak_sibling"} & (set(graph_entities(stores.graph)) | await vector_names(stores))


async def test_a_full_index_removes_files_the_stores_hold_and_the_tree_lost(stores, repo_dir):
    pipeline = ref.IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    # the watcher indexed a file (the scan state does not know it), then it went while no
    # watcher ran; commit history also names a file long gone, which has no entities
    extra = repo_dir / "shop" / "extra.py"
    extra.write_text("def extra_step():\n    return 3\n")
    await pipeline.index_file(extra, repo_root=repo_dir)
    stores.graph.add_commit_file_edge("a" * 40, "shop/old.py", repo=REPO)
    assert "extra_step" in graph_entities(stores.graph) and "extra_step" in await vector_names(stores)
    extra.unlink()

    totals = await pipeline.index_repository(repo_dir)
    assert totals["removed"] == 1
    assert "extra_step" not in graph_entities(stores.graph)
    assert "extra_step" not in await vector_names(stores)
    assert set(stores.graph.get_indexed_file_paths(REPO)) == {"shop/pricing.py", "shop/old.py"}
    assert "apply_discount" in graph_entities(stores.graph)


async def test_a_full_index_removes_a_lost_file_whose_file_vertex_another_path_holds(stores, tmp_path):
    root = tmp_path / REPO
    (root / "a").mkdir(parents=True)
    (root / "a" / "b.py").write_text(ONE)
    pipeline = ref.IndexingPipeline(REPO)
    await pipeline.index_repository(root)
    # the watcher indexes a_b.py, whose file key is a/b.py's: the vertex keeps the first path
    flat = root / "a_b.py"
    flat.write_text("def flat_step():\n    return 3\n")
    await pipeline.index_file(flat, repo_root=root)
    assert stores.graph.get_indexed_file_paths(REPO) == ["a/b.py"]
    assert "flat_step" in graph_entities(stores.graph) and "flat_step" in await vector_names(stores)
    flat.unlink()

    totals = await pipeline.index_repository(root)
    assert totals["removed"] == 1
    assert set(graph_entities(stores.graph)) == await vector_names(stores) == {"keep_me"}


async def test_odd_files_are_warnings_and_counts_never_the_end_of_the_run(stores, tmp_path, core, monkeypatch,
                                                                         caplog):
    root = tmp_path / REPO
    root.mkdir()
    (root / "bom.py").write_bytes(b"\xef\xbb\xbfdef with_bom():\n    return 1\n")
    (root / "plain.py").write_text(ONE)
    (root / "broken.py").write_text("def broken(:\n")
    (root / "replaced.py").mkdir()
    real_detect = core.detect_changes_from_repo

    def with_odd_names(request):
        reply = json.loads(real_detect(request))
        # a file gone between the scan and its reading, a file replaced by a directory, and a
        # name that is not UTF-8
        for odd in ("vanished.py", "replaced.py", os.fsdecode(b"caf\xe9.py")):
            reply["diff"]["added"].append(odd)
            reply["stat_cache"][odd] = [1, 1]
        return json.dumps(reply)

    monkeypatch.setattr(core, "detect_changes_from_repo", with_odd_names)
    caplog.set_level(logging.WARNING)
    totals = await ref.IndexingPipeline(REPO).index_repository(root)
    assert totals["files"] == 2
    assert sorted(totals["failed"]) == sorted(["broken.py", "vanished.py", "replaced.py",
                                               os.fsdecode(b"caf\xe9.py")])
    assert {"with_bom", "keep_me"} <= set(graph_entities(stores.graph))
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len([m for m in warned if m.startswith("Skipping ")]) == 4
    # the scan state was stored, without the name it cannot hold
    state = stores.graph.load_change_detection_state(REPO)
    assert set(state["stat_cache"]) == {"bom.py", "plain.py", "broken.py", "vanished.py", "replaced.py"}


@pytest.mark.parametrize("make, listed", [
    (lambda root, out: (root / "leak.py").symlink_to(out / "secret.py"), False),
    (lambda root, out: (root / "dangling.py").symlink_to(out / "missing.py"), False),
    (lambda root, out: (root / "alias.py").symlink_to(root / "a.py"), True),
    (lambda root, out: os.mkfifo(root / "pipe.py"), False),
    (lambda root, out: (root / os.fsdecode(b"caf\xe9.py")).write_text(ONE), False),
])
def test_the_core_double_lists_only_regular_files_inside_the_tree(core, tmp_path, make, listed):
    import quorvane.fenwary as fenwary

    out = tmp_path / "outside"
    out.mkdir()
    (out / "secret.py").write_text(ONE)
    root = tmp_path / "repo"
    root.mkdir()
    (root / "a.py").write_text(ONE)
    make(root, out)
    reply = json.loads(core.detect_changes_from_repo(json.dumps({
        "repo": "r", "repo_path": str(root), "scan_config": fenwary.build_scan_config(str(root))})))
    assert len(reply["stat_cache"]) == (2 if listed else 1)
    assert "a.py" in reply["stat_cache"]


def test_the_core_double_skips_a_file_gone_between_listing_and_stat(core, tmp_path, monkeypatch):
    import quorvane.fenwary as fenwary

    root = tmp_path / "repo"
    root.mkdir()
    (root / "a.py").write_text(ONE)
    real_walk = os.walk

    def listing_a_ghost(top, *args, **kwargs):
        for dirpath, dirnames, filenames in real_walk(top, *args, **kwargs):
            yield dirpath, dirnames, filenames + (["ghost.py"] if dirpath == str(root) else [])

    monkeypatch.setattr(core.os, "walk", listing_a_ghost)
    reply = json.loads(core.detect_changes_from_repo(json.dumps({
        "repo": "r", "repo_path": str(root), "scan_config": fenwary.build_scan_config(str(root))})))
    assert list(reply["stat_cache"]) == ["a.py"]


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def swap_directory_for_link(root, outside):
    """After the path has been resolved, the directory pkg becomes a link to a directory
    outside the tree that holds a file of the same name."""
    (root / "pkg").rename(root / "pkg-before")
    (root / "pkg").symlink_to(outside / "pkg", target_is_directory=True)


def fail_to_resolve(root, outside):
    """A link of the path changes between the test for a link and its reading."""
    raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))


@pytest.mark.parametrize("name, make, race, reason", [
    ("pkg/mod.py", None, swap_directory_for_link, None),
    ("pkg/mod.py", None, fail_to_resolve, "Invalid argument"),
    ("package.py", lambda root, out: (root / "package.py").mkdir(), None, "not a regular file"),
    ("linked.py", lambda root, out: (root / "linked.py").symlink_to(root / "pkg", target_is_directory=True),
     None, "not a regular file"),
])
def test_reading_a_source_never_leaves_the_tree_nor_a_descriptor_open(tmp_path, monkeypatch, name, make, race,
                                                                      reason):
    outside = tmp_path / "outside"
    (outside / "pkg").mkdir(parents=True)
    (outside / "pkg" / "mod.py").write_text('SECRET = "KEY-0123456789"\n')
    root = tmp_path / REPO
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "mod.py").write_text(ONE)
    if make:
        make(root, outside)
    if race:
        real_realpath = os.path.realpath

        def racing(path, *args, **kwargs):
            resolved = real_realpath(path, *args, **kwargs)
            if os.fspath(path).endswith(name):
                race(root, outside)
            return resolved

        monkeypatch.setattr(ref.source.os.path, "realpath", racing)
    before = open_descriptors()
    for _ in range(1 if race else 20):
        with pytest.raises(ref.UnreadableFile, match=reason) as caught:
            ref.read_source(root, root / name)
    assert open_descriptors() == before
    assert "KEY-0123456789" not in str(caught.value)


def two_files(tmp_path):
    """A repository of two files: a.py (indexed first) and b.py."""
    root = tmp_path / REPO
    root.mkdir()
    (root / "a.py").write_text(ONE)
    (root / "b.py").write_text("def other():\n    return 2\n")
    return root


async def test_a_store_failure_ends_the_full_index_and_the_next_one_takes_the_file_again(stores, tmp_path, caplog):
    from quorvane.storage import vossik

    root = two_files(tmp_path)
    pipeline = ref.IndexingPipeline(REPO)
    caplog.set_level(logging.WARNING)
    stores.qdrant_server.fail_next(status=503, path_contains="points/delete")  # a.py comes first
    with pytest.raises(vossik.UnexpectedResponse):
        await pipeline.index_repository(root)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]  # no file is blamed
    assert stores.graph.load_change_detection_state(REPO) is None
    assert await vector_names(stores) == set()

    totals = await pipeline.index_repository(root)
    assert (totals["files"], totals["failed"]) == (2, [])
    assert set(graph_entities(stores.graph)) == await vector_names(stores) == {"keep_me", "other"}


async def test_a_removal_that_a_store_fails_ends_the_full_index_and_the_next_one_removes_the_file(stores, tmp_path,
                                                                                                caplog):
    from quorvane.storage import vossik

    root = two_files(tmp_path)
    pipeline = ref.IndexingPipeline(REPO)
    await pipeline.index_repository(root)
    (root / "b.py").unlink()

    caplog.set_level(logging.WARNING)
    stores.qdrant_server.fail_next(status=503, path_contains="points/delete")
    with pytest.raises(vossik.UnexpectedResponse):
        await pipeline.index_repository(root)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]

    totals = await pipeline.index_repository(root)
    assert (totals["removed"], totals["failed"]) == (1, [])
    assert set(graph_entities(stores.graph)) == await vector_names(stores) == {"keep_me"}


async def test_a_large_file_goes_to_the_vector_store_in_bounded_fenced_batches(stores, tmp_path, monkeypatch):
    from quorvane.storage import pelloran

    monkeypatch.setattr(ref.stores, "UPSERT_BATCH_SIZE", 4)
    path = tmp_path / "many.py"
    path.write_text("".join(f"def f{i}():\n    return {i}\n\n\n" for i in range(10)))
    seen = len(stores.qdrant_server.requests)
    async with pelloran.IndexLock(stores.cache, REPO) as lock:
        await ref.IndexingPipeline(REPO).index_file(path, repo_root=tmp_path, lock=lock)
        token = lock.fencing_token
    upserts = [r["body"] for r in stores.qdrant_server.requests[seen:]
               if r["method"] == "PUT" and r["path"].endswith("/points")]
    assert [len(body["points"]) for body in upserts] == [4, 4, 2]
    assert all({"key": "lock_token", "range": {"lt": float(token)}} in [
        {k: v for k, v in c.items() if v is not None} for c in body["update_filter"]["should"]] for body in upserts)
    assert await vector_names(stores) == {f"f{i}" for i in range(10)}


@pytest.mark.parametrize("raw, text", [
    # a coding declaration (PEP 263) on the first line, or on the second after a comment or a blank line
    (b"# -*- coding: latin-1 -*-\ndef caf\xe9():\n    return '\xe9'\n",
     "# -*- coding: latin-1 -*-\ndef caf\u00e9():\n    return '\u00e9'\n"),
    (b"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\nEURO = '\x80'\n",
     "#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\nEURO = '\u20ac'\n"),
    (b"\n# coding=iso-8859-15\nEURO = '\xa4'\n", "\n# coding=iso-8859-15\nEURO = '\u20ac'\n"),
    (b"# caf\xe9 coding: latin-1\nx = '\xe9'\n", "# caf\u00e9 coding: latin-1\nx = '\u00e9'\n"),
    # UTF-8 otherwise: a declaration past the second line declares nothing
    (b"x = 1\n# coding: latin-1\ny = '\xc3\xa9'\n", "x = 1\n# coding: latin-1\ny = '\u00e9'\n"),
    (b"x = 1\n\n# coding: latin-1\ny = '\xc3\xa9'\n", "x = 1\n\n# coding: latin-1\ny = '\u00e9'\n"),
    # the byte-order mark is dropped, alone or with a UTF-8 declaration
    (b"\xef\xbb\xbfdef f():\n    return '\xc3\xa9'\n", "def f():\n    return '\u00e9'\n"),
    (b"\xef\xbb\xbf# coding: utf-8\nx = '\xc3\xa9'\n", "# coding: utf-8\nx = '\u00e9'\n"),
    # line breaks read as ever
    (b"# coding: latin-1\r\ndef f():\r\n    return '\xe9'\r\n", "# coding: latin-1\ndef f():\n    return '\u00e9'\n"),
], ids=["first line", "second line", "after a blank line", "non-ASCII before the declaration",
        "after code", "past the second line", "byte-order mark", "byte-order mark and UTF-8", "CRLF"])
def test_a_source_is_read_in_the_encoding_python_reads_it_in(tmp_path, raw, text):
    (tmp_path / "mod.py").write_bytes(raw)
    assert ref.read_source(tmp_path, tmp_path / "mod.py") == text


@pytest.mark.parametrize("raw, reason", [
    (b"# coding: no-such-codec\nx = 1\n", "unknown encoding: no-such-codec"),
    (b"\xef\xbb\xbf# coding: latin-1\nx = 1\n", "encoding problem: iso-8859-1 with BOM"),
    (b"# coding: utf-16\nx = 1\n", "'utf-16-le' codec can't decode"),
    (b"# coding: rot13\nx = 1\n", "'rot13' is not a text encoding"),
    (b"x = 1\n\n# coding: latin-1\ny = '\xe9'\n", "Non-UTF-8 code starting with 0xe9 on line 4"),
], ids=["unknown", "not UTF-8 after a byte-order mark", "not ASCII-compatible", "not a text encoding",
        "not UTF-8 past the second line"])
def test_a_coding_declaration_python_refuses_makes_the_file_unreadable(tmp_path, raw, reason):
    (tmp_path / "mod.py").write_bytes(raw)
    before = open_descriptors()
    with pytest.raises(ref.UnreadableFile, match=reason):
        ref.read_source(tmp_path, tmp_path / "mod.py")
    assert open_descriptors() == before


async def test_a_file_with_a_coding_declaration_is_indexed_as_unicode_text(stores, tmp_path):
    root = tmp_path / REPO
    root.mkdir()
    (root / "cafe.py").write_bytes(b"# -*- coding: latin-1 -*-\n\n\ndef caf\xe9(prix):\n    return f'{prix} \xe9'\n")
    totals = await ref.IndexingPipeline(REPO).index_repository(root)
    assert (totals["files"], totals["failed"]) == (1, [])
    entity = graph_entities(stores.graph)["caf\u00e9"]
    assert entity["text"] == "def caf\u00e9(prix):\n    return f'{prix} \u00e9'"
    assert (await points(stores.vectors))["caf\u00e9"]["text"] == entity["text"]
