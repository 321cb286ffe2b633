#!/usr/bin/env bash
# The benchmarks of `make bench`: guest instruction counts under QEMU's
# `-icount shift=0,sleep=off`, where every instruction advances the virtual clock by exactly
# one nanosecond, so time-base readings and log stamps count instructions.
#   1. /bin/bench as init (rdinit=/bin/bench): getpid, signal, futex wake, mutex hand-over, pipe, Unix datagram, UDP datagram over lo and over ::1, a TCP stream and TCP connections over lo, epoll_wait, fork, execve
#      figures, then the console's output per byte (through /dev/console, N_TTY and the 16550
#      driver), the one-character echo round on ttyS0 (the UART in loopback), one
#      io_uring no-op submitted and reaped by one enter call, one uncontended semaphore
#      operation, a 64-byte System V message sent and received, 4 KiB reads of a cached tmpfs
#      file and the page faults of a shared mapping of it (per page), fsync of a clean tmpfs
#      file, the instructions a nested memory cgroup adds to each anonymous page fault, fork + exit + wait
#      by a process in a group with the memory and pids controllers, and getpid under a
#      32-instruction classic seccomp filter, compiled and converted, per executed instruction
#      beyond a one-instruction filter (targets 3 and 12), and a dword read of the host bridge's
#      configuration space through system call 198, and a 4-byte read of its sysfs "config" file.
#      Last, the costs against the number of others, each with its base:
#      - the one-byte pipe round trip with no other runnable task and with 100 busy loops of
#        the idle policy on the run queue (each round trip timed alone, those in which a loop
#        had the processor left out).
#      - epoll_wait with one ready eventfd registered alone and among 10,000.
#      - stat of a cached tmpfs name with 100 and with 100,000 dentries added (hard links).
#   2. The boot with a 2 MiB initramfs: the log stamp of "Run /init as init process".
#      Before the boots, two amounts with budgets of their own: the image's loaded bytes
#      (llvm-size, at most 4,718,592) and MemFree after the product image's boot to its shell
#      on 128 MiB (at least 116,000 kB).
#   3. The test image's benchmark cases alone (ktest.bench): kswapd0's run time per clean
#      page-cache page it frees, fsync of a file of the test file system wbtestfs with one
#      dirty page (its write to the medium and the wait included); AES-128 block encryption and
#      "lzo" compression and decompression of 4 KiB of text through the crypto API, per byte;
#      a cold 2 KiB page read from the simulated NAND chip with software Hamming ECC;
#      an MPIC global timer's expiry through the interrupt entry, the acknowledge and the
#      dispatch to its handler and on through the end of interrupt (the handler's own work
#      left out), with the part up to the handler on a line of its own;
#      a cold sequential read of a RAM flash through its mtdblock disk in 64 KiB bios, per KiB;
#      a 4 KiB read from the test RAM disk with one bio, and a 128 KiB bio split at a 64 KiB
#      limit, each from the bio's allocation to its completion; a __bread_gfp of a block the
#      buffer-head lookup cache holds; a cold sequential read of a RAM disk's node in 64 KiB
#      reads, per KiB; one anonymous page swapped out to the RAM disk and
#      faulted back in; from the RAM flash's "rootfs" partition (the benchmark's flash image,
#      tests/system/flash_image.py --bench), a cold sequential read of a 4 MiB file from its
#      xz squashfs through mtdblock, per KiB, and open, stat and a cached 4 KiB read of a file
#      on that squashfs and through an overlay over it (the overlay's figure is also given as
#      a multiple of the squashfs's); a 64-byte frame from dev_queue_xmit on one simeth end
#      through fq_codel and the peer's NAPI poll to a packet handler, a 64-byte frame given to a
#      VLAN device on a simeth end (its tag pushed on the way out) and to the end itself, each up
#      to the end's wire, and the difference (target 400), and fq_codel's own
#      enqueue and dequeue of one; a 64-byte frame forwarded by a bridge to a learned port,
#      from the call of the port's receive handler to the other port driver's transmit call; the attach of a 512-PEB simulated NAND chip as a UBI
#      device, per PEB, and a 4 KiB ubi_leb_read from a mapped LEB of a volume on it; UBIFS
#      (compr=none) on a volume of such a chip: the bytes programmed per file byte for 8 MiB
#      written sequentially and synced and for 32 MiB of 4 KiB random overwrites of a 4 MiB
#      file, and the instructions per 4 KiB of the sequential writes (there and, without the
#      chip model's work and the software ECC, on a RAM flash); on a
#      16 MiB simulated NAND chip, the mount of a full JFFS2 with and without summaries and a
#      cold read of a 1 MiB file of text that JFFS2 stored with LZMA, per KiB; the BPF
#      interpreter per executed BPF instruction, over a 64-bit ALU-and-branch loop and over
#      straight 32-bit ALU code; one array-map lookup through the lookup helper called from a
#      program in the interpreter; what the sysctl hook adds to a read of an integer sysctl
#      file under a 16-instruction sysctl program; an SMBus byte-data read of the RTC's seconds
#      register through "mpc-i2c" in interrupt mode (tests/kernel/i2c/mpc_i2c_test.cpp).
#      Last, the costs against the number of others, each with its base:
#      - add_timer + del_timer of a wheel timer with none and with 10,000 of the case's timers
#        pending.
#      - the established-table lookup of a TCP segment's socket with 1 and with 10,000 entries.
#      - the IPv4 route lookup among 100,000 random prefixes (against the 10,000 above).
#      - /proc/net/route and /proc/net/ipv6_route read whole with 100 and with 10,000 routes,
#        per route (the IPv4 file's header line spread over its routes; the IPv6 file has
#        none, and its figures say "per line").
#   4. The test image's eTSEC driver on the two register models of qemu-run.sh --sim-etsec
#      ("ktest.etsec_bench"): its work per received 64-byte frame in a NAPI poll, from the
#      descriptor to the hand-off to GRO, and per transmitted 64-byte frame from start_xmit
#      through its reclaim in the transmit poll (tests/kernel/sim/etsec_bench.cpp).
#   6. The test image on the emulator's machine with a PCI-to-PCI bridge and two functions
#      behind it ("ktest.pci_bench"): the subsys-level PCI step (scan of the host bridge,
#      resource survey and assignment, the functions added), as pci_arch_start timed it
#      (tests/kernel/arch/pci_bench.cpp).
#   7. The board tree variant with the CMOS clock (boards/qemu-p1010rdb-cmos.dts): the time read
#      through /dev/rtc0 by the CMOS driver, whole and less the clock's port pauses.
#   8. The test image's loop-back GPIO chip (tests/kernel/gpio/gpio_loopback.cpp): two lines set
#      through one line-handle ioctl from user space.
#   5. The test image's UART Ethernet link (uartlink) through build/host/uartlink-bridge: a
#      256 KiB TCP stream into the guest and one out of it, in bytes per second of guest time
#      (tests/system/uartlink_bench.py; /bin/streamck -t times each on the guest's clock).
# Some figures are their subject's share, and their lines say what was taken off: the block
# I/O figures less the test RAM disk's copy of the data (timed apart); the UBI, UBIFS-on-NAND
# and JFFS2-without-summaries figures and the lzma JFFS2 read less what the NAND chip model,
# its test controller and the software ECC did for them (recorded, replayed on the model alone
# and timed; on the board the IFC controller corrects in hardware); the xz squashfs and lzma
# JFFS2 reads less their decoder's own cost on the same data, with the kernel's share over
# that cost in per cent (target 20%); the eTSEC figures less what the register model and the
# trap that carries each register access to it did for them (recorded, replayed on a scratch
# copy of the model through a window of its own, and timed), the receive figure also less the
# stack's side of the hand-off (the same frames given to GRO alone, timed).
# Prints one "bench: NAME: N instructions (target T)" line per figure; exits non-zero when a
# boot did not produce its figures or when a figure is more than 10% above the one the
# README's table records under the same name (a missed target is reported, not failed).
# The costs against the number of others are printed as ratios of two figures of one boot,
# "bench: NAME: R times (target B: met)": a ratio over its budget fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
image=${IMAGE:-build/image/varnu}
test_image=${TEST_IMAGE:-build/image/varnu-test}
# The boots that run the benchmark program or the test image's cases take the test archive;
# the MemFree boot takes the product archive, which `make run` boots.
initramfs=${INITRAMFS_TEST:-build/usr/initramfs-test.cpio}
product_initramfs=${INITRAMFS:-build/usr/initramfs.cpio}
initramfs_2m=${INITRAMFS_2M:-build/usr/initramfs-2m.cpio}
logdir=build/bench
mkdir -p "$logdir"
status=0

