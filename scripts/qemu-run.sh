#!/usr/bin/env bash
# Boots an image on QEMU's MPC8544DS machine with the project's emulator board tree.
#
#   qemu-run.sh --image FILE [--bootargs TEXT] [--initrd FILE] [--timeout SECONDS]
#               [--log FILE] [--interactive | --stdio] [--icount [--idle-at-host-pace]]
#               [--dtb FILE | --qemu-tree] [--root-compatible TEXT] [--until REGEX [--linger SECONDS]]
#               [--memory MIB] [--flash FILE [--flash-partitions TABLE]] [--pflash FILE [--pflash-partitions TABLE] [--pflash-readonly]]
#               [--disk FILE] [--uartlink SOCKET [--uartlink-mac MAC] | --log-serial FILE] [--qe] [--sim-etsec] [--sim-espi]
#               [-- EXTRA-QEMU-ARGS...]
#
# The board tree is compiled from boards/qemu-p1010rdb.dts; "bootargs" and, with --initrd,
# "varnu,initrd-start"/"varnu,initrd-end" are written into /chosen of a generated copy,
# since QEMU passes a -dtb tree on untouched. --dtb boots a given tree instead (flattened,
# or a .dts source such as a board variant of boards/, compiled here),
# --qemu-tree the one QEMU generates for the machine itself (dumped first); either way the
# properties go into a copy, and --root-compatible replaces the root's "compatible" there.
# --icount makes the guest's clock count its instructions (one a nanosecond) and skip the time
# it spends idle to its next timer; with --idle-at-host-pace idle time passes at the host's
# pace instead, for a guest whose peer keeps the host's clock (libslirp behind tests/uartlink's
# bridge), whose retransmissions would otherwise come minutes of the guest's time late.
# With --stdio the serial console is this script's standard input and output and QEMU has no
# monitor (a program drives it, as the console tests do; it ends QEMU itself).
# Without --interactive or --stdio the console is captured to --log (and shown), QEMU is stopped after
# --timeout seconds (exit status 124), and the script exits with QEMU's own status otherwise
# (0 after the guest restarts the machine). With --until, QEMU is stopped once a console
# line matches the extended regular expression (--linger seconds later, to show what comes
# after it) and the script exits 0: for boots that end in a halt, where the machine would
# spin until the timeout. --memory gives the machine MIB megabytes of RAM (256 by default):
# QEMU gets -m MIB and the tree's /memory@0 "reg" states that size too (its address
# unchanged), since the kernel takes the size from the tree; QEMU's own tree already has it.
# Without --memory a given tree keeps its own memory node.
# --flash FILE loads FILE into RAM at --flash-addr (192 MiB by default) with QEMU's loader and
# describes it to the test image: a no-map region under /reserved-memory and a test-only node
# "varnu,test-ram-flash" under the SoC bus that points at it, whose "partitions" child
# ("fixed-partitions") holds TABLE: space-separated NAME:OFFSET:SIZE[:ro], hexadecimal.
# --pflash FILE backs the machine's 8 MiB CFI NOR flash at 0xff800000 (bank width 2) with FILE
# (8 MiB) and describes it to the test image with a test-only node "varnu,test-cfi-flash";
# --pflash-partitions gives that node a "partitions" child in the form of --flash-partitions.
# The guest programs and erases the file; with --pflash-readonly the emulator refuses that
# (the chip reports each program and erase as failed in its status) and the file stays as it is.
# --disk gives the test image's RAM disk its contents: the machine gets the file's size
# (rounded up to whole MiB) of RAM beyond the --memory the tree states (the whole rounded
# up to QEMU's 64 MiB steps), the file is loaded
# there, a no-map /reserved-memory region names it, and a "varnu,test-ramdisk" node at the
# root points at that region.
# --uartlink SOCKET gives the test image its UART Ethernet link: the machine's second 16550
# (CCSR + 0x4600) is connected to the Unix socket SOCKET, where a listener must wait already
# (tests/uartlink's bridge), and the tree gets a "varnu,uartlink" node for that UART, with
# --uartlink-mac as its "local-mac-address" (xx:xx:xx:xx:xx:xx).
# --log-serial FILE keeps what the guest writes to the machine's second 16550 in FILE (the
# system-call fuzzer logs its calls there; not with --uartlink, which has that UART).
# --qe gives the tree a QUICC Engine: the emulator has none, so a MiB of RAM beyond the
# --memory the tree states stands for its register block, with MURAM at +0x10000, three
# SNUMs, a BRG clock and a "firmware" child, as a boot loader would describe them. RAM does
# not answer commands: the busy flag of the start-up reset stays set (the kernel's wait
# gives up after 100 microseconds), and the block keeps what the kernel wrote for a test to
# read back. Not with --disk, which takes the same RAM.
# --sim-etsec gives the test image two eTSEC controllers wired back to back (the emulator has
# none; tests/kernel/sim/etsec_sim.cpp puts a register model behind each): a root node
# "varnu,sim-irq" for the simulated interrupt lines (one cell, the line) and two "gianfar"
# nodes, ethernet@e8000000 and ethernet@e8001000 (a page of registers each, in space no
# device uses), with that controller's lines 0-2 and 3-5 as their transmit, receive and error
# interrupts, the MAC addresses 02:00:5e:00:00:01 and :02, and a gigabit full-duplex fixed link.
# --sim-espi gives the test image an eSPI controller (the emulator has none;
# tests/kernel/sim/espi_sim.cpp puts a register model behind it, with a serial NOR flash model
# on chip select 0): the same "varnu,sim-irq" node and an "fsl,mpc8536-espi" node on a bus
# of its own, /sim-bus@e8010000/spi@0 (a page of registers at 0xe8010000, space no device
# uses), with that controller's line 6 as its interrupt and four chip selects, whose child
# flash@0 is a "jedec,spi-nor" chip at 25 MHz labelled "espi-flash".
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
image=
bootargs="console=ttyS0,115200"
initrd=
timeout=120
log=
interactive=0
icount=0
icount_sleep=off
dtb_in=
qemu_tree=0
root_compatible=
until=
linger=0
extra=()
initrd_addr=             # default: above the tree (below), inside the boot mapping
memory=256
disk=
memory_given=0
flash=
flash_addr=0x0c000000
flash_partitions=
pflash=
pflash_partitions=
pflash_readonly=
uartlink=
log_serial=
uartlink_mac=
qe=0
sim_etsec=0
sim_espi=0

