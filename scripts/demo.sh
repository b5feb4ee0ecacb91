#!/usr/bin/env bash
# The main job: builds the system, starts a local document service, and drives
# the host tool and the extension against it as the desktop application and the
# platform's file-provider daemon would, then shows the drive as a folder through
# fileproviderd (scripts/demo-drive-folder.sh; with --keep the drive stays
# mounted for a person to open). Everything it keeps lives under demo home
# folders (default: <build>/demo-home and <build>/demo-home-drive), never in the
# caller's own home.
#
#   bash scripts/demo.sh [--keep]
set -euo pipefail
case ${1:-} in
  --keep | "") ;;
  *) echo "usage: bash scripts/demo.sh [--keep]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target KestroDesktopDriveHost KestroDesktopDriveFileProvider fileproviderctl kestro-devservice
build=$(cd "$build" && pwd)

host="$build/Kestro Desktop.app/Contents/MacOS/KestroDesktopDriveHost"
ctl="$build/bin/fileproviderctl"
service="$build/bin/kestro-devservice"

demo_home=${DEMO_HOME:-$build/demo-home}
rm -rf "$demo_home"
mkdir -p "$demo_home/service"
export HOME="$demo_home" XDG_STATE_HOME="$demo_home/.local/state"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*" | sed "s|$build|<build>|g"; "$@"; }

source scripts/lib/demo_service.sh
start_demo_service
trap 'kill "$(cat "$demo_home/service.pid")" 2>/dev/null || true' EXIT

domain=kestro-demo
name="Kestro Demo"

step "The desktop application installs a session (configure), then asks where the drive is (status)"
printf '%s' "$session" | show "$host" configure "$domain" "$name"
show "$host" status "$domain" "$name"

step "The registry the file-provider daemon keeps"
show "$ctl" domains

step "The daemon browses the drive through the extension"
show "$ctl" --domain "$domain" --name "$name" item NSFileProviderRootContainerItemIdentifier
show "$ctl" --domain "$domain" --name "$name" enumerate NSFileProviderRootContainerItemIdentifier
top_id="path:$(printf 'Kestro' | base64)"
mis_id="path:$(printf 'Kestro/Mis archivos' | base64)"
file_id="path:$(printf 'Kestro/Mis archivos/Bienvenida.txt' | base64)"
show "$ctl" --domain "$domain" --name "$name" enumerate "$top_id"
listing=$("$ctl" --domain "$domain" --name "$name" enumerate "$mis_id")
echo "$listing"

step "Opening a file fetches its contents"
fetched=$("$ctl" --domain "$domain" --name "$name" fetch "$file_id")
echo "$fetched"
contents_path=$(printf '%s' "$fetched" | jq -r .url)
printf 'contents: '; cat "$contents_path"

step "A change on the service shows up as updates and deletions since an anchor"
anchor=$("$ctl" --domain "$domain" --name "$name" anchor "$mis_id" | jq -r .anchor)
rm "$top/Mis archivos/Bienvenida.txt"
printf 'nuevo\n' > "$top/Mis archivos/Nuevo.txt"
show "$ctl" --domain "$domain" --name "$name" changes "$mis_id" "$anchor"

step "The working set: everything in the folders opened so far"
show "$ctl" --domain "$domain" --name "$name" enumerate NSFileProviderWorkingSetContainerItemIdentifier

step "Changes made locally are carried to the service"
printf 'escrito en el escritorio\n' > "$demo_home/local.txt"
created=$("$ctl" --domain "$domain" --name "$name" create "$mis_id" "Desde el escritorio.txt" --contents "$demo_home/local.txt")
echo "$created"
show "$ctl" --domain "$domain" --name "$name" create "$mis_id" "Carpeta nueva" --type public.folder
new_id=$(printf '%s' "$created" | jq -r .item.identifier)
version=$(printf '%s' "$created" | jq -r .item.contentVersion)
show "$ctl" --domain "$domain" --name "$name" modify "$new_id" --parent "$mis_id" --filename "Renombrado.txt" \
  --base-version "$version"
renamed_id="path:$(printf 'Kestro/Mis archivos/Renombrado.txt' | base64)"
show "$ctl" --domain "$domain" --name "$name" delete "$renamed_id" --base-version "$version"
echo "on the service now:"; ls -1 "$top/Mis archivos"

step "The desktop session value in the keyring (a private Secret Service for the demo)"
bash scripts/with-secret-service.sh bash -c '
  printf "opaque-session-value" | "$1" session-write ana && printf "read back: " && "$1" session-read ana && echo &&
  "$1" session-delete ana && echo "deleted"' bash "$host"

step "Signing out clears the session and removes the domain"
show "$host" clear "$domain" "$name"
show "$ctl" domains
show "$ctl" --domain "$domain" --name "$name" enumerate "$mis_id" || echo "(the extension has no session any more)"

step "The drive as a folder: fileproviderd mounts it"
DEMO_HOME="$demo_home-drive" bash scripts/demo-drive-folder.sh "$@"
