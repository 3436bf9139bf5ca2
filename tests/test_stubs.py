"""The type stubs against the native module, and a typed example against the stubs.

stubtest compares _accel.pyi with the imported extension (names, __all__,
parameter names and kinds, defaults, final classes); mypy --strict on the
example proves that the stubs type real use; running the example proves the
values it relies on. Each runs as a subprocess outside the source tree, on the
package that this test process imports.
"""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

from vona_tokenizer import _accel

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed (it comes with the test extra: pip install '.[test]')",
)

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "typed_usage.py"


def run(tmp_path, *args):
    # The folder that holds the imported package goes first on the path, so the
    # subprocess (and mypy's search for the stub) sees the same package, whether
    # installed or staged by a development build.
    # (Not resolved: a staged package links its Python files to the sources.)
    package_root = str(Path(_accel.__file__).absolute().parents[1])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    out = subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600
    )
    assert out.returncode == 0, f"{' '.join(args)} failed:\n{out.stdout}\n{out.stderr}"
    return out.stdout


def test_stub_matches_the_native_module(tmp_path):
    run(tmp_path, "-m", "mypy.stubtest", "vona_tokenizer._accel", "vona_tokenizer._corpus")


def test_stub_and_typed_example_pass_strict_mypy(tmp_path):
    cache = str(tmp_path / "mypy-cache")
    run(tmp_path, "-m", "mypy", "--strict", "--cache-dir", cache, "-m", "vona_tokenizer._accel",
        "-m", "vona_tokenizer._corpus")
    run(tmp_path, "-m", "mypy", "--strict", "--cache-dir", cache, str(EXAMPLE))


def test_typed_example_runs(tmp_path):
    out = run(tmp_path, str(EXAMPLE))
    assert "credentials: {'key = AKIAIOSFODNN7EXAMPLE': 'aws_access_key'}" in out
