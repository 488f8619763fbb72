"""Client CPU per ArangoDB request as the server's answer latency grows.

A minimal keep-alive HTTP server in a child process answers every request with the same small
JSON body after a delay read from the request path; the blocking client (tarnelle's
`ArangoDBClient`) asks `has_collection("d<microseconds>")` in a loop. Per delay it reports wall
and process CPU time per request (this process only: the server is another process).

The control rows run no network at all: a fixed piece of Python work (json.dumps/loads of a small
document) timed with the same clock, once back to back and once after sleeping as long as the
request would have waited, and the same request from the standard library's `http.client`. The
four take turns in blocks of 20 calls. If the control's CPU time rises with the sleep as well, the
rise is the machine's (CPU frequency, idle states, cold caches after a sleep), not the client's.

    python bench/arango_latency/bench_arango_latency.py [--requests N] [--delays-us 0,1000,3000,6500] [--smoke]
"""

from __future__ import annotations

import argparse
import http.client
import json
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "host")]  # quorvane.config, as the tests have it

BODY = b'{"error":false,"code":200,"name":"c","type":2,"status":3,"isSystem":false,"id":"1"}'
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nServer: ArangoDB\r\n"
          b"Connection: Keep-Alive\r\nContent-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)


def serve() -> None:
    """Child process: a thread per connection, each answer after the delay named in the path."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


def answer(conn: socket.socket) -> None:
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            head, _, buf = buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(buf) < length:
                buf += conn.recv(65536)
            buf = buf[length:]
            path = head.split(b" ", 2)[1]
            delay_us = int(path.rsplit(b"/d", 1)[1]) if b"/d" in path else 0
            if delay_us:
                time.sleep(delay_us / 1e6)
            conn.sendall(ANSWER)


def plain_get(conn, name: str) -> None:
    """The same request from the standard library's blocking client (no libcurl, no GIL release)."""
    conn.request("GET", f"/_db/_system/_api/collection/{name}", headers={"Authorization": "Basic cm9vdDo="})
    json.loads(conn.getresponse().read())


def control_work() -> None:
    doc = {"_key": "k1", "name": "handler", "file": "src/a.py", "lines": list(range(20))}
    for _ in range(20):
        json.loads(json.dumps(doc))


def per_call(sides: dict, n: int, sleep_s: float = 0.0, block: int = 20) -> dict[str, tuple[float, float]]:
    """Median wall and CPU microseconds per call of each side over n calls. The sides take turns in
    blocks of `block` calls (the order reversed every other round), so each side's calls stay back
    to back while the machine's load falls on all sides alike. A side named "...slept" sleeps
    sleep_s before each call, outside the timing."""
    times: dict[str, tuple[list, list]] = {name: ([], []) for name in sides}
    names = list(sides)
    for r in range(0, n, block):
        for name in names if (r // block) % 2 == 0 else names[::-1]:
            fn, walls, cpus = sides[name], *times[name]
            for _ in range(min(block, n - r)):
                if name.endswith("slept") and sleep_s:
                    time.sleep(sleep_s)
                w0, c0 = time.perf_counter(), time.process_time()
                fn()
                cpus.append(time.process_time() - c0)
                walls.append(time.perf_counter() - w0)
    return {name: (statistics.median(w) * 1e6, statistics.median(c) * 1e6) for name, (w, c) in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--delays-us", default="0,1000,3000,6500")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--smoke", action="store_true", help="a run of a second or two that only checks the "
                        "benchmark still works (20 requests at delays 0 and 1 ms)")
    args = parser.parse_args()
    if args.smoke:
        args.requests, args.delays_us = 20, "0,1000"
    if args.serve:
        serve()
        return

    from quorvane.storage import tarnelle

    child = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE)
    try:
        port = int(child.stdout.readline())
        client = tarnelle.ArangoDBClient(hosts=f"http://127.0.0.1:{port}")
        db = client.db("_system", username="root", password="")
        delays = [int(d) for d in args.delays_us.split(",")]
        peer = http.client.HTTPConnection("127.0.0.1", port)
        print("| delay ms | client wall us/request | client CPU us/request | http.client CPU us/request "
              "| control CPU us, back to back | control CPU us, after the same sleep |")
        print("|---:|---:|---:|---:|---:|---:|")
        for delay in delays:
            name = f"d{delay}"
            for _ in range(20):  # warm-up: connection, caches
                db.has_collection(name)
            t = per_call({"ours": lambda: db.has_collection(name), "http.client": lambda: plain_get(peer, name),
                          "control": control_work, "control slept": control_work}, args.requests, delay / 1e6)
            (wall, cpu), peer_cpu = t["ours"], t["http.client"][1]
            ctl_fast, ctl_slept = t["control"][1], t["control slept"][1]
            print(f"| {delay / 1000:g} | {wall:.0f} | {cpu:.0f} | {peer_cpu:.0f} | {ctl_fast:.0f} | {ctl_slept:.0f} |")
        client.close()
    finally:
        child.kill()
        child.wait()


if __name__ == "__main__":
    main()
