#!/usr/bin/env bash
# Set-up, build, then the main job: a sample scene folder is handed to the
# transfer client, which expands it into folder-creation and upload tasks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BIN="$(pwd)/${BUILD_DIR:-build}/bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small scene folder: files, a subfolder and an empty subfolder.
scene="$work/scenes/villa"
mkdir -p "$scene/textures" "$scene/empty"
head -c 300000 /dev/urandom > "$scene/villa.max"
head -c 120000 /dev/urandom > "$scene/textures/wall.jpg"
head -c 80000 /dev/urandom > "$scene/textures/floor.png"
echo "render: 1920x1080" > "$scene/job.txt"

"$BIN/brov_host" intake "$scene" /projects </dev/null
