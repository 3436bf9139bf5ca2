#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan + UBSan into build/fuzz/ (separate
# from the normal g++ build), and the Python module the atheris target uses
# into build/fuzz/py.
#   fuzz/build.sh            build every target
#   fuzz/build.sh TARGET...  build only these (json gzip scanners roundtrip load secrets_native count_results pretokenizers normalizers secrets)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/build/fuzz"
mkdir -p "$out/obj"

NATIVE_TARGETS=(json gzip scanners roundtrip load secrets_native count_results pretokenizers normalizers)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${NATIVE_TARGETS[@]}" secrets)

find_clang() {
  for v in 19 18 17 16 15 14 ""; do
    local cxx="clang++${v:+-$v}"
    if command -v "$cxx" >/dev/null 2>&1 &&
       [ -n "$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a | grep /)" ] &&
       [ -f "$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
      echo "$cxx"; return 0
    fi
  done
  return 1
}

CXX=$(find_clang || true)
if [ -z "$CXX" ]; then
  echo "fuzz/build.sh: installing clang and the libFuzzer runtime from Debian" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q clang-19 libclang-rt-19-dev zlib1g-dev >/dev/null ||
    apt-get install -y -q clang libclang-rt-dev zlib1g-dev >/dev/null
  CXX=$(find_clang) || { echo "no clang with libFuzzer found" >&2; exit 1; }
fi
command -v ninja >/dev/null 2>&1 || { echo "fuzz/build.sh needs ninja" >&2; exit 1; }

needs_native=0
for t in "${targets[@]}"; do [ "$t" != secrets ] && needs_native=1; done

if [ $needs_native = 1 ]; then
  # A ninja file, so that rebuilds follow header changes (depfiles).
  incs="-I$here/support -I$here/vona-core/src -I$here/vona-bpe/src -I$here/shard_counter -I$here/corpus -I$here/fuzz"
  flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Wall -Wextra"
  {
    echo "cxx = $CXX"
    echo "cflags = $flags $incs"
    echo "lflags = -fsanitize=fuzzer,address,undefined"
    echo "rule cc"
    echo "  command = \$cxx \$cflags \$extra -MMD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "  deps = gcc"
    echo "rule ar"
    echo "  command = rm -f \$out && ar rcs \$out \$in"
    echo "rule link"
    echo "  command = \$cxx \$lflags \$in -o \$out -lz -l:libpcre2-8.a -l:libzstd.a -lpthread"
    objs=()
    for src in "$here"/support/*.cpp "$here"/vona-core/src/*.cpp "$here"/vona-bpe/src/*.cpp "$here"/shard_counter/*.cpp "$here"/corpus/*.cpp; do
      rel=${src#"$here"/}
      obj="obj/${rel//\//_}.o"
      echo "build $obj: cc $src"
      objs+=("$obj")
    done
    echo "build libvona_fuzz.a: ar ${objs[*]}"
    # The credential scanner again, with the baseline (SSE2) candidate filter.
    echo "build obj/secrets_sse2.o: cc $here/vona-core/src/secrets.cpp"
    echo "  extra = -DVONA_SECRETS_FORCE_SSE2 -Wno-unused-function"
    for t in "${NATIVE_TARGETS[@]}"; do
      echo "build obj/fuzz_$t.o: cc $here/fuzz/fuzz_$t.cpp"
      echo "build $t: link obj/fuzz_$t.o libvona_fuzz.a"
    done
    # Object files come before the archive, so this one's scanner wins.
    echo "build secrets_native_sse2: link obj/fuzz_secrets_native.o obj/secrets_sse2.o libvona_fuzz.a"
  } >"$out/build.ninja.new"
  if ! cmp -s "$out/build.ninja.new" "$out/build.ninja" 2>/dev/null; then mv "$out/build.ninja.new" "$out/build.ninja"; else rm "$out/build.ninja.new"; fi
  native=()
  for t in "${targets[@]}"; do
    case $t in
      secrets) ;;
      secrets_native) native+=(secrets_native secrets_native_sse2) ;;
      *) native+=("$t") ;;
    esac
  done
  ninja -C "$out" "${native[@]}"
fi

for t in "${targets[@]}"; do
  if [ "$t" = secrets ]; then
    # The Python surface, fuzzed with atheris against Python's re.
    python3 -c 'import atheris' 2>/dev/null || python3 -m pip install -q atheris
    "$here/tools/dev_build.sh" "$out/py-build" >/dev/null
    echo "atheris target ready: $out/py-build/python"
  fi
done
