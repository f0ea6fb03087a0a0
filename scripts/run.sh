#!/usr/bin/env bash
# Sets up (packages, configure, build) and starts the desktop client in a
# window. Arguments go to the client. A crash dump lands in the folder the
# client was started from.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
KV_EXTRA_PACKAGES="${KV_CLIENT_PACKAGES:-}" "$here/scripts/setup.sh" "$here/build"
client=$here/build/client/kelvadorin.client
# Without a display Qt would end the client at once with an abort; say what
# is missing instead. A platform chosen through QT_QPA_PLATFORM is taken as
# it is.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<MSG
run: the client is built, but there is no display to show its window in
(neither DISPLAY nor WAYLAND_DISPLAY is set). Start it from a desktop
session, over "ssh -X", or in a virtual X server:
  xvfb-run -a $client
MSG
  exit 1
fi
exec "$client" "$@"
