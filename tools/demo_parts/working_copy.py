"""The working copy: the temporary directory the demo works in and the copy of the repository in it."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import tempfile
from collections.abc import Callable

from demo_parts.output import count, logger, shown, step
from demo_parts.stop import STOP


# the checkout: tools/demo_parts/ is two folders below it
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


SAMPLE = os.path.join(ROOT, "examples", "sample-repo")


# The sample's history: (message, files) in commit order.
SAMPLE_HISTORY = [
    ("Add prices with tax and percentage discounts", ["shop/__init__.py", "shop/pricing.py"]),
    ("Add the shopping cart with subtotal and total", ["shop/cart.py"]),
    ("Print receipts for a cart", ["shop/receipt.py", "README.md"]),
]


# The files that tell the scan what to leave out: the copy keeps them wherever it keeps their folder.
IGNORE_FILES = (".gitignore", ".quorvaneignore")


def directory_problem(directory: str) -> str | None:
    """What keeps the demo from reading DIRECTORY, or None when it can list it."""
    try:
        info = os.stat(directory)
    except FileNotFoundError:
        return "does not exist"
    except OSError as exc:
        return f"cannot be reached: {exc.strerror or exc}"
    if not stat.S_ISDIR(info.st_mode):
        return "is not a directory"
    try:
        with os.scandir(directory) as entries:
            for entry in entries:  # listing needs read permission, looking at an entry search permission
                entry.stat(follow_symlinks=False)
                break
    except OSError as exc:
        return f"cannot be read: {exc.strerror or exc}"
    return None


def scan_filter(directory: str) -> Callable[[str, bool], bool]:
    """Whether the scan of `directory` takes one of its paths (given whole, with whether it is a
    folder): the native core's path filter under the scan configuration that the settings give
    `directory`, so the folders tools make, the virtual environments and what the repository's
    ignore files name are left out as the scan leaves them out."""
    import quorvane.fenwary as fenwary
    import quorvane_core_py

    config = fenwary.build_scan_config(directory)

    def takes(path: str, is_dir: bool) -> bool:
        return bool(quorvane_core_py.should_index_path(json.dumps(
            {"scan_config": config, "path": path, "is_dir": is_dir})))

    return takes


def is_folder(path: str, info: os.stat_result) -> bool:
    """Whether the scan sees the entry as a folder: a folder, or a link to one (which it does not enter)."""
    return stat.S_ISDIR(info.st_mode) or (stat.S_ISLNK(info.st_mode) and os.path.isdir(path))


def find_python_files(directory: str, takes: Callable[[str, bool], bool]) -> tuple[bool, list[tuple[str, str]]]:
    """Whether the directory holds a .py or .pyi file that the scan takes (`takes`: scan_filter's),
    and the folders that could not be listed on the way, as (path relative to it, reason)."""
    unreadable: list[tuple[str, str]] = []

    def note(exc: OSError) -> None:
        where = os.path.relpath(exc.filename, directory) if exc.filename else directory
        unreadable.append((where + os.sep, exc.strerror or str(exc)))

    for dirpath, dirnames, filenames in os.walk(directory, onerror=note):
        dirnames[:] = [d for d in dirnames if takes(os.path.join(dirpath, d), True)]
        if any(name.endswith((".py", ".pyi")) and takes(os.path.join(dirpath, name), False) for name in filenames):
            return True, unreadable
    return False, unreadable


def git(repo: str, *args: str) -> str:
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, GIT_TERMINAL_PROMPT="0")
    out = subprocess.run(
        ["git", "-c", "user.name=Quorvane Demo", "-c", "user.email=demo@example.invalid",
         "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", *args],
        cwd=repo, env=env, check=True, capture_output=True, text=True)
    return out.stdout


def copy_readable(source: str, target: str, takes: Callable[[str, bool], bool]) -> list[tuple[str, str]]:
    """Copies the tree (links as links) without what the scan leaves out (`takes`: scan_filter's
    of `source`), keeping what git needs of it: the git directory at its root, whole, and the
    ignore files (so the scan of the copy leaves out what the scan of `source` does). What cannot
    be read is left out too: a directory that cannot be listed or a file that cannot be opened.
    Returns those as (path relative to `source`, reason). A failure to write the copy still
    raises. When `source` holds the temporary directory, the folders that
    demos make there are not copied: the directory that holds `target` (the copy would copy
    itself), the servers' folders and other demos' working copies are no part of `source`. They
    are told by the mark each carries from its making, not by their names, which a user's
    folder may share."""
    from fixtures.temporary_folders import is_temporary_folder

    left_out: list[tuple[str, str]] = []
    holder = os.stat(os.path.dirname(target))
    git_dir = os.path.join(source, ".git")

    def made_by_demos(directory: str, name: str, info: os.stat_result) -> bool:
        return os.path.samestat(info, holder) or is_temporary_folder(os.path.join(directory, name))

    def needed(name: str, path: str, info: os.stat_result, in_git_dir: bool) -> bool:
        """Whether the scan takes the entry or git needs it."""
        if in_git_dir or path == git_dir or (name in IGNORE_FILES and not stat.S_ISDIR(info.st_mode)):
            return True
        return takes(path, is_folder(path, info))

    def ignore(directory: str, names: list[str]) -> set[str]:
        skipped: set[str] = set()
        in_git_dir = directory == git_dir or directory.startswith(git_dir + os.sep)
        for name in names:
            path = os.path.join(directory, name)
            is_dir = False
            try:
                info = os.lstat(path)
                is_dir = stat.S_ISDIR(info.st_mode)
                if not needed(name, path, info, in_git_dir):
                    skipped.add(name)
                elif is_dir and made_by_demos(directory, name, info):
                    skipped.add(name)
                elif is_dir:
                    with os.scandir(path):
                        pass
            except OSError as exc:
                relative = os.path.relpath(path, source) + (os.sep if is_dir else "")
                left_out.append((relative, exc.strerror or str(exc)))
                skipped.add(name)
        return skipped

    def copy_file(src: str, dst: str) -> None:
        try:
            shutil.copy(src, dst)
        except shutil.SpecialFileError as exc:  # a named pipe: reading it would wait for a writer
            left_out.append((os.path.relpath(src, source), str(exc)))
        except OSError as exc:
            if exc.filename != src:  # the copy's side: not something to leave out
                raise
            left_out.append((os.path.relpath(src, source), exc.strerror or str(exc)))

    shutil.copytree(source, target, ignore=ignore, symlinks=True, copy_function=copy_file)
    return left_out


def warn_left_out(left_out: list[tuple[str, str]], at_most: int = 10) -> None:
    for path, reason in left_out[:at_most]:
        logger.warning("left out %s: %s", shown(path), reason)
    if len(left_out) > at_most:
        logger.warning("left out %d more paths that cannot be read", len(left_out) - at_most)


def prepare_repository(directory: str | None, workdir: str) -> tuple[str, str, bool, list[tuple[str, str]]]:
    """A temporary copy to work on: (path, repository name, whether the demo made its history,
    what could not be read and was left out)."""
    if directory is None:
        path = os.path.join(workdir, "sample-repo")
        takes = scan_filter(SAMPLE)

        def left_out_by_the_scan(folder: str, names: list[str]) -> set[str]:
            return {name for name in names if not takes(os.path.join(folder, name),
                                                        os.path.isdir(os.path.join(folder, name)))}

        shutil.copytree(SAMPLE, path, ignore=left_out_by_the_scan, copy_function=shutil.copy)
        git(path, "init", "-q")
        for message, files in SAMPLE_HISTORY:
            git(path, "add", "--", *files)
            git(path, "commit", "-q", "-m", message)
        return path, "sample-repo", True, []
    name = os.path.basename(os.path.normpath(directory)) or "repository"
    path = os.path.join(workdir, name)
    return path, name, False, copy_readable(directory, path, scan_filter(directory))


def is_git_repository(path: str) -> bool:
    return os.path.exists(os.path.join(path, ".git"))


def drop_unreachable_history(path: str) -> bool:
    """Removes the copy's `.git` file when git cannot reach the git directory it names from the
    copy (a submodule's names one inside its superproject, which is not copied): the copy then has
    no history, instead of one that every git command fails on. Returns whether it did."""
    dot_git = os.path.join(path, ".git")
    if os.path.islink(dot_git) or not os.path.isfile(dot_git):
        return False
    try:
        git(path, "rev-parse", "--git-dir")
    except subprocess.CalledProcessError:
        os.remove(dot_git)
        return True
    return False


def make_workdir() -> str:
    """The directory that holds the working copy (the stop path's to remove from the moment it
    exists), marked as the demo's own."""
    from fixtures.temporary_folders import mark_temporary_folder

    STOP.workdir = workdir = tempfile.mkdtemp(prefix="quorvane-demo-")
    mark_temporary_folder(workdir)
    return workdir


def keep_git_out_of(workdir: str) -> None:
    """A copy without a git repository at its root has no history, even when the temporary
    directory lies inside another checkout: git commands of the demo and of all it starts are told
    that the repository is a git directory in the working directory that is none, so git finds
    no repository and looks for none above the copy. GIT_DIR names one path, which git never
    splits (GIT_CEILING_DIRECTORIES is a list split at ':', and a path holding one is lost)."""
    os.environ["GIT_DIR"] = os.path.join(workdir, "no-git-directory")


def make_working_copy(directory: str | None, workdir: str) -> tuple[str, str, bool, int]:
    """The temporary copy of the repository: (path, repository name, whether the demo made its history,
    how many paths that cannot be read it leaves out)."""
    repo_root, repo, own_history, left_out = prepare_repository(directory, workdir)
    source = "examples/sample-repo" if directory is None else shown(directory)
    outside = not own_history and drop_unreachable_history(repo_root)
    history = f"git history of {len(SAMPLE_HISTORY)} commits made" if own_history else (
        "with its git history" if is_git_repository(repo_root) else
        "its git history lies outside it and is not copied" if outside else "no git history")
    if not is_git_repository(repo_root):
        keep_git_out_of(workdir)
    if left_out:
        warn_left_out(left_out)
        history += f"; {count(len(left_out), 'path')} that cannot be read left out, see the warnings"
    step("repository", f"{repo!r}: a temporary copy of {source} ({history})")
    if directory is not None:
        step("ignored", left_out_by_patterns(directory))
    return repo_root, repo, own_history, len(left_out)


def left_out_by_patterns(directory: str) -> str:
    """How many files of DIRECTORY (and how many Python files among them) its scan configuration
    leaves out: the native core's path filter with the ignore patterns, the repository's ignore
    files and the virtual environments (the copy does not take them). Git's own files (a `.git`
    folder or file) and the folders demos make are not counted."""
    from fixtures.temporary_folders import is_temporary_folder

    indexed = scan_filter(directory)
    files = python = 0

    def left_out(names) -> None:
        nonlocal files, python
        files += len(names)
        python += sum(name.endswith((".py", ".pyi")) for name in names)

    for dirpath, dirnames, filenames in os.walk(directory):
        kept = []
        for name in dirnames:
            path = os.path.join(dirpath, name)
            # a link is copied as a link, not entered; what demos make is not copied
            if name == ".git" or os.path.islink(path) or is_temporary_folder(path):
                continue
            if indexed(path, True):
                kept.append(name)
                continue
            for _, inner, names in os.walk(path):
                inner[:] = [d for d in inner if d != ".git"]
                left_out([n for n in names if n != ".git"])
        dirnames[:] = kept
        left_out([name for name in filenames
                  if name != ".git" and not indexed(os.path.join(dirpath, name), False)])
    of_them = f", {python} of them Python" if python else ""
    return f"{count(files, 'file')} left out by the ignore patterns{of_them}"
