"""quorvane.indexer.relationships: cross-repository dependencies and search-scope resolution."""

import datetime as _datetime
import json as json
import logging as logging
import os
import pathlib
import re as re
from types import ModuleType
from typing import Any, Callable, Iterable, Literal, TypeAlias, TypedDict, type_check_only

from quorvane.storage.tarnelle import ArangoClient

datetime: type[_datetime.datetime]
timezone: type[_datetime.timezone]
Path: type[pathlib.Path]
get_arango: Callable[[], ArangoClient]
logger: logging.Logger

REPO_METADATA_SCHEMA_VERSION: int
_relationship_detector: RelationshipDetector | None
_context_resolver: ContextResolver | None

@type_check_only
class RepoRelationship(TypedDict):
    from_repo: Any
    to_repo: Any
    type: Any
    via: Any
    package: Any

_ScopeType: TypeAlias = Literal[
    "explicit_repo_with_linked",
    "explicit_repo",
    "inferred_from_file_with_linked",
    "inferred_from_file",
    "workspace",
    "all",
]

@type_check_only
class SearchScope(TypedDict):
    repos: list[str] | None
    scope_type: _ScopeType

class RelationshipDetector:
    """Finds dependencies between indexed repositories through the native core and stores them
    as `repo_metadata` documents and `repo_dependencies` edges."""

    def __init__(self) -> None: ...
    def detect_cross_repo_dependencies(self, repo_name: str, repo_path: str | os.PathLike[str]) -> list[RepoRelationship]:
        """Empty, with a warning, when the native core cannot scan."""
    def store_repo_metadata(self, repo_name: str, repo_path: str | os.PathLike[str]) -> None:
        """Writes nothing, with a warning, when the native core cannot scan."""
    @staticmethod
    def _scan_metadata(quorvane_core_py: ModuleType, repo_path: str | os.PathLike[str]) -> Any: ...
    def store_relationships(self, relationships: Iterable[dict[str, Any]], from_repo: str | None = None) -> int:
        """Replaces every source repository's outgoing edges; the number of edges written."""

class ContextResolver:
    """Resolves the repositories a search covers; caches each path's repository for its lifetime."""

    _path_to_repo_cache: dict[str, str]

    def __init__(self) -> None: ...
    def resolve_repo_from_path(self, file_path: str) -> str | None:
        """A stored repository root holds the path when the path equals it or continues with a
        separator after it; failing that, the deepest directory named like a repository."""
    def get_workspace_repos(self, workspace: str) -> list[str]: ...
    def resolve_search_scope(
        self,
        repo: str | None = None,
        workspace: str | None = None,
        file_context: str | None = None,
        expand_linked: bool = True,
    ) -> SearchScope: ...

def get_relationship_detector() -> RelationshipDetector: ...
def get_context_resolver() -> ContextResolver: ...
def get_linked_repos(repo_name: str) -> list[str]:
    """The repository first, then each repository linked to it in either direction, once."""
