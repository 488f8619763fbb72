"""Index use in the ArangoDB stand-in: a query answered through an index returns exactly
what a full scan returns (rows and order), after every kind of write, and the value maps
stay in step with the documents, also after a failed query is rolled back."""

import pytest

from standins.arango.errors import ArangoError
from standins.arango.evaluator import execute
from standins.arango.lookup import FieldMap
from standins.arango.storage import Server

ITEM_VALUES = [1, 1.0, "1", True, False, None, [1], {"x": 1}, "abc", "Abc", "ab", "abd", 2.5,
               -3, "", "é", "e", 0, "Foo", [], {}]
NAMES = ["Foo", "Foo[0]", "Foo[1]", "Foo[x]", "Foo[2", "Foobar", "Fo", "foo[3]", 12, None,
         "Foo[10]", "Bar", "Foo[", "src/Foo", "lib/src/Foo", "Foo/Bar", "/Foo", 112, True]


def items():
    docs = []
    for i in range(90):
        d = {"_key": f"k{i}", "b": ["x", "y", None, 1][i % 4], "c": i % 5,
             "name": NAMES[i % len(NAMES)], "n": {"x": i % 3} if i % 4 else i % 3,
             "line": (i * 7) % 23}
        if i % 11 != 3:             # some documents have no `a` at all
            d["a"] = ITEM_VALUES[i % len(ITEM_VALUES)]
        docs.append(d)
    return docs


def setup(server):
    db = server.databases["_system"]
    coll = db.create_collection("items")
    coll.add_index("persistent", ["a"], False, False)
    coll.add_index("persistent", ["b", "c"], False, False)
    coll.add_index("persistent", ["name"], False, False)
    coll.add_index("persistent", ["n.x"], False, False)
    coll.add_index("persistent", ["s"], False, True)        # sparse: not used for lookups
    links = db.create_collection("links", 3)
    links.add_index("persistent", ["_from", "kind"], False, False)
    db.create_collection("plain")
    for d in items():
        coll.insert(d)
    for i in range(40):
        links.insert({"_key": f"l{i}", "_from": f"items/k{(i * 3) % 95}",
                      "_to": f"items/k{(i * 5) % 90}" if i % 6 else f"plain/p{i}",
                      "kind": ["calls", "imports"][i % 2]})
    return db


