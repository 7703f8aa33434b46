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
# Under the leak checker, leaks inside system libraries are not ours to mend: fontconfig keeps
# its caches for the life of the process, and the GL driver probed at display open (GL is not
# used: cairo renders) leaks in a module it unloads again, out of reach of any suppression.
export GDK_DEBUG="${GDK_DEBUG:+$GDK_DEBUG,}gl-disable"
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan-ui.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
unset WAYLAND_DISPLAY
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
