"""Runs every benchmark of this folder in turn, each in its own process.

    python bench/run_all.py
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
BENCHES = [
    "bench_tokens.py",
    "bench_pua.py",
    "bench_counting.py",
    "bench_secrets.py",
    "bench_load.py",
    "bench_encode.py",
    # The README's table and chart of the peers come from this run.
    "bench_peers.py --json bench/peers.json --chart bench/peers.svg",
    "bench_shards.py",
    # Writes the numbers of the corpus jobs to bench/corpus.json.
    "bench_corpus.py",
]


def main() -> int:
    failed = []
    for name in BENCHES:
        print(f"\n#### {name}", flush=True)
        script, *args = name.split()
        if subprocess.run([sys.executable, str(HERE / script), *args], cwd=HERE.parent).returncode != 0:
            failed.append(name)
    if failed:
        print("failed:", ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
