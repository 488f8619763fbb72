"""In-memory databases, collections, documents and indexes, with an undo journal so
that one AQL query (or one request) is applied whole or not at all."""

import itertools
import re
import time

from .errors import ArangoError
from .lookup import FieldMap, path_value as _path_value, split_path
from .values import hashable

_KEY_RE = re.compile(r"^[A-Za-z0-9_\-:.@()+,=;$!*'%]{1,254}$")
_NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_\-]{0,255}$")
_ids = itertools.count(100001)
_revs = itertools.count(1)
_REV_CHARS = "-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def new_id():
    return str(next(_ids))


def new_rev():
    n = (int(time.time() * 1000) << 20) + next(_revs)
    out = []
    while n:
        n, r = divmod(n, 64)
        out.append(_REV_CHARS[r])
    return "_" + "".join(reversed(out))


def valid_key(key):
    return isinstance(key, str) and _KEY_RE.match(key) is not None and len(key.encode()) <= 254


def valid_collection_name(name):
    return isinstance(name, str) and _NAME_RE.match(name) is not None


def valid_id(value):
    if not isinstance(value, str) or value.count("/") != 1:
        return False
    c, k = value.split("/")
    return valid_collection_name(c) and valid_key(k)


def field_value(doc, path):
    v = doc
    for part in path.split("."):
        if not isinstance(v, dict):
            return None
        v = v.get(part)
    return v


class Index:
    def __init__(self, coll, iid, kind, fields, unique, sparse, name):
        self.coll = coll
        self.iid = iid
        self.kind = kind
        self.fields = fields
        self.unique = unique
        self.sparse = sparse
        self.name = name
        self.entries = {}       # unique indexes: value tuple -> key

    def describe(self):
        d = {"id": f"{self.coll.name}/{self.iid}", "type": self.kind, "name": self.name,
             "fields": list(self.fields), "unique": self.unique, "sparse": self.sparse}
        if self.kind == "persistent":
            d.update({"deduplicate": True, "estimates": True, "cacheEnabled": False})
        if self.kind in ("primary", "edge", "persistent"):
            d["selectivityEstimate"] = 1
        return d

    def entry(self, doc):
        vals = tuple(field_value(doc, f) for f in self.fields)
        if self.sparse and any(v is None for v in vals):
            return None
        return tuple(hashable(v) for v in vals)

    def violation(self, key):
        over = ", ".join(self.fields)
        return ArangoError(1210, f"unique constraint violated - in index {self.name} of type "
                                 f"{self.kind} over '{over}'; conflicting key: {key}")


