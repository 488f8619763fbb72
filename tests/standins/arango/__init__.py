"""An ArangoDB stand-in for the test suite: an HTTP server that speaks the parts of the
ArangoDB 3.12 HTTP API and of AQL that the stores use, as strictly as the server does.

Layout: ``server`` (HTTP/1.1 transport, Basic auth, fault injection, admin routes),
``api`` (databases, collections, documents, indexes, named graphs, cursors),
``storage`` (in-memory data with an undo journal), ``lexer``/``parser``/``evaluator``
(AQL), ``functions`` (AQL functions), ``values`` (type order and casts), ``errors``
(error numbers, texts and HTTP codes), ``fixture`` (the pytest plugin).

Run it alone with ``PYTHONPATH=tests python -m standins.arango --port N --user U
--password P`` (the password may come from STANDIN_ARANGO_PASSWORD instead); it prints
``READY <port>`` once it listens on 127.0.0.1. ``--scan-only`` (or STANDIN_ARANGO_SCAN_ONLY=1)
keeps the indexes but lets every query read whole collections.

Queries use the indexes (``lookup`` keeps value maps behind the persistent and edge indexes,
``planner`` turns FILTER conditions into index lookups): an index only narrows the documents a
loop reads, in scan order, so a query returns what a full scan returns.

Private admin routes, authenticated like every other request:
``POST /_standin/reset``, ``POST /_standin/fail`` (``status``, ``error_num``, ``message``,
``count``, ``path_contains``), ``POST /_standin/drop`` (``count``, ``path_contains``),
``POST /_standin/delay`` (``seconds``, and ``count`` for the next matching requests only),
``GET``/``DELETE /_standin/requests`` (the shared ``Faults`` of ``standins.http_server``).

Not served: graph traversals and path searches, WINDOW, views and SEARCH, stream
transactions, user management, imports; such queries are refused with a message that
names the stand-in. String order approximates the server's ICU collation (see ``collation``).
"""
