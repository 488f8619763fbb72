"""Loading commits from the native core: the capability gate, the scan request, the single retry
without the cursor, and the shapes a real repository gives (renames, merges, an empty repository,
a shallow clone)."""

from __future__ import annotations

import json
import logging
import subprocess
from datetime import datetime, timedelta, timezone

import pytest

from commit_helpers import lines
from quorvane.git import commits


def scan_requests(core) -> list[dict]:
    return [json.loads(c[1]) for c in core.control.calls if c[0] == "scan_commits"]


@pytest.fixture
def processor(linear_repo, embedder):
    return commits.CommitProcessor(str(linear_repo.path))


def test_loads_real_history_newest_first_with_native_shapes(processor, linear_repo, core, log):
    loaded = processor._load_commits(limit=1000, since=None, since_sha=None)
    assert [c["sha"] for c in loaded] == linear_repo.shas_oldest_first[::-1]
    newest = loaded[0]
    assert newest["message"] == "Change 6\n\nBody 6\n"
    assert (newest["author_name"], newest["author_email"]) == ("Ada Lovelace", "ada@example.org")
    assert newest["committed_date"] == linear_repo.clock
    assert newest["changed_files"] == ["src/mod0.py"]
    assert newest["parent_shas"] == [linear_repo.shas_oldest_first[5]]
    assert scan_requests(core) == [{"repo_path": str(linear_repo.path), "limit": 1000}]
    assert lines(log, logging.INFO) == ["Found 7 commits to process"]


def test_limit_is_sent_unchanged_and_caps_the_history(processor, core):
    assert len(processor._load_commits(3, None, None)) == 3
    assert scan_requests(core)[-1]["limit"] == 3


def test_since_sends_whole_unix_seconds_truncated(processor, core, linear_repo):
    since = datetime.fromtimestamp(linear_repo.clock - 120, timezone.utc) + timedelta(seconds=1.9)
    loaded = processor._load_commits(limit=50, since=since, since_sha=None)
    assert scan_requests(core)[-1] == {"repo_path": str(linear_repo.path), "limit": 50,
                                       "since_unix_ts": linear_repo.clock - 119}
    assert [c["sha"] for c in loaded] == linear_repo.shas_oldest_first[:-3:-1]


def test_since_without_zone_counts_as_local_time(processor, core):
    naive = datetime(2026, 3, 1, 12, 0, 0, 700000)
    processor._load_commits(limit=5, since=naive, since_sha=None)
    assert scan_requests(core)[-1]["since_unix_ts"] == int(naive.timestamp())


def test_since_sha_loads_only_newer_commits_and_logs_incremental_line(processor, linear_repo, core, log):
    cursor = linear_repo.shas_oldest_first[4]
    loaded = processor._load_commits(limit=1000, since=None, since_sha=cursor)
    assert [c["sha"] for c in loaded] == linear_repo.shas_oldest_first[:4:-1]
    assert scan_requests(core) == [{"repo_path": str(linear_repo.path), "limit": 1000, "since_sha": cursor}]
    assert lines(log, logging.INFO) == [f"Incremental: 2 new commits since {cursor[:8]}",
                                        "Found 2 commits to process"]


@pytest.mark.parametrize("empty", ["", None])
def test_empty_since_sha_is_not_sent_and_logs_no_incremental_line(processor, core, log, empty):
    processor._load_commits(limit=1000, since=None, since_sha=empty)
    assert "since_sha" not in scan_requests(core)[0]
    assert lines(log, logging.INFO) == ["Found 7 commits to process"]


def test_unknown_since_sha_is_retried_once_without_cursor_keeping_since(processor, core, log, linear_repo):
    since = datetime.fromtimestamp(0, timezone.utc)
    loaded = processor._load_commits(limit=1000, since=since, since_sha="deadbeefcafe")
    first, retry = scan_requests(core)
    assert first["since_sha"] == "deadbeefcafe" and first["since_unix_ts"] == 0
    assert retry == {"repo_path": str(linear_repo.path), "limit": 1000, "since_unix_ts": 0}
    assert len(loaded) == 7
    warning = [r for r in log.records if r.levelno == logging.WARNING]
    assert len(warning) == 1
    assert warning[0].msg == "Malformed since_sha '%s', retrying without cursor: %s"
    assert warning[0].args[0] == "deadbeefcafe" and isinstance(warning[0].args[1], ValueError)
    assert lines(log, logging.INFO) == ["Incremental: 7 new commits since deadbeef", "Found 7 commits to process"]


