#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what the launcher and
# the launcher badge need: the program, the desktop entry and the icons.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/zelvane-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
check() { if ! "$@"; then echo "FAILED: $*"; fail=1; fi; }
entry=$prefix/share/applications/Zelvane.desktop
check test -x "$prefix/bin/zelvane"
check test -f "$entry"
for size in 32x32 128x128 256x256; do
  check test -f "$prefix/share/icons/hicolor/$size/apps/zelvane.png"
done
check test -f "$prefix/share/icons/hicolor/scalable/apps/zelvane.svg"
check grep -qx 'Name=Zelvane' "$entry"
check grep -qx "Exec=$prefix/bin/zelvane" "$entry"
check grep -qx 'Icon=zelvane' "$entry"
check grep -qx 'StartupWMClass=Zelvane' "$entry"
check grep -q '^Categories=' "$entry"
if command -v desktop-file-validate >/dev/null; then check desktop-file-validate "$entry"; fi
exit $fail
