#!/usr/bin/env bash
# Fetches the user space's source packages from Debian (pinned) into the build tree, never
# committed: the C library (musl) and the compiler's runtime builtins (compiler-rt, from the
# llvm-toolchain-14 source package; only lib/builtins is unpacked). Debian's musl 1.2.3-1
# carries no patches of its own, so its upstream tarball is the package's source as built.
# Usage: usr/deps.sh OUTDIR
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out/src"

# name  source-package  version  members to unpack (paths below the tarball's top directory)
fetch() {
  local name=$1 pkg=$2 ver=$3; shift 3
  local dest="$out/src/$name"
  [ -e "$dest/.done" ] && return 0
  rm -rf "$dest" "$out/src/dl-$name"
  mkdir -p "$out/src/dl-$name" "$dest"
  (cd "$out/src/dl-$name" && apt-get source --download-only -qq "$pkg=$ver" >/dev/null 2>&1) || {
    echo "usr-deps: could not fetch source package $pkg=$ver" >&2; exit 1; }
  local tarball
  tarball=$(ls "$out/src/dl-$name"/*.orig.tar.* | grep -v '\.asc$' | head -1)
  local top
  top=$( (tar tf "$tarball" || true) | head -1 | cut -d/ -f1)
  local members=()
  for m in "$@"; do [ "$m" = . ] && members+=("$top") || members+=("$top/$m"); done
  tar xf "$tarball" -C "$dest" --strip-components=1 "${members[@]}"
  rm -rf "$out/src/dl-$name"
  touch "$dest/.done"
}

fetch musl musl 1.2.3-1 .
fetch compiler-rt llvm-toolchain-14 1:14.0.6-12 compiler-rt/lib/builtins
