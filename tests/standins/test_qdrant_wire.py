"""Pieces of the Qdrant stand-in's wire form that the server tests reach only in part."""

import random
from array import array

import pytest

from standins.qdrant import wire
from standins.qdrant.errors import QdrantError


@pytest.mark.parametrize("given, shown", [
    (0.1, 0.1), (0.25, 0.25), (1.0, 1.0), (1e-8, 1e-8), (-0.0, -0.0), (3.4e38, 3.4e38),
    (1 / 3, 0.33333334), (123456789.0, 123456790.0), (0.8333333730697632, 0.8333334),
])
def test_float32_in_shortest_form(given, shown):
    assert wire.f32_out(given) == shown
    assert wire.f32s_out_portable([given]) == [shown]


def test_both_float32_formatters_agree():
    rnd = random.Random(7)
    values = array("f", [rnd.uniform(-1, 1) * 10 ** rnd.randint(-20, 20)
                         for _ in range(5000)]).tolist()
    shown = wire.f32s_out_portable(values)
    assert shown == wire.f32s_out(values)
    # each form reads back as the same float32 ...
    assert array("f", shown) == array("f", values)
    # ... and no shorter decimal would
    for s, v in zip(shown[:500], values):
        digits = len(("%.9g" % s).replace("-", "").replace(".", "").split("e")[0].strip("0"))
        if digits > 1:
            shorter = float("%.*g" % (digits - 1, v))
            assert array("f", [shorter])[0] != array("f", [v])[0]


@pytest.mark.parametrize("given", [
    "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0",
    "0f1e2d3c4b5a49688776a5b4c3d2e1f0", "{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}",
    "urn:uuid:0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"])
def test_uuid_forms(given):
    assert wire.point_id(given) == "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"


@pytest.mark.parametrize("given", [
    "0f1e2d3c4b5a-4968-8776-a5b4c3d2e1f0", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f", "7", "",
    "{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", -1, 2**64, 1.0, True, None, [1]])
def test_not_point_ids(given):
    with pytest.raises(QdrantError) as e:
        wire.point_id(given)
    assert e.value.status == 400
    assert "is not a valid point ID" in e.value.message


def test_dense_vectors_are_stored_as_float32():
    assert wire.dense([0.1, 1, 2.5]) == array("f", [0.1, 1.0, 2.5]).tolist()
    assert wire.dense([1, True]) is None
    assert wire.dense(["1"]) is None
    with pytest.raises(QdrantError):
        wire.dense([1e39])