while [ $# -gt 0 ]; do
  case "$1" in
    --image) image=$2; shift 2 ;;
    --bootargs) bootargs=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --initrd-addr) initrd_addr=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --interactive) interactive=1; shift ;;
    --stdio) interactive=2; shift ;;
    --icount) icount=1; shift ;;
    --idle-at-host-pace) icount_sleep=on; shift ;;
    --dtb) dtb_in=$2; shift 2 ;;
    --qemu-tree) qemu_tree=1; shift ;;
    --root-compatible) root_compatible=$2; shift 2 ;;
    --until) until=$2; shift 2 ;;
    --linger) linger=$2; shift 2 ;;
    --memory) memory=$2; memory_given=1; shift 2 ;;
    --flash) flash=$2; shift 2 ;;
    --flash-addr) flash_addr=$2; shift 2 ;;
    --flash-partitions) flash_partitions=$2; shift 2 ;;
    --pflash) pflash=$2; shift 2 ;;
    --pflash-partitions) pflash_partitions=$2; shift 2 ;;
    --pflash-readonly) pflash_readonly=,readonly=on; shift ;;
    --disk) disk=$2; shift 2 ;;
    --uartlink) uartlink=$2; shift 2 ;;
    --uartlink-mac) uartlink_mac=$2; shift 2 ;;
    --log-serial) log_serial=$2; shift 2 ;;
    --qe) qe=1; shift ;;
    --sim-etsec) sim_etsec=1; shift ;;
    --sim-espi) sim_espi=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "qemu-run: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$image" ] || { echo "qemu-run: --image is required" >&2; exit 2; }
