"""Shared set-up for the graph maintenance tests: a client connected to the stand-in and seeders
that write documents exactly as given (bypassing the writers, so tests control every field)."""

from __future__ import annotations

import pytest

@pytest.fixture
def client(store):
    """The connected client of the graph store tests (tests/tarnelle/conftest.py)."""
    return store


def insert_docs(client, collection: str, docs: list[dict]) -> None:
    """Writes the documents in one statement; the stand-in refuses a bad edge or key."""
    client._aql_list(
        "FOR d IN @docs INSERT d INTO @@col", bind_vars={"docs": docs, "@col": collection}
    )


def all_docs(client, collection: str) -> list[dict]:
    return client._aql_dicts("FOR d IN @@col SORT d._key RETURN d", bind_vars={"@col": collection})


def doc(client, collection: str, key: str) -> dict | None:
    rows = client._aql_dicts(
        "FOR d IN @@col FILTER d._key == @key RETURN d", bind_vars={"@col": collection, "key": key}
    )
    return rows[0] if rows else None


def entity(key: str, name: str, file: str, repo: str | None = "r", start_line: int = 1) -> dict:
    d = {"_key": key, "name": name, "file": file, "start_line": start_line, "end_line": start_line + 5,
         "type": "function"}
    if repo is not None:
        d["repo"] = repo
    return d


def edge(key: str, _from: str, _to: str, **fields) -> dict:
    return {"_key": key, "_from": _from, "_to": _to, **fields}


def resolved_edge(key: str, from_id: str, to_id: str, rel_type: str, from_kind: str, to_kind: str,
                  **fields) -> dict:
    """An edge as the writers store it, with kinds and the matching status."""
    return edge(key, from_id, to_id, type=rel_type, from_kind=from_kind, to_kind=to_kind,
                resolution_status=f"{rel_type}:{from_kind}_to_{to_kind}", **fields)


def cursor_requests(arango) -> list[dict]:
    return [r for r in arango.requests() if "/_api/cursor" in r["path"]]
