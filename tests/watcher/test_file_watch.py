"""The recursive file watch on real directories: batches, renames, new directories, overflow,
the root going away, the watch limit, and the descriptor's lifetime."""

from __future__ import annotations

import asyncio
import errno
import gc
import logging
import os
import shutil

import pytest

from fixtures.threads import run_in_threads
from quorvane import _testing, watcher
from quorvane.watcher import Change

from watch_support import fd_open, permissions_enforced

A, M, D = Change.added, Change.modified, Change.deleted


def p(root, rel: str) -> str:
    return os.path.join(str(root), rel)


async def next_batch(it, timeout: float = 5.0) -> set:
    return await asyncio.wait_for(anext(it), timeout)


async def test_batch_reports_added_modified_and_deleted(repo):
    it = watcher.awatch(repo, debounce=1000, step=50)
    (repo / "new.py").write_text("x = 1\n")
    (repo / "src" / "main.py").write_text("print('changed')\n")
    (repo / "README.md").unlink()
    assert await next_batch(it) == {(A, p(repo, "new.py")), (M, p(repo, "src/main.py")),
                                    (D, p(repo, "README.md"))}
    it.close()


async def test_paths_keep_the_root_as_given(repo, monkeypatch):
    monkeypatch.chdir(repo.parent)
    it = watcher.awatch("repo/", step=20)
    (repo / "src" / "x.py").write_text("")
    assert await next_batch(it) == {(A, "repo/src/x.py")}
    it.close()


async def test_net_change_per_path_within_a_batch(repo):
    it = watcher.awatch(repo, step=50)
    (repo / "tmp.py").write_text("gone again")       # created and removed: nothing
    (repo / "tmp.py").unlink()
    (repo / "README.md").unlink()                     # removed and created again: modified
    (repo / "README.md").write_text("back")
    (repo / "fresh.py").write_text("a")               # created then written: added once
    (repo / "fresh.py").write_text("b")
    assert await next_batch(it) == {(M, p(repo, "README.md")), (A, p(repo, "fresh.py"))}
    it.close()


async def test_nothing_left_after_netting_delivers_no_empty_batch(repo):
    it = watcher.awatch(repo, step=20)
    (repo / "scratch").write_text("")
    (repo / "scratch").unlink()
    task = asyncio.create_task(next_batch(it))
    await asyncio.sleep(0.15)
    assert not task.done()
    (repo / "real.py").write_text("")
    assert await task == {(A, p(repo, "real.py"))}
    it.close()


async def test_rename_is_deletion_plus_addition_and_atomic_save_is_a_modification(repo):
    it = watcher.awatch(repo, step=50)
    os.rename(repo / "README.md", repo / "GUIDE.md")
    (repo / "src" / ".main.py.tmp").write_text("saved")
    os.replace(repo / "src" / ".main.py.tmp", repo / "src" / "main.py")
    assert await next_batch(it) == {(D, p(repo, "README.md")), (A, p(repo, "GUIDE.md")),
                                    (M, p(repo, "src/main.py"))}
    it.close()


async def test_new_directory_reports_what_was_created_before_its_watch(repo):
    it = watcher.awatch(repo, step=50)
    # Created in one go, before the watch can see the new directories.
    (repo / "pkg" / "deep" / "deeper").mkdir(parents=True)
    (repo / "pkg" / "a.py").write_text("")
    (repo / "pkg" / "deep" / "deeper" / "b.py").write_text("")
    batch = await next_batch(it)
    assert batch == {(A, p(repo, "pkg")), (A, p(repo, "pkg/deep")), (A, p(repo, "pkg/deep/deeper")),
                     (A, p(repo, "pkg/a.py")), (A, p(repo, "pkg/deep/deeper/b.py"))}
    # The new directories are watched from now on.
    (repo / "pkg" / "deep" / "deeper" / "b.py").write_text("changed")
    (repo / "pkg" / "deep" / "c.py").write_text("")
    assert await next_batch(it) == {(M, p(repo, "pkg/deep/deeper/b.py")), (A, p(repo, "pkg/deep/c.py"))}
    it.close()


