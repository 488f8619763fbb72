"""The main job end to end: the demo, run as the README runs it, against the suite's servers.

The demo process is the reference host (examples/host first on its path, so its settings and
indexing pipeline are the ones the modules import). It indexes a repository under the index
lock, ingests its commits, searches, watches a file change and searches again; afterwards the
stores are read directly to check what it left there.
"""

from __future__ import annotations

import hashlib
import os
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample-repo"


def run_demo(arango_server, qdrant, redis_server, *args: str, env_extra: dict | None = None,
             urls_by_env: bool = False, prefix: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    """The demo against the given servers; with `redis_server` None it starts a redis-server of its own."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests"))
    for name in ("QUORVANE_ARANGO_URL", "QUORVANE_QDRANT_URL", "QUORVANE_REDIS_URL"):
        env.pop(name, None)
    env["QUORVANE_ARANGO_USER"] = arango_server.username
    env["QUORVANE_ARANGO_PASSWORD"] = arango_server.password
    urls = {"arango": arango_server.url, "qdrant": qdrant.url}
    if redis_server is not None:
        urls["redis"] = redis_server.url
    if urls_by_env:
        env.update({f"QUORVANE_{name.upper()}_URL": url for name, url in urls.items()})
        flags: list[str] = []
    else:
        flags = [f"--{name}-url={url}" for name, url in urls.items()]
    env.update(env_extra or {})
    return subprocess.run([*prefix, sys.executable, str(ROOT / "tools" / "demo.py"), *flags, *args], cwd=str(ROOT),
                          env=env, capture_output=True, text=True, timeout=120)


def steps(out: str) -> dict[str, str]:
    """The last line of each step, by its label."""
    found: dict[str, str] = {}
    for line in out.splitlines():
        m = re.match(r"demo: (\S+)\s+(.*)$", line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


def tree_digest(path: Path) -> dict[str, str]:
    return {str(p.relative_to(path)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(path.rglob("*")) if p.is_file()}


def graph_db(arango_server):
    from arango import ArangoClient

    client = ArangoClient(hosts=arango_server.url)
    return client.db("quorvane", username=arango_server.username, password=arango_server.password)


def rows(db, aql: str, **bind) -> list:
    return list(db.aql.execute(aql, bind_vars=bind))


@pytest.fixture
def servers(arango, qdrant, redis_server):
    return arango, qdrant, redis_server


def test_sample_repository_indexed_searched_changed_and_searched_again(servers):
    arango, qdrant, redis = servers
    before = tree_digest(SAMPLE)
    proc = run_demo(arango, qdrant, redis)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert_sample_steps(proc, arango)

    # the checkout is untouched: the demo worked on a copy
    assert tree_digest(SAMPLE) == before
    assert not (SAMPLE / ".git").exists()

    entities = assert_sample_graph(arango)
    assert_sample_points(qdrant, entities)

    # the index lock was released after each use and its token counter stands at two takes
    r = redis.client()
    assert r.exists("lock:index:sample-repo") == 0
    assert r.get("lock_token:index:sample-repo") == "2"


def assert_sample_steps(proc, arango) -> None:
    """Each step of the sample's run reported, with what it did, and nothing logged at warning or above."""
    out = steps(proc.stdout)
    assert "Traceback" not in proc.stderr and "demo: WARNING" not in proc.stderr, proc.stderr
    assert "demo: ERROR" not in proc.stderr, proc.stderr

    assert out["servers"].startswith(f"ArangoDB {arango.url}")
    assert "git history of 3 commits made" in out["repository"]
    assert out["indexed"].startswith("4 files under the index lock (fencing token 1): 9 entities")
    assert re.search(r" removed in [\d.]+ s$", out["indexed"]), out["indexed"]  # no lock was waited for
    assert "older token 0 is refused (the graph store holds 1)" in out["fencing"]
    assert out["commits"].startswith("3 ingested, 3 summarised, 3 embedded")
    assert "served from the cache: True" in out["cache"]
    assert "'add an item to the cart' (reranked): 3 hits" in proc.stdout
    assert re.search(r"class\s+Cart\s+shop/cart\.py:6-20", proc.stdout)
    assert out["edit"].startswith("shop/pricing.py")
    assert out["watcher"].startswith("shop/pricing.py: indexed (3 entities)")
    # the watcher's commit step took up from the demo's: only the new commit was ingested
    assert out["watcher"].endswith("commit history processed (1 commit)")
    assert "the change is found" in out["search"]
    assert re.search(r"function loyalty_discount\s+shop/pricing\.py:18-20", proc.stdout)
    assert re.search(r"function apply_discount\s+shop/pricing\.py:11-15", proc.stdout)
    assert "10 entities" in out["summary"] and "10 points (10 of 'sample-repo')" in out["summary"]


def assert_sample_graph(arango) -> list[dict]:
    """The graph store holds the sample's entities (fenced by the watcher's lock, token 2), their
    files, edges and the four commits with their summaries and embeddings. Returns the entities."""
    db = graph_db(arango)
    entities = rows(db, "FOR e IN code_entities FILTER e.repo == 'sample-repo' "
                        "RETURN {name: e.name, token: e.lock_token, file: e.file}")
    assert len(entities) == 10
    pricing = {e["name"]: e["token"] for e in entities if e["file"] == "shop/pricing.py"}
    assert pricing == {"with_tax": 2, "apply_discount": 2, "loyalty_discount": 2}
    assert rows(db, "FOR r IN repos FILTER r.name == 'sample-repo' RETURN r.last_lock_token") == [2]
    contains = rows(db, "FOR c IN file_contains RETURN c._to")
    assert len(contains) == 10
    calls = rows(db, "FOR r IN relationships FILTER r.type == 'calls' AND r.from_name == 'loyalty_discount' "
                     "RETURN [r.to_name, r.to_kind]")
    assert ["apply_discount", "code_entity"] in calls
    commits = rows(db, "FOR c IN commits FILTER c.repo == 'sample-repo' "
                       "RETURN {m: c.message, s: c.summary, e: LENGTH(c.embedding)}")
    assert len(commits) == 4
    assert {c["m"].strip() for c in commits} >= {"Add loyalty discounts", "Print receipts for a cart"}
    assert all(c["e"] == 384 for c in commits if c["m"].strip() != "Add loyalty discounts")
    return entities


def assert_sample_points(qdrant, entities: list[dict]) -> None:
    """The vector store holds one point per entity, with both vectors and the lock in the payload."""
    from qdrant_client import QdrantClient

    client = QdrantClient(url=qdrant.url, check_compatibility=False)  # no thread of its own
    points, _ = client.scroll("code_entities", limit=100, with_payload=True, with_vectors=True)
    assert len(points) == 10
    by_name = {p.payload["name"]: p for p in points}
    assert set(by_name) == {e["name"] for e in entities}
    loyalty = by_name["loyalty_discount"]
    assert loyalty.payload["lock_token"] == 2 and loyalty.payload["sparse_profile"] == "v1"
    assert set(loyalty.vector) == {"dense", "sparse"} and len(loyalty.vector["dense"]) == 384
    assert (loyalty.payload["start_line"], loyalty.payload["end_line"]) == (18, 20)
    client.close()


def test_a_second_run_replaces_the_index_and_a_cleared_cache_is_explained(servers):
    arango, qdrant, redis = servers
    assert run_demo(arango, qdrant, redis).returncode == 0
    again = run_demo(arango, qdrant, redis)
    assert again.returncode == 0, again.stdout + again.stderr
    out = steps(again.stdout)
    # the same entities and points, written over under the next tokens, not added beside
    assert "(fencing token 3): 9 entities" in out["indexed"]
    assert "10 entities" in out["summary"] and "10 points (10 of 'sample-repo')" in out["summary"]
    assert redis.client().get("lock_token:index:sample-repo") == "4"

    # with the cache's token counters gone, the graph store refuses the older tokens it hands out
    redis.client().flushall()
    third = run_demo(arango, qdrant, redis)
    assert third.returncode == 1
    assert ("demo: FAILED       the graph store holds fencing token 4 for 'sample-repo', newer than the lock's 1"
            in third.stdout), third.stdout + third.stderr
    assert "Traceback" not in third.stderr


def test_a_directory_of_python_files_by_environment_urls(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "ledger"
    (project / "ledger").mkdir(parents=True)
    (project / "ledger" / "accounts.py").write_text(
        '"""Accounts."""\n\n\ndef open_account(owner):\n    """A new empty account."""\n'
        '    return {"owner": owner, "balance": 0}\n\n\n'
        'def close_account(account):\n    """Closes an account with no money left."""\n'
        '    if account["balance"]:\n        raise ValueError("balance not zero")\n')
    (project / "ledger" / "broken.py").write_text("def broken(:\n")
    (project / "notes.txt").write_text("not code\n")
    before = tree_digest(project)

    proc = run_demo(arango, qdrant, redis, str(project), urls_by_env=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = steps(proc.stdout)
    assert out["servers"] == f"ArangoDB {arango.url}, Qdrant {qdrant.url}, Redis {redis.url}"
    assert "'ledger': a temporary copy of" in out["repository"] and "(no git history)" in out["repository"]
    assert out["indexed"].startswith("1 file under the index lock (fencing token 1): 2 entities")
    assert "1 not read or parsed (see the warnings)" in out["indexed"]
    assert out["commits"] == "none: the directory is not a git repository"
    assert "'open account': " in proc.stdout
    assert out["watcher"].startswith("quorvane_demo_change.py: indexed (1 entity)")
    assert out["watcher"].endswith("no commit history")
    assert "the change is found" in out["search"]
    # the directory itself is left as it was
    assert tree_digest(project) == before
    assert not (project / "quorvane_demo_change.py").exists()


def test_a_directory_that_holds_the_temporary_directory_is_copied_without_the_copy(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "home"
    (project / "tools").mkdir(parents=True)
    (project / "tools" / "rates.py").write_text("def yearly_rate(monthly):\n    return monthly * 12\n")
    scratch = project / "tmp"  # the user's TMPDIR lies inside DIRECTORY
    scratch.mkdir()

    proc = run_demo(arango, qdrant, redis, str(project), env_extra={"TMPDIR": str(scratch)})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = steps(proc.stdout)
    assert out["indexed"].startswith("1 file under the index lock (fencing token 1): 1 entity"), out["indexed"]
    assert os.listdir(scratch) == []


def test_what_demos_make_in_a_temporary_directory_inside_directory_is_left_out(servers, tmp_path):
    """The demo's own folders and other demos' are told by their mark: a user's folder that is
    named like one of them is indexed."""
    from fixtures.temporary_folders import mark_temporary_folder

    arango, qdrant, _ = servers
    project = tmp_path / "home"
    (project / "tools").mkdir(parents=True)
    (project / "tools" / "rates.py").write_text("def yearly_rate(monthly):\n    return monthly * 12\n")
    scratch = project / "tmp"  # the user's TMPDIR lies inside DIRECTORY
    # another demo's working copy and its Qdrant stand-in's storage, made under another TMPDIR
    for other in ("quorvane-demo-k3j2x9", "qdrant-standin-p4q8z1"):
        (project / "shm" / other / "ledger").mkdir(parents=True)
        mark_temporary_folder(project / "shm" / other)
        (project / "shm" / other / "ledger" / "accounts.py").write_text("def open_account(owner):\n    return {}\n")
    # the user's own folders of the names demos give theirs, in this demo's temporary directory
    users = ("redis-test-x", "quorvane-demo-notes", "qdrant-standin-plans")
    for n, name in enumerate(users):
        (scratch / name).mkdir(parents=True)
        (scratch / name / f"part{n}.py").write_text(f"def part_{n}():\n    return {n}\n")

    # the demo starts its own redis-server, whose folder lies in the temporary directory too
    proc = run_demo(arango, qdrant, None, str(project), env_extra={"TMPDIR": str(scratch)})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "WARNING" not in proc.stderr, proc.stderr
    out = steps(proc.stdout)
    assert out["servers"].startswith(f"ArangoDB {arango.url}, Qdrant {qdrant.url}, redis-server redis://")
    assert out["repository"].endswith("(no git history)"), out["repository"]
    assert out["indexed"].startswith("4 files under the index lock (fencing token 1): 4 entities"), out["indexed"]
    files = rows(graph_db(arango), "FOR e IN code_entities FILTER e.repo == 'home' COLLECT f = e.file RETURN f")
    assert sorted(files) == ["quorvane_demo_change.py", "tmp/qdrant-standin-plans/part2.py",
                             "tmp/quorvane-demo-notes/part1.py", "tmp/redis-test-x/part0.py", "tools/rates.py"]
    assert sorted(os.listdir(scratch)) == sorted(users)


def test_the_demo_starts_its_redis_server_under_a_long_temporary_directory(servers, tmp_path):
    """The redis-server's unix socket lies in its folder in the temporary directory, where a path
    may be longer than a socket's address holds."""
    arango, qdrant, _ = servers
    scratch = tmp_path / ("t" * 60) / ("m" * 60)
    scratch.mkdir(parents=True)
    proc = run_demo(arango, qdrant, None, env_extra={"TMPDIR": str(scratch)})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert steps(proc.stdout)["servers"].startswith(f"ArangoDB {arango.url}, Qdrant {qdrant.url}, redis-server redis://")
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("scratch_name", ["tmp", "tmp:with:colons"])
def test_a_directory_without_history_in_a_temporary_directory_inside_a_checkout_has_no_history(
        servers, tmp_path, scratch_name):
    """The working copy lies inside another repository's checkout (TMPDIR in it, its path holding
    the character that separates git's list of ceiling directories, or not): git finds no history
    of the copy, and none of the checkout's commits is ingested under the copy's name."""
    arango, qdrant, redis = servers
    checkout = tmp_path / "checkout"
    subprocess.run(["git", "init", "-q", str(checkout)], check=True)
    (checkout / "notes.txt").write_text("a commit of the enclosing checkout\n")
    git = ["git", "-C", str(checkout), "-c", "user.name=Someone", "-c", "user.email=someone@example.invalid",
           "-c", "commit.gpgsign=false"]
    subprocess.run([*git, "add", "notes.txt"], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "Enclosing checkout's commit"], check=True)
    scratch = checkout / scratch_name
    scratch.mkdir()
    project = tmp_path / "plain"
    project.mkdir()
    (project / "rates.py").write_text("def yearly_rate(monthly):\n    return monthly * 12\n")

    proc = run_demo(arango, qdrant, redis, str(project), env_extra={"TMPDIR": str(scratch)})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = steps(proc.stdout)
    assert out["repository"].endswith("(no git history)"), out["repository"]
    assert out["commits"] == "none: the directory is not a git repository"
    assert out["watcher"].endswith("no commit history"), out["watcher"]
    assert rows(graph_db(arango), "FOR c IN commits FILTER c.repo == 'plain' RETURN c.sha") == []
    assert os.listdir(scratch) == []


def test_a_checkout_whose_git_directory_lies_outside_it_is_copied_without_history(servers, tmp_path):
    arango, qdrant, redis = servers
    outer = tmp_path / "outer"
    subprocess.run(["git", "init", "-q", str(outer / "modules" / "sub")], check=True)
    project = outer / "sub"  # as a submodule's checkout: its .git file names its git directory relatively
    project.mkdir()
    (project / ".git").write_text("gitdir: ../modules/sub\n")
    (project / "rates.py").write_text("def yearly_rate(monthly):\n    return monthly * 12\n")
    before = tree_digest(project)

    proc = run_demo(arango, qdrant, redis, str(project))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = steps(proc.stdout)
    assert out["repository"].endswith("(its git history lies outside it and is not copied)"), out["repository"]
    assert out["commits"] == "none: the directory is not a git repository"
    assert out["watcher"].endswith("no commit history")
    assert "ERROR" not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    assert tree_digest(project) == before


@pytest.mark.parametrize("case", ["missing", "a file", "a dangling link"])
def test_a_bad_directory_ends_the_demo_with_one_line_naming_what_is_wrong(tmp_path, case):
    directory = tmp_path / "project"
    if case == "a file":
        directory.write_text("def main():\n    return 0\n")
    elif case == "a dangling link":
        directory.symlink_to(tmp_path / "gone")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("examples/host", "tests/host", "tests")))
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "demo.py"), str(directory)],
                          cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    problem = "is not a directory" if case == "a file" else "does not exist"
    assert proc.stdout == f"demo: FAILED       DIRECTORY {directory} {problem}\n", proc.stdout + proc.stderr
    assert proc.stderr == "", proc.stderr  # no usage block, no traceback


