#!/usr/bin/env bash
# The drive as a folder: starts a local document service over a sample drive,
# installs a session with the host tool as the desktop application would, starts
# fileproviderd, and shows the drive through its mount with ordinary programs
# (ls, cat), a change made on the service appearing after a signal, writing
# through the mount (an edit, a rename and a conflict copy, once the daemon
# writes), and `fileproviderctl status`. Then it stops everything and unmounts, unless run
# with --keep, which leaves the drive mounted for a person to open in a file
# manager and says how to stop it.
#
#   bash scripts/demo-drive-folder.sh [--keep]
#
# Everything lives under a demo home (default: <build>/demo-drive-home; set
# DEMO_HOME to move it), never in the caller's own home.
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
case ${1:-} in
  --keep) keep=1 ;;
  "") ;;
  *) echo "usage: bash scripts/demo-drive-folder.sh [--keep]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build "$build" --target help | grep -q '^fileproviderd:'; then
  echo "fileproviderd is not part of this build yet: nothing to mount" >&2
  exit 1
fi
cmake --build "$build" --target KestroDesktopDriveHost KestroDesktopDriveFileProvider fileproviderctl \
  fileproviderd kestro-devservice
build=$(cd "$build" && pwd)

host="$build/Kestro Desktop.app/Contents/MacOS/KestroDesktopDriveHost"
ctl="$build/bin/fileproviderctl"
daemon="$build/bin/fileproviderd"
service="$build/bin/kestro-devservice"

demo_home=${DEMO_HOME:-$build/demo-drive-home}
domain=kestro-demo
name="Kestro Demo"

