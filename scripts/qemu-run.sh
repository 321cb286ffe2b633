#!/usr/bin/env bash
# Boots an image on QEMU's MPC8544DS machine with the project's emulator board tree.
#
#   qemu-run.sh --image FILE [--bootargs TEXT] [--initrd FILE] [--timeout SECONDS]
#               [--log FILE] [--interactive] [--icount] [-- EXTRA-QEMU-ARGS...]
#
# The board tree is compiled from boards/qemu-p1010rdb.dts; "bootargs" and, with --initrd,
# "varnu,initrd-start"/"varnu,initrd-end" are written into /chosen of a generated copy,
# since QEMU passes a -dtb tree on untouched. Without --interactive the console is captured
# to --log (and shown), QEMU is stopped after --timeout seconds (exit status 124), and the
# script exits with QEMU's own status otherwise (0 after the guest restarts the machine).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
image=
bootargs="console=ttyS0,115200"
initrd=
timeout=120
log=
interactive=0
icount=0
extra=()
initrd_addr=0x02000000   # 32 MiB: clear of the image and the tree, inside the boot mapping

while [ $# -gt 0 ]; do
  case "$1" in
    --image) image=$2; shift 2 ;;
    --bootargs) bootargs=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --initrd-addr) initrd_addr=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --interactive) interactive=1; shift ;;
    --icount) icount=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "qemu-run: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$image" ] || { echo "qemu-run: --image is required" >&2; exit 2; }
[ -f "$image" ] || { echo "qemu-run: no image at $image" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varnu-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

dtb=$work/board.dtb
# Padding leaves room for the properties written below.
dtc -q -I dts -O dtb -p 4096 -o "$dtb" "$top/boards/qemu-p1010rdb.dts"
fdtput -t s "$dtb" /chosen bootargs "$bootargs"

qemu=(qemu-system-ppc -M mpc8544ds -cpu e500v2 -m 256 -no-reboot -kernel "$image" -dtb "$dtb")
if [ -n "$initrd" ]; then
  size=$(stat -c %s "$initrd")
  start=$((initrd_addr))
  end=$((start + size))
  fdtput -t x "$dtb" /chosen varnu,initrd-start "$(printf '%x' "$start")"
  fdtput -t x "$dtb" /chosen varnu,initrd-end "$(printf '%x' "$end")"
  qemu+=(-device "loader,file=$initrd,addr=$(printf '0x%x' "$start"),force-raw=on")
fi
[ $icount = 1 ] && qemu+=(-icount shift=0,sleep=off)

if [ $interactive = 1 ]; then
  exec "${qemu[@]}" -nographic "${extra[@]}"
fi

[ -n "$log" ] || log=$work/console.log
status=0
timeout --foreground -k 5 "$timeout" "${qemu[@]}" -display none -monitor none -serial stdio \
  "${extra[@]}" </dev/null >"$log" 2>&1 || status=$?
cat "$log"
if [ $status = 124 ]; then
  echo "qemu-run: stopped after ${timeout}s without the guest restarting" >&2
fi
exit $status
