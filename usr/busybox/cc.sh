#!/usr/bin/env bash
# The C compiler busybox's build calls: clang for the e500 against the C library's sysroot,
# and, for links, ld.lld with the C library's start files (clang has no linker driver for
# this target). The build passes gcc-style arguments; this turns them into the two tools'.
#   VARNU_CC_FLAGS   compile flags for the target (target, float ABI, sysroot includes)
#   VARNU_LD_START   objects that come before the program's (crt1.o crti.o)
#   VARNU_LD_END     archives and objects after them (libc.a, the builtins, crtn.o)
#   VARNU_LD_PATH    the directory of the C library's archives (-lm, -lcrypt, ...)
set -euo pipefail
: "${VARNU_CC_FLAGS:?}" "${VARNU_LD_START:?}" "${VARNU_LD_END:?}" "${VARNU_LD_PATH:?}"

compile_only=0
for a in "$@"; do
  case "$a" in -c|-S|-E|-M|-MM) compile_only=1 ;; esac
done
# shellcheck disable=SC2086
if [ $compile_only = 1 ]; then
  exec clang $VARNU_CC_FLAGS "$@"
fi

# A link, perhaps of sources compiled on the way (the build's library probes do that).
tmp=$(mktemp -d "${TMPDIR:-/tmp}/varnu-cc.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cflags=()
ld_args=()
out=a.out
n=0
while [ $# -gt 0 ]; do
  a=$1
  shift
  case "$a" in
    -o) out=$1; shift ;;
    -o*) out=${a#-o} ;;
    -Wl,*) IFS=, read -r -a parts <<<"${a#-Wl,}"; ld_args+=("${parts[@]}") ;;
    -l) ld_args+=("-l$1"); shift ;;
    -l*|-L*) ld_args+=("$a") ;;
    -x) cflags+=(-x "$1"); shift ;;
    -static|-static-libgcc|-rdynamic|-pie|-no-pie|-s) ;;
    -D*|-U*|-I*|-include|-isystem|-f*|-m*|-O*|-g*|-W*|-std=*|-x*|-pipe|-w|--target=*)
      cflags+=("$a")
      case "$a" in -include|-isystem) cflags+=("$1"); shift ;; esac ;;
    -) n=$((n + 1)); clang $VARNU_CC_FLAGS "${cflags[@]}" -c - -o "$tmp/$n.o"; ld_args+=("$tmp/$n.o") ;;
    *.c) n=$((n + 1)); clang $VARNU_CC_FLAGS "${cflags[@]}" -c "$a" -o "$tmp/$n.o"; ld_args+=("$tmp/$n.o") ;;
    *) ld_args+=("$a") ;;
  esac
done
# shellcheck disable=SC2086
exec ld.lld -m elf32ppc -static -L "$VARNU_LD_PATH" -o "$out" $VARNU_LD_START "${ld_args[@]}" $VARNU_LD_END
