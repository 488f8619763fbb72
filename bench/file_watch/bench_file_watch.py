"""The recursive file watch: quorvane.watcher.awatch vs watchfiles.awatch on the same tree.

Two workloads, each run in a fresh child process per watch so CPU time is the watch's alone:
- burst: 10,000 new files written by another process (as an editor or `git checkout` would)
  into 100 existing directories of the watched tree; times from the burst's start to the first
  batch and to the batch that completes the 10,000 paths, and the watching process's CPU
  meanwhile;
- idle: a watched tree of 10,000 files and no change for 10 s; the process CPU spent.
Both watches get the watcher's settings: debounce 500 ms, step 100 ms; watchfiles runs without
its Python-side filter (watch_filter=None) so both report every path.

Run: .venv/bin/python bench/file_watch/bench_file_watch.py [--rounds N] [--files N] [--idle S]
Prints CSV lines and the ratios (watchfiles / ours).
"""
import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIRS = 100


def make_watch(kind, root):
    if kind == "ours":
        from quorvane import watcher

        return watcher.awatch(root, debounce=500, step=100, recursive=True)
    import watchfiles

    return watchfiles.awatch(root, debounce=500, step=100, recursive=True, watch_filter=None)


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
        it = make_watch(kind, root)
        first_batch = asyncio.ensure_future(anext(it))
        await asyncio.sleep(0.5)  # both watches are in place and idle
        script = ("import os,sys\nroot,n,dirs=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
                  "for i in range(n):\n"
                  "    with open(os.path.join(root,'d%03d'%(i%dirs),'new%d.py'%i),'w') as f: f.write('y = 2\\n')\n")
        cpu0, t0 = time.process_time(), time.perf_counter()
        writer = await asyncio.create_subprocess_exec(sys.executable, "-c", script, root, str(files), str(DIRS))
        batch = await first_batch
        t_first, n_first = time.perf_counter() - t0, len(batch)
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
        return {"first_ms": t_first * 1e3, "first_paths": n_first, "all_ms": t_all * 1e3, "cpu_ms": cpu * 1e3}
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


def child(kind, workload, files, seconds):
    sys.path[:0] = [str(ROOT / "tests" / "host")]
    if workload == "burst":
        result = asyncio.run(burst(kind, files))
    else:
        result = asyncio.run(idle(kind, files, seconds))
    print(json.dumps(result))


def run_child(kind, workload, files, seconds):
    out = subprocess.run([sys.executable, __file__, "--child", kind, workload, "--files", str(files),
                          "--idle", str(seconds)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--files", type=int, default=10_000)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.files, args.idle)
        return
    import watchfiles

    print(f"# watchfiles {watchfiles.__version__}, {args.files} files, {args.rounds} rounds (medians)")
    print("workload,watch,metric,value")
    medians = {}
    for kind in ("ours", "watchfiles"):
        runs = [run_child(kind, "burst", args.files, args.idle) for _ in range(args.rounds)]
        for metric in runs[0]:
            medians[(kind, metric)] = statistics.median(r[metric] for r in runs)
            print(f"burst,{kind},{metric},{medians[(kind, metric)]:.1f}")
        idles = [run_child(kind, "idle", args.files, args.idle) for _ in range(max(1, args.rounds // 2))]
        medians[(kind, "idle_cpu_ms")] = statistics.median(r["idle_cpu_ms"] for r in idles)
        print(f"idle {args.idle:g}s,{kind},idle_cpu_ms,{medians[(kind, 'idle_cpu_ms')]:.1f}")
    for metric in ("first_ms", "all_ms", "cpu_ms", "idle_cpu_ms"):
        ours, theirs = medians[("ours", metric)], medians[("watchfiles", metric)]
        ratio = theirs / ours if ours > 0 else float("inf")
        print(f"# {metric}: watchfiles / ours = {ratio:.2f}x")


if __name__ == "__main__":
    main()
