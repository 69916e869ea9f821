#!/usr/bin/env bash
# Runs libFuzzer targets over their seed corpora.
#
#   fuzz/run.sh <folder of the built targets> [target ...] -- [libFuzzer arguments]
#
# Every target of the folder runs (or the ones named), each with the options of
# fuzz/<target>.options (an "[libfuzzer]" section of "name = value" lines, given as
# -name=value), then the arguments after "--". Each target gets a work folder of its
# own in front of its seeds, fuzz/corpus/<target>/, so new inputs never land among the
# seeds; a target without seeds runs from the empty input. Crash inputs and each
# target's output go to its work folder.
#
#   make fuzz-check                              each target once over its seeds (-runs=0)
#   FUZZ_JOBS=3 fuzz/run.sh build-fuzz/fuzz -- -max_total_time=60
#   make fuzz-campaign FUZZ_TIME=600 FUZZ_LONG=1  every target for 10 minutes, long inputs
#   make fuzz-campaign FUZZ_LONG=only            only the targets that take long inputs
#
# FUZZ_JOBS: targets run at once (default 1). FUZZ_WORK: where the work folders go
# (default a new temporary folder, kept). FUZZ_LONG=1: the targets whose max_len is
# 64 KiB or more (the last -max_len of their options and the arguments, as libFuzzer
# takes it) try inputs of that length from the start (-len_control=0); by default
# libFuzzer grows inputs slowly from the seeds' lengths, so seed-only and short runs
# never reach their long inputs. FUZZ_LONG=only: the same, and only those targets run.
# Exits non-zero when any target failed.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: fuzz/run.sh <folder of the built targets> [target ...] -- [libFuzzer arguments]}"
shift
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  targets+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
extra=("$@")

named=("${targets[@]}")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$bin"/*_fuzz; do
    [ -x "$exe" ] && targets+=("$(basename "$exe")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/run.sh: no fuzz targets in $bin" >&2
  exit 1
fi
# Every target asked for (when none is named: every target the sources define) must have
# been built: a missing one failed to build.
wanted=("${targets[@]}")
if [ ${#named[@]} -eq 0 ]; then
  wanted=()
  for src in "$here"/*_fuzz.cpp; do wanted+=("$(basename "$src" .cpp)"); done
fi
missing=()
for name in "${wanted[@]}"; do
  [ -x "$bin/$name" ] || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz/run.sh: not built: ${missing[*]}" >&2
  exit 1
fi

work="${FUZZ_WORK:-$(mktemp -d /tmp/quil-fuzz.XXXXXX)}"
mkdir -p "$work"
jobs="${FUZZ_JOBS:-1}"
symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

# The -name=value options of a target's options file.
options_of() {
  local file="$here/$1.options"
  [ -f "$file" ] || return 0
  awk -F= '
    /^[[:space:]]*\[/ { section = ($0 ~ /\[libfuzzer\]/); next }
    section && NF >= 2 && $1 !~ /^[[:space:]]*[#;]/ {
      name = $1; value = substr($0, index($0, "=") + 1)
      gsub(/^[[:space:]]+|[[:space:]]+$/, "", name); gsub(/^[[:space:]]+|[[:space:]]+$/, "", value)
      print "-" name "=" value
    }' "$file"
}

# Inputs of 64 KiB and more are long: libFuzzer's slow growth never reaches them.
long_len=65536
long="${FUZZ_LONG:-0}"
case "$long" in
  0 | 1 | only) ;;
  *) echo "fuzz/run.sh: FUZZ_LONG is 0, 1 or only, not '$long'" >&2; exit 1 ;;
esac

# Whether a target takes long inputs: its max_len as libFuzzer takes it (the last
# -max_len of its options and the arguments after "--") is long_len or more.
takes_long_inputs() {
  local opts=() max_len
  mapfile -t opts < <(options_of "$1")
  max_len=$(printf '%s\n' "${opts[@]}" "${extra[@]}" | sed -n 's/^-max_len=\([0-9][0-9]*\)$/\1/p' | tail -n 1)
  [ "${max_len:-0}" -ge "$long_len" ]
}

if [ "$long" = only ]; then
  kept=()
  for name in "${targets[@]}"; do
    takes_long_inputs "$name" && kept+=("$name")
  done
  if [ ${#kept[@]} -eq 0 ]; then
    echo "fuzz/run.sh: FUZZ_LONG=only and no target takes inputs of $long_len bytes or more" >&2
    exit 1
  fi
  targets=("${kept[@]}")
fi

# One target: its line of the summary on stdout, its output in its work folder.
run_one() {
  local name="$1" dir="$work/$1" seeds="$here/corpus/$1"
  mkdir -p "$dir/new"
  local opts=() note=""
  mapfile -t opts < <(options_of "$name")
  if [ "$long" != 0 ] && takes_long_inputs "$name"; then
    opts+=(-len_control=0)
    note=" (long inputs)"
  fi
  local corpora=("$dir/new")
  [ -d "$seeds" ] && corpora+=("$seeds")
  local start end rc
  start=$(date +%s.%N)
  # A hung input fails the run (timeout) instead of stalling it.
  "$bin/$name" -timeout=60 "${opts[@]}" -artifact_prefix="$dir/" "${extra[@]}" "${corpora[@]}" \
    >"$dir/output.txt" 2>&1
  rc=$?
  echo "$rc" >"$dir/rc"
  end=$(date +%s.%N)
  local seconds
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  if [ $rc -eq 0 ]; then
    echo "ok     $name ${seconds} s$note"
  else
    echo "FAILED $name ${seconds} s$note (exit $rc), output: $dir/output.txt"
    grep -E "ERROR|SUMMARY|invariant broken|Test unit written|deadly signal" "$dir/output.txt" | head -8 | sed 's/^/         /'
  fi
  return $rc
}

total_start=$(date +%s)
for name in "${targets[@]}"; do
  rm -f "$work/$name/rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$name" &
done
wait
failed=()
for name in "${targets[@]}"; do
  [ "$(cat "$work/$name/rc" 2>/dev/null)" = "0" ] || failed+=("$name")
done
total=$(($(date +%s) - total_start))

echo "fuzz targets: ${#targets[@]} run in ${total} s, work folders in $work"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
