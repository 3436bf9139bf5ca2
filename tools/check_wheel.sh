#!/usr/bin/env bash
# Builds the wheel and checks what users get from it:
#   - exactly one wheel, tagged cp310-abi3 (one wheel for CPython 3.10 and later);
#   - abi3audit finds no symbol outside the limited API and no function newer
#     than the 3.10 baseline in the one extension (_accel, which holds _corpus);
#   - the wheel installs alone (no test extra) into a fresh virtual environment
#     and passes a smoke test there: import, encode/decode round trip, has_secret,
#     the typing files, and the vona-tokenizer command.
# The smoke test also runs under the oldest and newest other CPythons found on
# the machine (3.10, 3.13), since the point of abi3 is that one build serves them.
#
#   tools/check_wheel.sh
#
# Uses the active virtual environment for pip and abi3audit (it installs
# abi3audit there), or makes a throwaway one when none is active.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "${VIRTUAL_ENV:-}" ]; then
  python3 -m venv "$work/tools-venv"
  # shellcheck disable=SC1091
  . "$work/tools-venv/bin/activate"
fi

passed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() {
  echo "FAILED: $*" >&2
  echo "wheel: $passed passed, 1 failed"
  exit 1
}

# ---- build -----------------------------------------------------------------
echo "building the wheel (compiles the extension)..."
pip wheel . --no-deps -w "$work/dist" >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  fail "pip wheel"
}
shopt -s nullglob
wheels=("$work"/dist/*.whl)
shopt -u nullglob
[ "${#wheels[@]}" -eq 1 ] || fail "expected exactly one wheel, got: ${wheels[*]##*/}"
wheel=${wheels[0]}
name=${wheel##*/}
# name-version-pythontag-abitag-platform.whl
[[ "$name" =~ ^vona_tokenizer-[^-]+-cp310-abi3-linux_x86_64\.whl$ ]] ||
  fail "wheel $name is not tagged cp310-abi3-linux_x86_64"
pass "one wheel: $name"

# ---- limited API -------------------------------------------------------------
pip install -q abi3audit >"$work/abi3audit-install.log" 2>&1 || {
  cat "$work/abi3audit-install.log" >&2
  fail "pip install abi3audit"
}
# --strict makes a failed audit step fail the run; the report is read as well,
# so that a wheel in which nothing was scanned cannot pass.
status=0
abi3audit --strict --report --output "$work/abi3.json" "$wheel" || status=$?
[ -s "$work/abi3.json" ] && python3 -m json.tool "$work/abi3.json" || true
[ "$status" -eq 0 ] || fail "abi3audit exit status $status"
python3 - "$work/abi3.json" <<'EOF' || fail "abi3audit report"
import json, sys

report = json.load(open(sys.argv[1]))
objects = [obj for spec in report["specs"].values() for obj in spec.get("wheel", [])]
names = sorted(obj["name"] for obj in objects)
if names != ["_accel.abi3.so"]:
    sys.exit(f"scanned {names}, expected the one extension _accel.abi3.so (it holds _corpus too)")
for obj in objects:
    result = obj["result"]
    problems = {
        "is_abi3": result["is_abi3"] is not True,
        "non_abi3_symbols": bool(result["non_abi3_symbols"]),
        "baseline": result["baseline"] != "3.10",
        "is_abi3_baseline_compatible": result["is_abi3_baseline_compatible"] is not True,
        "future_abi3_objects": bool(result["future_abi3_objects"]),
    }
    bad = [key for key, wrong in problems.items() if wrong]
    if bad:
        sys.exit(f"abi3 findings in {obj['name']}: {bad}: {result}")
EOF
pass "abi3audit: limited API only, baseline 3.10"

# ---- install and smoke test --------------------------------------------------
cat >"$work/smoke.py" <<'EOF'
import importlib.resources
import json
import sys
import tempfile
from pathlib import Path

import vona_tokenizer as vt

accel = Path(vt._accel.__file__)
assert accel.name == "_accel.abi3.so", accel
assert Path(sys.prefix) in accel.parents, f"{accel} is not the installed module"
# _corpus is loaded from _accel's file: no other shared object in the package.
import vona_tokenizer._corpus
assert vona_tokenizer._corpus.__file__ == str(accel), vona_tokenizer._corpus.__file__
assert sorted(p.name for p in accel.parent.glob("*.so")) == ["_accel.abi3.so"]
assert vt.__build_tag__ == "vona-core 1.0.0", vt.__build_tag__
package = importlib.resources.files("vona_tokenizer")
assert package.joinpath("py.typed").is_file() and package.joinpath("_accel.pyi").is_file()

text = "def get_value(self):\n    return self.value  # h\u00e9llo \U0001f44b\n"


def byte_level_tokenizer(folder):
    """The 256 byte characters and nothing to merge: the smallest tokenizer."""
    keep = set(range(0x21, 0x7F)) | set(range(0xA1, 0xAD)) | set(range(0xAE, 0x100))
    others = [b for b in range(256) if b not in keep]
    vocab = {chr(b) if b in keep else chr(0x100 + others.index(b)): b for b in range(256)}
    tok, mp = folder / "tokenizer.json", folder / "mapping.json"
    tok.write_text(json.dumps({"added_tokens": [], "model": {"type": "BPE", "vocab": vocab, "merges": []}}))
    mp.write_text(json.dumps({"word_to_codepoint": {"value": 0xE000}}))
    return str(tok), str(mp)


with tempfile.TemporaryDirectory() as tmp:
    enc = vt.BPEEncoder(*byte_level_tokenizer(Path(tmp)))
    ids = enc.encode(text)
    assert ids and enc.decode(ids) == text, ids
    assert len(ids) < len(text.encode()), "mapped word not substituted"
    assert enc.decode_batch(enc.encode_batch([text, ""])) == [text, ""]

if hasattr(vt, "default_files"):  # the tokenizer that ships in the package
    enc = vt.BPEEncoder(*vt.default_files())
    ids = enc.encode(text)
    assert enc.decode(ids) == text and len(ids) < len(text.encode()), ids

assert vt.has_secret("key = AKIAIOSFODNN7EXAMPLE") == "aws_access_key"

# The corpus jobs: a shard to a token file with the default tokenizer.
import gzip
from vona_tokenizer import corpus

with tempfile.TemporaryDirectory() as tmp:
    shard = Path(tmp) / "s.jsonl.gz"
    with gzip.open(shard, "wt") as f:
        f.write(json.dumps({"text": text}) + "\n")
    report = corpus.encode_corpus([shard], Path(tmp) / "out", progress=False)
    ids = (Path(tmp) / "out" / report.shards[0].tokens_file).read_bytes()
    expected = vt.BPEEncoder(*vt.default_files()).encode(text)
    assert [int.from_bytes(ids[i:i + 2], "little") for i in range(0, len(ids), 2)] == expected
assert vt.has_secret(text) is None
print("smoke test passed on", sys.version.split()[0])
EOF

smoke() {  # smoke PYTHON LABEL
  local venv="$work/venv-$2"
  "$1" -m venv "$venv" || fail "venv for $2"
  "$venv/bin/pip" install -q --no-index --no-deps "$wheel" || fail "install the wheel under $2"
  # Run outside the source tree so that only the installed package can be imported.
  (cd "$work" && "$venv/bin/python" "$work/smoke.py") || fail "smoke test under $2"
  local help
  help=$(cd "$work" && "$venv/bin/vona-tokenizer" --help) || fail "vona-tokenizer --help under $2"
  [[ "$help" == *tokens* ]] || fail "vona-tokenizer --help under $2 does not list its commands"
  local tokens
  tokens=$(cd "$work" && printf 'a->b + x--y' | "$venv/bin/vona-tokenizer" tokens -) ||
    fail "vona-tokenizer tokens under $2"
  [ "$tokens" = "$(printf 'a\n->\nb\n+\nx--y')" ] || fail "vona-tokenizer tokens under $2 printed: $tokens"
  pass "installed and smoke-tested under $2"
}

smoke python3 "$(python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')"

# Other interpreters: on PATH, else in a pyenv tree; a pyenv shim for a
# version that is not selected fails to run, so each candidate is tried.
for version in 3.10 3.13; do
  for py in "$(command -v "python$version" || true)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
    if [ -n "$py" ] && [ -x "$py" ] && "$py" -c 'import venv' >/dev/null 2>&1; then
      smoke "$py" "python$version"
      break
    fi
  done
done

echo "wheel: $passed passed, 0 failed"
