#!/usr/bin/env bash
# Builds the project (which builds the plan-file loader's fuzz target with
# clang-14 and libFuzzer into build/fuzz/) and runs the target on the seed
# corpus.
#   scripts/fuzz.sh                       build, then 20000 runs, seed 1
#   scripts/fuzz.sh --runs 2000000        a longer run (--runs 0: no limit)
#   scripts/fuzz.sh --seed 7 --jobs 4     another seed, several jobs at once
#   scripts/fuzz.sh --keep DIR            keep the inputs it finds in DIR
# The test suite calls it with --fuzzer (a binary already built) and --work.
# Without --work, the run's files go to build/fuzz-run/.
# New inputs go to a scratch corpus, never into the seed corpus; a crashing
# input is written to the work folder as crash-*, leak-* or timeout-*.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=20000
seed=1
jobs=1
fuzzer=""
work=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --fuzzer) fuzzer=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "fuzz: unknown option $1" >&2; exit 2 ;;
  esac
done

src=$here/lib/util/fuzz
if [ -z "$fuzzer" ]; then
  KV_SANITIZE="" "$here/scripts/setup.sh" "$here/build"
  fuzzer=$here/build/fuzz/util_test_project_fuzz
  if [ ! -x "$fuzzer" ]; then echo "fuzz: $fuzzer was not built (clang-14 with libFuzzer missing?)" >&2; exit 1; fi
fi
work=${work:-$here/build/fuzz-run}
# Both are used after changing into the work folder.
fuzzer=$(realpath "$fuzzer")
work=$(realpath -m "$work")

# A fresh scratch corpus each time, so a run with a given seed repeats itself.
rm -rf "$work"
mkdir -p "$work/corpus" "$work/tmp"
corpus=$work/corpus
if [ -n "$keep" ]; then mkdir -p "$keep"; corpus=$keep; fi

args=(-seed="$seed" -max_len=8192 -timeout=10 -rss_limit_mb=2048
      -dict="$src/kvmx.dict" -artifact_prefix="$work/" -print_final_stats=1)
if [ "$runs" != 0 ]; then args+=(-runs="$runs"); fi
if [ "$jobs" -gt 1 ]; then args+=(-jobs="$jobs" -workers="$jobs"); fi

# Scratch plan files go to a private folder; tmpfs when there is one, as every
# saved plan is flushed to disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=$(mktemp -d /dev/shm/kvmx-fuzz.XXXXXX)
  trap 'rm -rf "$TMPDIR"' EXIT
else
  TMPDIR=$work/tmp
fi
export TMPDIR
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$work"
"$fuzzer" "${args[@]}" "$corpus" "$src/corpus"