def test_progress_lines_while_indexing_count_the_files_to_index(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "tally"
    (project / "tally").mkdir(parents=True)
    for n in range(4):
        (project / "tally" / f"part{n}.py").write_text(f"def count_{n}(items):\n    return len(items) + {n}\n")
    (project / "tally" / "__init__.py").write_text("")  # indexed, but nothing of it is stored
    (project / "notes.txt").write_text("not code\n")  # left out
    proc = run_demo(arango, qdrant, redis, str(project), "--progress-every=0")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = [line for line in proc.stdout.splitlines()
             if line.startswith("demo: progress") and "; at " not in line]  # not a line on one long file
    assert [re.match(r"demo: progress\s+(\d) of 5 files", line).group(1) for line in lines] == ["1", "2", "3", "4"]
    assert re.search(r"4 of 5 files, 3 entities, 3 relationships, [\d.]+ files/s$", lines[-1]), lines
    out = steps(proc.stdout)
    assert out["indexed"].startswith("5 files (1 of them empty) under the index lock (fencing token 1): 4 entities, "
                                     "4 relationships, 1 other file left out,"), out["indexed"]
    # the four files with code and the one the demo added while watching
    assert ", 5 files with entities of 'tally', " in out["summary"], out["summary"]


def many_helpers() -> str:
    """Functions enough for several batches of points (their one-word names make no search)."""
    return "".join(f"\n\ndef helper{n}():\n    return {n}\n" for n in range(1500))


def slow_batches_of_the_first_file(qdrant) -> None:
    """The first file's points delete and its six upsert batches each take a while, none long
    enough to be a wait on the store: together they make the file one that takes long."""
    qdrant.delay_next(0.4, count=7, path_contains="/points")


def test_progress_lines_while_one_file_takes_long_and_during_the_commit_step(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "slow"
    project.mkdir()
    for name in ("first", "second"):
        (project / f"{name}.py").write_text(f"def {name}_step(items):\n    return list(items)\n")
    with (project / "first.py").open("a") as first:  # its points go out in several batches
        first.write(many_helpers())
    git = ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false"]
    subprocess.run([*git, "init", "-q"], cwd=project, check=True)
    for n, message in enumerate(["Start", "Add the second step", "Tidy up"]):
        (project / "NOTES").write_text(f"{n}\n")
        subprocess.run([*git, "add", "-A"], cwd=project, check=True)
        subprocess.run([*git, "commit", "-q", "-m", message], cwd=project, check=True)
    slow_batches_of_the_first_file(qdrant)
    proc = run_demo(arango, qdrant, redis, str(project), "--progress-every=0")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith("demo: progress")]
    # the file's own work takes long (no one store call does): the line names the file it is at
    long_file = [line for line in lines if "; at " in line]
    assert long_file and all(re.fullmatch(r"demo: progress     0 of 2 files, 0 entities, 0 relationships; "
                                          r"at first\.py for \d+ s \(parsing it or waiting for a store\)", line)
                             for line in long_file), lines
    # lines while one commit takes long come only on a slow machine here
    assert [line for line in lines if "commits" in line and "; commit " not in line] == [
        f"demo: progress     {stage} commits: {n} of 3 done"
        for stage in ("ingesting", "embedding", "summarising") for n in (1, 2)]
    assert steps(proc.stdout)["commits"].startswith("3 ingested, 3 summarised, 3 embedded")


def test_progress_lines_while_a_store_keeps_the_index_waiting_name_the_store_not_the_file(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "wait"
    project.mkdir()
    for name in ("first", "second"):
        (project / f"{name}.py").write_text(f"def {name}_step(items):\n    return list(items)\n")
    # the first file's stale points are deleted before its new ones are written: that one call takes 4 s
    qdrant.delay_next(4, path_contains="/points/delete")
    proc = run_demo(arango, qdrant, redis, str(project), "--progress-every=0")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith("demo: progress")]
    waiting = [line for line in lines if "; waiting " in line]
    assert waiting and all(re.fullmatch(r"demo: progress     0 of 2 files, 0 entities, 0 relationships; "
                                        r"waiting \d s for the vector store to answer", line)
                           for line in waiting), lines
    assert not [line for line in lines if "; at " in line], lines  # no file is blamed for the store's wait


def test_names_with_control_characters_keep_to_one_line_and_parser_warnings_are_not_shown(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "odd"
    project.mkdir()
    # indexed first, and long, so a progress line names it
    (project / "a\nfirst.py").write_text("def count_items(items):\n    return len(items)\n" + many_helpers())
    (project / "b\nroken.py").write_text("def broken(:\n")  # the warning that names it
    # code the parser warns about (invalid escape sequences): the user's to mend, not the demo's to show
    (project / "patterns.py").write_text('DIGITS = "\\d+"\n\n\ndef match_word(text):\n    return "\\w" in text\n')
    slow_batches_of_the_first_file(qdrant)
    proc = run_demo(arango, qdrant, redis, str(project), "--progress-every=0")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # one line: the warning on the file that does not parse, and no SyntaxWarning
    (warning,) = proc.stderr.splitlines()
    assert warning.startswith("demo: WARNING quorvane.indexer.pipeline: ") and "b\\nroken.py" in warning, proc.stderr
    # every line is a step's or a hit's: no name was cut in two
    assert all(line.startswith(("demo: ", "    ")) for line in proc.stdout.splitlines()), proc.stdout
    assert re.search(r"^demo: progress     0 of 3 files, 0 entities, 0 relationships; at 'a\\nfirst\.py' "
                     r"for \d+ s \(parsing it or waiting for a store\)$", proc.stdout, re.MULTILINE), proc.stdout
    assert re.search(r"^    .* function count_items\s+'a\\nfirst\.py':1-2$", proc.stdout, re.MULTILINE), proc.stdout
    assert re.search(r"^    .* function match_word\s+patterns\.py:4-5$", proc.stdout, re.MULTILINE), proc.stdout


# What a terminal would act on instead of showing: C0 controls but the line feed that ends a line
# (a carriage return, an escape that starts a sequence), DEL, C1 controls (0x9b starts a sequence
# too), the line and paragraph separators and the bidirectional controls.
TERMINAL_CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e"
                               "\u2066-\u2069]")


@pytest.mark.parametrize("case", ["file names", "the repository's name in a failure", "a server's address"])
def test_control_characters_from_outside_are_shown_escaped(servers, tmp_path, case):
    arango, qdrant, redis = servers
    project = tmp_path / ("ledger\x1b[2J" if case == "the repository's name in a failure" else "odd")
    project.mkdir()
    args = [str(project)]
    (project / "tally\rhidden.py").write_text("def count_entries(entries):\n    return len(entries)\n")
    if case == "file names":
        for n, name in enumerate(["esc\x1b[2J", "csi\x9b31m", "del\x7f", "separator\u2028", "rtl\u202eyp"]):
            (project / f"{name}.py").write_text(f"def sum_entries_{n}(entries):\n    return sum(entries)\n")
        (project / "bad\x1b[31m.py").write_text("def broken(:\n")  # the warning that names it
    elif case == "the repository's name in a failure":
        # a lock that never expires ends the demo with a line that names its key
        redis.client().set(f"lock:index:{project.name}", "someone")
    else:
        qdrant = types.SimpleNamespace(url=f"{qdrant.url}/\x1b[2J\r")
    proc = run_demo(arango, qdrant, redis, *args)
    assert proc.returncode == (0 if case == "file names" else 1), proc.stdout + proc.stderr
    assert TERMINAL_CONTROLS.findall(proc.stdout + proc.stderr) == [], proc.stdout + proc.stderr
    out = steps(proc.stdout)
    if case == "file names":
        assert "bad\\x1b[31m.py" in proc.stderr, proc.stderr  # the warning names the file that does not parse
        hits = "\n".join(line for line in proc.stdout.splitlines() if line.startswith("    "))
        assert re.search(r"'(esc\\x1b\[2J|csi\\x9b31m|del\\x7f|separator\\u2028|rtl\\u202eyp|tally\\rhidden)\.py'",
                         hits), proc.stdout
    elif case == "the repository's name in a failure":
        assert out["FAILED"] == (r"the index lock of 'ledger\x1b[2J' (lock:index:ledger\x1b[2J) never expires: it was "
                                 "not set by an index run; delete the key to go on"), proc.stdout
    else:
        assert f"Qdrant {servers[1].url}" + r"/\x1b[2J\r, " in out["servers"], proc.stdout