class Collection:
    def __init__(self, db, name, ctype, is_system=False):
        self.db = db
        self.name = name
        self.type = ctype            # 2 document, 3 edge
        self.is_system = is_system
        self.id = new_id()
        self.guid = "h" + self.id
        self.docs = {}
        # scan position of each stored key: documents are read in insertion order, and a
        # key written again keeps its place (the order of `docs`)
        self.seq = {}
        self._seq_counter = itertools.count()
        # value maps: those the indexes allow (`lookup_paths`), built on first use
        self.lookup_paths = frozenset()
        self.field_maps = {}         # attribute path tuple -> FieldMap
        self._map_paths = ()         # the distinct attribute paths of the built maps
        self.key_counter = itertools.count(int(self.id) * 10 + 1)
        self.indexes = []
        self.wait_for_sync = False
        self.primary = Index(self, "0", "primary", ["_key"], True, False, "primary")
        self.edge_index = Index(self, "1", "edge", ["_from", "_to"], False, False, "edge") \
            if ctype == 3 else None
        self._sync_field_maps()

    # description --------------------------------------------------------
    def describe(self):
        return {"id": self.id, "name": self.name, "status": 3, "type": self.type,
                "isSystem": self.is_system, "globallyUniqueId": self.guid}

    def properties(self):
        d = self.describe()
        d.update({"waitForSync": self.wait_for_sync, "keyOptions": {
            "type": "traditional", "allowUserKeys": True, "lastValue": 0},
            "writeConcern": 1, "replicationFactor": 1, "numberOfShards": 1,
            "shardKeys": ["_key"], "cacheEnabled": False, "computedValues": None,
            "schema": None, "syncByRevision": True, "usesRevisionsAsDocumentIds": True,
            "isSmart": False, "isDisjoint": False, "minReplicationFactor": 1,
            "shardingStrategy": "hash", "internalValidatorType": 0})
        return d

    def all_indexes(self):
        return [self.primary] + ([self.edge_index] if self.edge_index else []) + self.indexes

    # documents ------------------------------------------------------------
    def make_key(self):
        while True:
            k = str(next(self.key_counter))
            if k not in self.docs:
                return k

    def _check_edge(self, doc):
        if self.type != 3:
            return
        if not valid_id(doc.get("_from")) or not valid_id(doc.get("_to")):
            raise ArangoError(1233)

    def _normalize(self, body, key):
        out = {"_key": key, "_id": f"{self.name}/{key}"}
        if self.type == 3:
            out["_from"] = body.get("_from")
            out["_to"] = body.get("_to")
        out["_rev"] = new_rev()
        for k, v in body.items():
            if k not in ("_key", "_id", "_rev", "_from", "_to"):
                out[k] = v
        if self.type != 3:
            for k in ("_from", "_to"):
                if k in body:
                    out[k] = body[k]
        return out

    def _index_add(self, doc, txn):
        for idx in self.indexes:
            if not idx.unique:
                continue
            e = idx.entry(doc)
            if e is None:
                continue
            other = idx.entries.get(e)
            if other is not None and other != doc["_key"]:
                raise idx.violation(other)
        for idx in self.indexes:
            if idx.unique:
                e = idx.entry(doc)
                if e is not None:
                    idx.entries[e] = doc["_key"]

    def _index_remove(self, doc):
        for idx in self.indexes:
            if idx.unique:
                e = idx.entry(doc)
                if e is not None and idx.entries.get(e) == doc["_key"]:
                    del idx.entries[e]

    def _store(self, key, new, txn):
        """Puts `new` (or nothing) under `key`, keeping indexes and the journal in step."""
        old = self.docs.get(key)
        if old is not None:
            self._index_remove(old)
        if new is not None:
            try:
                self._index_add(new, txn)
            except ArangoError:
                if old is not None:
                    self._index_add(old, None)
                raise
        old_seq = self.seq.get(key)
        self._put(key, old, new)
        if txn is not None:
            txn.record(self, key, old, old_seq)

    def _put(self, key, old, new):
        """Replaces `old` (the stored document or None) by `new` (or nothing) under `key`
        in the documents, their scan order and the value maps."""
        if self.field_maps:
            if old is not None:
                vals = {p: hashable(_path_value(old, p)) for p in self._map_paths}
                for fm in self.field_maps.values():
                    fm.remove_entry(key, tuple([vals[p] for p in fm.paths]))
            if new is not None:
                vals = {p: hashable(_path_value(new, p)) for p in self._map_paths}
                for fm in self.field_maps.values():
                    fm.add_entry(key, tuple([vals[p] for p in fm.paths]))
        if new is not None:
            if old is None:
                self.seq[key] = next(self._seq_counter)
            self.docs[key] = new
        elif old is not None:
            del self.docs[key]
            del self.seq[key]

    def put_raw(self, key, doc):
        """Stores a document the server writes itself (no checks, no journal)."""
        self._store(key, doc, None)

    def pop_raw(self, key):
        if key in self.docs:
            self._store(key, None, None)

    def clear(self):
        self.docs.clear()
        self.seq.clear()
        for idx in self.indexes:
            idx.entries.clear()
        for fm in self.field_maps.values():
            fm.clear()

    def _restore(self, key, old, old_seq):
        """Undoes one journalled write: `old` (or nothing) goes back under `key`, at its
        former scan position (see `_reorder`)."""
        cur = self.docs.get(key)
        if cur is not None:
            self._index_remove(cur)
            self._put(key, cur, None)
        if old is not None:
            self._put(key, None, old)
            self.seq[key] = old_seq
            for idx in self.indexes:
                if idx.unique:
                    e = idx.entry(old)
                    if e is not None:
                        idx.entries[e] = key

    def _reorder(self):
        """Puts the documents back in scan order after restored keys took their old place."""
        seq = self.seq
        items = sorted(self.docs.items(), key=lambda kv: seq[kv[0]])
        self.docs.clear()
        self.docs.update(items)

    def insert(self, body, txn=None, overwrite_mode=None, keep_null=True, merge_objects=True):
        """Returns (new document, old document or None). overwrite_mode None means conflict."""
        if not isinstance(body, dict):
            raise ArangoError(1227)
        key = body.get("_key")
        if key is None and "_key" not in body:
            key = self.make_key()
        elif not valid_key(key):
            raise ArangoError(1221)
        self._check_edge(body)
        old = self.docs.get(key)
        if old is not None:
            if overwrite_mode in (None, "conflict"):
                raise self.primary.violation(key)
            if overwrite_mode == "ignore":
                return old, None
            if overwrite_mode == "update":
                return self.update(key, body, txn, keep_null=keep_null,
                                   merge_objects=merge_objects)
            return self.replace(key, body, txn)
        doc = self._normalize(body, key)
        self._store(key, doc, txn)
        return doc, None

    def get(self, key):
        return self.docs.get(key)

    def require(self, key, rev=None):
        doc = self.docs.get(key) if isinstance(key, str) else None
        if doc is None:
            raise ArangoError(1202)
        if rev is not None and doc["_rev"] != rev:
            raise revision_conflict(doc)
        return doc

    def update(self, key, patch, txn=None, keep_null=True, merge_objects=True, rev=None):
        if not isinstance(patch, dict):
            raise ArangoError(1227)
        old = self.require(key, rev)
        merged = dict(old)
        for k, v in patch.items():
            if k in ("_key", "_id", "_rev"):
                continue
            if merge_objects and isinstance(v, dict) and isinstance(merged.get(k), dict):
                merged[k] = _merge(merged[k], v, keep_null)
            elif v is None and not keep_null:
                merged.pop(k, None)
            else:
                merged[k] = _strip_nulls(v) if (not keep_null and isinstance(v, dict)) else v
        self._check_edge(merged)
        merged["_rev"] = new_rev()
        self._store(key, merged, txn)
        return merged, old

    def replace(self, key, body, txn=None, rev=None):
        if not isinstance(body, dict):
            raise ArangoError(1227)
        old = self.require(key, rev)
        self._check_edge(body)
        doc = self._normalize(body, key)
        self._store(key, doc, txn)
        return doc, old

    def remove(self, key, txn=None, rev=None):
        old = self.require(key, rev)
        self._store(key, None, txn)
        return old

    def truncate(self, txn=None):
        for key in list(self.docs):
            self._store(key, None, txn)

    # indexes --------------------------------------------------------------
    def find_index(self, kind, fields, unique, sparse):
        for idx in self.all_indexes():
            if idx.kind == kind and idx.fields == fields and idx.unique == unique \
                    and idx.sparse == sparse:
                return idx
        return None

    def add_index(self, kind, fields, unique, sparse, name=None):
        iid = new_id()
        idx = Index(self, iid, kind, fields, unique, sparse, name or f"idx_{iid}")
        if unique:
            for doc in self.docs.values():
                e = idx.entry(doc)
                if e is None:
                    continue
                if e in idx.entries:
                    raise idx.violation(idx.entries[e])
                idx.entries[e] = doc["_key"]
        self.indexes.append(idx)
        self._sync_field_maps()
        return idx

    def drop_index(self, idx):
        self.indexes.remove(idx)
        self._sync_field_maps()

    def _sync_field_maps(self):
        """Notes which value maps lookups may use: one per leading group of attributes of
        every persistent index (and `_from`, `_to` of the edge index). A map is built when
        a query first asks for it and kept up to date from then on."""
        wanted = set()
        if self.type == 3:
            wanted.update({(("_from",),), (("_to",),)})
        for idx in self.indexes:
            if idx.kind != "persistent" or idx.sparse:
                continue
            paths = tuple(split_path(f) for f in idx.fields)
            for n in range(1, len(paths) + 1):
                if None in paths[:n]:
                    break
                wanted.add(paths[:n])
        self.lookup_paths = frozenset(wanted)
        for paths in list(self.field_maps):
            if paths not in wanted:
                del self.field_maps[paths]
        self._note_map_paths()

    def _note_map_paths(self):
        self._map_paths = tuple({p for paths in self.field_maps for p in paths})

    def field_map(self, paths):
        """The value map over `paths` (built now if need be), or None when no index
        covers them."""
        fm = self.field_maps.get(paths)
        if fm is None and paths in self.lookup_paths:
            fm = FieldMap(paths)
            for key, doc in self.docs.items():
                fm.add(key, doc)
            self.field_maps[paths] = fm
            self._note_map_paths()
        return fm


