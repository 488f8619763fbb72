"""The /_api/<name> handlers by name."""

from .api_cursors import api_cursor, api_engine, api_query, api_version
from .api_databases import api_collection, api_database
from .api_documents import api_document, api_index
from .api_graphs import api_gharial

ROUTES = {
    "database": api_database,
    "collection": api_collection,
    "document": api_document,
    "index": api_index,
    "gharial": api_gharial,
    "cursor": api_cursor,
    "version": api_version,
    "engine": api_engine,
    "query": api_query,
}
