#!/usr/bin/env bash
# Sets up (packages, configure, build) and starts the desktop client.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
KV_EXTRA_PACKAGES="${KV_CLIENT_PACKAGES:-}" "$here/scripts/setup.sh" "$here/build"
client=$here/build/client/kelvadorin.client
if [ -x "$client" ]; then
  exec "$client" "$@"
fi
echo "run: everything is built, but the desktop client is not built yet (it comes with a later step)."
