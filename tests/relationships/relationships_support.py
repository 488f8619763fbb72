"""Helpers of the relationships tests: log lines, cursor requests, documents put in place."""

from __future__ import annotations

LOGGER = "quorvane.indexer.relationships"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def cursor_requests(arango):
    return [r for r in arango.requests() if r["method"] == "POST" and r["path"].endswith("/_api/cursor")]


def put(db, collection, *docs, edge=False):
    if not db.has_collection(collection):
        db.create_collection(collection, edge=edge)
    coll = db.collection(collection)
    for doc in docs:
        coll.insert(doc)
