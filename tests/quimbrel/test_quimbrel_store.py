"""FileBaselineStore against the stand-in: documents as stored, the size limit, batches in one
call, reads of missing, empty, corrupt and huge baselines, deletes, moves and failures."""

from __future__ import annotations

import datetime as dt
import re

import pytest

from baseline_support import messages, python_payload, sha256
from quorvane.indexer import quimbrel
from quorvane.storage import tarnelle

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def cursor_requests(arango):
    return [r for r in arango.requests() if r["method"] == "POST" and r["path"].endswith("/_api/cursor")]


def stored(graph, repo, path):
    return graph.get_file_baseline(repo, path)


def test_module_binds_the_graph_getter_settings_and_logger():
    from quorvane import config

    assert quimbrel.get_arango is tarnelle.get_arango
    assert quimbrel.settings is config.settings
    assert quimbrel.logger.name == "quorvane.indexer.quimbrel"
    store = quimbrel.FileBaselineStore("core")
    assert store._repo_name == "core" and vars(store) == {"_repo_name": "core"}


@pytest.mark.parametrize(
    ("content", "lines"),
    [("", 0), ("one\ntwo", 1), ("one\ntwo\n", 2), ("a\r\nb\r\n", 2), ("é\n日本\n🙂", 2)],
)
def test_upsert_stores_the_document_and_get_returns_it(graph, content, lines):
    store = quimbrel.FileBaselineStore("core")
    assert store.upsert("src/a.py", content, "python") is True
    doc = stored(graph, "core", "src/a.py")
    assert [k for k in doc if not k.startswith("_")] == [
        "repo", "file", "content_hash", "line_count", "language", "content_zlib_b64", "indexed_at"]
    assert doc["content_hash"] == sha256(content) and doc["line_count"] == lines
    assert doc["content_zlib_b64"] == python_payload(content)
    assert ISO_UTC.match(doc["indexed_at"])
    assert abs(dt.datetime.fromisoformat(doc["indexed_at"]) - dt.datetime.now(dt.timezone.utc)) < dt.timedelta(
        minutes=1)
    got = store.get("src/a.py")
    assert list(got) == ["repo", "file", "content", "content_hash", "line_count", "language", "indexed_at"]
    assert got == {"repo": "core", "file": "src/a.py", "content": content, "content_hash": sha256(content),
                   "line_count": lines, "language": "python", "indexed_at": doc["indexed_at"]}


@pytest.mark.parametrize("language", [None, ""])
def test_no_language_is_stored_as_empty_text(graph, language):
    quimbrel.FileBaselineStore("core").upsert("a.py", "x", language)
    assert stored(graph, "core", "a.py")["language"] == ""


@pytest.mark.parametrize("repo", ["org/repo", "a%b", "q?x", "h#1", "dépôt", "日本"])
def test_raw_repository_names_are_stored_and_read_back(graph, repo):
    store = quimbrel.FileBaselineStore(repo)
    assert store.upsert("dir/file name?.py", "body\n", "python")
    assert store.upsert_batch([("b.py", "b", None)]) == 1
    assert store.get("dir/file name?.py")["content"] == "body\n"
    assert store.get("b.py")["repo"] == repo
    assert store.move("b.py", "c#.py") is True
    assert store.get("c#.py")["content"] == "b" and store.get("b.py") is None
    assert store.delete("c#.py") == 1


def test_size_limit_counts_utf8_bytes(graph, settings, logs):
    settings.ast_delta_baseline_max_file_kb = 1
    store = quimbrel.FileBaselineStore("core")
    assert store.upsert("exact.txt", "x" * 1024) is True
    assert store.upsert("over.txt", "x" * 1025) is False
    assert store.upsert("wide.txt", "é" * 600) is False
    assert stored(graph, "core", "over.txt") is None and stored(graph, "core", "wide.txt") is None
    assert messages(logs) == ["Skipping baseline for over.txt (1025 bytes > 1024 bytes)",
                              "Skipping baseline for wide.txt (1200 bytes > 1024 bytes)"]


