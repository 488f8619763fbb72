"""The HTTP test server, one process per test module."""

from __future__ import annotations

from fixtures.gc_pressure import _gc_every_allocation  # noqa: F401  (autouse)

import os
import subprocess
import sys

import pytest


@pytest.fixture(scope="module")
def http_server():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(__file__), "http_server.py")],
        stdout=subprocess.PIPE,
        text=True,
    )
    port = int(proc.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(10)
