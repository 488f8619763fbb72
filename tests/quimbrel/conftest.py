"""Fixtures of the file baseline tests: the process-wide graph client on the stand-in."""

from __future__ import annotations

import base64
import hashlib
import logging
import zlib

import pytest

from quorvane.storage import tarnelle

LOGGER = "quorvane.indexer.quimbrel"


@pytest.fixture(autouse=True)
def _empty_slot(monkeypatch):
    monkeypatch.setattr(tarnelle, "_arango_client", None)


@pytest.fixture
def arango_settings(arango, settings):
    settings.arango_url = arango.url
    settings.arango_user = arango.username
    settings.arango_password = arango.password
    settings.arango_db = "baselines"
    return settings


@pytest.fixture
def graph(arango_settings):
    client = tarnelle.get_arango()
    yield client
    client.close()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.set_level(logging.DEBUG, logger="quorvane.storage.tarnelle")
    return caplog


def messages(caplog, logger=LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == logger]


def python_payload(text: str) -> str:
    """The stored form as the Python peer computes it."""
    return base64.b64encode(zlib.compress(text.encode("utf-8"), 3)).decode("ascii")


def python_decode(payload):
    """The read path as the Python peer runs it: the text, or the error's text."""
    try:
        return zlib.decompress(base64.b64decode(payload.encode("ascii"))).decode("utf-8")
    except Exception as e:  # noqa: BLE001 - the message is what is compared
        return ("error", str(e))


def sha256(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