[ -f "$image" ] || { echo "qemu-run: no image at $image" >&2; exit 2; }
[[ "$memory" =~ ^[1-9][0-9]*$ ]] && [ "$memory" -ge 64 ] && [ "$memory" -le 2048 ] ||
  { echo "qemu-run: --memory takes a size in MiB from 64 to 2048, not $memory" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varnu-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

disk_mib=0
if [ -n "$disk" ]; then
  [ -f "$disk" ] || { echo "qemu-run: no disk file at $disk" >&2; exit 2; }
  disk_mib=$(( ($(stat -c %s "$disk") + 0xfffff) >> 20 ))
  [ "$disk_mib" -ge 1 ] || disk_mib=1
  [ $(( (memory + disk_mib + 63) / 64 * 64 )) -le 2048 ] ||
    { echo "qemu-run: $memory MiB of RAM and a disk of $disk_mib MiB exceed 2048 MiB" >&2; exit 2; }
  # The tree states the RAM without the disk.
  memory_given=1
fi

if [ $qe = 1 ]; then
  [ -z "$disk" ] || { echo "qemu-run: --qe and --disk both take the RAM past --memory" >&2; exit 2; }
  disk_mib=1
  memory_given=1
fi

# The machine's RAM comes in 64 MiB steps.
machine=(qemu-system-ppc -M mpc8544ds -cpu e500v2 -m "$(( (memory + disk_mib + 63) / 64 * 64 ))")
dtb=$work/board.dtb
if [ $qemu_tree = 1 ]; then
  "${machine[@]}" -kernel "$image" -display none -machine dumpdtb="$dtb" >/dev/null 2>&1 ||
    { echo "qemu-run: QEMU did not dump its tree" >&2; exit 2; }
elif [ -n "$dtb_in" ]; then
  [ -f "$dtb_in" ] || { echo "qemu-run: no tree at $dtb_in" >&2; exit 2; }
  # A source tree (a board variant of boards/) is compiled with the same padding as the default.
  case $dtb_in in
    *.dts) dtc -q -I dts -O dtb -p 4096 -o "$dtb" "$dtb_in" ;;
    *) cp "$dtb_in" "$dtb" ;;
  esac
else
  # Padding leaves room for the properties written below (fdtput grows other trees).
  dtc -q -I dts -O dtb -p 4096 -o "$dtb" "$top/boards/qemu-p1010rdb.dts"
