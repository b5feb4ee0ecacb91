#!/usr/bin/env bash
# Installs the Debian packages the build, the tests (with the sanitizer and
# fuzzing jobs) and the demo need, when missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev libcpp-httplib-dev libcurl4-openssl-dev curl libcli11-dev
  libsecret-1-dev gnome-keyring dbus dbus-daemon dbus-x11 libsecret-tools
  libfuse3-dev fuse3 libsqlite3-dev
  # Generated cases for the rules of local against remote change.
  librapidcheck-dev
  # Compiles once per source and flags across the build folders.
  ccache
  jq bc xdg-utils python3 time
  # The development service takes its media types from /etc/mime.types.
  media-types
  # The fuzz targets: Clang 19 with its libFuzzer and sanitizer runtimes. The
  # default Clang 14 does not announce the C++20 concepts level libstdc++ 12
  # asks for before it offers std::expected.
  clang-19 libclang-rt-19-dev
  # The formatting check.
  clang-format
  rclone hyperfine
  # Programs the writing tests run on the mount.
  rsync git vim
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
