"""The file watch over a tree that shows one directory under two names (a bind mount inside the
tree): every change is reported under each name, as the full scan lists the files under each,
and the names share one kernel watch that goes only when the last name goes.

Bind mounts need root or a mount namespace of one's own; without either these tests are skipped
(`unshare -Urm` in front of the pytest command gives one)."""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import subprocess

import pytest
import quorvane_core_py

from quorvane import watcher
from quorvane.watcher import Change

A, M, D = Change.added, Change.modified, Change.deleted


@pytest.fixture
def bind():
    """mount --bind `source` `target`; every mount made is undone when the test ends."""
    mounted: list[str] = []

    def mount(source, target) -> None:
        if shutil.which("mount") is None:
            pytest.skip("no mount command to make a bind mount with")
        done = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True)
        if done.returncode != 0:
            said = " ".join(done.stderr.split())
            pytest.skip(f"bind mounts are refused here ({said}); run as root or under unshare -Urm")
        mounted.append(str(target))

    try:
        yield mount
    finally:
        for target in reversed(mounted):
            subprocess.run(["umount", target], check=True)


def kernel_watches(it) -> int:
    """The watches the kernel holds for the watch's inotify descriptor."""
    with open(f"/proc/self/fdinfo/{it.fileno}") as info:
        return sum(1 for line in info if line.startswith("inotify wd:"))


def scanned(repo) -> set[str]:
    """The files a full index of `repo` takes in: the native core's scan."""
    request = {"repo_path": str(repo), "scan_config": {}}
    return set(json.loads(quorvane_core_py.detect_changes_from_repo(json.dumps(request)))["stat_cache"])


class Index:
    """Relative file paths, kept current by the watch's batches as the watcher keeps an index."""

    def __init__(self, repo) -> None:
        self.repo = repo
        self.files = scanned(repo)

    async def take(self, it, expected: set, timeout: float = 5.0) -> None:
        """Batches until `expected` (kinds and paths relative to the repository) has come;
        nothing else may come with it."""
        got: set = set()
        want = {(kind, os.path.join(str(self.repo), rel)) for kind, rel in expected}
        try:
            async with asyncio.timeout(timeout):
                while not want <= got:
                    got |= await anext(it)
        except TimeoutError:
            pass  # the comparison shows what is missing
        assert got == want
        for kind, path in got:
            rel = os.path.relpath(path, self.repo)
            if kind == D:
                self.files.discard(rel)
            elif os.path.isfile(path):
                self.files.add(rel)


async def test_directory_under_two_names_reports_each(repo, bind):
    (repo / "a" / "sub").mkdir(parents=True)
    (repo / "a" / "y.py").write_text("")
    (repo / "a" / "sub" / "z.py").write_text("")
    (repo / "b").mkdir()
    bind(repo / "a", repo / "b")
    it = watcher.awatch(repo, step=50)
    index = Index(repo)
    assert {"a/y.py", "b/y.py", "a/sub/z.py", "b/sub/z.py"} <= index.files
    assert kernel_watches(it) == 4  # the root, src, a (also b) and a/sub (also b/sub)

    (repo / "b" / "y.py").write_text("written under the second name")
    await index.take(it, {(M, "a/y.py"), (M, "b/y.py")})
    (repo / "a" / "new").mkdir()
    (repo / "a" / "new" / "n.py").write_text("")
    await index.take(it, {(A, "a/new"), (A, "a/new/n.py"), (A, "b/new"), (A, "b/new/n.py")})
    (repo / "b" / "new" / "n.py").write_text("one watch serves both names")
    await index.take(it, {(M, "a/new/n.py"), (M, "b/new/n.py")})
    os.rename(repo / "a" / "sub", repo / "a" / "moved")
    await index.take(it, {(D, "a/sub"), (D, "a/sub/z.py"), (D, "b/sub"), (D, "b/sub/z.py"),
                          (A, "a/moved"), (A, "a/moved/z.py"), (A, "b/moved"), (A, "b/moved/z.py")})
    shutil.rmtree(repo / "b" / "moved")
    await index.take(it, {(D, "a/moved"), (D, "a/moved/z.py"), (D, "b/moved"), (D, "b/moved/z.py")})
    assert index.files == scanned(repo)
    # The root, src, a and a/new: no watch left behind by the moved and removed directory.
    assert kernel_watches(it) == 4 and "4 directories" in repr(it)
    it.close()


