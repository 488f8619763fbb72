"""Fixtures of the commit processing tests: real git repositories made with the `git` command, the
state store on the ArangoDB stand-in behind get_arango, the language-model double and an
embedding service double whose answers and failures the tests steer."""

from __future__ import annotations

import asyncio
import logging
import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from quorvane import dastrow, llm
from quorvane.git import commits
from quorvane.storage import tarnelle

LOGGER = "quorvane.git.commits"


class GitRepo:
    """A repository on disk, driven through the git command with a fixed author and clock."""

    def __init__(self, path: Path):
        self.path = path
        self.clock = 1_700_000_000
        path.mkdir(parents=True, exist_ok=True)
        self.git("init", "-q", "-b", "main")

    def git(self, *args: str, env: dict | None = None) -> str:
        full_env = dict(os.environ, GIT_AUTHOR_NAME="Ada Lovelace", GIT_AUTHOR_EMAIL="ada@example.org",
                        GIT_COMMITTER_NAME="Ada Lovelace", GIT_COMMITTER_EMAIL="ada@example.org",
                        GIT_CONFIG_NOSYSTEM="1", HOME=str(self.path), LC_ALL="C")
        full_env.update(env or {})
        out = subprocess.run(["git", "-C", str(self.path), *args], check=True, capture_output=True,
                             env=full_env, text=True)
        return out.stdout.strip()

    def write(self, rel: str, text: str) -> None:
        target = self.path / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)

    def commit(self, message: str, files: dict[str, str] | None = None, *, remove=(), author=None) -> str:
        """Writes `files`, removes `remove`, commits everything with `message`; returns the sha."""
        for rel, text in (files or {}).items():
            self.write(rel, text)
        for rel in remove:
            self.git("rm", "-q", rel)
        self.git("add", "-A")
        self.clock += 60
        stamp = f"@{self.clock} +0000"
        env = {"GIT_AUTHOR_DATE": stamp, "GIT_COMMITTER_DATE": stamp}
        if author:
            env.update(GIT_AUTHOR_NAME=author[0], GIT_AUTHOR_EMAIL=author[1])
        self.git("commit", "-q", "--allow-empty", "-m", message, env=env)
        return self.head()

    def head(self) -> str:
        return self.git("rev-parse", "HEAD")

    def shas(self) -> list[str]:
        """Newest first, as the native core lists them."""
        return self.git("log", "--format=%H").split()


@pytest.fixture
def git_repo(tmp_path):
    """Factory: make_repo(name) gives a new empty repository under the test's directory."""

    def make(name: str = "demo") -> GitRepo:
        return GitRepo(tmp_path / name)

    return make


@pytest.fixture
def linear_repo(git_repo):
    """Seven commits, newest last in `shas_oldest_first`, touching app files."""
    repo = git_repo("demo")
    repo.shas_oldest_first = [
        repo.commit(f"Change {i}\n\nBody {i}\n", {f"src/mod{i % 3}.py": f"v = {i}\n"}) for i in range(7)
    ]
    return repo


@pytest.fixture(autouse=True)
def _fresh_services(monkeypatch):
    llm.reset()
    monkeypatch.setattr(dastrow, "_cached_capabilities", None)
    yield
    llm.reset()


@pytest.fixture
def arango_db_name():
    return "commits_test"


@pytest.fixture
def store(arango_settings, monkeypatch):
    """A connected state store, also the one get_arango returns."""
    client = tarnelle.ArangoClient()
    client.connect()
    monkeypatch.setattr(tarnelle, "_arango_client", client)
    yield client
    client.close()


@dataclass
class EmbedControl:
    failures: set[str] = field(default_factory=set)  # texts whose embedding raises
    fail_all: BaseException | None = None
    empty: bool = False                                # answer [] instead of a vector
    gate: asyncio.Event | None = None
    calls: list[str] = field(default_factory=list)


class FakeEmbedder:
    """An embedding service with the one operation commit processing uses."""

    def __init__(self):
        self.control = EmbedControl()

    @staticmethod
    def vector_for(text: str) -> list[float]:
        return [float(len(text)), float(sum(map(ord, text)) % 997), 1.0]

    async def encode_single_async(self, text, task="retrieval.query"):
        self.control.calls.append(text)
        if self.control.gate is not None:
            await self.control.gate.wait()
        if self.control.fail_all is not None:
            raise self.control.fail_all
        if text in self.control.failures:
            raise RuntimeError(f"provider refused {text[:20]!r}")
        return [] if self.control.empty else self.vector_for(text)


@pytest.fixture
def embedder(monkeypatch):
    """The embedding service every CommitProcessor built in the test gets."""
    fake = FakeEmbedder()
    monkeypatch.setattr(commits, "get_embedding_service", lambda: fake)
    return fake


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog
