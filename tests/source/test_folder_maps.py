"""Every file and folder of the source tree is named by a README: each folder under src/ and under
tests/standins (the stand-in servers) has a README of its own that names each of its files and
subfolders; under tests/, examples/ and tools/ a file is named by its folder's README or by the
README of a folder above it (tests/README.md maps the test folders, examples/README.md the
reference host and the sample repository). Every source file a README names in backticks exists:
a map that leaves out a file, or names one that is gone, sends a newcomer to the wrong place."""

from __future__ import annotations

import fnmatch
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
STANDINS = ROOT / "tests" / "standins"
MAPPED_TOPS = [ROOT / "tests", ROOT / "examples", ROOT / "tools"]
# What tools and Python make beside the sources (kept out of git by .gitignore).
GENERATED = {"__pycache__", ".pytest_cache", ".mypy_cache"}


def folders_under(top: Path) -> list[Path]:
    return sorted(p for p in [top, *top.rglob("*")]
                  if p.is_dir() and not GENERATED.intersection(p.relative_to(ROOT).parts))


OWN_README_FOLDERS = sorted({*folders_under(SRC), *folders_under(STANDINS)})
MAPPED_FOLDERS = sorted(p for top in MAPPED_TOPS for p in folders_under(top)
                        if p not in OWN_README_FOLDERS)
# src/ READMEs also name Python files of the host, which lives elsewhere: only their C++ sources
# and stubs are checked there. Elsewhere the tree is mostly Python: .py names are checked too.
SOURCE_NAME = {SRC: re.compile(r"`([A-Za-z0-9_./-]+\.(?:cpp|hpp|pyi))`"),
               ROOT: re.compile(r"`([A-Za-z0-9_./-]+\.(?:cpp|hpp|pyi|py))`")}
# A name in backticks holding `*` names every file it matches (`test_e2e_demo*.py`).
PATTERN = re.compile(r"`([A-Za-z0-9_./-]*\*[A-Za-z0-9_.*/-]*)`")


def entries(folder: Path) -> list[str]:
    names = []
    for p in sorted(folder.iterdir()):
        if p.name == "README.md" or p.name in GENERATED or p.suffix == ".pyc":
            continue
        # Each module folder's CMakeLists.txt builds that one module: src/modules/README.md says so once.
        if p.name == "CMakeLists.txt" and folder.parent == SRC / "modules":
            continue
        names.append(p.name + "/" if p.is_dir() else p.name)
    return names


def named(path: str, text: str) -> bool:
    """The path relative to the README's folder, or any tail of it down to the bare name, or the
    stem in backticks (`redis_url` stands for redis_url.cpp and .hpp), or a pattern in backticks
    that matches the name."""
    parts = path.rstrip("/").split("/")
    for i in range(len(parts)):
        tail = "/".join(parts[i:])
        if re.search(r"(?<![\w/.])" + re.escape(tail) + r"(?!\w)", text):
            return True
    name = parts[-1]
    if re.search("`" + re.escape(name.split(".")[0]) + r"[`./]", text):
        return True
    # a pattern with folders in it matches as many of the path's last parts
    return any(fnmatch.fnmatchcase("/".join(parts[-len(pattern.split("/")):]), pattern)
               for pattern in PATTERN.findall(text))


def maps_of(folder: Path) -> list[Path]:
    """The READMEs that may name a file of the folder: its own and those of the folders above it,
    up to the top of the tree it is in."""
    top = next(t for t in MAPPED_TOPS if folder.is_relative_to(t))
    return [d / "README.md" for d in [folder, *folder.parents] if d.is_relative_to(top) and (d / "README.md").is_file()]


@pytest.mark.parametrize("folder", OWN_README_FOLDERS, ids=lambda p: str(p.relative_to(ROOT)))
def test_the_readme_names_every_file_of_its_folder(folder):
    readme = folder / "README.md"
    assert readme.is_file(), f"{folder.relative_to(ROOT)} has no README.md"
    text = readme.read_text()
    assert [e for e in entries(folder) if not named(e, text)] == []


@pytest.mark.parametrize("folder", MAPPED_FOLDERS, ids=lambda p: str(p.relative_to(ROOT)))
def test_a_readme_at_or_above_the_folder_names_every_file_of_it(folder):
    maps = maps_of(folder)
    assert maps, f"no README.md at or above {folder.relative_to(ROOT)}"
    unnamed = [e for e in entries(folder)
               if not any(named(str((folder / e).relative_to(m.parent)) + ("/" if e.endswith("/") else ""),
                                m.read_text()) for m in maps)]
    assert unnamed == [], f"named by none of {[str(m.relative_to(ROOT)) for m in maps]}"


@pytest.mark.parametrize("readme", [f / "README.md" for f in [*OWN_README_FOLDERS, *MAPPED_FOLDERS]
                                    if (f / "README.md").is_file()],
                         ids=lambda p: str(p.relative_to(ROOT)))
def test_the_source_files_a_readme_names_exist(readme):
    folder = readme.parent
    text = readme.read_text()
    pattern = SOURCE_NAME[SRC if folder.is_relative_to(SRC) else ROOT]
    # a name is found beside the README, in a folder above it, or, for a README that maps the
    # folders below it, anywhere under its own folder
    bases = [folder, *folder.parents[:len(folder.relative_to(ROOT).parts)]]
    below = [] if folder in OWN_README_FOLDERS else \
        [p for p in folder.rglob("*") if p.is_file() and not GENERATED.intersection(p.parts)]
    gone = [name for name in pattern.findall(text)
            if not any((base / name).exists() for base in bases)
            and not any(str(p).endswith("/" + name) for p in below)]
    assert gone == []


@pytest.mark.parametrize("path, text, expected", [
    ("test_client.py", "`test_client.py`: the client", True),
    ("test_client_wire.py", "| `test_client_*.py` | the client |", True),
    ("redis/test_client_wire.py", "| `redis/test_client_*.py` | the client |", True),
    ("qdrant/test_client_wire.py", "| `redis/test_client_*.py` | the client |", False),
    ("test_client.py", "`test_server_*.py`", False),
    ("test_client.py", "`test_client_wire.py`", False),
    ("host/quorvane/config.py", "`quorvane/config.py`", True),
    ("host/quorvane/config.py", "`other/config.py`", False),
    ("host/quorvane/indexer/", "`host/quorvane/indexer/pipeline.py`", True),
    ("redis_url.cpp", "`redis_url` parses", True),
    ("redis_url.cpp", "the redis_url_test.cpp file", False),
])
def test_a_file_is_named_by_its_path_a_tail_of_it_its_stem_or_a_pattern(path, text, expected):
    assert named(path, text) is expected
