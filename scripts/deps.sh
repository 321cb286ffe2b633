#!/usr/bin/env bash
# Fetches the dependencies' Debian source packages into the build tree (never committed) and
# unpacks the parts the image builds. Usage: deps.sh OUTDIR
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out/src"
. "$(dirname "$0")/debian_source.sh"

# name  source-package=version  what to take from it (tar members after the top directory)
# libfdt: the device-tree-compiler source package cannot be fetched here, but
# arm-trusted-firmware carries the same library.
fetch() { debian_fetch "$out" deps "$@"; }

fetch libfdt arm-trusted-firmware 2.8.0+dfsg-1 lib/libfdt include/lib/libfdt