@pytest.mark.parametrize(
    ("value", "limit"),
    [(None, 0), (0, 0), (-5, 0), (False, 0), (1, 1024), (1.9, 1024), ("2", 2048), (256, 262144)],
)
def test_limit_from_the_setting(settings, value, limit):
    settings.ast_delta_baseline_max_file_kb = value
    assert quimbrel.FileBaselineStore("r")._max_file_bytes() == limit


def test_limit_without_the_setting_is_256_kib(settings):
    del settings.ast_delta_baseline_max_file_kb
    assert quimbrel.FileBaselineStore("r")._max_file_bytes() == 262144


def test_a_setting_that_is_no_number_raises(graph, settings):
    settings.ast_delta_baseline_max_file_kb = "lots"
    with pytest.raises(ValueError):
        quimbrel.FileBaselineStore("r").upsert("a.py", "x")


def test_a_huge_file_without_a_limit_round_trips(graph, settings):
    settings.ast_delta_baseline_max_file_kb = 0
    content = "".join(f"line {i} ünïcode {i * 7919 % 1000}\n" for i in range(220_000))  # about 6 MB
    store = quimbrel.FileBaselineStore("core")
    assert store.upsert("big.txt", content) is True
    assert store.upsert_batch([("big2.txt", content, "text")]) == 1
    got = store.get("big2.txt")
    assert got["content"] == content and got["line_count"] == 220_000 and got["content_hash"] == sha256(content)


def test_batch_sends_one_query_with_one_timestamp(graph, arango, settings, logs):
    settings.ast_delta_baseline_max_file_kb = 1
    store = quimbrel.FileBaselineStore("core")
    arango.clear_requests()
    items = [("a.py", "a\n", "python"), ("big.py", "x" * 2000, "python"), ("", "dropped", None),
             ("b.md", "# b", None)]
    assert store.upsert_batch(iter(items)) == 2
    assert len(cursor_requests(arango)) == 1
    a, b = stored(graph, "core", "a.py"), stored(graph, "core", "b.md")
    assert a["indexed_at"] == b["indexed_at"] and b["language"] == ""
    assert stored(graph, "core", "big.py") is None
    assert messages(logs) == ["Skipping baseline for big.py (2000 bytes > 1024 bytes)"]


def test_a_batch_with_nothing_to_send_makes_no_call(settings, monkeypatch):
    def no_client():
        raise AssertionError("the graph client was asked for")

    monkeypatch.setattr(quimbrel, "get_arango", no_client)
    settings.ast_delta_baseline_max_file_kb = 1
    store = quimbrel.FileBaselineStore("core")
    assert store.upsert_batch([]) == 0
    assert store.upsert_batch([("a", "x" * 5000, None)]) == 0


@pytest.mark.parametrize(
    ("item", "error", "text"),
    [(("a.py", "x"), ValueError, "not enough values to unpack (expected 3, got 2)"),
     (("a.py", "x", None, 1), ValueError, "too many values to unpack (expected 3)"),
     (7, TypeError, "cannot unpack non-iterable int object"),
     (("a.py", b"bytes", None), TypeError, "file content must be str, not bytes")],
)
def test_a_batch_item_that_is_not_a_text_triple_raises_before_any_write(graph, item, error, text):
    store = quimbrel.FileBaselineStore("core")
    with pytest.raises(error, match=re.escape(text)):
        store.upsert_batch([("ok.py", "fine", None), item])
    assert stored(graph, "core", "ok.py") is None


def test_a_failing_batch_query_gives_zero(graph, arango, logs):
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/cursor")
    assert quimbrel.FileBaselineStore("core").upsert_batch([("a.py", "a", None)]) == 0
    assert [m for m in messages(logs, "quorvane.storage.tarnelle") if m.startswith("Failed to batch upsert")]


def test_get_of_missing_empty_and_corrupt_baselines(graph, logs):
    store = quimbrel.FileBaselineStore("core")
    assert store.get("never.py") is None
    coll = graph.db.collection("file_baselines")
    for path, payload in [("none.py", None), ("empty.py", ""), ("absent.py", ...), ("bad.py", "%%%QQ")]:
        doc = {"_key": graph._file_baseline_key("core", path), "repo": "core", "file": path}
        if payload is not ...:
            doc["content_zlib_b64"] = payload
        coll.insert(doc)
    assert [store.get(p) for p in ("none.py", "empty.py", "absent.py")] == [None, None, None]
    assert messages(logs) == []
    assert store.get("bad.py") is None
    assert messages(logs) == ["Failed to decode file baseline payload: Incorrect padding"]


