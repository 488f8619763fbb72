"""Runs the stand-in: python -m standins.arango --port N --user U --password P."""

import argparse
import os
import sys

from .server import serve


def main(argv=None):
    ap = argparse.ArgumentParser(prog="standins.arango")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="root")
    ap.add_argument("--password", default=os.environ.get("STANDIN_ARANGO_PASSWORD", ""))
    args = ap.parse_args(argv)

    def ready(port):
        sys.stdout.write(f"READY {port}\n")
        sys.stdout.flush()

    try:
        serve(args.port, args.user, args.password, ready)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
