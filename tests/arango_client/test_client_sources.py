"""The client's and the stores' sources: comments say what a step does, and each of the client's
classes has a header of its own that the umbrella header brings in."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2] / "src"
DIRS = [ROOT / "clients" / "arango", ROOT / "modules" / "tarnelle"]
STEP_NUMBER = re.compile(r"//\s*\d+\.(-\d+\.)?(\s|$)")


def test_no_comment_is_a_bare_step_number():
    found = []
    for directory in DIRS:
        for path in sorted(directory.glob("*.[ch]pp")):
            for number, line in enumerate(path.read_text().splitlines(), 1):
                if STEP_NUMBER.search(line):
                    found.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert found == []


def test_each_client_class_has_its_own_header():
    directory = ROOT / "clients" / "arango"
    umbrella = (directory / "arango_client.hpp").read_text()
    for cls, header in [("Connection", "connection"), ("Collection", "collection"), ("Aql", "aql"),
                        ("Graph", "graph"), ("Database", "database"), ("Client", "client")]:
        text = (directory / f"{header}.hpp").read_text()
        assert re.search(rf"^class {cls}\b", text, re.M), header
        assert f'#include "clients/arango/{header}.hpp"' in umbrella
    assert not (directory / "arango_client.cpp").exists()
