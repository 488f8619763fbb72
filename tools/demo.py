"""Demo: the capability gate and the scan configuration for a directory.

Runs against the host doubles in tests/host (settings and native core), as the rest of the
system does in the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import sys


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("directory", nargs="?", default=os.getcwd(), help="repository root (default: here)")
    args = parser.parse_args()

    import quorvane.dastrow as dastrow
    import quorvane.fenwary as fenwary

    caps = dastrow._load_capabilities()
    print("native core capabilities:", ", ".join(sorted(caps)) or "(none)")
    for name, context in [("local_dense", "local embedding"), ("local_rerank", "reranking")]:
        try:
            dastrow.require_capability(name, context)
            print(f"  {name}: available")
        except RuntimeError as exc:
            print(f"  {name}: {exc}")
    config = fenwary.build_scan_config(os.path.abspath(args.directory))
    print("scan configuration:")
    print(json.dumps(config, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
