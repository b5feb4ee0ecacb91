#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets.
# Arguments: BUILD_DIR HAS_DAEMON (1 when fileproviderd is built).
set -euo pipefail
build=$1 has_daemon=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libexec="$prefix/libexec/kestro-desktop-drive"
[ -x "$libexec/fileproviderctl" ] || fail "fileproviderctl not installed"
[ -f "$libexec/KestroDesktopDriveFileProvider.appex/Contents/MacOS/KestroDesktopDriveFileProvider.so" ] ||
  fail "the plug-in is not beside the programs"
[ -f "$libexec/KestroDesktopDriveFileProvider.appex/Contents/Info.json" ] || fail "the plug-in's Info.json is missing"
[ "$(readlink "$prefix/bin/fileproviderctl")" = "../libexec/kestro-desktop-drive/fileproviderctl" ] ||
  fail "bin/fileproviderctl does not link to the installed program"

# The installed client runs from the link and finds no daemon in an empty session.
run=$(mktemp -d -p "$prefix")
chmod 700 "$run"
set +e
err=$(XDG_RUNTIME_DIR=$run "$prefix/bin/fileproviderctl" status 2>&1 >/dev/null)
status=$?
set -e
[ $status -eq 1 ] || fail "installed fileproviderctl status exited $status"
case $err in *"fileproviderd is not running"*) ;; *) fail "unexpected message: $err" ;; esac

unit="$prefix/lib/systemd/user/fileproviderd.service"
if [ "$has_daemon" = 1 ]; then
  [ -x "$libexec/fileproviderd" ] || fail "fileproviderd not installed"
  [ -f "$unit" ] || fail "no user unit"
  grep -qx "ExecStart=$libexec/fileproviderd" "$unit" || fail "ExecStart does not name the installed daemon"
  grep -qx "Restart=on-failure" "$unit" || fail "the unit does not restart on failure"
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" || fail "systemd-analyze rejects the unit"
  fi
else
  [ ! -e "$unit" ] || fail "a unit was installed without its daemon"
  echo "fileproviderd is not built: the unit is not installed"
fi
echo "install layout ok"
