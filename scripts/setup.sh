#!/usr/bin/env bash
# Installs what the two builds need, only where it is missing, and prepares source-package
# access for the dependencies that the image builds for the target. Safe to run repeatedly.
set -euo pipefail

# binary that proves a package is present -> package that provides it
tools=(
  "clang:clang"
  "ld.lld:lld"
  "llvm-ar:llvm"
  "g++:g++"
  "cmake:cmake"
  "ninja:ninja-build"
  "qemu-system-ppc:qemu-system-ppc"
  "dtc:device-tree-compiler"
  "fdtput:device-tree-compiler"
  "python3:python3"
  "xz:xz-utils"
  "patch:patch"
  "bzip2:bzip2"
  # the flash cases build a squashfs image for the RAM flash
  "mksquashfs:squashfs-tools"
  # the JFFS2 cases build their reference images with mkfs.jffs2 and sumtool
  "mkfs.jffs2:mtd-utils"
  "zstd:zstd"
  # partition tables of the block layer's tests: MBR with an extended chain, GPT with names
  "sfdisk:fdisk"
  "sgdisk:gdisk"
  # the UBI cases write reference images that ubinize makes
  "ubinize:mtd-utils"
  # the HTTPS case's host server gets a throw-away certificate
  "openssl:openssl"
)
# libraries and headers, checked by package state
packages=(libxxhash-dev liblzma-dev libfdt-dev googletest libgtest-dev)
# libslirp for tests/uartlink's bridge: the user-mode network behind the guest's UART Ethernet link
packages+=(libslirp-dev)
# libFuzzer and the 32-bit sanitizer runtimes (clang's), the 32-bit C and C++ libraries for the
# clang -m32 host build (GoogleTest and libfdt are compiled from source there).
packages+=(libclang-rt-14-dev libc6-dev-i386 lib32stdc++-12-dev)

missing=()
for t in "${tools[@]}"; do
  command -v "${t%%:*}" >/dev/null 2>&1 || missing+=("${t##*:}")
done
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Source entries: the image builds its dependencies from Debian's source packages. Derive
# deb-src entries from the machine's own binary entries, so no host is named here.
src_list=/etc/apt/sources.list.d/varnu-src.sources
need_update=0
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    case "$f" in *varnu-src*) continue ;; esac
    # keep only stanzas of Debian's own archive keyring (the distribution, not third parties)
    awk 'BEGIN{RS=""; ORS="\n\n"} /debian-archive-keyring/ && /Types:[ \t]*deb/ {
           sub(/Types:[ \t]*deb[^\n]*/, "Types: deb-src"); print }' "$f" >> "$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -E 's/^deb /deb-src /' > "$tmp.list" || true
    [ -s "$tmp.list" ] && cp "$tmp.list" /etc/apt/sources.list.d/varnu-src.list
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ]; then cp "$tmp" "$src_list"; fi
  rm -f "$tmp"
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: apt-get update"
  apt-get update -qq >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
  # shellcheck disable=SC2207
  uniq=($(printf '%s\n' "${missing[@]}" | sort -u))
  echo "setup: installing ${uniq[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${uniq[@]}" >/dev/null
fi
