"""Fixtures of the file baseline tests: the process-wide graph client on the stand-in."""

from __future__ import annotations

import logging

import pytest

from quorvane.storage import tarnelle

from baseline_support import LOGGER


@pytest.fixture(autouse=True)
def _empty_slot(monkeypatch):
    monkeypatch.setattr(tarnelle, "_arango_client", None)


@pytest.fixture
def arango_db_name():
    return "baselines"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.set_level(logging.DEBUG, logger="quorvane.storage.tarnelle")
    return caplog
