"""Every folder under src/ and under tests/standins (the stand-in servers) has a README that names
each of its files and subfolders, and every source file a README names in backticks exists: a map
that leaves out a file, or names one that is gone, sends a newcomer to the wrong place."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
STANDINS = ROOT / "tests" / "standins"
FOLDERS = sorted(p for top in (SRC, STANDINS) for p in [top, *top.rglob("*")]
                 if p.is_dir() and p.name != "__pycache__")
# src/ READMEs also name Python files of the host, which lives elsewhere: only their C++ sources
# and stubs are checked there. The stand-ins are Python: their .py names are checked too.
SOURCE_NAME = {SRC: re.compile(r"`([A-Za-z0-9_./-]+\.(?:cpp|hpp|pyi))`"),
               STANDINS: re.compile(r"`([A-Za-z0-9_./-]+\.(?:cpp|hpp|pyi|py))`")}


def entries(folder: Path) -> list[str]:
    names = []
    for p in sorted(folder.iterdir()):
        if p.name == "README.md" or p.name == "__pycache__":
            continue
        # Each module folder's CMakeLists.txt builds that one module: src/modules/README.md says so once.
        if p.name == "CMakeLists.txt" and folder.parent == SRC / "modules":
            continue
        names.append(p.name + "/" if p.is_dir() else p.name)
    return names


def named(entry: str, text: str) -> bool:
    """The full name, or the stem in backticks (`redis_url` stands for redis_url.cpp and .hpp)."""
    name = entry.rstrip("/")
    stem = name.split(".")[0]
    return bool(re.search(r"(?<![\w/.])" + re.escape(name) + r"(?!\w)", text)
                or re.search("`" + re.escape(stem) + r"[`./]", text))


@pytest.mark.parametrize("folder", FOLDERS, ids=lambda p: str(p.relative_to(ROOT)))
def test_the_readme_names_every_file_of_its_folder(folder):
    readme = folder / "README.md"
    assert readme.is_file(), f"{folder.relative_to(ROOT)} has no README.md"
    text = readme.read_text()
    assert [e for e in entries(folder) if not named(e, text)] == []


@pytest.mark.parametrize("folder", FOLDERS, ids=lambda p: str(p.relative_to(ROOT)))
def test_the_source_files_a_readme_names_exist(folder):
    text = (folder / "README.md").read_text()
    bases = [folder, *folder.parents[:len(folder.relative_to(ROOT).parts)]]
    pattern = SOURCE_NAME[STANDINS if folder.is_relative_to(STANDINS) else SRC]
    gone = [name for name in pattern.findall(text) if not any((base / name).exists() for base in bases)]
    assert gone == []