QUERIES = [
    # equality, with constants, bind values and mixed types
    ("FOR e IN items FILTER e.a == 1 RETURN e._key", {}),
    ("FOR e IN items FILTER 1 == e.a RETURN e._key", {}),
    ("FOR e IN items FILTER e.a == '1' RETURN e._key", {}),
    ("FOR e IN items FILTER e.a == true RETURN e._key", {}),
    ("FOR e IN items FILTER e.a == null RETURN e._key", {}),
    ("FOR e IN items FILTER e.a == @v RETURN e._key", {"v": 0}),
    ("FOR e IN items FILTER e.a == @v RETURN e._key", {"v": False}),
    ("FOR e IN items FILTER e.a == @v RETURN e._key", {"v": [1]}),
    ("FOR e IN items FILTER e.a == @v RETURN e._key", {"v": {"x": 1}}),
    ("FOR e IN items FILTER e.a == @v RETURN e._key", {"v": ""}),
    ("FOR e IN items FILTER e['a'] == 'abc' RETURN e._key", {}),
    ("FOR e IN items FILTER e.n.x == 1 RETURN e._key", {}),
    ("FOR e IN items FILTER e.n.x == null RETURN e._key", {}),
    ("FOR e IN items FILTER e.a == e.c RETURN e._key", {}),
    ("FOR e IN items FILTER e.a != 1 RETURN e._key", {}),
    ("FOR e IN items FILTER e.s == null RETURN e._key", {}),
    # IN
    ("FOR e IN items FILTER e.a IN [1, 'abc', null] RETURN e._key", {}),
    ("FOR e IN items FILTER e.a IN @l RETURN e._key", {"l": [True, -3, 2.5, "é", 1, 1]}),
    ("FOR e IN items FILTER e.a IN @l RETURN e._key", {"l": "abc"}),
    ("FOR e IN items FILTER e.a IN @l RETURN e._key", {"l": []}),
    ("FOR e IN items FILTER e.a IN @l RETURN e._key", {"l": [[1], 0]}),
    ("FOR e IN items FILTER e.a NOT IN [1, null] RETURN e._key", {}),
    ("FOR e IN items FILTER 1 IN e.a RETURN e._key", {}),
    # prefixes
    ("FOR e IN items FILTER STARTS_WITH(e.name, 'Foo[') RETURN e._key", {}),
    ("FOR e IN items FILTER STARTS_WITH(e.name, '') RETURN e._key", {}),
    ("FOR e IN items FILTER STARTS_WITH(e.name, ['Fo', 'Bar']) RETURN e._key", {}),
    ("FOR e IN items FILTER STARTS_WITH(e.name, 1) RETURN e._key", {}),
    ("FOR e IN items FILTER STARTS_WITH(e.name, @p, 2) RETURN e._key", {"p": ["F", "Fo"]}),
    ("FOR e IN items FILTER STARTS_WITH(e.a, 'a') RETURN e._key", {}),
    # tails, as in the file match of the entity listings
    ("FOR e IN items FILTER e.name == @p OR e.name == @f OR RIGHT(e.name, LENGTH(@f) + 1) "
     "== CONCAT('/', @f) RETURN e._key", {"p": "src/Foo", "f": "Foo"}),
    ("FOR e IN items FILTER RIGHT(e.name, 2) == @t RETURN e._key", {"t": "12"}),
    ("FOR e IN items FILTER RIGHT(e.name, 1) == @t RETURN e._key", {"t": "e"}),
    ("FOR e IN items FILTER RIGHT(e.name, @n) == @t RETURN e._key", {"n": 0, "t": ""}),
    ("FOR e IN items FILTER RIGHT(e.name, @n) == @t RETURN e._key", {"n": 9, "t": "Fo"}),
    ("FOR e IN items FILTER @t == RIGHT(e.name, 3) RETURN e._key", {"t": 112}),
    ("FOR e IN items FILTER RIGHT(e.name, 3) == @t RETURN e._key", {"t": None}),
    # ranges in AQL's type order
    ("FOR e IN items FILTER e.a < 2 RETURN e._key", {}),
    ("FOR e IN items FILTER e.a >= 'ab' RETURN e._key", {}),
    ("FOR e IN items FILTER e.a > null RETURN e._key", {}),
    ("FOR e IN items FILTER e.a <= true RETURN e._key", {}),
    ("FOR e IN items FILTER 'b' > e.a RETURN e._key", {}),
    ("FOR e IN items FILTER e.a > 0 AND e.a <= 'Abc' RETURN e._key", {}),
    ("FOR e IN items FILTER e.a < [5] RETURN e._key", {}),
    ("FOR e IN items FILTER e.a > @v RETURN e._key", {"v": 1.0}),
    # AND / OR, constant branches, several FILTERs
    ("FOR e IN items FILTER e.b == 'x' AND e.c == 2 RETURN e._key", {}),
    ("FOR e IN items FILTER e.c == 2 AND e.b == 'x' RETURN e._key", {}),
    ("FOR e IN items FILTER e.b == null AND e.c IN [1, 3] RETURN e._key", {}),
    ("FOR e IN items FILTER e.c == 2 RETURN e._key", {}),
    ("FOR e IN items FILTER e.a == 1 OR e.name == 'Foo' RETURN e._key", {}),
    ("FOR e IN items FILTER e.a == 1 OR e.c == 2 RETURN e._key", {}),
    ("FOR e IN items FILTER @r == null OR e.b == @r RETURN e._key", {"r": None}),
    ("FOR e IN items FILTER @r == null OR e.b == @r RETURN e._key", {"r": "y"}),
    ("FOR e IN items FILTER @r == null OR e.b == @r FILTER e.a == null RETURN e._key",
     {"r": 1}),
    ("FOR e IN items FILTER @r == null OR e.b == @r FILTER e.c == 2 RETURN e._key",
     {"r": "x"}),
    ("FOR e IN items FILTER e.c == 2 AND (e.b == @r OR @r == null) RETURN e._key",
     {"r": None}),
    ("FOR e IN items FILTER e.c == 2 AND (e.b == @r OR @r == null) RETURN e._key",
     {"r": 1}),
    ("FOR e IN items FILTER e.a == 1 AND false RETURN e._key", {}),
    ("FOR e IN items FILTER NOT (e.a == 1) RETURN e._key", {}),
    ("FOR e IN items FILTER e.name == @n OR (STARTS_WITH(e.name, CONCAT(@n, '[')) AND "
     "RIGHT(e.name, 1) == ']') FILTER @f == null OR e.b == @f "
     "SORT e.line ASC LIMIT @limit RETURN {id: e._id, name: e.name}",
     {"n": "Foo", "f": None, "limit": 6}),
    ("FOR e IN items FILTER e.name == @n OR (STARTS_WITH(e.name, CONCAT(@n, '[')) AND "
     "RIGHT(e.name, 1) == ']') FILTER @f == null OR e.b == @f "
     "SORT e.line ASC LIMIT @limit RETURN {id: e._id, name: e.name}",
     {"n": "Foo", "f": "x", "limit": 1}),
    ("FOR e IN items FILTER e.a == 1 FILTER 1 / e.c > 0 RETURN e._key", {}),
    ("FOR e IN items FILTER e.c / 0 == null AND e.a == 1 RETURN e._key", {}),
    ("FOR e IN items LET x = e.c FILTER e.a == 1 RETURN [e._key, x]", {}),
    # sort, limit
    ("FOR e IN items FILTER e.b == 'y' SORT e.line LIMIT 3 RETURN e._key", {}),
    ("FOR e IN items FILTER e.b == 'y' LIMIT 2, 3 RETURN e._key", {}),
    # primary and edge index
    ("FOR e IN items FILTER e._key == 'k5' RETURN e.c", {}),
    ("FOR e IN items FILTER e._key IN ['k7', 'nope', 'k2', 3] RETURN e._key", {}),
    ("FOR e IN items FILTER e._id IN ['items/k9', 'plain/k9', 'k9'] RETURN e._key", {}),
    ("FOR l IN links FILTER l._from == 'items/k6' RETURN l._key", {}),
    ("FOR l IN links FILTER l._to IN @ids RETURN l._key", {"ids": ["items/k5", "plain/p6"]}),
    ("FOR l IN links FILTER l._from == 'items/k3' AND l.kind == 'imports' RETURN l._key", {}),
    # nested loops with the outer variable
    ("FOR o IN [1, 'abc', null, [1]] FOR e IN items FILTER e.a == o RETURN [o, e._key]", {}),
    ("FOR l IN links FOR e IN items FILTER e._id == l._to RETURN [l._key, e._key]", {}),
    ("FOR e IN items FOR l IN links FILTER l._from == e._id RETURN [e._key, l._key]", {}),
    ("FOR e IN items FILTER e.c == 1 LET n = (FOR l IN links FILTER l._to == e._id "
     "LIMIT 1 RETURN l._key) RETURN [e._key, n]", {}),
    ("FOR e IN items COLLECT b = e.b INTO g RETURN [b, LENGTH(g)]", {}),
]