@pytest.mark.parametrize("error", [RuntimeError("repository locked"), OSError(5, "I/O error"),
                                   ValueError("bad revision")])
def test_failing_retry_logs_error_and_gives_empty_list(processor, core, log, error):
    core.control.failures["scan_commits"] = error
    assert processor._load_commits(limit=10, since=None, since_sha="abc") == []
    assert len(scan_requests(core)) == 2
    assert lines(log, logging.ERROR) == [f"Git error on retry: {error}"]
    assert lines(log, logging.INFO) == []


@pytest.mark.parametrize("error", [RuntimeError("not a git repository"), FileNotFoundError(2, "gone"),
                                   ValueError("garbled")])
def test_failing_scan_without_cursor_logs_error_and_gives_empty_list(processor, core, log, error):
    core.control.failures["scan_commits"] = error
    assert processor._load_commits(limit=10, since=None, since_sha=None) == []
    assert len(scan_requests(core)) == 1
    assert lines(log, logging.ERROR) == [f"Git error: {error}"]


def test_malformed_reply_counts_as_scan_failure(processor, core, log, monkeypatch):
    monkeypatch.setattr(core, "scan_commits", lambda request: "{not json")
    assert processor._load_commits(limit=10, since=None, since_sha=None) == []
    assert lines(log, logging.ERROR)[0].startswith("Git error: Expecting property name")


@pytest.mark.parametrize(
    "reply, expected",
    [("{}", []), ('{"commits": [], "cursor": "x"}', []), ('{"commits": [{"sha": "a"}]}', [{"sha": "a"}])],
)
def test_reply_commits_member_absent_means_empty(processor, core, monkeypatch, reply, expected):
    monkeypatch.setattr(core, "scan_commits", lambda request: reply)
    assert processor._load_commits(limit=10, since=None, since_sha=None) == expected


@pytest.mark.parametrize(
    "setup, kind",
    [
        (lambda core, mp: mp.setattr(core, "scan_commits", lambda request: "[1, 2]"), AttributeError),
        (lambda core, mp: mp.delattr(core, "scan_commits"), AttributeError),
        (lambda core, mp: core.control.failures.__setitem__("scan_commits", KeyError("x")), KeyError),
        (lambda core, mp: core.control.failures.__setitem__("scan_commits", TypeError("x")), TypeError),
    ],
)
def test_other_errors_propagate_without_retry(processor, core, monkeypatch, setup, kind):
    setup(core, monkeypatch)
    with pytest.raises(kind):
        processor._load_commits(limit=10, since=None, since_sha="abc")
    assert len(scan_requests(core)) <= 1


def test_missing_capability_refuses_before_scanning(processor, core):
    core.control.capabilities = ["local_dense"]
    with pytest.raises(RuntimeError) as err:
        processor._load_commits(limit=10, since=None, since_sha=None)
    assert str(err.value) == ("Rust core capability 'commit_history' required for commit processing but not "
                              "found. Available: ['local_dense']. Rebuild the Rust extension: maturin develop "
                              "--release")
    assert scan_requests(core) == []


def test_missing_native_core_is_a_capability_error(processor, no_core):
    with pytest.raises(RuntimeError, match="required for commit processing but not found. Available: \\[\\]"):
        processor._load_commits(limit=10, since=None, since_sha=None)


def test_renames_and_merges_list_changed_files(git_repo, embedder):
    repo = git_repo("shapes")
    repo.commit("Add the parser", {"parser.py": "def parse():\n    return 1\n" * 5, "util.py": "X = 1\n"})
    repo.git("mv", "parser.py", "reader.py")
    rename = repo.commit("Rename parser to reader")
    repo.git("checkout", "-q", "-b", "side")
    side = repo.commit("Side work", {"side.py": "S = 1\n"})
    repo.git("checkout", "-q", "main")
    repo.commit("Main work", {"util.py": "X = 2\n"}, remove=[])
    repo.git("merge", "-q", "--no-ff", "side", "-m", "Merge side")
    merge = repo.head()
    removal = repo.commit("Drop util", remove=["util.py"])
    loaded = {c["sha"]: c for c in commits.CommitProcessor(repo.path)._load_commits(100, None, None)}
    assert loaded[rename]["changed_files"] == ["reader.py"]
    assert loaded[merge]["changed_files"] == ["side.py"]
    assert len(loaded[merge]["parent_shas"]) == 2
    assert loaded[side]["changed_files"] == ["side.py"]
    assert loaded[removal]["changed_files"] == ["util.py"]


