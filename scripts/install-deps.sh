#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the demo need. Idempotent and quiet when everything is there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  libgtest-dev
  clang libclang-rt-14-dev
  python3-pyftpdlib python3-openssl curl vsftpd
  libgnutls28-dev pkg-config
  qt6-base-dev libgl-dev xvfb xauth xdotool dbus-daemon libglib2.0-bin
  fonts-dejavu-core
  dpkg-dev fakeroot file lintian desktop-file-utils
  qemu-system-x86 busybox-static cpio e2fsprogs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
