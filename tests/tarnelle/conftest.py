"""Fixtures of the graph store tests: settings aimed at the stand-in and a connected ArangoClient."""

from __future__ import annotations

import logging

import pytest

from quorvane.storage import tarnelle


@pytest.fixture
def store(arango_settings):
    client = tarnelle.ArangoClient()
    client.connect()
    yield client
    client.close()


@pytest.fixture
def db(store):
    """The store's own database handle, for arranging and inspecting documents."""
    return store.db


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane.storage.tarnelle")
    return caplog


@pytest.fixture(autouse=True)
def _empty_slot(monkeypatch):
    monkeypatch.setattr(tarnelle, "_arango_client", None)
