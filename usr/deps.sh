#!/usr/bin/env bash
# Fetches the user space's source packages from Debian (pinned) into the build tree, never
# committed: the C library (musl), the compiler's runtime builtins (compiler-rt, from the
# llvm-toolchain-14 source package; only lib/builtins is unpacked) and the shell toolbox
# (busybox, with Debian's own patches applied). Debian's musl 1.2.3-1 carries no patches of
# its own, so its upstream tarball is the package's source as built.
# Usage: usr/deps.sh OUTDIR
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out/src"
. "$(dirname "$0")/../scripts/debian_source.sh"

# name  source-package  version  members to unpack (paths below the tarball's top directory)
fetch() { debian_fetch "$out" usr-deps "$@"; }

fetch musl musl 1.2.3-1 .
fetch compiler-rt llvm-toolchain-14 1:14.0.6-12 compiler-rt/lib/builtins
fetch busybox busybox 1:1.35.0-4+deb12u1 --patched .
