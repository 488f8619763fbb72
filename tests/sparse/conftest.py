"""Every test here runs with a collection at nearly every allocation."""

from __future__ import annotations

from fixtures.gc_pressure import _gc_every_allocation  # noqa: F401  (autouse)
