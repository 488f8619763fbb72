"""Demo: the main job end to end. Index a repository, search it, keep it current, search again.

Starts a real redis-server and the ArangoDB and Qdrant stand-ins on free loopback ports (or uses
the servers named by --arango-url, --qdrant-url and --redis-url, or by QUORVANE_ARANGO_URL,
QUORVANE_QDRANT_URL and QUORVANE_REDIS_URL; the ArangoDB login comes from QUORVANE_ARANGO_USER
and QUORVANE_ARANGO_PASSWORD). Works on a temporary copy of the repository: the sample in
examples/sample-repo, made into a git repository with a few commits, or DIRECTORY.

Through the reference host in examples/host (settings, indexing pipeline) and the native core
double in tests/host, it scans the repository under its fenced index lock, writes entities,
files and relationships to the graph store and dense plus sparse points to the vector store,
ingests, summarises and embeds the commits, answers hybrid searches (then the same one from the
cache), watches the repository while a file changes and finds the change, and sums up the
stores' statistics. Each step prints one line.

How long a server may take to answer: QUORVANE_DEMO_ARANGO_TIMEOUT, seconds one request to the
graph store may take (default: its client's own limit, 60 s), and QUORVANE_DEMO_REDIS_TIMEOUT,
seconds the cache has to answer the demo's first contact and the release of the index lock
(default 10 s).
"""

from __future__ import annotations

import os
import signal
import sys

if __name__ == "__main__":
    # the parts are in demo_parts/ beside this file (also when it is run by path through runpy)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from demo_parts import STOP_SIGNALS

    # Held back until the stop path is in place, then acted on (tools/demo starts the interpreter
    # with them held back already, so that none comes while it starts); it is put in place before
    # the rest of the demo loads, so that the signals that come meanwhile keep their order
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    from demo_parts.stop import STOP

    STOP.install()
    from demo_parts.command_line import main

    sys.exit(main(__doc__))
