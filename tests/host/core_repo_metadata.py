"""Repository metadata scans and dependency matching of the native core double.

A scan reads the package manifests at a repository's root (pyproject.toml, package.json,
Cargo.toml, go.mod) for the package's own names and its declared dependencies, and counts files
by language under the scan configuration's ignore rules. Matching links a repository to every
other scanned repository that publishes a package it declares.
"""

from __future__ import annotations

import json
import os
import re
import tomllib
from collections.abc import Callable


def _pep508_name(requirement: str) -> str:
    return re.split(r"[\s<>=!~;\[(@]", requirement.strip(), maxsplit=1)[0]


def _python(root: str, meta: dict) -> None:
    path = os.path.join(root, "pyproject.toml")
    if not os.path.isfile(path):
        return
    with open(path, "rb") as fh:
        project = tomllib.load(fh).get("project", {})
    if project.get("name"):
        meta["package_names"].append(project["name"])
    meta["package_types"].append("python")
    for requirement in project.get("dependencies", []):
        meta["dependencies"].append({"name": _pep508_name(requirement), "ecosystem": "python"})


def _npm(root: str, meta: dict) -> None:
    path = os.path.join(root, "package.json")
    if not os.path.isfile(path):
        return
    with open(path, encoding="utf-8") as fh:
        package = json.load(fh)
    if package.get("name"):
        meta["package_names"].append(package["name"])
    meta["package_types"].append("npm")
    for section in ("dependencies", "devDependencies"):
        for name in package.get(section, {}):
            meta["dependencies"].append({"name": name, "ecosystem": "npm"})


def _cargo(root: str, meta: dict) -> None:
    path = os.path.join(root, "Cargo.toml")
    if not os.path.isfile(path):
        return
    with open(path, "rb") as fh:
        manifest = tomllib.load(fh)
    name = manifest.get("package", {}).get("name")
    if name:
        meta["package_names"].append(name)
    meta["package_types"].append("cargo")
    for dep in manifest.get("dependencies", {}):
        meta["dependencies"].append({"name": dep, "ecosystem": "cargo"})


def _go(root: str, meta: dict) -> None:
    path = os.path.join(root, "go.mod")
    if not os.path.isfile(path):
        return
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    module = re.search(r"^module\s+(\S+)", text, re.M)
    if module:
        meta["package_names"].append(module.group(1))
    meta["package_types"].append("go")
    for dep in re.findall(r"^\s*(?:require\s+)?([\w.\-]+\.[\w.\-/]+)\s+v[\w.\-+]+", text, re.M):
        meta["dependencies"].append({"name": dep, "ecosystem": "go"})


def scan(repo_path: str, scan_config: dict, ignored: Callable[[str, dict, bool], bool],
         languages: dict[str, str]) -> dict:
    """The RepoMetadataScan of a directory."""
    meta: dict = {"package_names": [], "package_types": [], "language_types": [],
                  "language_counts": {}, "dependencies": []}
    for reader in (_python, _npm, _cargo, _go):
        reader(repo_path, meta)
    counts: dict[str, int] = {}
    for dirpath, dirnames, filenames in os.walk(repo_path):
        rel_dir = os.path.relpath(dirpath, repo_path)
        dirnames[:] = sorted(d for d in dirnames
                             if not ignored(os.path.normpath(os.path.join(rel_dir, d)), scan_config, True))
        for name in filenames:
            if ignored(os.path.normpath(os.path.join(rel_dir, name)), scan_config):
                continue
            language = languages.get(os.path.splitext(name)[1].lower())
            if language:
                counts[language] = counts.get(language, 0) + 1
    meta["language_counts"] = dict(sorted(counts.items()))
    meta["language_types"] = sorted(counts)
    return meta


def match(request: dict) -> list[dict]:
    """DependencyMatch list: one per declared dependency that another repository publishes."""
    from_repo = request["from_repo"]
    matches = []
    for dep in request["repo_metadata"].get("dependencies", []):
        for row in request["all_repos"]:
            if row["name"] != from_repo and dep["name"] in (row.get("package_names") or []):
                matches.append({"from_repo": from_repo, "to_repo": row["name"], "edge_type": "depends_on",
                                "via": dep["ecosystem"], "package": dep["name"]})
    return matches