fi
fdtput -t s "$dtb" /chosen bootargs "$bootargs"
# The memory node states the RAM size: keep it in step with -m. The root's #size-cells
# tell how many of the last cells of "reg" are the size; the address cells before stay.
if [ $memory_given = 1 ] && [ $qemu_tree = 0 ] && reg=$(fdtget -t x "$dtb" /memory@0 reg 2>/dev/null); then
  read -r -a cells <<<"$reg"
  size_cells=$(fdtget -t u "$dtb" / '#size-cells' 2>/dev/null || echo 1)
  bytes=$((memory * 1024 * 1024))
  n=${#cells[@]}
  if [ "$size_cells" = 1 ] && [ "$n" -ge 2 ] && [ "$bytes" -le $((0xffffffff)) ]; then
    cells[n-1]=$(printf '%x' "$bytes")
  elif [ "$size_cells" = 2 ] && [ "$n" -ge 3 ]; then
    cells[n-2]=$(printf '%x' $((bytes >> 32)))
    cells[n-1]=$(printf '%x' $((bytes & 0xffffffff)))
  else
    echo "qemu-run: cannot set the size in /memory@0 reg ($reg, #size-cells $size_cells)" >&2; exit 2
  fi
  fdtput -t x "$dtb" /memory@0 reg "${cells[@]}"
fi
[ -n "$root_compatible" ] && fdtput -t s "$dtb" / compatible "$root_compatible"

# QEMU's e500 machines load the tree 24 MiB above the end of the image, on a 1 MiB boundary:
# the archive goes 2 MiB above that boundary, so that neither overwrites the other however large the
# image grows (a fixed 32 MiB met the tree once the image passed 8 MiB).
if [ -n "$initrd" ] && [ -z "$initrd_addr" ]; then
  image_end=$(python3 - "$image" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
end = '>' if d[5] == 2 else '<'
phoff, = struct.unpack_from(end + 'I', d, 28)
phentsize, phnum = struct.unpack_from(end + 'HH', d, 42)
top = 0
for i in range(phnum):
    ptype, _, _, paddr, _, memsz = struct.unpack_from(end + 'IIIIII', d, phoff + i * phentsize)
    if ptype == 1:
        top = max(top, paddr + memsz)
print(top)
PY
) || { echo "qemu-run: cannot read the load segments of $image" >&2; exit 2; }
  initrd_addr=$(( ((image_end + 0x1800000) & ~0xfffff) + 0x200000 ))
fi
qemu=("${machine[@]}" -no-reboot -kernel "$image" -dtb "$dtb")
if [ -n "$initrd" ]; then
  size=$(stat -c %s "$initrd")
  start=$((initrd_addr))
  end=$((start + size))
  fdtput -t x "$dtb" /chosen varnu,initrd-start "$(printf '%x' "$start")"
  fdtput -t x "$dtb" /chosen varnu,initrd-end "$(printf '%x' "$end")"
  qemu+=(-device "loader,file=$initrd,addr=$(printf '0x%x' "$start"),force-raw=on")
fi
# A "fixed-partitions" child of the node $1 holding the table $2 (NAME:OFFSET:SIZE[:ro] ...).
partitions_node() {
  fdtput -c "$dtb" "$1/partitions"
  fdtput -t s "$dtb" "$1/partitions" compatible fixed-partitions
  fdtput -t u "$dtb" "$1/partitions" '#address-cells' 1
  fdtput -t u "$dtb" "$1/partitions" '#size-cells' 1
  for p in $2; do
    IFS=: read -r pname poff psize pro <<<"$p"
    pn="$1/partitions/partition@$poff"
    fdtput -c "$dtb" "$pn"
    fdtput -t s "$dtb" "$pn" label "$pname"
    fdtput -t x "$dtb" "$pn" reg "$poff" "$psize"
    if [ "$pro" = ro ]; then fdtput -t s "$dtb" "$pn" read-only ""; fi
  done
}
if [ -n "$flash" ]; then
  [ -f "$flash" ] || { echo "qemu-run: no flash image at $flash" >&2; exit 2; }
  fsize=$(stat -c %s "$flash")
  region=/reserved-memory/ramflash@$(printf '%x' $((flash_addr)))
  node=/soc@e0000000/ramflash
  fdtput -c "$dtb" /reserved-memory "$region" "$node"
  # The region node takes the root's cells (the board's are 2 and 2).
  ac=$(fdtget -t u "$dtb" / '#address-cells' 2>/dev/null || echo 1)
  sc=$(fdtget -t u "$dtb" / '#size-cells' 2>/dev/null || echo 1)
  cells() { if [ "$1" = 2 ]; then printf '0 %x' "$2"; else printf '%x' "$2"; fi; }
  fdtput -t u "$dtb" /reserved-memory '#address-cells' "$ac"
  fdtput -t u "$dtb" /reserved-memory '#size-cells' "$sc"
  # shellcheck disable=SC2046
  fdtput -t x "$dtb" /reserved-memory ranges $(cells "$ac" 0) $(cells "$ac" 0) $(cells "$sc" $((0x80000000)))
  # shellcheck disable=SC2046
  fdtput -t x "$dtb" "$region" reg $(cells "$ac" $((flash_addr))) $(cells "$sc" "$fsize")
  fdtput -t s "$dtb" "$region" no-map ""
  fdtput -t x "$dtb" "$region" phandle 7f10
  fdtput -t s "$dtb" "$node" compatible varnu,test-ram-flash
  fdtput -t x "$dtb" "$node" memory-region 7f10
  if [ -n "$flash_partitions" ]; then partitions_node "$node" "$flash_partitions"; fi
  qemu+=(-device "loader,file=$flash,addr=$(printf '0x%x' $((flash_addr))),force-raw=on")
fi
if [ -n "$pflash" ]; then
  [ -f "$pflash" ] || { echo "qemu-run: no flash file at $pflash" >&2; exit 2; }
  pnode=/flash@ff800000
  fdtput -c "$dtb" "$pnode"
  fdtput -t s "$dtb" "$pnode" compatible varnu,test-cfi-flash
  if [ "$(fdtget -t u "$dtb" / '#address-cells' 2>/dev/null || echo 1)" = 2 ]; then
    fdtput -t x "$dtb" "$pnode" reg 0 ff800000 0 800000
  else
    fdtput -t x "$dtb" "$pnode" reg ff800000 800000
  fi
  fdtput -t u "$dtb" "$pnode" bank-width 2
  if [ -n "$pflash_partitions" ]; then partitions_node "$pnode" "$pflash_partitions"; fi
  qemu+=(-drive "if=pflash,format=raw,file=$pflash$pflash_readonly")
fi
if [ -n "$disk" ]; then
  disk_addr=$(( memory << 20 ))
  region=/reserved-memory/test-ramdisk@$(printf '%x' "$disk_addr")
  # With --flash the node is there already, with the root's cells.
  if ! fdtget "$dtb" /reserved-memory '#address-cells' >/dev/null 2>&1; then
    fdtput -c "$dtb" /reserved-memory
    fdtput -t x "$dtb" /reserved-memory '#address-cells' 2
    fdtput -t x "$dtb" /reserved-memory '#size-cells' 2
    fdtput -t x "$dtb" /reserved-memory ranges
  fi
  rac=$(fdtget -t u "$dtb" /reserved-memory '#address-cells')
  rsc=$(fdtget -t u "$dtb" /reserved-memory '#size-cells')
  disk_cells() { if [ "$1" = 2 ]; then printf '0 %x' "$2"; else printf '%x' "$2"; fi; }
  fdtput -c "$dtb" "$region"
  # shellcheck disable=SC2046
  fdtput -t x "$dtb" "$region" reg $(disk_cells "$rac" "$disk_addr") $(disk_cells "$rsc" $((disk_mib << 20)))
  fdtput -t s "$dtb" "$region" no-map
  fdtput -t x "$dtb" "$region" phandle 7f7d0001
  fdtput -c "$dtb" /test-ramdisk
  fdtput -t s "$dtb" /test-ramdisk compatible varnu,test-ramdisk
  fdtput -t x "$dtb" /test-ramdisk memory-region 7f7d0001
  qemu+=(-device "loader,file=$disk,addr=$(printf '0x%x' "$disk_addr"),force-raw=on")
fi
if [ $qe = 1 ]; then
  qe_addr=$(printf '%x' $(( memory << 20 )))
  qnode=/qe@$qe_addr
  fdtput -c "$dtb" "$qnode" "$qnode/muram@10000" "$qnode/muram@10000/data-only@0" "$qnode/firmware"
  fdtput -t s "$dtb" "$qnode" compatible fsl,qe
  fdtput -t s "$dtb" "$qnode" device_type qe
  fdtput -t u "$dtb" "$qnode" '#address-cells' 1
  fdtput -t u "$dtb" "$qnode" '#size-cells' 1
  if [ "$(fdtget -t u "$dtb" / '#address-cells' 2>/dev/null || echo 1)" = 2 ]; then
    fdtput -t x "$dtb" "$qnode" reg 0 "$qe_addr" 0 480
    fdtput -t x "$dtb" "$qnode" ranges 0 0 "$qe_addr" 100000
  else
    fdtput -t x "$dtb" "$qnode" reg "$qe_addr" 480
    fdtput -t x "$dtb" "$qnode" ranges 0 "$qe_addr" 100000
  fi
  fdtput -t u "$dtb" "$qnode" brg-frequency 133332998
  fdtput -t bx "$dtb" "$qnode" fsl,qe-snums 10 20 30
  fdtput -t u "$dtb" "$qnode" fsl,qe-num-riscs 1
  fdtput -t u "$dtb" "$qnode/muram@10000" '#address-cells' 1
  fdtput -t u "$dtb" "$qnode/muram@10000" '#size-cells' 1
  fdtput -t x "$dtb" "$qnode/muram@10000" ranges 0 10000 8000
  fdtput -t s "$dtb" "$qnode/muram@10000/data-only@0" compatible fsl,qe-muram-data fsl,cpm-muram-data
  fdtput -t x "$dtb" "$qnode/muram@10000/data-only@0" reg 0 8000
  fdtput -t s "$dtb" "$qnode/firmware" id "boot loader microcode"
fi
# The simulated interrupt lines of --sim-etsec and --sim-espi: one node for both.
sim_irq_node() {
  [ "$(fdtget -t u "$dtb" / '#address-cells' 2>/dev/null || echo 1)" = 2 ] ||
    { echo "qemu-run: $1 needs a root of two address cells" >&2; exit 2; }
  fdtget "$dtb" /sim-irq compatible >/dev/null 2>&1 && return
  fdtput -c "$dtb" /sim-irq
  fdtput -t s "$dtb" /sim-irq compatible varnu,sim-irq
  fdtput -t s "$dtb" /sim-irq interrupt-controller ""
  fdtput -t u "$dtb" /sim-irq '#interrupt-cells' 1
  fdtput -t x "$dtb" /sim-irq phandle 7f5e0001
}
if [ $sim_espi = 1 ]; then
  sim_irq_node --sim-espi
  # The boards make platform devices of the root's buses only: the controller sits on a bus
  # of its own, as it sits on the SoC's.
  bnode=/sim-bus@e8010000
  snode=$bnode/spi@0
  fdtput -c "$dtb" "$bnode" "$snode" "$snode/flash@0"
  fdtput -t s "$dtb" "$bnode" compatible simple-bus
  fdtput -t u "$dtb" "$bnode" '#address-cells' 1
  fdtput -t u "$dtb" "$bnode" '#size-cells' 1
  fdtput -t x "$dtb" "$bnode" ranges 0 0 e8010000 1000
  fdtput -t s "$dtb" "$snode" compatible fsl,mpc8536-espi
  fdtput -t x "$dtb" "$snode" reg 0 1000
  fdtput -t x "$dtb" "$snode" interrupt-parent 7f5e0001
  fdtput -t u "$dtb" "$snode" interrupts 6
  fdtput -t u "$dtb" "$snode" fsl,espi-num-chipselects 4
  fdtput -t u "$dtb" "$snode" '#address-cells' 1
  fdtput -t u "$dtb" "$snode" '#size-cells' 0
  fdtput -t s "$dtb" "$snode/flash@0" compatible jedec,spi-nor
  fdtput -t u "$dtb" "$snode/flash@0" reg 0
  fdtput -t u "$dtb" "$snode/flash@0" spi-max-frequency 25000000
  fdtput -t s "$dtb" "$snode/flash@0" label espi-flash
fi
if [ $sim_etsec = 1 ]; then
  sim_irq_node --sim-etsec
  # fdtput puts a new node first among its siblings: the second controller is made first,
  # so that the tree, the probe and the interface names keep the address order.
  for unit in 1 0; do
    enode=/ethernet@e800${unit}000
    fdtput -c "$dtb" "$enode" "$enode/fixed-link"
    fdtput -t s "$dtb" "$enode" device_type network
    fdtput -t s "$dtb" "$enode" compatible gianfar
    fdtput -t s "$dtb" "$enode" model eTSEC
    fdtput -t x "$dtb" "$enode" reg 0 "e800${unit}000" 0 1000
    fdtput -t x "$dtb" "$enode" interrupt-parent 7f5e0001
    fdtput -t u "$dtb" "$enode" interrupts $((3 * unit)) $((3 * unit + 1)) $((3 * unit + 2))
    fdtput -t bx "$dtb" "$enode" local-mac-address 02 00 5e 00 00 "0$((unit + 1))"
    fdtput -t u "$dtb" "$enode/fixed-link" speed 1000
    fdtput -t s "$dtb" "$enode/fixed-link" full-duplex ""
  done
fi
# The link's UART comes after the console's: QEMU gives the serial lines out in order.
link_serial=()
if [ -n "$uartlink" ]; then
  [ -S "$uartlink" ] || { echo "qemu-run: nothing listens at $uartlink (start the bridge first)" >&2; exit 2; }
  soc=/soc@e0000000
  fdtget "$dtb" "$soc" compatible >/dev/null 2>&1 ||
    { echo "qemu-run: --uartlink needs the board tree's $soc bus" >&2; exit 2; }
  lnode=$soc/uartlink@4600
  fdtput -c "$dtb" "$lnode"
  fdtput -t s "$dtb" "$lnode" compatible varnu,uartlink
  fdtput -t x "$dtb" "$lnode" reg 4600 100
  fdtput -t u "$dtb" "$lnode" clock-frequency 400000000
  if [ -n "$uartlink_mac" ]; then
    [[ "$uartlink_mac" =~ ^([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}$ ]] ||
      { echo "qemu-run: --uartlink-mac takes xx:xx:xx:xx:xx:xx, not $uartlink_mac" >&2; exit 2; }
    # shellcheck disable=SC2046
    fdtput -t bx "$dtb" "$lnode" local-mac-address $(echo "$uartlink_mac" | tr : ' ')
  fi
  link_serial=(-serial "unix:$uartlink")
elif [ -n "$log_serial" ]; then
  link_serial=(-serial "file:$log_serial")
fi
[ $icount = 1 ] && qemu+=(-icount shift=0,sleep=$icount_sleep)

if [ $interactive = 1 ]; then
  if [ -n "$uartlink" ]; then
    exec "${qemu[@]}" -nographic -serial mon:stdio "${link_serial[@]}" "${extra[@]}"
  fi
  exec "${qemu[@]}" -nographic "${extra[@]}"
fi
if [ $interactive = 2 ]; then
  # QEMU runs as a child, so that the work directory goes when it ends or this script is
  # stopped (SIGTERM stops QEMU first); standard input is handed on explicitly.
  "${qemu[@]}" -display none -monitor none -serial stdio "${link_serial[@]}" "${extra[@]}" <&0 &
  qpid=$!
  trap 'kill "$qpid" 2>/dev/null; wait "$qpid"; exit 143' TERM INT
  status=0
  wait "$qpid" || status=$?
  exit $status
fi

[ -n "$log" ] || log=$work/console.log
status=0
if [ -z "$until" ]; then
  timeout --foreground -k 5 "$timeout" "${qemu[@]}" -display none -monitor none -serial stdio \
    "${link_serial[@]}" "${extra[@]}" </dev/null >"$log" 2>&1 || status=$?
else
  : >"$log"
  # The console ends its lines with CR LF; the pattern sees them without the CR.
  until_seen() { tr -d '\r' <"$log" >"$work/console.txt" && grep -qE -- "$until" "$work/console.txt"; }
  timeout --foreground -k 5 "$timeout" "${qemu[@]}" -display none -monitor none -serial stdio \
    "${link_serial[@]}" "${extra[@]}" </dev/null >"$log" 2>&1 &
  pid=$!
  seen=0
  while kill -0 "$pid" 2>/dev/null; do
    if until_seen; then
      seen=1
      sleep "$linger"
      kill "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  wait "$pid" || status=$?
  # The line may have come with QEMU's own exit.
  [ $seen = 1 ] || ! until_seen || seen=1
  [ $seen = 1 ] && status=0
fi
cat "$log"
if [ $status = 124 ]; then
  echo "qemu-run: stopped after ${timeout}s without the guest restarting" >&2
fi
exit $status