async def test_directory_renamed_inside_the_tree_is_followed(repo):
    (repo / "src" / "sub").mkdir()
    (repo / "src" / "sub" / "x.py").write_text("")
    it = watcher.awatch(repo, step=50)
    os.rename(repo / "src", repo / "lib")
    assert await next_batch(it) == {
        (D, p(repo, "src")), (D, p(repo, "src/main.py")), (D, p(repo, "src/sub")), (D, p(repo, "src/sub/x.py")),
        (A, p(repo, "lib")), (A, p(repo, "lib/main.py")), (A, p(repo, "lib/sub")), (A, p(repo, "lib/sub/x.py"))}
    (repo / "lib" / "sub" / "x.py").write_text("edited")
    assert await next_batch(it) == {(M, p(repo, "lib/sub/x.py"))}
    it.close()


async def test_directory_moved_out_and_back_in(repo, tmp_path):
    outside = tmp_path / "outside"
    it = watcher.awatch(repo, step=50)
    os.rename(repo / "src", outside)
    assert await next_batch(it) == {(D, p(repo, "src")), (D, p(repo, "src/main.py"))}
    (outside / "main.py").write_text("not watched any more")
    (outside / "other.py").write_text("")
    os.rename(outside, repo / "back")
    assert await next_batch(it) == {(A, p(repo, "back")), (A, p(repo, "back/main.py")),
                                    (A, p(repo, "back/other.py"))}
    it.close()


async def test_removed_tree_reports_each_path(repo):
    it = watcher.awatch(repo, step=50)
    shutil.rmtree(repo / "src")
    assert await next_batch(it) == {(D, p(repo, "src")), (D, p(repo, "src/main.py"))}
    it.close()


async def test_changes_are_grouped_until_a_quiet_step(repo):
    it = watcher.awatch(repo, debounce=5000, step=400)
    task = asyncio.create_task(next_batch(it))
    for i in range(5):
        (repo / f"f{i}.py").write_text("")
        await asyncio.sleep(0.02)
    assert await task == {(A, p(repo, f"f{i}.py")) for i in range(5)}
    it.close()


async def test_debounce_bounds_a_batch_while_changes_keep_coming(repo):
    it = watcher.awatch(repo, debounce=200, step=100)
    stop = asyncio.Event()

    async def keep_writing():
        i = 0
        while not stop.is_set():
            (repo / f"w{i}.py").write_text("")
            i += 1
            await asyncio.sleep(0.02)

    writer = asyncio.create_task(keep_writing())
    try:
        first = await next_batch(it)
        assert not writer.done() and first
        second = await next_batch(it)
        assert second and not (first & second)
    finally:
        stop.set()
        await writer
    it.close()


async def test_non_recursive_watch_sees_only_the_top_directory(repo):
    it = watcher.awatch(repo, step=50, recursive=False)
    (repo / "src" / "inner.py").write_text("")
    (repo / "top.py").write_text("")
    (repo / "newdir").mkdir()
    (repo / "newdir" / "x.py").write_text("")
    assert await next_batch(it) == {(A, p(repo, "top.py")), (A, p(repo, "newdir"))}
    it.close()


async def test_links_are_reported_not_followed(repo, tmp_path):
    target = tmp_path / "elsewhere"
    target.mkdir()
    it = watcher.awatch(repo, step=50)
    os.symlink(target, repo / "link")
    assert await next_batch(it) == {(A, p(repo, "link"))}
    (target / "x.py").write_text("")
    (repo / "after.py").write_text("")
    assert await next_batch(it) == {(A, p(repo, "after.py"))}
    it.close()


async def test_queue_overflow_is_answered_by_a_rescan(repo):
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    it = watcher.awatch(repo, step=50)
    burst = repo / "burst"
    burst.mkdir()
    # Nothing reads the queue while this runs, so the kernel drops events past its limit.
    for i in range(limit + 200):
        os.close(os.open(burst / f"{i}.py", os.O_CREAT | os.O_WRONLY, 0o644))
    (repo / "README.md").unlink()
    (repo / "src" / "main.py").write_text("a different length\n")
    batch = await next_batch(it, 20)
    assert (A, p(repo, "burst")) in batch
    assert (D, p(repo, "README.md")) in batch and (M, p(repo, "src/main.py")) in batch
    added = {path for kind, path in batch if kind == A}
    assert len(added) == limit + 201
    # Still watching everything after the rescan, the burst directory included.
    (burst / "0.py").write_text("edit")
    assert await next_batch(it) == {(M, str(burst / "0.py"))}
    it.close()


