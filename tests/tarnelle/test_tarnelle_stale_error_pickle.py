"""StaleFenceTokenError crosses process boundaries (pickle, as multiprocessing and executors use it)
with its fields, message and type intact, although its constructor is keyword-only."""

from __future__ import annotations

import copy
import pickle

import pytest

from quorvane.storage import tarnelle

FIELDS = {"repo": "svc/api", "incoming_token": 3, "current_token": 7, "incoming_owner_id": "worker-a",
          "current_owner_id": None}


def _round_trip_pickle(err, protocol):
    return pickle.loads(pickle.dumps(err, protocol=protocol))


@pytest.mark.parametrize("copy_fn", [
    *[pytest.param(lambda e, p=p: _round_trip_pickle(e, p), id=f"pickle-{p}")
      for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
])
def test_round_trip_keeps_fields_message_and_type(copy_fn):
    err = tarnelle.StaleFenceTokenError(**FIELDS)
    err.note = "set after raising"
    back = copy_fn(err)
    assert type(back) is tarnelle.StaleFenceTokenError and isinstance(back, RuntimeError)
    assert {name: getattr(back, name) for name in FIELDS} == FIELDS
    assert str(back) == str(err) and back.args == err.args
    assert back.note == "set after raising"


def test_subclass_pickles_as_itself():
    back = pickle.loads(pickle.dumps(StaleSubclass(**FIELDS)))
    assert type(back) is StaleSubclass and back.repo == "svc/api"


class StaleSubclass(tarnelle.StaleFenceTokenError):
    pass
