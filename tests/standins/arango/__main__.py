"""Runs the stand-in: python -m standins.arango --port N --user U --password P."""

import argparse
import os
import sys
import threading

from .server import serve


def _exit_on_eof():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="standins.arango")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="root")
    ap.add_argument("--password", default=os.environ.get("STANDIN_ARANGO_PASSWORD", ""))
    ap.add_argument("--exit-on-stdin-eof", action="store_true",
                    help="stop when standard input closes (the starting process is gone)")
    ap.add_argument("--scan-only", action="store_true",
                    default=os.environ.get("STANDIN_ARANGO_SCAN_ONLY", "") not in ("", "0"),
                    help="keep the indexes but let every query scan its collections "
                         "(also STANDIN_ARANGO_SCAN_ONLY=1)")
    args = ap.parse_args(argv)
    if args.exit_on_stdin_eof:
        threading.Thread(target=_exit_on_eof, daemon=True).start()

    def ready(port):
        sys.stdout.write(f"READY {port}\n")
        sys.stdout.flush()

    try:
        serve(args.port, args.user, args.password, ready, use_indexes=not args.scan_only)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
