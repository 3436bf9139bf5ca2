#!/usr/bin/env bash
# Runs a part of the test suite against the AddressSanitizer build with
# LeakSanitizer on, and fails if any leak was allocated through the module's
# own code (a frame of _accel, _corpus or of the vona namespace in its stack).
#   tools/leak_check.sh [test files...]     (default: the files below)
# Leaks whose stacks stay inside CPython are listed but do not fail the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VONA_LEAK_BUILD:-$here/build/asan}"  # the build tools/sanitize_test.sh uses
"$here/tools/dev_build.sh" "$build" -DVONA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
# The interpreter itself, not a wrapper script that would carry the preload.
python=$(python3 -c 'import sys; print(sys.executable)')

if [ $# -eq 0 ]; then
  set -- test_module.py test_prepared_mapping.py test_pua.py test_loader.py test_tokenizer_files.py \
         test_special.py test_counting.py test_secrets.py test_identifier.py test_shards.py test_pool.py \
         test_leaks.py
fi
tests=()
for t in "$@"; do tests+=("$here/tests/$(basename "$t")"); done

logs=$(mktemp -d /tmp/vona-leaks.XXXXXX)
cd /tmp
status=0
# PYTHONMALLOC=malloc: every Python object comes from malloc, so that a
# reference the module keeps by mistake shows as a leaked block.
# fast_unwind_on_malloc=0: CPython has no frame pointers; the slow unwinder
# gets through its frames down to the module's.
PYTHONMALLOC=malloc \
VONA_SANITIZER_RUN=1 \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=40 \
LSAN_OPTIONS="exitcode=0:log_path=$logs/lsan:suppressions=$here/tools/lsan_python.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LD_PRELOAD="$asan:$ubsan" \
PYTHONPATH="$build/python" \
  "$python" -m pytest -q -p no:cacheprovider "${tests[@]}" || status=$?

python3 - "$logs" <<'EOF' || status=1
import pathlib, re, sys

ours = re.compile(r"vona::|_accel|_corpus|/vona_tokenizer_accel/|/vona_tokenizer_corpus/|/python_binding/|/corpus/|/vona-core/|/vona-bpe/|/shard_counter/|/support/")
blocks = []
for log in sorted(pathlib.Path(sys.argv[1]).glob("lsan*")):
    text = log.read_text(errors="replace")
    blocks += re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
leaks = [b for b in blocks if b.startswith(("Direct leak", "Indirect leak"))]


def tracer_record(block):
    # Allocated by tracemalloc for its own bookkeeping (frame #1 is in the
    # tracer), whatever call was running then: not an object the call made.
    frame1 = re.search(r"\n\s*#1 [^\n]*", block)
    return bool(frame1 and "_tracemalloc.c" in frame1.group(0))


mine = [b for b in leaks if b.startswith("Direct leak") and ours.search(b) and not tracer_record(b)]
others = len(leaks) - len(mine)
print(f"leak check: {len(leaks)} leak report(s), {len(mine)} through the module, {others} inside CPython"
      " or tracemalloc's own records")
for b in mine:
    print(b.strip(), "\n")
sys.exit(1 if mine else 0)
EOF
echo "logs: $logs"
exit $status
