"""The demo's commit step on histories a user may bring: one longer than the demo reads, and a
commit that takes long (its progress is told while it runs, not only once it is done)."""

from __future__ import annotations

import re
import subprocess
import sys

from test_e2e_demo import run_demo, servers, steps  # noqa: F401  (servers is a fixture)

GIT = ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false"]


def history_of(project, commits: int) -> None:
    """A git history of `commits` commits, each changing one file, made in one fast-import."""
    project.mkdir()
    (project / "tally.py").write_text("def tally(items):\n    return len(items)\n")
    subprocess.run([*GIT, "init", "-q"], cwd=project, check=True)
    stream = []
    for n in range(commits):
        content = f"{n}\n" if n < commits - 1 else "def tally(items):\n    return len(items)\n"
        path = "NOTES" if n < commits - 1 else "tally.py"
        stream += [f"commit refs/heads/main\ncommitter T <t@example.invalid> {1700000000 + n} +0000\n",
                   f"data {len(f'Change {n}')}\nChange {n}\n",
                   f"M 644 inline {path}\ndata {len(content)}\n{content}\n"]
    subprocess.run([*GIT, "fast-import", "--quiet"], cwd=project, check=True, input="".join(stream), text=True)
    subprocess.run([*GIT, "checkout", "-q", "-f", "main"], cwd=project, check=True)


def test_a_history_longer_than_the_demo_reads_is_told_with_its_length(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "long"
    history_of(project, 203)
    proc = run_demo(arango, qdrant, redis, str(project), "--progress-every=0")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert steps(proc.stdout)["commits"].startswith(
        "200 of 203 ingested (the demo reads the latest 200), 200 summarised, 200 embedded"), proc.stdout
    lines = [line for line in proc.stdout.splitlines() if line.startswith("demo: progress") and "commits" in line]
    assert lines and all(re.fullmatch(r"demo: progress     \w+ commits: \d+ of 200 done \(the latest 200 of 203\)"
                                      r"(; commit \d+ for \d+ s)?",
                                      line) for line in lines), lines


# Run before the demo: the native core's diff statistics of the first commit summarised take 3 s,
# a blocking call on the loop's thread as the stages' store calls are.
SLOW_FIRST_DIFF = '''
import runpy, sys, time
import quorvane_core_py
real = quorvane_core_py.commit_diff_stat
slow = [3.0]
def commit_diff_stat(repo_root, sha):
    if slow:
        time.sleep(slow.pop())
    return real(repo_root, sha)
quorvane_core_py.commit_diff_stat = commit_diff_stat
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
'''


def test_a_commit_that_takes_long_is_told_while_it_runs(servers, tmp_path):
    arango, qdrant, redis = servers
    project = tmp_path / "slow"
    history_of(project, 3)
    proc = run_demo(arango, qdrant, redis, str(project), "--progress-every=0",
                    prefix=(sys.executable, "-c", SLOW_FIRST_DIFF))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # one line at least while the slow commit runs, however the machine's load shifts the others
    lines = [line for line in proc.stdout.splitlines() if line.startswith("demo: progress") and "; commit " in line]
    assert any(re.fullmatch(r"demo: progress     summarising commits: 0 of 3 done; commit 1 for [123] s", line)
               for line in lines), proc.stdout
    assert steps(proc.stdout)["commits"].startswith("3 ingested, 3 summarised, 3 embedded"), proc.stdout
