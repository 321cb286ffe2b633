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
# The crypto API's compressors and RSA: zlib's deflate and inflate, zstd's library (without
# its dictionary builder, legacy formats and deprecated calls) and mini-gmp from GMP's source.
fetch zlib zlib 1:1.2.13.dfsg-1 adler32.c crc32.c crc32.h deflate.c deflate.h inffast.c inffast.h \
  inffixed.h inflate.c inflate.h inftrees.c inftrees.h trees.c trees.h zconf.h zlib.h zutil.c zutil.h
fetch zstd libzstd 1.5.4+dfsg2-5 lib/common lib/compress lib/decompress lib/zstd.h lib/zstd_errors.h
fetch gmp gmp 2:6.2.1+dfsg1-1.1 mini-gmp/mini-gmp.c mini-gmp/mini-gmp.h
# Squashfs's xz decompressor: liblzma from xz-utils, with Debian's patches (its fixes to the
# decoder's re-initialisation are ones squashfs relies on: every block starts a fresh decoder).
# The release 5.4.1-0.2 is not on the mirrors this build reaches; Debian 12's security update
# 5.4.1-1+deb12u2 of the same upstream release is, so that one is pinned.
fetch xz xz-utils 5.4.1-1+deb12u2 --patched .
# JFFS2's lzma compressor: the LZMA SDK's one-call encoder and decoder (Debian's lzma source
# package, which lzma-dev ships), single-threaded.
fetch lzmasdk lzma 9.22-2.2 C/LzmaEnc.c C/LzmaEnc.h C/LzmaDec.c C/LzmaDec.h C/LzFind.c C/LzFind.h \
  C/LzHash.h C/Types.h
