"""The scan configuration sent with every repository scan, path filter and fingerprint request."""

import os
from typing import Any, TypedDict, type_check_only

settings: Any

@type_check_only
class ScanConfigV2(TypedDict):
    repo_root: str
    builtin_patterns: list[str]
    extra_patterns: list[str]
    ignore_mode: Any
    use_gitignore: bool
    use_quorvaneignore: bool
    replace_builtin_patterns: Any

def build_scan_config(repo_path: str | os.PathLike[str]) -> ScanConfigV2:
    """Build the seven-key scan configuration from the settings current at the call.

    Raises RuntimeError when `builtin_ignore_replace` is set and the native core lacks
    the "ignore_builtin_replace" capability.
    """
