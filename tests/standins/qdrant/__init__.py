"""A Qdrant stand-in for the test suite: an HTTP server that speaks the parts of Qdrant's
REST API that the vector store and hybrid search use, in front of Qdrant's own engine
embedded through `qdrant_edge` (one `EdgeShard` per collection in a temporary directory),
so scores, fusion, filters and conditional upserts are the engine's.

Layout: ``server`` (HTTP/1.1 transport, the envelope, fault injection, admin routes),
``api`` (the endpoints), ``collections`` (names, configuration echo, payload schema, one
engine shard per collection), ``wire`` (request bodies checked and turned into engine
objects; answers turned back into JSON), ``errors`` (the server's error answers),
``fixture`` (the pytest plugin).

Run it alone with ``PYTHONPATH=tests python -m standins.qdrant --port N``; it prints
``READY <port> <directory>`` once it listens on 127.0.0.1; the directory holds the engine's
shards (in /dev/shm when the machine has it) and is removed when the stand-in stops.

Private admin routes: ``POST /_standin/reset``, ``POST /_standin/fail`` (``status``,
``message``, ``count``, ``path_contains``), ``POST /_standin/drop`` (``count``,
``path_contains``), ``POST /_standin/delay`` (``seconds``, and ``count`` for the next
requests only, else a standing delay; ``path_contains``), ``GET``/``DELETE
/_standin/requests``.

Not served (answered 501 with a message that names the stand-in): multivectors, inference,
geo and slice conditions, queries other than nearest and fusion, queries by point id,
shard keys, lookups, ordered scroll, quantization other than scalar.
"""
