#!/usr/bin/env bash
# Fetches the dependencies' Debian source packages into the build tree (never committed) and
# unpacks the parts the image builds. Usage: deps.sh OUTDIR
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out/src"

# name  source-package=version  what to take from it (tar members after the top directory)
# libfdt: the device-tree-compiler source package cannot be fetched here, but
# arm-trusted-firmware carries the same library.
fetch() {
  local name=$1 pkg=$2 ver=$3; shift 3
  local dest="$out/src/$name"
  [ -e "$dest/.done" ] && return 0
  rm -rf "$dest" "$out/src/dl-$name"
  mkdir -p "$out/src/dl-$name" "$dest"
  (cd "$out/src/dl-$name" && apt-get source --download-only -qq "$pkg=$ver" >/dev/null 2>&1) || {
    echo "deps: could not fetch source package $pkg=$ver" >&2; exit 1; }
  local tarball
  tarball=$(ls "$out/src/dl-$name"/*.orig.tar.* | head -1)
  local top
  top=$( (tar tf "$tarball" || true) | head -1 | cut -d/ -f1)
  local members=()
  for m in "$@"; do members+=("$top/$m"); done
  tar xf "$tarball" -C "$dest" --strip-components=1 "${members[@]}"
  rm -rf "$out/src/dl-$name"
  touch "$dest/.done"
}

fetch libfdt arm-trusted-firmware 2.8.0+dfsg-1 lib/libfdt include/lib/libfdt
