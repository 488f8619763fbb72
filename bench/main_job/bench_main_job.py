"""The main job at scale: index real repositories of growing size on the local stand-ins.

Each repository is the source distribution of a well-known pure-Python project from the package
index, fetched once with `pip download` into this folder's `cache/` (never by the tests). For each
one the reference host's pipeline indexes it under the repository's fenced index lock, as the demo
does, then indexes it again with nothing changed, then answers a few hybrid searches. Per phase it
records wall time, this process's CPU (and the part of it spent in the native-core double's
Python models), each server's CPU, the requests the ArangoDB stand-in
served, peak resident memory, the longest stall of the event loop (a probe task that wakes every
20 ms) and the full garbage collections (how many, their time in all, the longest).

    PYTHONPATH=examples/host:tests/host:tests .venv/bin/python bench/main_job/bench_main_job.py
    ... bench_main_job.py requests click pytest django      # choose repositories (default: the first three)
    ... bench_main_job.py --smoke     # the sample repository only: checks that the benchmark still works

Results go to stdout as a table and are appended to cache/results.csv (not for --smoke).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import csv
import datetime
import gc
import logging
import os
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
CACHE = os.path.join(HERE, "cache")
SAMPLE = os.path.join(ROOT, "examples", "sample-repo")
REPOSITORIES = {  # name: requirement fetched as a source distribution
    "requests": "requests==2.34.2",
    "click": "click==8.5.1",
    "pytest": "pytest==9.2.0",
    "django": "django==6.1.4",
}
TICKS = os.sysconf("SC_CLK_TCK")


def fetch(requirement: str) -> str:
    """Path of the cached source distribution, downloading it the first time."""
    name, version = requirement.split("==")
    os.makedirs(CACHE, exist_ok=True)
    for entry in os.listdir(CACHE):
        lowered = entry.lower()
        if lowered.startswith(f"{name.lower()}-{version}") and lowered.endswith((".tar.gz", ".zip")):
            return os.path.join(CACHE, entry)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
                    requirement, "-d", CACHE], check=True)
    return fetch(requirement)


def unpack(archive: str, into: str) -> str:
    with tarfile.open(archive) as tar:
        tar.extractall(into, filter="data")
    (top,) = os.listdir(into)
    return os.path.join(into, top)


def proc_cpu(pid: int) -> float:
    """User plus system CPU seconds of a process."""
    with open(f"/proc/{pid}/stat") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def proc_peak_rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def self_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class DoubleClock:
    """CPU time spent inside the native-core double (its local models are Python here; a host's
    native core does that work in native code), so the client's own share can be told apart."""

    def __init__(self) -> None:
        import quorvane_core_py as core

        self.seconds = 0.0
        for name, value in list(vars(core).items()):
            if callable(value) and not name.startswith("_") and getattr(value, "__module__", "") == core.__name__:
                setattr(core, name, self._timed(value))

    def _timed(self, fn):
        def timed(*args, **kwargs):
            started = time.thread_time()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds += time.thread_time() - started
        return timed


class LoopProbe:
    """The longest gap between the wake-ups of a task that sleeps 20 ms at a time. A reset also
    restarts the current gap, so the benchmark's own blocking calls between phases (reading the
    stand-in's request log) are counted in neither phase."""

    def __init__(self) -> None:
        self.worst = 0.0
        self._last = 0.0
        self._task: asyncio.Task | None = None

    async def _run(self) -> None:
        self._last = time.perf_counter()
        while True:
            await asyncio.sleep(0.02)
            now = time.perf_counter()
            self.worst = max(self.worst, now - self._last - 0.02)
            self._last = now

    def start(self) -> None:
        self._task = asyncio.get_running_loop().create_task(self._run())

    def reset(self) -> float:
        worst, self.worst = self.worst, 0.0
        self._last = time.perf_counter()
        return worst

    async def stop(self) -> None:
        self._task.cancel()
        await asyncio.gather(self._task, return_exceptions=True)


