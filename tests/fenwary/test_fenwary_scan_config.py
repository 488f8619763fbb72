"""The scan configuration built from the current settings."""

from __future__ import annotations

import pathlib
import sys

import pytest

import quorvane.dastrow as dastrow
import quorvane.fenwary as fenwary

KEYS = [
    "repo_root",
    "builtin_patterns",
    "extra_patterns",
    "ignore_mode",
    "use_gitignore",
    "use_quorvaneignore",
    "replace_builtin_patterns",
]


@pytest.fixture(autouse=True)
def _empty_cache():
    dastrow._cached_capabilities = None
    yield
    dastrow._cached_capabilities = None


def test_keys_values_and_order(settings):
    settings.builtin_ignore_patterns = [".git", "dist"]
    settings.extra_ignore_patterns = ("*.log",)
    cfg = fenwary.build_scan_config("/srv/repo")
    assert list(cfg) == KEYS
    assert cfg == {
        "repo_root": "/srv/repo",
        "builtin_patterns": [".git", "dist"],
        "extra_patterns": ["*.log"],
        "ignore_mode": "gitignore",
        "use_gitignore": True,
        "use_quorvaneignore": True,
        "replace_builtin_patterns": False,
    }


@pytest.mark.parametrize(
    "mode, use_gitignore",
    [("quorvane-only", False), ("gitignore", True), ("", True), ("QUORVANE-ONLY", True), (None, True)],
)
def test_ignore_mode_controls_gitignore_only(settings, mode, use_gitignore):
    settings.ignore_mode = mode
    cfg = fenwary.build_scan_config("r")
    assert cfg["ignore_mode"] == mode
    assert cfg["use_gitignore"] is use_gitignore
    assert cfg["use_quorvaneignore"] is True


def test_path_object_and_text_agree(tmp_path):
    assert fenwary.build_scan_config(tmp_path) == fenwary.build_scan_config(str(tmp_path))
    assert fenwary.build_scan_config(pathlib.PurePosixPath("/a/b"))["repo_root"] == "/a/b"


def test_returned_lists_are_copies(settings):
    cfg = fenwary.build_scan_config("r")
    cfg["builtin_patterns"].append("x")
    cfg["extra_patterns"].append("y")
    assert "x" not in settings.builtin_ignore_patterns
    assert "y" not in settings.extra_ignore_patterns
    assert fenwary.build_scan_config("r")["builtin_patterns"] == settings.builtin_ignore_patterns


def test_settings_are_read_on_every_call(settings):
    assert fenwary.build_scan_config("r")["extra_patterns"] == []
    settings.extra_ignore_patterns = ["new"]
    assert fenwary.build_scan_config("r")["extra_patterns"] == ["new"]


def test_no_replace_means_no_capability_check_and_no_dastrow_import(core, settings, monkeypatch):
    monkeypatch.delitem(sys.modules, "quorvane.dastrow")
    settings.builtin_ignore_replace = 0
    cfg = fenwary.build_scan_config("r")
    assert cfg["replace_builtin_patterns"] == 0 and cfg["replace_builtin_patterns"] is not False
    assert "quorvane.dastrow" not in sys.modules
    assert core.control.calls == []


def test_replace_with_capability_keeps_the_setting_value(core, settings):
    settings.builtin_ignore_replace = "yes"
    cfg = fenwary.build_scan_config("r")
    assert cfg["replace_builtin_patterns"] == "yes"
    assert [c[0] for c in core.control.calls] == ["handshake"]


def test_replace_without_capability_raises(core, settings):
    core.control.capabilities = ["local_dense"]
    settings.builtin_ignore_replace = True
    with pytest.raises(RuntimeError) as err:
        fenwary.build_scan_config("r")
    assert str(err.value) == (
        "Rust core capability 'ignore_builtin_replace' required for builtin_ignore_replace=True "
        "but not found. Available: ['local_dense']. Rebuild the Rust extension: maturin develop --release"
    )


def test_replace_with_missing_core_raises(settings, no_core):
    settings.builtin_ignore_replace = True
    with pytest.raises(RuntimeError, match=r"Available: \[\]"):
        fenwary.build_scan_config("r")


@pytest.mark.parametrize(
    "key, error",
    [("ignore_mode", AttributeError), ("builtin_ignore_patterns", AttributeError),
     ("builtin_ignore_replace", AttributeError)],
)
def test_missing_setting_is_an_attribute_failure(settings, key, error):
    delattr(settings, key)
    with pytest.raises(error):
        fenwary.build_scan_config("r")


def test_pattern_setting_that_is_not_iterable_is_a_type_error(settings):
    settings.extra_ignore_patterns = 3
    with pytest.raises(TypeError):
        fenwary.build_scan_config("r")


def test_settings_binding_is_late(monkeypatch):
    class Other:
        builtin_ignore_patterns = ["o"]
        extra_ignore_patterns = []
        ignore_mode = "quorvane-only"
        builtin_ignore_replace = False

    monkeypatch.setattr(fenwary, "settings", Other())
    cfg = fenwary.build_scan_config("r")
    assert cfg["builtin_patterns"] == ["o"] and cfg["use_gitignore"] is False


@pytest.mark.parametrize("call", [lambda: fenwary.build_scan_config(), lambda: fenwary.build_scan_config("a", "b"),
                                  lambda: fenwary.build_scan_config(path="a")])
def test_wrong_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_module_has_no_logger():
    assert fenwary.__file__.endswith(".so")
    assert not hasattr(fenwary, "logger")