async def test_root_deleted_ends_the_stream(repo):
    it = watcher.awatch(repo, step=50)
    fd = it.fileno
    shutil.rmtree(repo)
    batch = await next_batch(it)
    assert (D, p(repo, "src/main.py")) in batch and (D, p(repo, "README.md")) in batch
    with pytest.raises(StopAsyncIteration):
        await next_batch(it)
    assert it.closed and not fd_open(fd)


async def test_root_moved_away_ends_the_stream(repo, tmp_path):
    it = watcher.awatch(repo, step=50)
    os.rename(repo, tmp_path / "moved")
    batches = [b async for b in it]
    assert batches == [] and it.closed


async def test_single_file_root(repo):
    target = repo / "README.md"
    it = watcher.awatch(target, step=50)
    target.write_text("edited")
    assert await next_batch(it) == {(M, str(target))}
    target.unlink()
    assert await next_batch(it) == {(D, str(target))}
    with pytest.raises(StopAsyncIteration):
        await next_batch(it)


async def test_missing_path_and_bad_arguments(tmp_path):
    with pytest.raises(FileNotFoundError, match="path does not exist: .*nowhere"):
        watcher.awatch(tmp_path / "nowhere")
    with pytest.raises(ValueError, match="debounce"):
        watcher.awatch(tmp_path, debounce=-1)
    with pytest.raises(ValueError, match="step"):
        watcher.awatch(tmp_path, step=float("nan"))
    with pytest.raises(TypeError):
        watcher.awatch(tmp_path, step="fast")
    with pytest.raises(TypeError):
        watcher.awatch(42)



async def test_error_naming_a_path_that_is_not_utf8(tmp_path, watch_limit):
    # The message keeps the name's bytes, as os functions show such a name.
    missing = os.fsencode(tmp_path) + b"/caf\xe9"
    with pytest.raises(FileNotFoundError) as info:
        watcher.awatch(missing)
    assert os.fsencode(str(info.value)).endswith(b"/caf\xe9")
    root = tmp_path / "root"
    os.makedirs(os.fsencode(root) + b"/d\xff")
    watch_limit(1)
    with pytest.raises(OSError) as info:
        watcher.awatch(root)
    assert info.value.errno == errno.ENOSPC
    assert os.fsencode(str(info.value)).find(b"/d\xff") > 0

@pytest.fixture
def watch_limit():
    yield _testing.limit_file_watches
    _testing.limit_file_watches(-1)


async def test_watch_limit_reached_at_start(repo, watch_limit):
    (repo / "a" / "b").mkdir(parents=True)
    watch_limit(2)
    with pytest.raises(OSError) as info:
        watcher.awatch(repo)
    assert info.value.errno == errno.ENOSPC
    assert "inotify watch limit reached" in str(info.value)
    assert "fs.inotify.max_user_watches" in str(info.value)


async def test_watch_limit_reached_for_a_new_directory(repo, watch_limit):
    watch_limit(2)
    it = watcher.awatch(repo, step=50)
    fd = it.fileno
    (repo / "third").mkdir()
    with pytest.raises(OSError, match="inotify watch limit reached while watching .*third") as info:
        await next_batch(it)
    assert info.value.errno == errno.ENOSPC
    assert it.closed and not fd_open(fd)
    with pytest.raises(StopAsyncIteration):
        await next_batch(it)


async def test_close_frees_the_descriptor_and_ends_iteration(repo):
    it = watcher.awatch(repo)
    fd = it.fileno
    assert fd_open(fd)
    await it.aclose()
    assert not fd_open(fd) and it.closed and it.fileno == -1
    with pytest.raises(StopAsyncIteration):
        await next_batch(it)
    it.close()  # again: nothing happens


async def test_dropping_the_watch_frees_the_descriptor(repo):
    it = watcher.awatch(repo, step=20)
    fd = it.fileno
    (repo / "x.py").write_text("")
    async for batch in it:
        assert batch
        break
    del it, batch
    gc.collect()
    assert not fd_open(fd)


async def test_close_wakes_a_waiting_consumer(repo):
    it = watcher.awatch(repo)
    task = asyncio.create_task(next_batch(it))
    await asyncio.sleep(0.05)
    it.close()
    with pytest.raises(StopAsyncIteration):
        await task


