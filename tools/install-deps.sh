#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Zelvane.
# Idempotent: does nothing (quickly) when all packages are already present.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  libdbus-1-dev libx11-dev libxi-dev libxtst-dev
  nlohmann-json3-dev libsodium-dev libicu-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-tidy
  # run: tray and launcher badge are loaded at run time
  libayatana-appindicator3-1 libunity9 minisign
  # test and the headless run command
  xvfb openbox xdotool x11-xserver-utils x11-xkb-utils xkb-data imagemagick x11-utils
  dbus dbus-x11
  python3-gi gir1.2-glib-2.0 librsvg2-bin icnsutils procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