# The boots come from the list scripts/speed-profile.sh profiles; each one's log is NAME.log.
source scripts/bench-boots.sh
boot() {  # name[, initramfs]
  local img=$image
  bench_boot "$1" "$logdir/flash.img" || exit 1
  [ "$boot_image" = test ] && img=$test_image
  bash scripts/qemu-run.sh --image "$img" --initrd "${2:-$initramfs}" --icount --timeout 300 \
    "${boot_args[@]}" --log "$logdir/$1.log" -- "${boot_qemu[@]}" >/dev/null 2>&1
}

declare -A target=(
  ["subsys-level PCI step, the default machine and a bridge with two functions"]=400000
  ["getpid round trip"]=110
  ["getpid under a 32-instruction classic seccomp filter, compiled, per classic instruction"]=3
  ["getpid under a 32-instruction classic seccomp filter, converted and interpreted, per internal instruction"]=12
  ["a VLAN device's extra cost per 64-byte frame"]=400
  ["signal to handler and back"]=1100
  ["uncontended futex wake with no waiter"]=300
  ["contended pthread mutex hand-over between two threads"]=6000
  ["one-byte pipe round trip"]=3000
  ["64-byte Unix datagram between two processes"]=5000
  ["64-byte UDP datagram sendto + recvfrom over lo between two processes"]=4500
  ["64-byte UDP datagram sendto + recvfrom over ::1 between two processes"]=5000
  ["1 MiB over lo in 64 KiB writes between two processes"]=2600000
  ["connect + accept + a one-byte exchange + close on both sides over lo"]=60000
  ["epoll_wait with one ready descriptor"]=1500
  ["fork + exit + wait"]=45000
  ["fork + exit + wait in a memory and pids cgroup"]=150000
  ["execve of a static program"]=60000
  ["console output per byte"]=400
  ["io_uring nop submit and reap"]=1000
  ["uncontended semop"]=600
  ["msgsnd + msgrcv of a 64-byte message"]=2500
  ["sequential 4 KiB reads from a cached tmpfs file"]=2500
  ["page faults of a mapped cached file"]=1500
  ["anonymous page fault on first touch"]=950
  ["anonymous page fault in a nested memory cgroup over the root"]=40
  ["reclaim of a clean page-cache page by kswapd"]=3000
  ["aes-128 block encryption"]=38
  ["lzo compression of 4 KiB of text"]=15
  ["lzo decompression of 4 KiB of text"]=5
  ["2 KiB NAND page read with software Hamming ECC"]=15000
  ["global timer expiry to its handler and EOI"]=400
  ["SMBus byte-data read of the RTC's seconds register through mpc-i2c in interrupt mode"]=5000
  ["cold sequential mtdblock read from the RAM flash per KiB"]=1500
  ["4 KiB bio read from the RAM disk"]=3000
  ["128 KiB bio split at a 64 KiB limit"]=15000
  ["cached __bread_gfp hit"]=400
  ["cold sequential read of the RAM disk's node per KiB"]=1200
  ["swap-out and swap-in of an anonymous page through the RAM disk"]=25000
  ["64-byte frame from dev_queue_xmit through fq_codel and simeth to a packet handler"]=1400
  ["PTP classifier on a 90-byte PTP-over-UDP frame"]=500
  ["alloc_skb and kfree_skb of 256 bytes"]=240
  ["a packet through an IPv4 hook point with three accepting hooks, beyond none"]=150
  ["64-byte frame forwarded by the bridge to a learned port (receive handler, database hit, transmit)"]=800
  ["a 64-byte IPv4 packet forwarded by R (receive, input route, forward, neighbour, transmit)"]=1800
  ["array-map lookup through the helper call"]=40
  ["sysctl read under a 16-instruction sysctl program, the hook's extra cost"]=400
  ["IPv6 route lookup hit among 10,000 random /48 to /64 prefixes"]=500
  ["/proc/net/ipv6_route read whole among 10,000 routes, per line"]=6000
  ["link-change round trip through a ROUTE socket"]=30000
  ["RTM_GETLINK dump of lo and a simeth pair"]=40000
  ["boot to Run /init with a 2 MiB initramfs"]=20000000
  ["UBI attach of a 512-PEB NAND model device per PEB"]=6000
  ["4 KiB ubi_leb_read from a mapped LEB"]=12000
  ["UBIFS sequential write per 4 KiB"]=60000
  ["UBIFS sequential write per 4 KiB on a RAM flash"]=60000
  ["mount of a full 16 MiB JFFS2 on the NAND model with summaries"]=10000000
  ["mount of a full 16 MiB JFFS2 on the NAND model without summaries"]=60000000
  ["eTSEC receive of a 64-byte frame in a NAPI poll, descriptor to hand-off"]=700
  ["eTSEC transmit of a 64-byte frame with its reclaim"]=600
  ["BPF interpreter on a 64-bit ALU and branch loop"]=12
  ["BPF interpreter on 32-bit ALU"]=8
  ["output policy lookup matching none of 1,000 policies"]=250
  ["dword configuration read through system call 198"]=900
  ["RTC_IOC_TIME_READ through the CMOS driver less the clock's port pauses"]=1000
  ["4-byte read of a function's sysfs config"]=2500
  ["two lines set through a line-handle ioctl on the loop-back chip"]=1500
)