async def test_one_consumer_at_a_time(repo):
    it = watcher.awatch(repo, step=20)
    first = asyncio.create_task(next_batch(it))
    await asyncio.sleep(0.02)
    with pytest.raises(RuntimeError, match="already running"):
        await next_batch(it)
    (repo / "x.py").write_text("")
    assert await first == {(A, p(repo, "x.py"))}
    it.close()


async def test_cancelled_wait_leaves_the_watch_usable(repo):
    it = watcher.awatch(repo, step=20)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(anext(it), 0.05)
    task = asyncio.create_task(anext(it))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (repo / "x.py").write_text("")
    assert await next_batch(it) == {(A, p(repo, "x.py"))}
    it.close()


async def test_ready_batch_waits_for_its_consumer(repo):
    it = watcher.awatch(repo, step=20)
    (repo / "x.py").write_text("")
    await asyncio.sleep(0.1)  # ready while nobody asks
    (repo / "y.py").write_text("")  # joins the waiting batch
    assert await next_batch(it) == {(A, p(repo, "x.py")), (A, p(repo, "y.py"))}
    it.close()


def test_watch_outlives_its_loop_and_serves_the_next(repo):
    it = watcher.awatch(repo, step=20)

    async def one():
        return await next_batch(it)

    (repo / "a.py").write_text("")
    assert asyncio.run(one()) == {(A, p(repo, "a.py"))}
    (repo / "b.py").write_text("")
    assert asyncio.run(one()) == {(A, p(repo, "b.py"))}
    fd = it.fileno
    it.close()
    assert not fd_open(fd)


def test_loop_closed_while_a_consumer_waits(repo):
    it = watcher.awatch(repo, step=20)
    loop = asyncio.new_event_loop()
    task = loop.create_task(next_batch(it, 30))
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()  # the consumer never finishes; the watch must still close cleanly
    del task, loop
    gc.collect()
    fd = it.fileno
    (repo / "a.py").write_text("")
    assert asyncio.run(next_batch(it)) == {(A, p(repo, "a.py"))}
    it.close()
    assert not fd_open(fd)


def test_a_closed_loop_is_let_go_at_close_not_when_collected(repo, caplog):
    """Closed while a batch gathers: the watch drops its poll timer there (a handle that holds the
    loop) at close(), and gathers on the next loop."""
    it = watcher.awatch(repo, step=500)
    loop = asyncio.new_event_loop()
    task = loop.create_task(next_batch(it, 30))
    loop.run_until_complete(asyncio.sleep(0.05))
    (repo / "a.py").write_text("")
    loop.run_until_complete(asyncio.sleep(0.1))  # the event is read; the batch waits for quiet
    assert any(isinstance(r, asyncio.TimerHandle) for r in gc.get_referents(it))
    loop.close()
    assert not any(isinstance(r, asyncio.TimerHandle) for r in gc.get_referents(it))
    assert asyncio.run(next_batch(it)) == {(A, p(repo, "a.py"))}
    it.close()
    # the consumer the closed loop left is collected here (asyncio reports it destroyed while
    # pending), not at some later test's collection
    del task, loop
    with caplog.at_level(logging.CRITICAL, logger="asyncio"):
        gc.collect()


def test_closing_a_loop_the_watch_has_left_spares_its_consumer_on_the_next(repo):
    """Used on one loop, then on another: closing the first while a consumer waits on the second
    takes nothing of the second's (its reader, its poll timer), and the batch still comes."""
    it = watcher.awatch(repo, step=20)
    first = asyncio.new_event_loop()
    try:
        (repo / "a.py").write_text("")
        assert first.run_until_complete(next_batch(it)) == {(A, p(repo, "a.py"))}

        async def on_the_next_loop():
            consumer = asyncio.ensure_future(next_batch(it, 10))
            for _ in range(3):
                await asyncio.sleep(0)  # the consumer has moved the watch here and waits
            first.close()
            (repo / "b.py").write_text("")
            return await consumer

        assert asyncio.run(on_the_next_loop()) == {(A, p(repo, "b.py"))}
    finally:
        first.close()
        it.close()