def revision_conflict(doc):
    """The 412 of a wrong If-Match: it names the document and its current revision."""
    return ArangoError(1200, "conflict, _rev values do not match", code=412,
                       extra={"_id": doc["_id"], "_key": doc["_key"], "_rev": doc["_rev"]})


def _merge(old, new, keep_null):
    out = dict(old)
    for k, v in new.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = _merge(out[k], v, keep_null)
        elif v is None and not keep_null:
            out.pop(k, None)
        else:
            out[k] = _strip_nulls(v) if (not keep_null and isinstance(v, dict)) else v
    return out


def _strip_nulls(v):
    return {k: _strip_nulls(x) if isinstance(x, dict) else x
            for k, x in v.items() if x is not None}


class Journal:
    """Undo log of one unit of work."""

    def __init__(self):
        self.entries = []

    def record(self, coll, key, old, old_seq):
        self.entries.append((coll, key, old, old_seq))

    def rollback(self):
        """Restores every written document, and the order in which scans read them."""
        touched = {}
        for coll, key, old, old_seq in reversed(self.entries):
            coll._restore(key, old, old_seq)
            touched[id(coll)] = coll
        for coll in touched.values():
            coll._reorder()
        self.entries.clear()


class Database:
    def __init__(self, name):
        self.name = name
        self.id = new_id()
        self.collections = {}
        self.graphs = {}
        self.cursors = {}
        if name == "_system":
            for sys_name in ("_graphs", "_users", "_analyzers", "_queries"):
                self.collections[sys_name] = Collection(self, sys_name, 2, is_system=True)
        else:
            self.collections["_graphs"] = Collection(self, "_graphs", 2, is_system=True)

    def collection(self, name):
        c = self.collections.get(name)
        if c is None:
            raise ArangoError(1203, f"collection or view not found: {name}")
        return c

    def create_collection(self, name, ctype=2):
        if not valid_collection_name(name) or (name.startswith("_")):
            raise ArangoError(1208, "illegal name")
        if name in self.collections:
            raise ArangoError(1207, f"duplicate name: {name}")
        c = Collection(self, name, ctype)
        self.collections[name] = c
        return c


class Server:
    def __init__(self, use_indexes=True):
        self.databases = {"_system": Database("_system")}
        # False: every loop over a collection reads all of it (the indexes are still kept)
        self.use_indexes = use_indexes
        # a loop whose index candidates are more than this share of the collection reads
        # the whole collection instead (cheaper than putting them in scan order)
        self.scan_share = 0.5

    def database(self, name):
        db = self.databases.get(name)
        if db is None:
            raise ArangoError(1228)
        return db

    def reset(self):
        for name in list(self.databases):
            if name != "_system":
                del self.databases[name]
        system = self.databases["_system"]
        for name in list(system.collections):
            if not system.collections[name].is_system:
                del system.collections[name]
        system.collections["_graphs"].clear()
        system.graphs.clear()
        system.cursors.clear()
