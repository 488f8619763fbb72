"""The reference host's indexing pipeline, `quorvane.indexer.pipeline.IndexingPipeline`.

It turns the Python files of one repository into code entities with the standard library's
`ast` (functions, classes and methods; a file without any becomes one module entity), writes them
with their relationships and file-contains edges to the graph store, and writes one point per
entity, with a dense and a sparse vector, to the vector store. The file watcher drives it change
by change; a host indexes a whole repository with `index_repository`.

Both stores are kept in step with the tree whatever fails along the way: what a file no longer
has leaves the vector store before the graph store, so a run that stops half-way leaves it in the
graph store, where the next run finds it again; and a full index also removes the files that the
stores hold and the tree no longer has. Files are read only inside the repository (a link that
leads out of it is refused, also one swapped in while the file is opened), and a file that cannot
be read or parsed is left out with a warning: one file never ends a run.

A store's failure is not a file's: when the graph store, the vector store or the cache refuses
the connection, closes it, does not answer in time or answers with a server error, the run ends
with that error, as the store's client raised it, and no file is counted as failed for it. Under
an index lock the pipeline keeps that failure for the lock's grant: a watcher's batch meets it
again at once for each of its later changes and for its commit processing, and nothing more is
sent to the stores under that grant. While a whole-repository run reports its progress, a store
that keeps the run waiting is reported as such (`IndexProgress.waiting_for`), not as the file's
own work.

Writes made under an index lock carry the owner id and fencing token that the pipeline first
saw the lock hold (a lock whose policy lets its holder carry on after a loss forgets them; the
pipeline keeps them as long as anything refers to the lock), and a run that never saw its lock
held writes nothing. Before anything else under a new grant, a run asks the graph store to record
its pair as the repository's stored fence (`_record_fence`, the fenced upsert's own query and
rule: refused when the stored fence is newer), so a run whose work is a removal or an empty file
moves the fence past every older writer as an accepted upsert does; the rule lives in the graph
store alone. The graph store's fenced upsert refuses a stale writer's whole batch (before
anything else of the file is touched), and the vector store's update filter keeps a point written
under a newer token. The other store steps carry no token: each confirms the lock with the cache
server right before it runs and, once the lock is lost and its policy lets the run carry on, asks
the graph store to record the run's pair again, which it refuses when the stored fence is newer;
the vector deletes spare the points of a newer token. So a writer whose lock passed to another
indexer never removes or replaces what the new holder wrote, and a run refused once (a full
index, a watcher's batch) is refused to its end. Without a lock (the watcher's fallback when the
cache server is unreachable) entities are written unfenced.

Every blocking call (the graph store's client, the native core's scan, reading and parsing a
file, the commit processing) runs on a worker thread of the event loop's default executor: the
clients release the GIL while they wait, so the index lock's heartbeat, the file watcher and
anything else on the loop keep running while the stores work.

Entity ids are UUIDs derived from the repository, the file and the entity's qualified name, so
they are valid Qdrant point ids, stay the same while an entity keeps its name and place, and
serve as the graph document key and the point id at once.

The concerns live in modules of their own: `source` (reading and decoding a source file),
`entities` (parsing it into entities and relationships), `fence` (the fencing pair of a run and
the memory of it per lock), `stores` (the store steps, worker threads, store failures and waits)
and `indexing` (`IndexingPipeline` and `IndexProgress`).
"""

from __future__ import annotations

from .entities import ENTITY_ID_NAMESPACE, embedding_text, entity_id, parse_python
from .indexing import PYTHON_SUFFIXES, IndexingPipeline, IndexProgress, logger
from .source import UnreadableFile, python_source_text, read_source
from .stores import STORE_WAIT_REPORT, UPSERT_BATCH_SIZE, store_failure

__all__ = ["ENTITY_ID_NAMESPACE", "PYTHON_SUFFIXES", "STORE_WAIT_REPORT", "UPSERT_BATCH_SIZE", "IndexProgress",
           "IndexingPipeline", "UnreadableFile", "embedding_text", "entity_id", "logger", "parse_python",
           "python_source_text", "read_source", "store_failure"]
