#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs the whole test suite.
#   scripts/test.sh                     normal build in build/
#   KV_SANITIZE=address,undefined scripts/test.sh    sanitizer build in build-<sanitizer>/
# Extra arguments go to ctest (for example -L net).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${KV_SANITIZE:-}" ]; then
  build=$here/build-${KV_SANITIZE//,/-}
else
  build=$here/build
fi
"$here/scripts/setup.sh" "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
