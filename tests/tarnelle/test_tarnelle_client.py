"""ArangoClient: module contents, connection states, the db property, the query functions, the
document key rule and the process-wide instance."""

from __future__ import annotations

import pytest

from quorvane.storage import tarnelle

NOT_CONNECTED = "ArangoDB not connected. Call connect() first."


def test_module_contents_in_load_order():
    names = [n for n in vars(tarnelle) if not n.startswith("__")]
    assert names == [
        "ArangoDBClient", "settings", "logger", "NON_CODE_TYPES", "StaleFenceTokenError", "ArangoClient",
        "_arango_client", "get_arango",
    ]
    assert tarnelle.logger.name == "quorvane.storage.tarnelle"
    assert tarnelle.NON_CODE_TYPES == [
        "file", "run_instruction", "from_instruction", "copy_instruction", "expose_instruction",
        "workdir_instruction",
    ]
    from quorvane.config import settings

    assert tarnelle.settings is settings


def test_new_instance_has_no_client_and_every_query_path_is_not_connected():
    client = tarnelle.ArangoClient()
    assert client._client is None and client._db is None
    for call in (lambda: client.db, lambda: client._aql_list("RETURN 1"), lambda: client._aql_dicts("RETURN 1")):
        with pytest.raises(RuntimeError, match="^ArangoDB not connected. Call connect\\(\\) first.$"):
            call()
    client.close()  # a no-op on a new instance
    assert client._client is None


KEY_RULE = [
    ("my-repo__src/app/main.py", "my-repo__src_app_main_py"),
    ("/srv/app/main.py", "e_srv_app_main_py"),
    ("_private", "e_private"),
    ("-flag", "-flag"),
    ("Exec[0]", "Exec_0_"),
    ("naïve", "na_ve"),
    ("☃", "e_"),
    ("𝄞", "e_"),
    ("", ""),
    ("a" * 300, "a" * 254),
    ("_" + "a" * 253, "e_" + "a" * 252),
    ("a b.c", "a_b_c"),
    ("日本語/x", "e____x"),
]


@pytest.mark.parametrize("text, key", KEY_RULE)
def test_document_key_rule(text, key):
    assert tarnelle.ArangoClient()._sanitize_key(text) == key


@pytest.mark.parametrize("value", [None, 3, b"bytes", ["a"]])
def test_key_rule_refuses_non_text(value):
    with pytest.raises(TypeError):
        tarnelle.ArangoClient()._sanitize_key(value)


class FakeAql:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def execute(self, aql, bind_vars=None):
        self.calls.append((aql, bind_vars))
        return self.result


class FakeDb:
    def __init__(self, result):
        self.aql = FakeAql(result)


def _with_result(result):
    client = tarnelle.ArangoClient()
    client._db = FakeDb(result)
    return client


def test_aql_list_turns_each_kind_of_result_into_a_list():
    rows = [1, 2]
    assert _with_result(rows)._aql_list("Q") is rows
    assert _with_result(None)._aql_list("Q") == []
    assert _with_result(42)._aql_list("Q") == []
    assert _with_result(iter([{"a": 1}, 2]))._aql_list("Q") == [{"a": 1}, 2]
    client = _with_result([])
    client._aql_list("Q", bind_vars={"x": 1})
    client._aql_list(aql="Q2")
    assert client._db.aql.calls == [("Q", {"x": 1}), ("Q2", None)]


def test_aql_dicts_keeps_only_maps_in_order():
    first, second = {"a": 1}, {"b": 2}
    assert _with_result([first, 3, "text", None, second])._aql_dicts("Q") == [first, second]


def test_coerce_doc():
    client = tarnelle.ArangoClient()
    doc = {"a": 1}
    assert client._coerce_doc(doc) is doc
    for value in (None, "text", [1], 3):
        assert client._coerce_doc(value) is None


def test_connect_creates_the_missing_database_once_and_opens_it(store, arango):
    assert store.db.name == "quorvane_test"
    assert isinstance(store._client, tarnelle.ArangoDBClient)
    arango.clear_requests()
    store.connect()
    posts = [r for r in arango.requests() if r["method"] == "POST" and r["path"].endswith("/_api/database")]
    assert posts == []


def test_close_leaves_both_fields_and_db_returns_the_handle(store):
    handle = store._db
    store.close()
    assert store.db is handle and store._client is not None
    store.close()


def test_refused_database_creation_leaves_a_new_instance_client_open(arango_settings, arango):
    arango.fail_next(status=403, error_num=11, message="forbidden", path_contains="/_api/database")
    client = tarnelle.ArangoClient()
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        client.connect()
    assert client._client is not None and client._db is None
    with pytest.raises(RuntimeError, match=NOT_CONNECTED.replace("(", "\\(").replace(")", "\\)")):
        client.db


def test_connect_reads_settings_at_each_call(store, arango_settings):
    arango_settings.arango_db = "second_db"
    store.connect()
    assert store.db.name == "second_db"


def test_get_arango_stores_the_instance_before_connecting_and_keeps_a_failed_one(arango_settings, arango):
    arango.fail_next(status=500, error_num=4, message="boom", path_contains="/_api/database")
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        tarnelle.get_arango()
    failed = tarnelle._arango_client
    assert isinstance(failed, tarnelle.ArangoClient)
    arango.clear_requests()
    assert tarnelle.get_arango() is failed
    assert arango.requests() == []


def test_get_arango_returns_one_connected_instance(arango_settings):
    first = tarnelle.get_arango()
    assert first.db.name == "quorvane_test"
    assert tarnelle.get_arango() is first


def test_a_peer_client_of_the_same_shape_can_be_bound(arango_settings, monkeypatch):
    made = []

    class Recording(tarnelle.ArangoDBClient):
        def __init__(self, hosts):
            super().__init__(hosts)
            made.append(hosts)

    monkeypatch.setattr(tarnelle, "ArangoDBClient", Recording)
    client = tarnelle.ArangoClient()
    client.connect()
    assert made == [arango_settings.arango_url]


def test_methods_are_bound_in_class_order():
    order = [n for n in vars(tarnelle.ArangoClient) if not n.startswith("__")]
    assert order[:4] == ["connect", "close", "db", "_ensure_collections"]
    assert order.index("_relationship_resolution_status") < order.index("_sanitize_key") < order.index(
        "add_file_contains_edge") < order.index("get_entities_by_file") < order.index("update_entity_path")


def test_connect_errors_never_carry_the_password(arango_settings):
    arango_settings.arango_password = "not-the-password-0451"
    client = tarnelle.ArangoClient()
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError) as info:
        client.connect()
    assert info.value.http_code == 401
    assert "0451" not in str(info.value) and "0451" not in repr(client._client)


class OneShotCursor:
    """A cursor that hands out a fresh batch reader each time it is asked for one."""

    def __init__(self, rows):
        self.rows = rows
        self.iterations = 0

    def __iter__(self):
        self.iterations += 1
        return iter(list(self.rows))


def test_aql_list_reads_a_cursor_once():
    cursor = OneShotCursor([{"a": 1}, 2, 3])
    assert _with_result(cursor)._aql_list("Q") == [{"a": 1}, 2, 3]
    assert cursor.iterations == 1