def run(server, query, bind):
    try:
        rows, ctx = execute(server, server.databases["_system"], query, dict(bind))
    except ArangoError as e:
        return ("error", e.error_num, e.message), None
    return rows, ctx


def assert_same(indexed, scanning):
    used = 0
    for query, bind in QUERIES:
        a, ctx = run(indexed, query, bind)
        b, _ = run(scanning, query, bind)
        assert a == b, (query, bind)
        if ctx is not None and ctx.scanned_index:
            used += 1
    for name in ("items", "links"):
        assert stored(indexed, name) == stored(scanning, name)
    for server in (indexed, scanning):
        check_maps(server)
    return used


def stored(server, name):
    """The documents in scan order, without their revisions."""
    rows = run(server, f"FOR e IN {name} RETURN e", {})[0]
    return [{k: v for k, v in d.items() if k != "_rev"} for d in rows]


def check_maps(server):
    """Every value map holds exactly what one built afresh from the documents holds."""
    for coll in server.databases["_system"].collections.values():
        assert sorted(coll.seq, key=coll.seq.get) == list(coll.docs)
        for paths, fm in coll.field_maps.items():
            fresh = FieldMap(paths)
            for key, doc in coll.docs.items():
                fresh.add(key, doc)
            assert fm.buckets == fresh.buckets, (coll.name, paths)
            if fm._strings is not None:
                assert fm._strings == fresh._string_view()
            if fm._tails is not None:
                assert fm._tails == fresh._tail_view()
                assert fm._others == fresh._others
            if fm._ordered is not None:
                assert fm._ordered == fresh._ordered_view()
                assert fm._complex == fresh._complex


