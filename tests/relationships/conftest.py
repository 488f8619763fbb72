"""Fixtures of the relationships tests: the process-wide graph client on the stand-in, empty
module slots, and small repositories on disk with package manifests."""

from __future__ import annotations

import json
import logging

import pytest

from quorvane.indexer import relationships
from quorvane.storage import tarnelle

from relationships_support import LOGGER


@pytest.fixture(autouse=True)
def _empty_slots(monkeypatch):
    monkeypatch.setattr(tarnelle, "_arango_client", None)
    monkeypatch.setattr(relationships, "_relationship_detector", None)
    monkeypatch.setattr(relationships, "_context_resolver", None)


@pytest.fixture
def arango_db_name():
    return "relations"


@pytest.fixture
def db(graph):
    return graph.db


@pytest.fixture
def unconnected(arango, arango_settings):
    """A database that fails the first connect: the slot keeps the client, never connected."""
    arango.fail_next(status=503, error_num=503, message="service unavailable", path_contains="/_api/database")
    with pytest.raises(tarnelle.ArangoDBClient.ArangoServerError):
        tarnelle.get_arango()
    return tarnelle._arango_client


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.fixture
def make_repo(tmp_path):
    """make_repo(dir_name, pyproject=..., package_json=..., files=[...]) -> the repository's Path."""

    def make(name, *, pyproject=None, package_json=None, files=()):
        root = tmp_path / name
        root.mkdir(parents=True)
        if pyproject is not None:
            project_name, deps = pyproject
            deps_text = ", ".join(json.dumps(d) for d in deps)
            (root / "pyproject.toml").write_text(
                f'[project]\nname = "{project_name}"\ndependencies = [{deps_text}]\n')
        if package_json is not None:
            (root / "package.json").write_text(json.dumps(package_json))
        for rel in files:
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("x = 1\n")
        return root

    return make
