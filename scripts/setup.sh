#!/usr/bin/env bash
# Idempotent set-up: installs the Debian 12 packages the build needs (only the
# missing ones), then configures and builds into a build folder.
#   scripts/setup.sh [build-dir]        (KV_SANITIZE=address,undefined|thread optional)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
sanitize=${KV_SANITIZE:-}
build_type=${KV_BUILD_TYPE:-RelWithDebInfo}

pkgs=(cmake ninja-build g++ pkg-config
      libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-regex-dev
      libboost-date-time-dev libboost-chrono-dev libboost-random-dev libboost-atomic-dev
      libssl-dev libpugixml-dev libgtest-dev
      clang-14 libclang-rt-14-dev
      qt6-base-dev fonts-wqy-zenhei xvfb xauth   # the window layer, its font, screenshots
      locales                                    # locale sources the tests build locales from
      lldb-14                                    # outside reader of crash dumps in the tests
)
if [ -n "${KV_EXTRA_PACKAGES:-}" ]; then read -r -a extra <<<"$KV_EXTRA_PACKAGES"; pkgs+=("${extra[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DKV_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