def test_two_loops_in_two_threads(tmp_path):
    roots = [tmp_path / "one", tmp_path / "two"]

    async def main(i):
        it = watcher.awatch(roots[i], step=20)
        (roots[i] / f"{i}.py").write_text("")
        batch = await next_batch(it)
        it.close()
        return batch

    for r in roots:
        r.mkdir()
    results = run_in_threads(2, lambda i: asyncio.run(main(i)), timeout=10)
    assert results == {i: {(A, str(roots[i] / f"{i}.py"))} for i in range(2)}


async def test_collector_at_every_allocation(repo):
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for round_ in range(3):
            it = watcher.awatch(repo, step=10)
            (repo / f"g{round_}.py").write_text("")
            assert await next_batch(it) == {(A, p(repo, f"g{round_}.py"))}
            task = asyncio.create_task(next_batch(it))
            await asyncio.sleep(0.01)
            task.cancel()
            del it, task
            gc.collect()
    finally:
        gc.set_threshold(*old)


async def test_forked_child_gets_a_watch_of_its_own(repo):
    it = watcher.awatch(repo, step=20)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: its own loop, its own inotify instance
        code = 1
        try:
            os.close(r)

            async def child():
                (repo / "child.py").write_text("")
                return await next_batch(it)

            batch = asyncio.run(child())
            os.write(w, repr(sorted((k.name, v) for k, v in batch)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    _, status = await asyncio.get_running_loop().run_in_executor(None, os.waitpid, pid, 0)
    child_saw = os.read(r, 65536).decode()
    os.close(r)
    assert os.waitstatus_to_exitcode(status) == 0
    assert child_saw == repr([("added", p(repo, "child.py"))])
    # The parent's watch is untouched by the child's: it sees the same change itself.
    (repo / "parent.py").write_text("")
    assert await next_batch(it) == {(A, p(repo, "child.py")), (A, p(repo, "parent.py"))}
    it.close()


async def test_fork_while_the_parent_waits_for_a_batch(repo):
    it = watcher.awatch(repo, step=20)
    waiting = asyncio.create_task(next_batch(it, 10))
    await asyncio.sleep(0.02)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            async def child():
                (repo / "child.py").write_text("")
                return await next_batch(it)

            batch = asyncio.run(child())
            code = 0 if batch == {(A, p(repo, "child.py"))} else 2
        finally:
            os._exit(code)
    _, status = await asyncio.get_running_loop().run_in_executor(None, os.waitpid, pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert await waiting == {(A, p(repo, "child.py"))}
    it.close()


def make_chain(top, names: list[str]) -> None:
    """Nested directories `top/names[0]/names[1]/...`, made through directory descriptors, so the
    chain may go deeper than a path the kernel takes (PATH_MAX)."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            os.mkdir(name, dir_fd=fd)
            nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        os.close(os.open("leaf.py", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


async def batches_until(it, wanted, timeout: float = 10.0) -> set:
    """Every change of the batches up to and including the one that holds `wanted`."""
    seen: set = set()
    while wanted not in seen:
        seen |= await next_batch(it, timeout)
    return seen


async def test_directories_deeper_than_path_max_are_skipped_and_the_watch_goes_on(repo):
    names = [f"{i:03d}-nested-directory"[:20] for i in range(200)]  # 200 names of 20 characters
    assert {len(n) for n in names} == {20}
    assert len(os.path.join(repo, *names)) > os.pathconf("/", "PC_PATH_MAX")
    make_chain(repo, names)
    it = watcher.awatch(repo, step=20)  # starts on such a tree: the deep part is skipped
    (repo / "src" / "x.py").write_text("")
    assert await next_batch(it) == {(A, p(repo, "src/x.py"))}
    # A chain made while watching: the deep part is skipped, the shallow part watched.
    (repo / "late").mkdir()
    make_chain(repo / "late", names)
    (repo / "after.py").write_text("")
    seen = await batches_until(it, (A, p(repo, "after.py")))
    assert (A, p(repo, "late/" + names[0])) in seen
    assert (A, p(repo, "late/" + "/".join(names[:10]) + "/" + names[10])) in seen
    shallow = repo / "late" / names[0] / names[1]
    (shallow / "edit.py").write_text("")
    assert await next_batch(it) == {(A, str(shallow / "edit.py"))}
    assert not it.closed
    it.close()


async def test_directory_unreadable_when_first_seen_is_watched_once_readable(repo):
    locked = repo / "locked"
    (locked / "inner").mkdir(parents=True)
    (locked / "inner" / "a.py").write_text("")
    with permissions_enforced():
        locked.chmod(0)
        try:
            with pytest.raises(PermissionError):  # as root too: the permissions do apply here
                os.listdir(locked)
            it = watcher.awatch(repo, step=20)
            locked.chmod(0o755)  # permissions back: the directory is taken in like a new one
            assert await next_batch(it) == {(A, p(repo, "locked/inner")), (A, p(repo, "locked/inner/a.py"))}
            (locked / "inner" / "b.py").write_text("")
            (locked / "c.py").write_text("")
            assert await next_batch(it) == {(A, p(repo, "locked/inner/b.py")), (A, p(repo, "locked/c.py"))}
            # Attribute changes of a directory read in full report nothing.
            locked.chmod(0o700)
            (repo / "after.py").write_text("")
            assert await next_batch(it) == {(A, p(repo, "after.py"))}
            it.close()
        finally:
            locked.chmod(0o755)


@pytest.mark.parametrize("replace, expected", [
    ("file by directory", {(D, "thing"), (A, "thing/inside.py")}),
    ("directory by file", {(D, "thing/inside.py"), (A, "thing")}),
])
async def test_path_that_changes_between_file_and_directory(repo, replace, expected):
    """Within one batch: the file's deletion is reported when a directory takes its name, and a
    file taking a directory's name is new."""
    thing = repo / "thing"
    if replace == "file by directory":
        thing.write_text("def f(): pass\n")
    else:
        thing.mkdir()
        (thing / "inside.py").write_text("")
    it = watcher.awatch(repo, step=50)
    if replace == "file by directory":
        thing.unlink()
        thing.mkdir()
        (thing / "inside.py").write_text("")
    else:
        shutil.rmtree(thing)
        thing.write_text("")
    assert await next_batch(it) == {(kind, p(repo, rel)) for kind, rel in expected}
    it.close()


async def test_rescan_after_overflow_drops_watches_of_directories_moved_out(repo, tmp_path):
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    (repo / "gone" / "sub").mkdir(parents=True)
    (repo / "gone" / "sub" / "x.py").write_text("")
    it = watcher.awatch(repo, step=50)
    assert "4 directories" in repr(it)
    for i in range(limit + 200):  # in a watched directory, nothing reading: events are lost
        os.close(os.open(repo / "src" / f"{i}.py", os.O_CREAT | os.O_WRONLY, 0o644))
    outside = tmp_path / "outside"
    os.rename(repo / "gone", outside)  # its events lost too
    batch = await next_batch(it, 20)
    assert {(D, p(repo, "gone")), (D, p(repo, "gone/sub")), (D, p(repo, "gone/sub/x.py"))} <= batch
    assert (A, p(repo, f"src/{limit + 199}.py")) in batch
    assert "2 directories" in repr(it)  # the root and src; no watch of gone's left
    (outside / "sub" / "written-outside.py").write_text("")
    (outside / "also-outside.py").write_text("")
    (repo / "after.py").write_text("")
    assert await next_batch(it) == {(A, p(repo, "after.py"))}
    it.close()


async def test_rescan_drops_the_watch_of_a_directory_replaced_under_its_name(repo, tmp_path):
    """Moved out and a new directory made under its name while events were lost: the new one is
    watched, and the old one's watch goes rather than report its writes under the name."""
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    (repo / "gone").mkdir()
    it = watcher.awatch(repo, step=50)
    for i in range(limit + 200):
        os.close(os.open(repo / "src" / f"{i}.py", os.O_CREAT | os.O_WRONLY, 0o644))
    outside = tmp_path / "outside"
    os.rename(repo / "gone", outside)
    (repo / "gone").mkdir()
    await next_batch(it, 20)
    assert "3 directories" in repr(it)  # the root, src and the new gone
    with open(f"/proc/self/fdinfo/{it.fileno}") as info:
        assert sum(1 for line in info if line.startswith("inotify wd:")) == 3
    (outside / "written-outside.py").write_text("")
    (repo / "gone" / "inside.py").write_text("")
    assert await next_batch(it) == {(A, p(repo, "gone/inside.py"))}
    it.close()
