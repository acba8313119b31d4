#!/usr/bin/env bash
# Installs what is missing, builds ./build and starts the client with the given arguments. Without a
# usable display it runs the client in a private Xvfb with openbox and its own session bus, and
# writes a screenshot of that screen every 3 seconds until Ctrl+C or the client exits.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja >/dev/null
fi
cmake --build build --target zelvane
client=./build/src/zelvane

if [ -n "${WAYLAND_DISPLAY:-}" ] || { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }; then
  exec "$client" "$@"
fi

screen=/tmp/zelvane-screen.png
work=$(mktemp -d /tmp/zelvane-run.XXXXXX)
pids=()

cleanup() {
  trap - EXIT INT TERM
  # Newest first: the client, then openbox, the bus, Xvfb; each runs in its own process group.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 30); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until a child has written its first line into file.
first_line() {
  local file=$1 pid=$2
  for _ in $(seq 100); do
    if [ -s "$file" ] && [ "$(wc -l <"$file")" -ge 1 ]; then
      head -n1 "$file"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

setsid Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
display=$(first_line "$work/display" "${pids[-1]}") || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

setsid dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >"$work/dbus.log" 2>&1 &
pids+=($!)
DBUS_SESSION_BUS_ADDRESS=$(first_line "$work/bus" "${pids[-1]}") ||
  { echo "dbus-daemon did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1

setsid openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)

setsid "$client" "$@" &
client_pid=$!
pids+=("$client_pid")

echo "client running on the private display $DISPLAY; screenshot every 3 s: $screen (Ctrl+C stops)"
while :; do
  if import -window root "$work/screen.png" 2>/dev/null; then
    mv -f "$work/screen.png" "$screen"
  fi
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 3 &
  wait $! || true
done
status=0
wait "$client_pid" || status=$?
echo "client exited with status $status"
exit "$status"
