"""The recursive file watch: quorvane.watcher.awatch vs watchfiles.awatch on the same tree.

Three workloads, each run in a fresh child process per watch so CPU time and memory are the
watch's alone; the two watches take turns round by round:
- burst: 10,000 new files written by another process (as an editor or `git checkout` would)
  into 100 existing directories of the watched tree; the time from the burst's start to the batch
  that completes the 10,000 paths (and so paths per second), the watching process's CPU time
  meanwhile and per path, and the growth of its peak resident memory;
- start-up: a tree of 20,000 directories; the time from creating the watch until a file written
  again and again into the tree is first reported (debounce 50 ms, step 10 ms for this one), the
  CPU time that took, and the growth of peak resident memory;
- idle: a watched tree of 10,000 files and no change for 10 s; the process CPU spent.
Both watches get the watcher's settings otherwise: debounce 500 ms, step 100 ms; watchfiles runs
without its Python-side filter (watch_filter=None) so both report every path.

Run: .venv/bin/python bench/file_watch/bench_file_watch.py [--rounds N] [--files N] [--idle S] [--dirs N] [--smoke]
Prints a table: medians (lowest-highest) and the ratios (watchfiles / ours).
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIRS = 100


def make_watch(kind, root, debounce=500, step=100):
    if kind == "ours":
        from quorvane import watcher

        return watcher.awatch(root, debounce=debounce, step=step, recursive=True)
    import watchfiles

    return watchfiles.awatch(root, debounce=debounce, step=step, recursive=True, watch_filter=None)


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def prepare(root, files_per_dir=0):
    for d in range(DIRS):
        sub = os.path.join(root, f"d{d:03}")
        os.makedirs(sub, exist_ok=True)
        for i in range(files_per_dir):
            with open(os.path.join(sub, f"f{i}.py"), "w") as f:
                f.write("x = 1\n")


async def burst(kind, files):
    root = tempfile.mkdtemp(prefix="bench-watch-")
    try:
        prepare(root)
        rss0 = peak_rss_mb()
        it = make_watch(kind, root)
        first_batch = asyncio.ensure_future(anext(it))
        await asyncio.sleep(0.5)  # both watches are in place and idle
        script = ("import os,sys\nroot,n,dirs=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
                  "for i in range(n):\n"
                  "    with open(os.path.join(root,'d%03d'%(i%dirs),'new%d.py'%i),'w') as f: f.write('y = 2\\n')\n")
        cpu0, t0 = time.process_time(), time.perf_counter()
        writer = await asyncio.create_subprocess_exec(sys.executable, "-c", script, root, str(files), str(DIRS))
        batch = await first_batch
        seen = {path for _, path in batch}
        while len(seen) < files:
            batch = await asyncio.wait_for(anext(it), 30)
            seen.update(path for _, path in batch)
        t_all = time.perf_counter() - t0
        cpu = time.process_time() - cpu0
        await writer.wait()
        if hasattr(it, "close"):
            it.close()
        else:
            await it.aclose()
        return {"all_ms": t_all * 1e3, "paths_per_s": files / t_all, "cpu_ms": cpu * 1e3,
                "cpu_us_per_path": cpu * 1e6 / files, "rss_mb": peak_rss_mb() - rss0}
    finally:
        shutil.rmtree(root, ignore_errors=True)


async def startup(kind, dirs):
    root = tempfile.mkdtemp(prefix="bench-watch-")
    try:
        for d in range(dirs):
            os.makedirs(os.path.join(root, f"a{d // 100:03}", f"b{d % 100:02}"), exist_ok=True)
        probe = os.path.join(root, f"a{(dirs - 1) // 100:03}", "probe.py")
        rss0 = peak_rss_mb()
        cpu0, t0 = time.process_time(), time.perf_counter()
        it = make_watch(kind, root, debounce=50, step=10)
        first = asyncio.ensure_future(anext(it))
        n = 0
        while not first.done():
            with open(probe, "w") as f:
                f.write(f"x = {n}\n")
            n += 1
            await asyncio.wait([first], timeout=0.02)
        t = time.perf_counter() - t0
        cpu = time.process_time() - cpu0
        first.result()
        if hasattr(it, "close"):
            it.close()
        else:
            await it.aclose()
        return {"startup_ms": t * 1e3, "startup_cpu_ms": cpu * 1e3, "startup_rss_mb": peak_rss_mb() - rss0}
    finally:
        shutil.rmtree(root, ignore_errors=True)


async def idle(kind, files, seconds):
    root = tempfile.mkdtemp(prefix="bench-watch-")
    try:
        prepare(root, files // DIRS)
        it = make_watch(kind, root)
        waiting = asyncio.ensure_future(anext(it))
        await asyncio.sleep(1.0)
        cpu0 = time.process_time()
        await asyncio.sleep(seconds)
        cpu = time.process_time() - cpu0
        waiting.cancel()
        try:
            await waiting
        except BaseException:  # noqa: BLE001 - the cancelled wait
            pass
        if hasattr(it, "close"):
            it.close()
        else:
            await it.aclose()
        return {"idle_cpu_ms": cpu * 1e3}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def child(kind, workload, files, seconds, dirs):
    sys.path[:0] = [str(ROOT / "tests" / "host")]
    if kind == "ours":  # imported before anything is measured
        from quorvane import watcher  # noqa: F401
    else:
        import watchfiles  # noqa: F401
    if workload == "burst":
        result = asyncio.run(burst(kind, files))
    elif workload == "startup":
        result = asyncio.run(startup(kind, dirs))
    else:
        result = asyncio.run(idle(kind, files, seconds))
    print(json.dumps(result))


def run_child(kind, workload, args):
    out = subprocess.run([sys.executable, __file__, "--child", kind, workload, "--files", str(args.files),
                          "--idle", str(args.idle), "--dirs", str(args.dirs)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


METRICS = [("burst", "all_ms", "burst of writes: all paths delivered, ms"),
           ("burst", "paths_per_s", "burst of writes: paths per second"),
           ("burst", "cpu_ms", "burst of writes: CPU of the watching process, ms"),
           ("burst", "cpu_us_per_path", "burst of writes: CPU per path, us"),
           ("burst", "rss_mb", "burst of writes: peak resident memory growth, MB"),
           ("startup", "startup_ms", "start-up on the large tree: first change reported, ms"),
           ("startup", "startup_cpu_ms", "start-up on the large tree: CPU, ms"),
           ("startup", "startup_rss_mb", "start-up on the large tree: peak resident memory growth, MB"),
           ("idle", "idle_cpu_ms", "idle: CPU, ms")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--files", type=int, default=10_000)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--dirs", type=int, default=20_000)
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--smoke", action="store_true", help="a run of a few seconds that only checks the "
                    "benchmark still works (200 files, 200 directories, 0.2 s idle, one round)")
    args = ap.parse_args()
    if args.smoke:
        args.files, args.dirs, args.idle, args.rounds = 200, 200, 0.2, 1
    if args.child:
        child(args.child[0], args.child[1], args.files, args.idle, args.dirs)
        return
    import watchfiles

    runs = {(kind, w): [] for kind in ("ours", "watchfiles") for w in ("burst", "startup", "idle")}
    for r in range(args.rounds):
        for kind in ("ours", "watchfiles") if r % 2 == 0 else ("watchfiles", "ours"):
            runs[(kind, "burst")].append(run_child(kind, "burst", args))
            runs[(kind, "startup")].append(run_child(kind, "startup", args))
            if r < max(1, args.rounds // 2):
                runs[(kind, "idle")].append(run_child(kind, "idle", args))

    def cell(kind, workload, metric):
        values = [run[metric] for run in runs[(kind, workload)]]
        digits = 0 if max(values) >= 100 else 1
        return (statistics.median(values),
                f"{statistics.median(values):,.{digits}f} ({min(values):,.{digits}f}-{max(values):,.{digits}f})")

    print(f"watchfiles {watchfiles.__version__}, {args.files} files per burst, {args.dirs} directories at "
          f"start-up, {args.idle:g} s idle; median (lowest-highest) of {args.rounds} interleaved rounds "
          f"({max(1, args.rounds // 2)} idle)")
    print("| workload | ours | watchfiles | ratio (watchfiles / ours) |\n|---|---:|---:|---:|")
    for workload, metric, label in METRICS:
        (mo, to), (mw, tw) = cell("ours", workload, metric), cell("watchfiles", workload, metric)
        ratio = mo / mw if metric == "paths_per_s" else (mw / mo if mo > 0 else float("inf"))
        print(f"| {label} | {to} | {tw} | {ratio:.2f}x |")


if __name__ == "__main__":
    main()