# A mount left by an earlier demo that was killed goes first.
while read -r _ mnt _; do
  case $mnt in "$demo_home"/*) fusermount3 -uz "$mnt" 2>/dev/null || true ;; esac
done < /proc/mounts
for f in "$demo_home"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
rm -rf "$demo_home"
mkdir -p "$demo_home/service" "$demo_home/run"
chmod 700 "$demo_home/run"
export HOME="$demo_home" XDG_STATE_HOME="$demo_home/.local/state" XDG_CACHE_HOME="$demo_home/.cache"
export XDG_RUNTIME_DIR="$demo_home/run"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*" | sed "s|$build|<build>|g; s|$demo_home|<demo>|g"; "$@"; }

mount_point=
stop_all() {
  set +e
  if [ -f "$demo_home/daemon.pid" ]; then
    pid=$(cat "$demo_home/daemon.pid")
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -f "$demo_home/service.pid" ] && kill "$(cat "$demo_home/service.pid")" 2>/dev/null
  if [ -n "$mount_point" ] && mountpoint -q "$mount_point"; then
    fusermount3 -u "$mount_point" 2>/dev/null || fusermount3 -uz "$mount_point"
  fi
  rm -f "$demo_home"/*.pid
}
on_exit() { if [ "$keep" = 0 ] || [ "${demo_done:-0}" = 0 ]; then stop_all; fi; }
trap on_exit EXIT
trap 'exit 130' INT TERM

source scripts/lib/demo_service.sh
start_demo_service

step "The desktop application installs a session and registers the drive"
printf '%s' "$session" | show "$host" configure "$domain" "$name"
mount_point=$("$ctl" domains | jq -r --arg d "$domain" '.domains[] | select(.identifier == $d) | .userVisibleRoot')
echo "the drive's folder: $mount_point"

step "fileproviderd mounts it"
"$daemon" > "$demo_home/daemon.log" 2>&1 &
echo $! > "$demo_home/daemon.pid"
for _ in $(seq 100); do mountpoint -q "$mount_point" && break; sleep 0.1; done
mountpoint -q "$mount_point" || { echo "not mounted after 10 s; the daemon said:" >&2; cat "$demo_home/daemon.log" >&2; exit 1; }
show findmnt -n -o TARGET,SOURCE,FSTYPE "$mount_point"

step "Browsing and reading with ordinary programs"
show ls -l "$mount_point"
show ls -l "$mount_point/Kestro"
show ls -l "$mount_point/Kestro/Mis archivos"
show cat "$mount_point/Kestro/Mis archivos/Bienvenida.txt"
show find "$mount_point/Kestro" -type f

step "A change made on the service shows after the application signals it"
printf 'Hola otra vez: cambiado en el servicio.\n' > "$top/Mis archivos/Bienvenida.txt"
printf 'nuevo\n' > "$top/Mis archivos/Nuevo.txt"
show "$host" signal "$domain" "$name" "Kestro/Mis archivos"
for _ in $(seq 50); do [ -e "$mount_point/Kestro/Mis archivos/Nuevo.txt" ] && break; sleep 0.1; done
show ls -l "$mount_point/Kestro/Mis archivos"
show cat "$mount_point/Kestro/Mis archivos/Bienvenida.txt"

step "Writing through the mount: an edit, a rename and a conflict copy"
mine="$mount_point/Kestro/Mis archivos"
served="$top/Mis archivos"
# wait_served SECONDS TEST...: waits until the service's folder passes TEST, or
# shows the daemon's log and stops the demo.
wait_served() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do "$@" 2>/dev/null && return 0; sleep 0.1; done
  echo "not on the service after $limit s; the daemon said:" >&2
  tail -20 "$demo_home/daemon.log" >&2
  exit 1
}
# A daemon that does not write yet refuses the first file: the demo goes on without this part.
if ! printf 'Primera nota.\n' 2>/dev/null > "$mine/Notas.txt"; then
  echo "this fileproviderd does not write through its mount yet: nothing more to show here"
else
  show cat "$mine/Notas.txt"
  wait_served 30 grep -q 'Primera nota' "$served/Notas.txt"
  echo "on the service:"
  show cat "$served/Notas.txt"

  echo
  echo "An edit: a line appended to the note."
  printf 'Segunda linea, anadida despues.\n' >> "$mine/Notas.txt"
  wait_served 30 grep -q 'Segunda linea' "$served/Notas.txt"
  echo "on the service:"
  show cat "$served/Notas.txt"

  echo
  echo "A rename into another folder."
  show mv "$mine/Notas.txt" "$mine/Informes/Notas de marzo.txt"
  wait_served 30 test -f "$served/Informes/Notas de marzo.txt" -a ! -e "$served/Notas.txt"
  echo "on the service:"
  show ls -l "$served" "$served/Informes"

  echo
  echo "A conflict: the report changes on the service while this machine edits the version it read."
  show cat "$mine/Informes/T1.txt"
  printf 'Ventas del trimestre: 50 (corregido en el servicio)\n' > "$served/Informes/T1.txt"
  printf 'Ventas del trimestre: 43 (editado en este equipo)\n' > "$mine/Informes/T1.txt"
  conflict_copy() { compgen -G "$served/Informes/T1 (conflicted copy *).txt" > /dev/null; }
  wait_served 30 conflict_copy
  for _ in $(seq 50); do compgen -G "$mine/Informes/T1 (conflicted copy *).txt" > /dev/null && break; sleep 0.1; done
  echo "both versions are kept, in the mount and on the service:"
  show ls -l "$mine/Informes"
  show cat "$mine/Informes/T1.txt"
  show cat "$mine/Informes/"T1\ \(conflicted\ copy\ *\).txt
  show ls -l "$served/Informes"
fi

step "What the daemon says about itself"
"$ctl" status | jq .

demo_done=1
if [ "$keep" = 1 ]; then
  step "The drive stays mounted"
  cat <<EOF
Open $mount_point in a file manager.
Status:  XDG_RUNTIME_DIR='$XDG_RUNTIME_DIR' HOME='$HOME' XDG_STATE_HOME='$XDG_STATE_HOME' $ctl status
Stop it: kill $(cat "$demo_home/daemon.pid") $(cat "$demo_home/service.pid")   (the daemon unmounts on SIGTERM)
EOF
else
  step "Stopping: fileproviderd unmounts on SIGTERM"
  stop_all
  mountpoint -q "$mount_point" && echo "still mounted!" || echo "unmounted"
fi
