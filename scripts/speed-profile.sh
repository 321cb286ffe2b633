#!/usr/bin/env bash
# Profiles the boots of `make bench` and writes the sources that their figures run often to
# scripts/speed-sources.txt (built at -O2; the rest of the image at -Os, scripts/image.mk),
# the functions that no boot runs at all to scripts/cold-functions.txt (built for the least size),
# and the functions of those sources that the boots run only a few times to
# scripts/warm-functions.txt (built for size).
# Each boot runs with an emulator plug-in (scripts/tb-count.c) that counts how many times each
# block of the kernel runs; scripts/speed-sources.py maps the counts to functions and sources
# through the images' link maps. Run after `make image test-image initramfs`
# (a few minutes). THRESHOLD (default 100) is the count of one function that makes its source
# a fast-path one: the figures repeat their operation 100 to 20,000 times.
set -euo pipefail
cd "$(dirname "$0")/.."
img=build/image
work=$(mktemp -d /tmp/speed-profile.XXXXXX)
trap 'rm -rf "$work"' EXIT
threshold=${THRESHOLD:-100}

# The link maps: the images linked again exactly as scripts/image.mk links them.
link_map() { # output image, then the extra objects
  local out=$1; shift
  ld.lld $(make -s print-image-ldflags) -o "$out" \
    -Map "$out.map" $(make -s print-arch-objs) "$@" $(cat $img/registered-objs.txt) --start-group \
    $img/libkernel.a $img/libfdt.a $img/libz.a $img/libzstd.a $img/libgmp.a $img/liblzma.a \
    $img/liblzmasdk.a --end-group
}
link_map "$work/image"
link_map "$work/test" $(make -s print-ktest-objs)

profiles=()
# The emulator's plug-in (scripts/tb-count.c) counts each block's runs in the guest's own code.
cc -O2 -Wall -Werror -shared -fPIC -o "$work/tb-count.so" scripts/tb-count.c
run() { # name, image, then the qemu-run.sh arguments
  local name=$1 image=$2; shift 2
  bash scripts/qemu-run.sh "$@" -plugin "$work/tb-count.so,out=$work/$name.counts" >/dev/null 2>&1 || true
  [ -s "$work/$name.counts" ] || { echo "speed-profile: the $name boot wrote no counts" >&2; exit 1; }
  profiles+=("$work/$image:$work/$image.map:$work/$name.counts")
}
python3 tests/system/flash_image.py "$work/flash.img" --bench
flash_table=$(python3 tests/system/flash_image.py --partitions)
run user image --image $img/varnu --initrd build/usr/initramfs.cpio --icount --timeout 1800 \
  --bootargs "console=ttyS0,115200 rdinit=/bin/bench" --log "$work/user.log" --
run kernel test --image $img/varnu-test --initrd build/usr/initramfs.cpio --icount --timeout 3600 \
  --flash "$work/flash.img" --flash-partitions "$flash_table" --bootargs "console=ttyS0,115200 ktest.bench" \
  --log "$work/kernel.log" --until 'kernel tests:' --
run etsec test --image $img/varnu-test --initrd build/usr/initramfs.cpio --icount --timeout 900 \
  --sim-etsec --bootargs "console=ttyS0,115200 ktest.etsec_bench" --log "$work/etsec.log" --until 'kernel tests:' --
run pci test --image $img/varnu-test --initrd build/usr/initramfs.cpio --icount --timeout 900 \
  --bootargs "console=ttyS0,115200 loglevel=6 ktest.pci_bench" --log "$work/pci.log" --until 'kernel tests:' -- \
  -device pci-bridge,chassis_nr=1,id=bench_br,bus=pci.0,addr=0x12 -device edu,bus=bench_br,addr=0x1 \
  -device pci-testdev,bus=bench_br,addr=0x2
run gpio test --image $img/varnu-test --initrd build/usr/initramfs.cpio --icount --timeout 900 \
  --bootargs "console=ttyS0,115200 ktest.none rdinit=/bin/bench -- gpioset 2000" --log "$work/gpio.log" --
run rtc image --image $img/varnu --initrd build/usr/initramfs.cpio --icount --timeout 900 \
  --dtb boards/qemu-p1010rdb-cmos.dts --bootargs "console=ttyS0,115200 rdinit=/bin/bench -- rtcread 200" \
  --log "$work/rtc.log" -- -device i82378,addr=0x12 -device mc146818rtc,base_year=2000 \
  -rtc base=2026-12-30T10:20:30,clock=vm
# The uartlink figures (tests/system/uartlink_bench.py) boot the test image through the host
# build's bridge: that boot gets the log too when the bridge is there.
if [ -x build/host/uartlink-bridge ]; then
  PROFILE_PLUGIN="$work/tb-count.so,out=$work/uart.counts" python3 - $img/varnu-test build/usr/initramfs.cpio "$work" \
    >/dev/null 2>&1 <<'EOF' || true
import os, sys
sys.path.insert(0, 'tests/system')
import console, uartlink_bench
boot = console.Console.__init__
def logged(self, image, initrd, log, bootargs='console=ttyS0,115200', memory=None, extra=()):
    boot(self, image, initrd, log, bootargs, memory,
         list(extra) + ['--', '-plugin', os.environ['PROFILE_PLUGIN']])
console.Console.__init__ = logged
sys.argv = ['uartlink_bench.py'] + sys.argv[1:]
sys.exit(uartlink_bench.main())
EOF
  [ -s "$work/uart.counts" ] || { echo "speed-profile: the uartlink boot wrote no counts" >&2; exit 1; }
  profiles+=("$work/test:$work/test.map:$work/uart.counts")
fi

{
  sed -n '/^#/p' scripts/speed-sources.txt
  python3 scripts/speed-sources.py --objs $img/obj --threshold "$threshold" --cold "$work/cold" \
    --warm "$work/warm" --keep scripts/speed-sources.txt scripts/cold-functions.txt \
    scripts/warm-functions.txt "${profiles[@]}"
} > "$work/speed-sources.txt"
{ sed -n '/^#/p' scripts/cold-functions.txt; cat "$work/cold"; } > "$work/cold-functions.txt"
{ sed -n '/^#/p' scripts/warm-functions.txt; cat "$work/warm"; } > "$work/warm-functions.txt"
mv "$work/speed-sources.txt" scripts/speed-sources.txt
mv "$work/cold-functions.txt" scripts/cold-functions.txt
mv "$work/warm-functions.txt" scripts/warm-functions.txt
echo "scripts/speed-sources.txt: $(grep -vc '^#' scripts/speed-sources.txt) sources"
echo "scripts/cold-functions.txt: $(grep -vc '^#' scripts/cold-functions.txt) functions"
echo "scripts/warm-functions.txt: $(grep -vc '^#' scripts/warm-functions.txt) functions"
