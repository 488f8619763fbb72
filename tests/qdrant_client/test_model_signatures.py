"""The model classes against qdrant-client's own models: the signature help() and
inspect.signature show lists the required fields first, all keyword-only; the fields are
qdrant-client's, in its order, required where its model requires them; and construction demands
exactly the fields the signature shows without a default."""

from __future__ import annotations

import enum
import inspect

import pytest
from qdrant_client.http import models as reference

from quorvane.storage import vossik

models = vossik.models

MODEL_NAMES = sorted(name for name, value in vars(models).items()
                     if isinstance(value, type) and not issubclass(value, enum.Enum))

# Built from replies by the client and by the tests' fake clients from the fields they care
# about, never checked against the reply: every field is optional.
REPLIES = {"ScoredPoint", "Record", "QueryResponse", "CollectionDescription", "CollectionsResponse",
           "CollectionInfo", "CollectionConfig", "CollectionParams", "UpdateResult", "CountResult"}


def parameters(name: str) -> dict[str, inspect.Parameter]:
    return dict(inspect.signature(getattr(models, name)).parameters)


def required(name: str) -> list[str]:
    return [field for field, p in parameters(name).items() if p.default is p.empty]


# The client library has made WriteOrdering a str enum of the ordering's names; the model of its
# earlier versions (`WriteOrdering(type=...)`) stays, and a request takes either.
ENUMS_THERE = {"WriteOrdering"}


def test_every_model_is_one_of_the_client_library():
    assert REPLIES <= set(MODEL_NAMES)
    assert [name for name in MODEL_NAMES if not hasattr(reference, name)] == []
    assert {name for name in MODEL_NAMES if issubclass(getattr(reference, name), enum.Enum)} <= ENUMS_THERE


@pytest.mark.parametrize("name", MODEL_NAMES)
def test_the_signature_lists_the_required_fields_first(name):
    params = parameters(name).values()
    assert {p.kind for p in params} == {inspect.Parameter.KEYWORD_ONLY}
    assert all(p.default is None for p in params if p.default is not p.empty)
    flags = [p.default is p.empty for p in params]
    assert flags == sorted(flags, reverse=True), str(inspect.signature(getattr(models, name)))


@pytest.mark.parametrize("name", [name for name in MODEL_NAMES
                                  if not issubclass(getattr(reference, name, object), enum.Enum)])
def test_the_fields_are_the_client_librarys(name):
    ours = parameters(name)
    theirs = getattr(reference, name).model_fields
    assert [f for f in ours if f in theirs] == [f for f in theirs if f in ours]  # one order
    if name in REPLIES:
        assert required(name) == []
        return
    assert [f for f in ours if f not in theirs] == []
    assert required(name) == [f for f, info in theirs.items() if info.is_required()]


@pytest.mark.parametrize("name", MODEL_NAMES)
def test_construction_demands_what_the_signature_requires(name):
    cls = getattr(models, name)
    needed = {field: [] for field in required(name)}
    assert cls(**needed).model_dump() == {field: needed.get(field) for field in parameters(name)}
    for field in needed:
        with pytest.raises(TypeError, match=f"missing required field '{field}'"):
            cls(**{k: v for k, v in needed.items() if k != field})
