#!/usr/bin/env bash
# Builds in release mode (build-release/) and runs the benchmark scenarios,
# the engine against a raw Boost.Asio client, printing markdown tables.
#   scripts/bench.sh            the default scenarios (about two minutes)
#   scripts/bench.sh --quick    a run of under a minute
# Other arguments go to kvbench (--reps N, --all, --only short1,...,rt100,idle,send,recv,churn).
# Not part of the tests: nothing here passes or fails on a time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-release

# iperf3 gives the loopback limit beside the bulk transfers.
if ! command -v iperf3 >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "bench: installing iperf3" >&2
  if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends iperf3; } >&2; then
    echo "bench: iperf3 could not be installed; the loopback limit is left out" >&2
  fi
fi

KV_BUILD_TYPE=Release KV_SANITIZE= "$here/scripts/setup.sh" "$build" >&2
exec "$build/bench/kvbench" "$@"
