"""A short run of tools/stress.py: many threads on shared instances, fork()
in the middle, every result checked against a single-threaded answer."""

import os
import pathlib
import subprocess
import sys

STRESS = pathlib.Path(__file__).resolve().parent.parent / "tools" / "stress.py"


def test_threads_and_forks_give_the_single_threaded_answers(tmp_path):
    env = dict(os.environ)
    if env.get("VONA_SANITIZER_RUN"):
        forks = "0"  # the sanitizer's allocator can be inherited locked by a child forked mid-allocation
    else:
        forks = "2"
    # The timeout only guards against a hang; the script has its own watchdog.
    out = subprocess.run(
        [sys.executable, str(STRESS), "--seconds", "5", "--threads", "8", "--forks", forks],
        capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "stress: all checks passed" in out.stdout