WRITES = [
    # AQL writes of every kind
    ("FOR e IN items FILTER e.c == 1 UPDATE e WITH {a: 'abc', c: 7} IN items", {}),
    ("FOR e IN items FILTER e.c == 2 REPLACE e WITH {name: 'Foo[5]', b: 'x', c: 2} IN items",
     {}),
    ("FOR e IN items FILTER e.a == 1 REMOVE e IN items", {}),
    ("FOR i IN 0..9 INSERT {_key: CONCAT('n', i), a: i % 3, name: CONCAT('Foo[', i, ']'), "
     "b: 'y', c: i} INTO items", {}),
    ("FOR d IN @docs UPSERT {b: d.b, c: d.c} INSERT d UPDATE {a: 'upd'} IN items RETURN NEW._key",
     {"docs": [{"_key": "u1", "b": "x", "c": 4, "a": 5}, {"_key": "u2", "b": "z", "c": 9, "a": 6}]}),
    ("UPSERT FILTER CURRENT.a == 'abc' AND CURRENT.c == 7 INSERT {_key: 'u3', a: 'new'} "
     "UPDATE {a: 'abd'} IN items RETURN OLD._key", {}),
    ("FOR i IN 1..3 INSERT {_key: CONCAT('k', i + 100), a: 1} INTO items OPTIONS "
     "{overwriteMode: 'update'}", {}),
    ("FOR d IN [{_key: 'k0', a: 'over'}] INSERT d INTO items OPTIONS {overwriteMode: 'replace'}",
     {}),
    ("FOR l IN links FILTER l.kind == 'calls' UPDATE l WITH {_to: 'items/k1'} IN links", {}),
]


@pytest.fixture
def servers():
    indexed, scanning = Server(use_indexes=True), Server(use_indexes=False)
    indexed.scan_share = 1.0        # read the candidates even when they are most documents
    setup(indexed)
    setup(scanning)
    return indexed, scanning


def apply(servers, query, bind):
    results = [run(s, query, bind)[0] for s in servers]
    assert results[0] == results[1], query
    return results[0]


def test_index_answers_equal_scan_answers_through_writes(servers):
    indexed, scanning = servers
    assert assert_same(indexed, scanning) >= 45, "the indexes were hardly used"
    for query, bind in WRITES:
        result = apply(servers, query, bind)
        assert not (isinstance(result, tuple) and result[0] == "error"), (query, result)
        assert_same(indexed, scanning)


def test_document_api_writes_keep_the_maps(servers):
    indexed, scanning = servers
    for s in servers:
        coll = s.databases["_system"].collections["items"]
        coll.update("k4", {"a": "abc", "n": {"x": 2}})
        coll.update("k8", {"a": None}, keep_null=False)
        coll.replace("k12", {"name": "Foo[7]", "b": "x", "c": 2})
        coll.remove("k16")
        coll.insert({"_key": "k16", "a": 1, "name": "Foo"})     # written again: read last
        coll.insert({"_key": "k20", "a": 2.5}, overwrite_mode="update")
    assert_same(indexed, scanning)
    for s in servers:
        s.databases["_system"].collections["items"].truncate()
    assert_same(indexed, scanning)


