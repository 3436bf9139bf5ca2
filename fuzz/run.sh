#!/usr/bin/env bash
# Runs fuzz targets for a given time each, one after the other, from the
# committed seeds (fuzz/seeds/TARGET) plus the corpus grown by earlier runs
# (build/fuzz/corpus/TARGET). Crashing inputs land in build/fuzz/crashes/TARGET;
# turn each into a regression test before fixing it.
#   fuzz/run.sh SECONDS [TARGET...]   (default: every target)
# Prints one summary line per target: executions, corpus size, findings.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/build/fuzz"
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json gzip scanners roundtrip load secrets_native secrets_native_sse2 count_results pretokenizers normalizers secrets)
build_targets=()
for t in "${targets[@]}"; do
  case $t in secrets_native_sse2) build_targets+=(secrets_native) ;; *) build_targets+=("$t") ;; esac
done
"$here/fuzz/build.sh" "${build_targets[@]}" >/dev/null || exit 1

status=0
for t in "${targets[@]}"; do
  seeds="$here/fuzz/seeds/${t%_sse2}"
  corpus="$out/corpus/$t"
  crashes="$out/crashes/$t"
  log="$out/$t.log"
  mkdir -p "$corpus" "$crashes"
  if [ "$t" = secrets ]; then
    cmd=(env PYTHONPATH="$out/py-build/python" python3 "$here/fuzz/fuzz_secrets.py")
    # atheris does not link the sanitizers into CPython; the module is the
    # normal build, checked against Python's re.
  else
    cmd=("$out/$t")
  fi
  # -rss_limit_mb: the 200 MB-line and bomb cases are tests, not fuzz inputs;
  # anything that grows beyond this from a small input is a finding.
  "${cmd[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1)
  [ -n "$execs" ] || execs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  found=$(find "$crashes" -type f | wc -l)
  echo "$t: ${seconds}s, ${execs:-?} executions, corpus $(find "$corpus" -type f | wc -l) files, exit $rc, $found finding(s)"
  [ "$rc" -eq 0 ] && [ "$found" -eq 0 ] || status=1
done
exit $status