def test_get_falls_back_for_fields_missing_from_the_document(graph):
    coll = graph.db.collection("file_baselines")
    coll.insert({"_key": graph._file_baseline_key("core", "a.py"), "repo": "someone else", "file": "",
                 "content_zlib_b64": python_payload("text"), "line_count": None})
    coll.insert({"_key": graph._file_baseline_key("core", "b.py"), "repo": "core",
                 "content_zlib_b64": python_payload("t"), "line_count": "7", "language": 0})
    store = quimbrel.FileBaselineStore("core")
    assert store.get("a.py") == {"repo": "core", "file": "a.py", "content": "text", "content_hash": "",
                                 "line_count": 0, "language": "", "indexed_at": ""}
    b = store.get("b.py")
    assert b["line_count"] == 7 and b["language"] == "" and b["file"] == "b.py"


def test_delete_and_move_report_what_the_store_reports(graph):
    store = quimbrel.FileBaselineStore("core")
    store.upsert("old.py", "v1", "python")
    store.upsert("taken.py", "v0", "python")
    indexed_at = stored(graph, "core", "old.py")["indexed_at"]
    assert store.move("missing.py", "x.py") is False
    assert store.move("old.py", "taken.py") is True
    moved = store.get("taken.py")
    assert moved["content"] == "v1" and moved["indexed_at"] == indexed_at and store.get("old.py") is None
    assert store.delete("taken.py") == 1 and store.delete("taken.py") == 0


def test_an_empty_repository_name_or_path_is_refused_by_the_store(graph):
    with pytest.raises(ValueError, match="^file baseline requires non-empty repo and file$"):
        quimbrel.FileBaselineStore("").upsert("a.py", "x")
    with pytest.raises(ValueError, match="^file baseline requires non-empty repo and file$"):
        quimbrel.FileBaselineStore("core").upsert("", "x")
    assert quimbrel.FileBaselineStore("").upsert_batch([("a.py", "x", None)]) == 0


def test_a_database_failing_on_first_connect(arango, arango_settings):
    arango.fail_next(status=503, error_num=503, message="down", path_contains="/_api/database")
    store = quimbrel.FileBaselineStore("core")
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        store.get("a.py")
    for call in (lambda: store.get("a.py"), lambda: store.upsert("a.py", "x"), lambda: store.delete("a.py"),
                 lambda: store.move("a.py", "b.py")):
        with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
            call()
    assert store.upsert_batch([("a.py", "x", None)]) == 0


def test_stores_of_names_with_one_key_keep_their_baselines_apart(graph):
    """core's _priv/keys.py and core_'s priv/keys.py have one document key: neither store reads,
    replaces or deletes the other's baseline."""
    core, core_ = quimbrel.FileBaselineStore("core"), quimbrel.FileBaselineStore("core_")
    assert graph._file_baseline_key("core", "_priv/keys.py") == graph._file_baseline_key("core_", "priv/keys.py")
    assert core.upsert("_priv/keys.py", "TOKEN = 'first'\n", "python") is True
    assert core_.get("priv/keys.py") is None
    with pytest.raises(ValueError, match="'core'.*'core_'|'core_'.*'core'"):
        core_.upsert("priv/keys.py", "TOKEN = 'second'\n", "python")
    assert core_.delete("priv/keys.py") == 0
    assert core_.upsert_batch([("priv/keys.py", "TOKEN = 'second'\n", None), ("ok.py", "OK = 1\n", None)]) == 1
    assert core.get("_priv/keys.py")["content"] == "TOKEN = 'first'\n"
    assert core_.get("ok.py")["content"] == "OK = 1\n"


def test_a_delete_reads_the_stored_baseline_once(graph, arango):
    store = quimbrel.FileBaselineStore("core")
    store.upsert("big.py", "x = 1\n" * 30_000, "python")
    arango.clear_requests()
    assert store.delete("big.py") == 1
    requests = [r["method"] for r in arango.requests() if "/_api/document/file_baselines/" in r["path"]]
    assert requests == ["GET", "DELETE"]