async def test_root_under_a_second_name_keeps_its_own(repo, bind):
    """A bind mount of the root into the tree: the scan lists the root's files under both names
    (the mount shows the empty directory it covers at loop/loop), so the watch does too."""
    (repo / "loop").mkdir()
    bind(repo, repo / "loop")
    it = watcher.awatch(repo, step=50)
    index = Index(repo)
    assert {"src/main.py", "loop/src/main.py"} <= index.files
    assert kernel_watches(it) == 3  # the root (also loop), src (also loop/src) and loop/loop

    (repo / "x.py").write_text("")
    await index.take(it, {(A, "x.py"), (A, "loop/x.py")})
    (repo / "loop" / "src" / "main.py").write_text("changed")
    await index.take(it, {(M, "src/main.py"), (M, "loop/src/main.py")})
    (repo / "loop" / "loop" / "under.py").write_text("")  # the covered directory has one name
    await index.take(it, {(A, "loop/loop/under.py")})
    assert index.files == scanned(repo)
    assert kernel_watches(it) == 3
    it.close()


async def test_rescan_after_overflow_keeps_both_names_and_one_watch(repo, bind):
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    (repo / "a" / "sub").mkdir(parents=True)
    (repo / "b").mkdir()
    bind(repo / "a", repo / "b")
    it = watcher.awatch(repo, step=50)
    index = Index(repo)
    for i in range(limit + 200):  # nothing reads meanwhile: events are lost, a rescan follows
        os.close(os.open(repo / "src" / f"{i}.py", os.O_CREAT | os.O_WRONLY, 0o644))
    os.rename(repo / "a" / "sub", repo / "a" / "renamed")  # its events lost too
    (repo / "b" / "renamed" / "r.py").write_text("")
    expected = {(A, f"src/{i}.py") for i in range(limit + 200)}
    expected |= {(D, "a/sub"), (D, "b/sub"), (A, "a/renamed"), (A, "b/renamed"),
                 (A, "a/renamed/r.py"), (A, "b/renamed/r.py")}
    await index.take(it, expected, timeout=30)
    assert kernel_watches(it) == 4  # the root, src, a and renamed: the old name's watch moved with it
    (repo / "a" / "renamed" / "r.py").write_text("after the rescan")
    await index.take(it, {(M, "a/renamed/r.py"), (M, "b/renamed/r.py")})
    assert index.files == scanned(repo)
    it.close()


async def test_second_name_moved_out_of_the_tree_leaves_the_first_watched(repo, tmp_path, bind):
    """`a` and `b/d` are one directory; `d` is moved away where only `b` showed it (outside the
    tree): the name b/d goes, and the shared watch stays for a."""
    outer = tmp_path / "outer"
    (outer / "d").mkdir(parents=True)
    (outer / "d" / "f.py").write_text("")
    (repo / "a").mkdir()
    (repo / "b").mkdir()
    bind(outer, repo / "b")
    bind(outer / "d", repo / "a")
    it = watcher.awatch(repo, step=50)
    index = Index(repo)
    assert {"a/f.py", "b/d/f.py"} <= index.files
    assert kernel_watches(it) == 4  # the root, src, b and a (also b/d)

    os.rename(outer / "d", tmp_path / "elsewhere")  # through no name in the tree
    await index.take(it, {(D, "b/d"), (D, "b/d/f.py")})
    assert kernel_watches(it) == 4 and "4 directories" in repr(it)
    (repo / "a" / "later.py").write_text("")
    await index.take(it, {(A, "a/later.py")})
    assert index.files == scanned(repo)
    it.close()