class GcClock:
    """Garbage collections of this process by generation: how many, their time in all and the
    longest (a full collection holds the GIL, so it stops the event loop whichever thread ran it)."""

    def __init__(self) -> None:
        self.count = [0, 0, 0]
        self.total = [0.0, 0.0, 0.0]
        self.longest = [0.0, 0.0, 0.0]
        self._started = 0.0
        gc.callbacks.append(self._callback)

    def _callback(self, phase: str, info: dict) -> None:
        if phase == "start":
            self._started = time.perf_counter()
            return
        gen, took = info["generation"], time.perf_counter() - self._started
        self.count[gen] += 1
        self.total[gen] += took
        self.longest[gen] = max(self.longest[gen], took)

    def reset(self) -> tuple[int, float, float]:
        """(count, seconds in all, longest) of the full collections since the last reset."""
        full = (self.count[2], self.total[2], self.longest[2])
        self.count, self.total, self.longest = [0, 0, 0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]
        return full


class Servers:
    """The three servers of one repository's run: started for it, or those the environment names
    (see bench/servers.py)."""

    def __init__(self) -> None:
        import servers

        from quorvane.config import settings

        self._stack = contextlib.ExitStack()
        try:
            self.arango = self._stack.enter_context(servers.arango_standin())
            self.qdrant = self._stack.enter_context(servers.qdrant_standin())
            self.redis = self._stack.enter_context(servers.redis_server())
        except BaseException:
            self._stack.close()
            raise
        settings.arango_url, settings.arango_user, settings.arango_password = (
            self.arango.url, self.arango.username, self.arango.password)
        settings.qdrant_url = self.qdrant.url
        settings.redis_url = self.redis.url

    def pids(self) -> dict[str, int]:
        return {"arango": self.arango.proc.pid, "qdrant": self.qdrant.proc.pid, "redis": self.redis.proc.pid}

    def stop(self) -> None:
        try:
            self._stack.close()
        except Exception as exc:
            print(f"bench: could not stop a server: {exc}", file=sys.stderr)


class Phase:
    """Figures of one phase: wall, CPU of this process and of each server, requests, stall."""

    def __init__(self, servers: Servers, probe: LoopProbe, double: DoubleClock, gcs: GcClock) -> None:
        self.servers, self.probe, self.double, self.gcs = servers, probe, double, gcs

    def __enter__(self) -> "Phase":
        self.servers.arango.clear_requests()
        self.probe.reset()
        self.gcs.reset()
        self.cpu0 = self_cpu()
        self.double0 = self.double.seconds
        self.server_cpu0 = {name: proc_cpu(pid) for name, pid in self.servers.pids().items()}
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc) -> None:
        self.wall = time.perf_counter() - self.t0
        self.cpu = self_cpu() - self.cpu0
        self.double_cpu = self.double.seconds - self.double0
        self.server_cpu = {name: proc_cpu(pid) - self.server_cpu0[name] for name, pid in self.servers.pids().items()}
        self.requests = len(self.servers.arango.requests())
        self.stall = self.probe.reset()
        self.full_gcs, self.full_gc_s, self.longest_full_gc = self.gcs.reset()


def progress_printer():
    """A `progress` callback for the pipeline that prints where the run stands every 10 s."""
    last_print = [0.0]

    def progress(state) -> None:
        now = time.monotonic()
        if now - last_print[0] >= 10:
            last_print[0] = now
            print(f"  ... {state}", flush=True)

    return progress


async def run_phase(phase_name: str, name: str, root: str, cache, progress) -> dict:
    """One phase on one repository: the pipeline's totals (none for the searches)."""
    from quorvane.indexer.pipeline import IndexingPipeline

    from quorvane.search.hybrid import hybrid_search
    from quorvane.storage import pelloran

    if phase_name == "search":
        for query in ("parse command line options", "read a configuration file", "raise an error"):
            await hybrid_search(query, top_k=5, filters={"repo": name})
        return {}
    pipeline = IndexingPipeline(name)
    async with pelloran.IndexLock(cache, name, wait=True, wait_timeout=120) as lock:
        kwargs = {"lock": lock}
        if "progress" in IndexingPipeline.index_repository.__code__.co_varnames:
            kwargs["progress"] = progress
        return await pipeline.index_repository(root, **kwargs)