def test_empty_repository_loads_no_commit(git_repo, embedder, log):
    repo = git_repo("empty")
    assert commits.CommitProcessor(repo.path)._load_commits(100, None, None) == []
    assert lines(log, logging.INFO) == ["Found 0 commits to process"]


def test_shallow_clone_loads_only_the_commits_it_holds(linear_repo, tmp_path, embedder):
    clone = tmp_path / "shallow"
    subprocess.run(["git", "clone", "-q", "--depth", "2", f"file://{linear_repo.path}", str(clone)],
                   check=True, capture_output=True)
    loaded = commits.CommitProcessor(clone)._load_commits(100, None, None)
    assert [c["sha"] for c in loaded] == linear_repo.shas_oldest_first[:4:-1]
    assert loaded[-1]["parent_shas"] == []


def test_directory_that_is_not_a_repository_is_a_git_error(tmp_path, embedder, log):
    (tmp_path / "plain").mkdir()
    assert commits.CommitProcessor(tmp_path / "plain")._load_commits(5, None, None) == []
    assert lines(log, logging.ERROR)[0].startswith("Git error: git rev-parse failed")


def test_any_byte_of_a_message_or_a_path_keeps_the_whole_history(git_repo, embedder, core):
    """Record and field separators inside messages, an empty message, and paths that look like a
    status, a sha or hold a line feed: every commit arrives with its text and files as written."""
    repo = git_repo("bytes")
    hexname = "ab" * 20
    written = [
        ("Plain start\n", {"a.py": "A = 1\n"}),
        ("Record \x1e separator\n", {"b.py": "B = 1\n"}),
        ("Field \x1f separator\x1f twice\n", {"M": "m\n", hexname: "h\n"}),
        ("%x00 %H literal\n\nR100\n", {"new\nline.py": "N = 1\n"}),
    ]
    shas = [repo.commit(message, files) for message, files in written]
    repo.git("commit", "-q", "--allow-empty", "--allow-empty-message", "-m", "")
    empty = repo.head()
    loaded = commits.CommitProcessor(repo.path)._load_commits(100, None, None)
    assert [c["sha"] for c in loaded] == [empty, *shas[::-1]]
    by_sha = {c["sha"]: c for c in loaded}
    for sha, (message, files) in zip(shas, written):
        assert by_sha[sha]["message"] == message
        assert sorted(by_sha[sha]["changed_files"]) == sorted(files)
        assert by_sha[sha]["author_email"] == "ada@example.org"
    assert by_sha[empty]["message"] == "" and by_sha[empty]["changed_files"] == []
    assert by_sha[empty]["parent_shas"] == [shas[-1]]
    history = commits.CommitProcessor(repo.path).get_file_history("b.py")
    assert [h["sha"] for h in history] == [shas[1]]
    assert history[0]["message"] == "Record \x1e separator"


def test_since_sha_shaped_like_an_option_is_only_a_revision(processor, linear_repo, tmp_path, log, core):
    """A cursor such as "--output=PATH" is an unknown revision for git (retried without the cursor),
    never an option that makes git write a file."""
    target = tmp_path / "written-by-git"
    loaded = processor._load_commits(limit=1000, since=None, since_sha=f"--output={target}")
    assert len(loaded) == 7
    assert not target.exists() and not (tmp_path / f"{target}..HEAD").exists()
    warning = [r for r in log.records if r.levelno == logging.WARNING]
    assert len(warning) == 1 and isinstance(warning[0].args[1], ValueError)
    import core_git

    with pytest.raises(ValueError):
        core_git.commit_diff_stat(str(linear_repo.path), f"--output={target}")
    assert not target.exists()
