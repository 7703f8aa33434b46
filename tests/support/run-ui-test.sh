#!/usr/bin/env bash
# Runs one GTK test program with its own session bus and X server, so that it never reaches the
# desktop of whoever runs the tests. Cairo rendering keeps screenshots and sizes the same on
# machines without a GPU.
set -euo pipefail
for tool in dbus-run-session xvfb-run xauth; do
  command -v "$tool" >/dev/null || {
    echo "run-ui-test: $tool is missing; run scripts/deps" >&2
    exit 1
  }
done
export GSK_RENDERER=cairo GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
# No GL either: under the sanitizers, the GL driver that GDK would load and unload leaves
# allocations no stack can be read for. fontconfig's lifelong caches are not ours to free.
export GDK_DEBUG=gl-disable
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/ui-lsan.supp:print_suppressions=0"
unset WAYLAND_DISPLAY
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