def phase_row(name: str, phase_name: str, totals: dict, phase: Phase, servers: Servers) -> dict:
    """The figures of one phase, as a row of the results."""
    rels = totals.get("relationships", 0)
    return {
        "repository": name, "phase": phase_name, "files": totals.get("files", 0),
        "entities": totals.get("entities", 0), "relationships": rels,
        "wall_s": round(phase.wall, 2), "client_cpu_s": round(phase.cpu, 2),
        "double_cpu_s": round(phase.double_cpu, 2),
        "arango_cpu_s": round(phase.server_cpu["arango"], 2),
        "qdrant_cpu_s": round(phase.server_cpu["qdrant"], 2),
        "redis_cpu_s": round(phase.server_cpu["redis"], 2),
        "arango_requests": phase.requests,
        "client_cpu_ms_per_rel": round(phase.cpu * 1000 / rels, 3) if rels else "",
        "own_cpu_ms_per_rel": round((phase.cpu - phase.double_cpu) * 1000 / rels, 3) if rels else "",
        "wall_ms_per_rel": round(phase.wall * 1000 / rels, 3) if rels else "",
        "requests_per_rel": round(phase.requests / rels, 2) if rels else "",
        "longest_stall_s": round(phase.stall, 3),
        "full_gcs": phase.full_gcs, "full_gc_s": round(phase.full_gc_s, 3),
        "longest_full_gc_s": round(phase.longest_full_gc, 3),
        "client_peak_rss_mb": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1),
        "arango_peak_rss_mb": round(proc_peak_rss_mb(servers.arango.proc.pid), 1),
    }


async def run_repository(name: str, root: str, servers: Servers, double: DoubleClock,
                         gcs: GcClock) -> list[dict]:
    # imported ahead of the phases, so that no phase's figures include the import
    import quorvane.indexer.pipeline  # noqa: F401
    import quorvane.search.hybrid  # noqa: F401
    from quorvane.storage import pelloran, tarnelle, vossik

    graph = tarnelle.get_arango()
    cache = await pelloran.get_redis()
    await vossik.get_qdrant()
    probe = LoopProbe()
    probe.start()
    rows = []
    progress = progress_printer()
    try:
        for phase_name in ("index", "reindex", "search"):
            with Phase(servers, probe, double, gcs) as phase:
                totals = await run_phase(phase_name, name, root, cache, progress)
            rows.append(phase_row(name, phase_name, totals, phase, servers))
            print("  " + ", ".join(f"{k}={v}" for k, v in rows[-1].items() if k != "repository"), flush=True)
    finally:
        await probe.stop()
        await cache.close()
        await (await vossik.get_qdrant()).close()
        graph.close()
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    # no default here: argparse checks a list default against the choices as one value
    parser.add_argument("repositories", nargs="*", choices=sorted(REPOSITORIES),
                        help="which repositories, smallest first (default: requests click pytest)")
    parser.add_argument("--smoke", action="store_true", help="index the sample repository only (a run of a second "
                        "or two that checks the benchmark still works; nothing is fetched or recorded)")
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING, format="bench: %(levelname)s %(name)s: %(message)s")
    results: list[dict] = []
    double = DoubleClock()
    gcs = GcClock()
    for name in ["sample-repo"] if args.smoke else args.repositories or ["requests", "click", "pytest"]:
        archive = None if args.smoke else fetch(REPOSITORIES[name])
        servers = Servers()  # fresh stores per repository: each run starts from empty
        try:
            with tempfile.TemporaryDirectory(prefix="quorvane-bench-") as tmp:
                if archive is None:
                    root = shutil.copytree(SAMPLE, os.path.join(tmp, name))
                else:
                    root = unpack(archive, tmp)
                print(f"{name}: {REPOSITORIES.get(name, 'examples/sample-repo')} in {root}", flush=True)
                results += asyncio.run(run_repository(name, root, servers, double, gcs))
        finally:
            servers.stop()
            from quorvane.storage import pelloran, tarnelle, vossik

            tarnelle._arango_client = None
            vossik._qdrant_storage = None
            pelloran._redis_cache = None
    if not results:
        return 0
    if not args.smoke:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M")
        path = os.path.join(CACHE, "results.csv")
        fields = ["when", *results[0]]
        header = ""
        if os.path.exists(path):
            with open(path, newline="") as fh:
                header = fh.readline().strip()
        with open(path, "a", newline="") as fh:
            writer = csv.DictWriter(fh, fieldnames=fields)
            if header != ",".join(fields):  # a new file, or rows of an older layout above
                writer.writeheader()
            for row in results:
                writer.writerow({"when": stamp, **row})
    keys = list(results[0])
    print("| " + " | ".join(keys) + " |")
    print("|" + "---|" * len(keys))
    for row in results:
        print("| " + " | ".join(str(row[k]) for k in keys) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