# One figure of a boot of its own: its "bench: NAME: N instructions" line in the log, shown,
# or the run fails naming what did not report.
figure_from() {  # log, what booted, name
  local line
  line=$(tr -d '\r' <"$1" | grep -F "bench: $3: " | grep -E ': [0-9]+ instructions' | head -1)
  if [ -z "$line" ]; then
    echo "bench: $2 did not report \"$3\" (log: $1)"
    status=1
  else
    show "$3" "$(sed -E 's/.*: ([0-9]+) instructions.*/\1/' <<<"$line")"
  fi
}

# A figure in tenths: the per-byte figures come with one decimal.
tenths() {
  if [[ $1 == *.* ]]; then echo $(( 10#${1%.*} * 10 + 10#${1#*.} )); else echo $(( 10#$1 * 10 )); fi
}

# The figure the README's table records for a name: its "measured" cell's leading number,
# without the thousands' commas; empty when the table has no row of that name.
recorded() {
  awk -F' [|] ' -v name="$1" '$1 == "| " name { sub(/ .*/, "", $3); gsub(/,/, "", $3); print $3; exit }' README.md
}

# Figures that are the difference of two large ones move by more than their own 10% with
# where the timer ticks land: the rise they are allowed beyond their record, in instructions.
# The nested cgroup's share of a fault is two faults of about 1,700 apart; the same code has
# read 35 to 46.
declare -A slack=(
  ["anonymous page fault in a nested memory cgroup over the root"]=10
)

# Costs that must stay flat as the work grows: the figure with many others (descriptors,
# runnable tasks, pending timers, routes) against the one with few, both from one boot. The
# ratio is printed with its budget, and a ratio over its budget fails the run.
flat_missed=()
ratio() {  # log, name of the ratio, the figure with many, the figure with few, budget (x.yy)
  local many few budget=$(( 10#${5%.*} * 100 + 10#$(printf '%-2s' "${5#*.}" | tr ' ' 0) ))
  many=$(tr -d '\r' <"$1" | grep -F "bench: $3: " | grep -E ': [0-9]+ instructions' | head -1 |
    sed -E 's/.*: ([0-9]+) instructions.*/\1/')
  few=$(tr -d '\r' <"$1" | grep -F "bench: $4: " | grep -E ': [0-9]+ instructions' | head -1 |
    sed -E 's/.*: ([0-9]+) instructions.*/\1/')
  if [ -z "$many" ] || [ -z "$few" ] || [ "$few" -eq 0 ]; then
    echo "bench: no figures for \"$2\" (log: $1)"
    status=1
    return
  fi
  # Three decimals, so that a ratio just over a budget of 1.0 does not read as 1.00.
  local r=$(( many * 1000 / few )) verdict=met
  if [ $(( many * 100 )) -gt $(( budget * few )) ]; then
    verdict=MISSED
    flat_missed+=("$2")
  fi
  printf 'bench: %s: %d.%03d times (target %s: %s)\n' "$2" $(( r / 1000 )) $(( r % 1000 )) "$5" "$verdict"
}

regressed=()
show() {  # name, instructions[, unit]
  local t=${target[$1]:-}
  local verdict=""
  if [ -n "$t" ]; then
    if [ "$(tenths "$2")" -le "$(( t * 10 ))" ]; then
      verdict=" (target $t: met)"
    else
      verdict=" (target $t: MISSED)"
    fi
  fi
  echo "bench: $1: $2 instructions${3:-}$verdict"
  # A figure more than 10% above the one the README records is a regression: it fails the
  # run, so that it shows at the change that causes it. A rise of one unit of the figure's last
  # digit is its rounding, not a regression (a per-instruction figure of 1 that reads 2).
  local was unit=10
  was=$(recorded "$1")
  [[ $2 == *.* ]] && unit=1
  [ -n "${slack[$1]:-}" ] && unit=$(( ${slack[$1]} * 10 ))
  if [[ $was =~ ^[0-9]+(\.[0-9])?$ ]] && [ "$(tenths "$2")" -gt "$(( $(tenths "$was") * 11 / 10 ))" ] &&
    [ "$(( $(tenths "$2") - $(tenths "$was") ))" -gt "$unit" ]; then
    echo "bench: REGRESSION: $1: $2 instructions, more than 10% above the README's $was"
    regressed+=("$1")
  fi
}

# A figure that is an amount rather than a count of instructions (bytes of the image, kB of
# free memory), with its budget as a ceiling ("at most") or a floor ("at least"). A figure
# more than 10% on the wrong side of the README's record (above it for a ceiling, below it for
# a floor) is a regression, as above.
amount() {  # name, value, unit, budget, ceiling|floor
  local verdict=met was
  if [ "$5" = floor ]; then
    [ "$2" -ge "$4" ] || verdict=MISSED
    echo "bench: $1: $2 $3 (target at least $4: $verdict)"
  else
    [ "$2" -le "$4" ] || verdict=MISSED
    echo "bench: $1: $2 $3 (target at most $4: $verdict)"
  fi
  was=$(recorded "$1")
  if [[ $was =~ ^[0-9]+$ ]]; then
    if { [ "$5" = floor ] && [ $(( $2 * 10 )) -lt $(( was * 9 )) ]; } ||
      { [ "$5" != floor ] && [ $(( $2 * 10 )) -gt $(( was * 11 )) ]; }; then
      echo "bench: REGRESSION: $1: $2 $3, more than 10% on the wrong side of the README's $was"
      regressed+=("$1")
    fi
  fi
}

# The image's loaded bytes: every section that the boot loader loads, the start-up area
# included, but not .bss, the vDSO data page, the boot stacks or the debug information (the
# README says what the count holds).
loaded=$(llvm-size -A "$image" | awk '$1 ~ /^[._]/ && $1 !~ /^\.debug/ && $1 != ".bss" &&
  $1 != ".vdso32.data" && $1 != ".boot_stacks" { n += $2 } END { print n + 0 }')
amount "loaded size of the image" "$loaded" bytes 4718592 ceiling

# The memory the boot leaves free on 128 MiB: the product image with the product archive to
# its shell, where /proc/meminfo is read once the boot has settled (tests/system/memfree_bench.py
# types the command; the boot's command line is bench-boots.sh's).
bench_boot memfree || exit 1
memfree_out=$(python3 tests/system/memfree_bench.py "$image" "$product_initramfs" "$logdir/memfree.log" "${boot_args[@]}")
memfree=$(sed -nE 's/^bench: MemFree after boot with mem=128M: ([0-9]+) kB$/\1/p' <<<"$memfree_out")
if [ -z "$memfree" ]; then
  echo "bench: the MemFree boot did not report (log: $logdir/memfree.log): $memfree_out"
  status=1
else
  amount "MemFree after boot with mem=128M" "$memfree" kB 116000 floor
fi

boot user
# The echo round's last character can reach the console after its figure, in front of the
# next line: every "bench: " line starts where that text does.
tr -d '\r' <"$logdir/user.log" | sed -E 's/^[^[]+(bench: )/\1/' >"$logdir/user.txt"
if ! grep -q '^bench: done$' "$logdir/user.txt"; then
  echo "bench: the user benchmarks did not finish (log: $logdir/user.log)"
  grep '^bench: ' "$logdir/user.txt"
  status=1
else
  grep '^bench: time base' "$logdir/user.txt"
  while IFS= read -r line; do
    name=${line#bench: }
    name=${name%%: *}
    n=$(sed -E 's/.*: ([0-9]+) instructions$/\1/' <<<"$line")
    show "$name" "$n"
  done < <(grep -E '^bench: .*: [0-9]+ instructions$' "$logdir/user.txt")
  grep -E '^bench: ' "$logdir/user.txt" | grep -vE 'instructions$|time base|done$' || true
  ratio "$logdir/user.txt" "one-byte pipe round trip, 100 other runnable tasks against none" \
    "one-byte pipe round trip with 100 other runnable tasks" \
    "one-byte pipe round trip with no other runnable task" 1.2
  ratio "$logdir/user.txt" "epoll_wait with one ready eventfd, 10,000 registered against 1" \
    "epoll_wait with one ready eventfd among 10,000 registered" \
    "epoll_wait with one ready eventfd, 1 registered" 1.1
  ratio "$logdir/user.txt" "path lookup of a cached name, 100,000 dentries against 100" \
    "path lookup of a cached name with 100,000 dentries added" \
    "path lookup of a cached name with 100 dentries added" 1.3
fi

# The archive's /init is the toolbox's init, which does not end: QEMU is stopped once the
# line is out.
boot boot "$initramfs_2m"
stamp=$(tr -d '\r' <"$logdir/boot.log" | sed -nE 's/^\[ *([0-9]+)\.([0-9]{6})\] Run \/init as init process$/\1 \2/p' | head -1)
if [ -z "$stamp" ]; then
  echo "bench: the boot did not reach \"Run /init as init process\" (log: $logdir/boot.log)"
  status=1
else
  read -r sec usec <<<"$stamp"
  # The stamp has microseconds: the figure is good to 1000 instructions.
  show "boot to Run /init with a 2 MiB initramfs" $(( (10#$sec * 1000000 + 10#$usec) * 1000 ))
fi

# The test image runs its benchmark cases instead of its suites and prints the figures; its
# RAM flash carries the squashfs of the squashfs and overlay figures.
python3 tests/system/flash_image.py "$logdir/flash.img" --bench
boot kernel
for figure in "reclaim of a clean page-cache page by kswapd" "fsync of a wbtestfs file with one dirty page" \
  "2 KiB NAND page read with software Hamming ECC" "cold sequential mtdblock read from the RAM flash per KiB" \
    "global timer expiry to its handler and EOI" "global timer expiry to its handler" \
    "4 KiB bio read from the RAM disk" "128 KiB bio split at a 64 KiB limit" "cached __bread_gfp hit" \
    "cold sequential read of the RAM disk's node per KiB" "swap-out and swap-in of an anonymous page through the RAM disk" \
    "cold sequential read of a 4 MiB file from an xz squashfs on mtdblock per KiB" \
    "open, stat and a cached 4 KiB read on the squashfs" "open, stat and a cached 4 KiB read through the overlay" \
    "64-byte frame from dev_queue_xmit through fq_codel and simeth to a packet handler" \
    "fq_codel enqueue and dequeue of a 64-byte frame" \
    "64-byte frame from dev_queue_xmit on a simeth end to its wire" \
    "64-byte frame from dev_queue_xmit on a VLAN device to the simeth wire" \
    "a VLAN device's extra cost per 64-byte frame" \
    "PTP classifier on a 90-byte PTP-over-UDP frame" "alloc_skb and kfree_skb of 256 bytes" \
    "a packet through an IPv4 hook point with three accepting hooks, beyond none" \
    "64-byte frame forwarded by the bridge to a learned port (receive handler, database hit, transmit)" \
    "route lookup hit among 10,000 random prefixes" \
    "IPv6 route lookup hit among 10,000 random /48 to /64 prefixes" \
    "/proc/net/ipv6_route read whole among 10,000 routes, per line" \
    "reassembly of a 9,000-byte datagram from 1480-byte fragments through local delivery" \
    "a 64-byte IPv4 packet forwarded by R (receive, input route, forward, neighbour, transmit)" \
    "array-map lookup through the helper call" \
    "sysctl read under a 16-instruction sysctl program, the hook's extra cost" \
    "link-change round trip through a ROUTE socket" "RTM_GETLINK dump of lo and a simeth pair" \
    "UBI attach of a 512-PEB NAND model device per PEB" "4 KiB ubi_leb_read from a mapped LEB" \
    "UBIFS sequential write per 4 KiB" "UBIFS sequential write per 4 KiB on a RAM flash" \
    "mount of a full 16 MiB JFFS2 on the NAND model with summaries" \
    "mount of a full 16 MiB JFFS2 on the NAND model without summaries" \
    "cold read of a 1 MiB lzma-compressed JFFS2 file on the NAND model per KiB" \
    "output policy lookup matching none of 1,000 policies" \
    "SMBus byte-data read of the RTC's seconds register through mpc-i2c in interrupt mode" \
    "add_timer + del_timer with no other timer of the case pending" \
    "add_timer + del_timer with 10,000 timers pending" \
    "route lookup hit among 100,000 random prefixes" \
    "/proc/net/route read whole among 100 routes, per route" \
    "/proc/net/route read whole among 10,000 routes, per route" \
    "/proc/net/ipv6_route read whole among 100 routes, per line" \
    "established TCP socket lookup with 1 connection" \
    "established TCP socket lookup among 10,000 connections"; do
  line=$(tr -d '\r' <"$logdir/kernel.log" | grep -F "bench: $figure: " | grep -E ': [0-9]+ instructions' | head -1)
  if [ -z "$line" ]; then
    echo "bench: the test image's case for \"$figure\" did not report (log: $logdir/kernel.log)"
    status=1
  else
    n=$(sed -E 's/.*: ([0-9]+) instructions.*/\1/' <<<"$line")
    # A figure that is its subject's share says what it took off: that stays on the line.
    show "$figure" "$n" "$(sed -nE 's/.* instructions( \(.*taken off\))$/\1/p' <<<"$line")"
  fi
done
# The decompressing reads against their decoder's own cost on the same data: the cases give
# the kernel's share over it with its verdict (target 20%).
for what in "xz squashfs read over liblzma's own cost" "lzma JFFS2 read over the LZMA decoder's own cost"; do
  line=$(tr -d '\r' <"$logdir/kernel.log" | grep -F "bench: the kernel's share of the $what: " | head -1)
  if [ -z "$line" ]; then
    echo "bench: the test image's case did not report the kernel's share of the $what (log: $logdir/kernel.log)"
    status=1
  else
    sed -E "s/^.*(bench: the kernel's share)/\1/" <<<"$line"
  fi
done
ratio "$logdir/kernel.log" "add_timer + del_timer, 10,000 timers pending against none" \
  "add_timer + del_timer with 10,000 timers pending" \
  "add_timer + del_timer with no other timer of the case pending" 1.2
ratio "$logdir/kernel.log" "established TCP socket lookup, 10,000 connections against 1" \
  "established TCP socket lookup among 10,000 connections" "established TCP socket lookup with 1 connection" 1.2
ratio "$logdir/kernel.log" "route lookup hit, 100,000 random prefixes against 10,000" \
  "route lookup hit among 100,000 random prefixes" "route lookup hit among 10,000 random prefixes" 1.3
ratio "$logdir/kernel.log" "/proc/net/route per route, 10,000 routes against 100" \
  "/proc/net/route read whole among 10,000 routes, per route" "/proc/net/route read whole among 100 routes, per route" 1.0
ratio "$logdir/kernel.log" "/proc/net/ipv6_route per line, 10,000 routes against 100" \
  "/proc/net/ipv6_route read whole among 10,000 routes, per line" \
  "/proc/net/ipv6_route read whole among 100 routes, per line" 1.0
# The overlay against the squashfs directly: at most 1.3 times.
direct=$(tr -d '\r' <"$logdir/kernel.log" | sed -nE 's/.*bench: open, stat and a cached 4 KiB read on the squashfs: ([0-9]+) instructions.*/\1/p' | head -1)
stacked=$(tr -d '\r' <"$logdir/kernel.log" | sed -nE 's/.*bench: open, stat and a cached 4 KiB read through the overlay: ([0-9]+) instructions.*/\1/p' | head -1)
if [ -n "$direct" ] && [ -n "$stacked" ] && [ "$direct" -gt 0 ]; then
  ratio=$(( stacked * 100 / direct ))
  verdict=met
  [ "$ratio" -le 130 ] || verdict=MISSED
  printf 'bench: overlay against squashfs for open, stat and a cached 4 KiB read: %d.%02d times (target 1.3: %s)\n' \
    $(( ratio / 100 )) $(( ratio % 100 )) "$verdict"
fi
# UBIFS's write amplification (bytes the chip programmed per file byte): the case gives its
# verdict.
for what in "8 MiB sequential and sync" "4 KiB random overwrites of a 4 MiB file, 32 MiB"; do
  line=$(tr -d '\r' <"$logdir/kernel.log" | grep -F "bench: UBIFS write amplification, $what: " | head -1)
  if [ -z "$line" ]; then
    echo "bench: the UBIFS case did not report the write amplification of \"$what\" (log: $logdir/kernel.log)"
    status=1
  else
    sed -E 's/^.*(bench: UBIFS write amplification)/\1/' <<<"$line"
  fi
done
# The figures with one decimal, per unit of work: the crypto case's per byte, the BPF
# interpreter's per executed BPF instruction.
for entry in "aes-128 block encryption|byte|crypto" "lzo compression of 4 KiB of text|byte|crypto" \
    "lzo decompression of 4 KiB of text|byte|crypto" \
    "BPF interpreter on a 64-bit ALU and branch loop|BPF instruction|BPF" \
    "BPF interpreter on 32-bit ALU|BPF instruction|BPF"; do
  IFS='|' read -r name unit case <<<"$entry"
  line=$(tr -d '\r' <"$logdir/kernel.log" | grep -E "bench: $name: [0-9.]+ instructions per $unit" | head -1)
  if [ -z "$line" ]; then
    echo "bench: the $case case did not report \"$name\" (log: $logdir/kernel.log)"
    status=1
  else
    show "$name" "$(sed -E "s/.*: ([0-9.]+) instructions per $unit.*/\\1/" <<<"$line")" " per $unit"
  fi
done
# The eTSEC figures: a boot of its own, since the two controllers it adds would change the
# figures above that count the interfaces (the link dumps).
boot etsec
for figure in "eTSEC receive of a 64-byte frame in a NAPI poll, descriptor to hand-off" \
    "eTSEC transmit of a 64-byte frame with its reclaim"; do
  line=$(tr -d '\r' <"$logdir/etsec.log" | grep -F "bench: $figure: " | grep -E ': [0-9]+ instructions' | head -1)
  if [ -z "$line" ]; then
    echo "bench: the test image's case for \"$figure\" did not report (log: $logdir/etsec.log)"
    status=1
  else
    n=$(sed -E 's/.*: ([0-9]+) instructions.*/\1/' <<<"$line")
    show "$figure" "$n" "$(sed -nE 's/.* instructions( \(.*taken off\))$/\1/p' <<<"$line")"
  fi
done
tr -d '\r' <"$logdir/etsec.log" | grep -F 'bench: eTSEC transmit per frame: ' | sed -E 's/^.*(bench: )/\1/' || true
# The PCI start-up step: a boot of its own with a PCI-to-PCI bridge and two functions behind it.
boot pci
figure_from "$logdir/pci.log" "the test image's PCI case" \
  "subsys-level PCI step, the default machine and a bridge with two functions"
# The CMOS clock's time read through /dev/rtc0: a boot of its own on the board tree variant
# with the clock, the bench program alone as init with that one figure. The clock asks for a
# 1 us pause before each port write (eight per read); the figure less those pauses follows it.
boot rtc
for rtc_figure in "RTC_IOC_TIME_READ on /dev/rtc0 through the CMOS driver" \
  "RTC_IOC_TIME_READ through the CMOS driver less the clock's port pauses"; do
  figure_from "$logdir/rtc.log" "the clock's boot" "$rtc_figure"
done
# Two GPIO lines set through a line-handle ioctl: a boot of the test image with its suites
# off, the bench program alone as init with that figure.
boot gpio
figure_from "$logdir/gpio.log" "the GPIO boot" "two lines set through a line-handle ioctl on the loop-back chip"
# The link's rate: the guest's clock under -icount counts instructions, so "bytes per second
# of guest time" is bytes per 10^9 instructions; a low-priority loop keeps the guest from idling.
bridge=build/host/uartlink-bridge
if [ ! -x "$bridge" ]; then
  echo "bench: no uartlink bridge at $bridge (the host build makes it)"
  status=1
elif ! python3 tests/system/uartlink_bench.py "$test_image" "$initramfs" "$logdir"; then
  status=1
fi
if [ ${#flat_missed[@]} -gt 0 ]; then
  echo "bench: ${#flat_missed[@]} cost(s) that grew past their budget with the work: ${flat_missed[*]}"
  status=1
fi
if [ ${#regressed[@]} -gt 0 ]; then
  echo "bench: ${#regressed[@]} figure(s) more than 10% above the README's: ${regressed[*]}"
  status=1
fi
exit $status