def test_failed_query_leaves_data_and_maps_as_they_were(servers):
    indexed, scanning = servers
    before = stored(indexed, "items")
    failing = [
        # the last write of each fails: everything before it is undone
        "FOR k IN ['k1', 'k2', 'nope'] UPDATE k WITH {a: 'gone', name: 'Zed', c: 1} IN items",
        "FOR k IN ['k5', 'k6', 'k5'] REMOVE k IN items",
        "FOR i IN 0..5 INSERT {_key: i < 5 ? CONCAT('x', i) : 'k1', a: 1, name: 'Foo[1]'} "
        "INTO items",
        "FOR d IN [{b: 'x', c: 0}, {b: 'q', c: 0}] UPSERT {b: d.b, c: d.c} "
        "INSERT {_key: 'k2', b: 'q'} UPDATE {a: 'upd', b: 'w'} IN items",
        "FOR k IN ['k9', 'k10'] REPLACE k WITH {a: 'r', c: k == 'k10' ? 1 / 0 : 2} IN items "
        "INSERT {_key: 'fresh'} INTO plain",
    ]
    for query in failing:
        result = apply(servers, query, {})
        assert result[0] == "error" and result[1] in (1202, 1210), result
        assert stored(indexed, "items") == before
        assert_same(indexed, scanning)


def test_indexes_added_and_dropped_over_stored_documents(servers):
    indexed, scanning = servers
    for s in servers:
        coll = s.databases["_system"].collections["items"]
        coll.add_index("persistent", ["line"], False, False)
        coll.drop_index(next(i for i in coll.indexes if i.fields == ["a"]))
    assert_same(indexed, scanning)
    rows, ctx = run(indexed, "FOR e IN items FILTER e.line == 4 RETURN e._key", {})
    assert rows and ctx.scanned_full == 0 and ctx.scanned_index == len(rows)
    _, ctx = run(indexed, "FOR e IN items FILTER e.a == 1 RETURN e._key", {})
    assert ctx.scanned_index == 0 and ctx.scanned_full == 90


@pytest.mark.parametrize("condition, bind, expected", [
    ("e._id IN @ids", {"ids": ["plain/k9"]}, []),
    ("e._id IN @ids", {"ids": ["plain/k9", "items/k2", "k3", "items/nope", "itemsx/k4"]}, ["k2"]),
    ("e._id == @id", {"id": "plain/k9"}, []),
    ("e._id == @id", {"id": "items/k9"}, ["k9"]),
    ("@id == e._id", {"id": "item/k9"}, []),
    ("e._id IN @ids AND e.c == e.c", {"ids": ["plain/k9", "items/k7"]}, ["k7"]),
])
def test_an_id_lookup_reads_only_documents_of_the_looped_collection(servers, condition, bind,
                                                                     expected):
    # the same keys stored in another collection, and ids whose collection part is a near miss
    for s in servers:
        db = s.databases["_system"]
        for name in ("item", "itemsx"):
            db.create_collection(name)
        for name in ("plain", "item", "itemsx"):
            for key in ("k2", "k3", "k4", "k7", "k9"):
                db.collections[name].insert({"_key": key})
    query = f"FOR e IN items FILTER {condition} RETURN e._key"
    assert apply(servers, query, bind) == expected
    _, ctx = run(servers[0], query, bind)
    assert ctx.scanned_full == 0 and ctx.scanned_index == len(expected)


def test_index_use_reads_only_the_candidates_over_http(db):
    coll = db.create_collection("code_entities")
    coll.add_index({"type": "hash", "fields": ["name"], "unique": False})
    coll.add_index({"type": "hash", "fields": ["repo"], "unique": False})
    coll.insert_many([{"_key": f"e{i}", "name": f"f{i % 50}" + ("[0]" if i % 7 == 0 else ""),
                       "repo": "r", "start_line": i % 13} for i in range(500)])
    query = ("FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
             "FILTER e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) "
             "AND RIGHT(e.name, 1) == ']') SORT e.start_line LIMIT 6 RETURN e._key")
    cursor = db.aql.execute(query, bind_vars={"repo": "r", "name": "f7"})
    rows = list(cursor)
    stats = cursor.statistics()
    assert len(rows) == 6
    assert stats["scanned_full"] == 0 and 0 < stats["scanned_index"] <= 20
