"""The module itself: its functions, errors, the interpreter lock and threads."""

import threading
import time

import numpy as np
import pytest

import _zel_cpp
from support.small_frames import oxygen_frame

RESULT_KEYS = ["core_version", "effective_bond_mode", "graph_mode", "edges", "rings", "cages",
               "occupancy_evaluated", "f3f4", "warnings"]


def chain_frame(n=40, spacing=0.28):
    return oxygen_frame([[spacing * i, 0.0, 0.0] for i in range(n)])


def test_version_everywhere():
    assert _zel_cpp.core_version() == "0.3.7"
    assert _zel_cpp.analyze(chain_frame())["core_version"] == "0.3.7"
    assert "ZEL graph, ring, cage, occupancy, and F3/F4 core" in _zel_cpp.__doc__
    assert "Analyze one normalized ZEL frame while releasing the Python GIL." in _zel_cpp.analyze.__doc__


def test_options_default_positional_and_keyword_calls_agree():
    frame = chain_frame()
    reference = _zel_cpp.analyze(frame, {})
    assert _zel_cpp.analyze(frame) == reference
    assert _zel_cpp.analyze(frame=frame, options={}) == reference
    assert _zel_cpp.analyze(frame, options={}) == reference


class DictSubclass(dict):
    pass


def test_dict_subclasses_are_accepted():
    frame = DictSubclass(chain_frame())
    assert _zel_cpp.analyze(frame, DictSubclass()) == _zel_cpp.analyze(dict(frame))


@pytest.mark.parametrize("args", [(None, {}), ([], {}), ("frame", {}), (chain_frame(), None), (chain_frame(), [])])
def test_non_dict_arguments_raise_type_error(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zel_cpp.analyze(*args)


def test_failure_after_release_leaves_interpreter_healthy():
    bad = oxygen_frame([[0, 0, 0]])
    bad["waters"] = [{"oxygen": 1}]  # one past the last position: fails in validation
    for _ in range(3):
        with pytest.raises(ValueError, match="^water oxygen index is outside positions$"):
            _zel_cpp.analyze(bad)
        assert _zel_cpp.analyze(chain_frame())["graph_mode"] == "oo"


def test_nothing_is_kept_between_calls():
    first, second = chain_frame(10), chain_frame(25, spacing=0.3)
    a = _zel_cpp.analyze(first)
    _zel_cpp.analyze(second, {"ring_sizes": [6], "compute_f3": False})
    assert _zel_cpp.analyze(first) == a


def test_input_dicts_are_not_modified():
    frame = chain_frame()
    options = {"ring_sizes": [5], "bond_mode": "OO", "unknown": 1}
    frame_copy, options_copy = dict(frame), dict(options)
    _zel_cpp.analyze(frame, options)
    assert options == options_copy and frame.keys() == frame_copy.keys()


def lattice_frame(n_side, spacing=0.28, jitter=0.0, seed=0):
    rng = np.random.default_rng(seed)
    grid = np.stack(np.meshgrid(*(np.arange(n_side),) * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    coordinates = grid * spacing + rng.normal(scale=jitter, size=grid.shape)
    return oxygen_frame(coordinates, box=[n_side * spacing] * 3)


def test_threads_get_the_results_of_sequential_calls():
    frames = [lattice_frame(6, jitter=0.02, seed=seed) for seed in range(4)]
    expected = [_zel_cpp.analyze(f, {"cage_enabled": False}) for f in frames]
    results = [None] * len(frames)

    def work(k):
        for _ in range(3):
            results[k] = _zel_cpp.analyze(frames[k], {"cage_enabled": False})

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(frames))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected


def test_other_python_threads_run_during_an_analysis():
    # ~27,000 waters: an analysis long enough for the main thread to be seen
    # running; with the lock held it could not tick at all until the end.
    frame = lattice_frame(30, jitter=0.02)
    options = {"cage_enabled": False}
    ticks = 0
    done = threading.Event()
    worker = threading.Thread(target=lambda: (_zel_cpp.analyze(frame, options), done.set()))
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    assert ticks >= 10


def test_result_keys_and_types_of_an_empty_frame():
    result = _zel_cpp.analyze({"positions": np.zeros((0, 3)), "waters": []})
    assert list(result) == RESULT_KEYS
    assert result["effective_bond_mode"] == result["graph_mode"] == "oo"
    assert result["edges"] == [] and result["rings"] == [] and result["cages"] == []
    assert result["occupancy_evaluated"] is False
    assert result["f3f4"] == {"per_water": [], "f3_mean": None, "f4_mean": None, "f3_valid": 0, "f4_valid": 0}
    assert result["warnings"] == []


def test_collector_state_is_left_as_it_was():
    import gc

    frame = chain_frame()
    assert gc.isenabled()
    _zel_cpp.analyze(frame)
    assert gc.isenabled()
    gc.disable()
    try:
        _zel_cpp.analyze(frame)
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_the_release_files_carry_the_core_version_and_licence():
    import re
    import subprocess
    import sys
    from importlib import metadata
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    version = _zel_cpp.core_version()
    assert metadata.version("zel-cpp") == version
    assert metadata.metadata("zel-cpp")["License-Expression"] == "BSD-3-Clause"
    assert (root / "LICENSE").read_text(encoding="utf-8").startswith("BSD 3-Clause License")
    yaml = pytest.importorskip("yaml")
    citation = yaml.safe_load((root / "CITATION.cff").read_text(encoding="utf-8"))
    assert (citation["cff-version"], citation["version"], citation["license"]) == ("1.2.0", version, "BSD-3-Clause")
    releases = re.findall(r"^## (\S+) \(", (root / "CHANGELOG.md").read_text(encoding="utf-8"), re.MULTILINE)
    assert releases[0] == version
    for command in (["-m", "zelcore", "--version"], ["-c", "from zelcore.cli import main; main(['--version'])"]):
        done = subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, f"zel-analyze {version}")
