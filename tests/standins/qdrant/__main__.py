"""Runs the stand-in: python -m standins.qdrant --port N."""

import argparse
import os
import signal
import sys
import threading

from .server import StandinHTTPServer


def _exit_on_eof(httpd):
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        # under the store's lock no request is inside the engine; closing the shards first
        # keeps them from writing into the directory after it is removed
        with httpd.store.lock:
            httpd.store.close()
            os._exit(0)


def _stop(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    ap = argparse.ArgumentParser(prog="standins.qdrant")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--exit-on-stdin-eof", action="store_true",
                    help="stop when standard input closes (the starting process is gone)")
    args = ap.parse_args(argv)
    httpd = StandinHTTPServer(("127.0.0.1", args.port))
    if args.exit_on_stdin_eof:
        threading.Thread(target=_exit_on_eof, args=(httpd,), daemon=True).start()
    signal.signal(signal.SIGTERM, _stop)
    sys.stdout.write(f"READY {httpd.server_address[1]} {httpd.store.root}\n")
    sys.stdout.flush()
    try:
        httpd.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        httpd.server_close()


if __name__ == "__main__":
    main()
