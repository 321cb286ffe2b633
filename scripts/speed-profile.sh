#!/usr/bin/env bash
# Profiles the boots of `make bench` and writes the sources that their figures run often to
# scripts/speed-sources.txt (built at -O2; the rest of the image at -Os, scripts/image.mk),
# the functions that no boot runs at all to scripts/cold-functions.txt (built for the least size),
# the functions of those sources that the boots run only a few times to
# scripts/warm-functions.txt (built for size), those that they run more but that no figure's
# timed window runs to scripts/untimed-functions.txt (built for size as well), and their never-run
# functions that the compiler may inline to scripts/inlinable-functions.txt (built for the least
# size, left inlinable), and
# those never or rarely run that it inlines into code that runs more to scripts/rare-functions.txt
# (their own code through the shared entries and returns), and the functions with frames of
# their own, each with the outlined places that the boots ran, to scripts/outline-veto.txt (the
# outliner shares only the rest of them).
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
windows=()
timed_profiles=()
# The emulator's plug-in (scripts/tb-count.c) counts each block's runs in the guest's own code,
# and apart the runs inside the figures' timed windows, which scripts/bench-marks.py marks in
# each image and in the user benchmark program.
cc -O2 -Wall -Werror -shared -fPIC -o "$work/tb-count.so" scripts/tb-count.c
for kind in image test; do
  kernel=$img/varnu
  [ $kind = test ] && kernel=$img/varnu-test
  python3 scripts/bench-marks.py --kernel "$kernel" --user build/usr/debug/bench > "$work/$kind.marks"
done
# The uartlink figures' boot is timed whole. The boot figure's boot (the start-up to the exec
# of init) is not profiled: the start-up's code is built for size wherever no other figure's
# window runs it, as set-up that runs once per boot, and the boot figure answers for it through
# the start-up's own hot spots.
python3 scripts/bench-marks.py --from-start > "$work/whole.marks"
# The boots of the figures (scripts/bench-boots.sh, the list scripts/bench.sh times), each with
# a generous time limit: the plug-in slows the emulator several times over.
source scripts/bench-boots.sh
declare -A time_limit=([user]=1800 [kernel]=3600)
python3 tests/system/flash_image.py "$work/flash.img" --bench
# profile_boot NAME INITRAMFS: the boot with the plug-in; sets profile to its IMAGE:MAP:COUNTS
# and adds its windows to windows and timed_profiles.
profile_boot() {
  local name=$1 image=$img/varnu
  bench_boot "$name" "$work/flash.img"
  [ "$boot_image" = test ] && image=$img/varnu-test
  local marks=$work/$boot_image.marks
  bash scripts/qemu-run.sh --image "$image" --initrd "$2" --icount \
    --timeout "${time_limit[$name]:-900}" "${boot_args[@]}" --log "$work/$name.log" -- \
    "${boot_qemu[@]}" -plugin \
    "$work/tb-count.so,out=$work/$name.counts,marks=$marks,windows=$work/$name.windows" \
    >/dev/null 2>&1 || true
  [ -s "$work/$name.counts" ] || { echo "speed-profile: the $name boot wrote no counts" >&2; exit 1; }
  profile="$work/$boot_image:$work/$boot_image.map:$work/$name.counts"
  windows+=(--windows "$work/$boot_image:$work/$name.windows")
  timed_profiles+=("$work/$boot_image:$work/$boot_image.map:$work/$name.windows")
}
for name in "${bench_boots[@]}"; do
  profile_boot "$name" build/usr/initramfs-test.cpio
  profiles+=("$profile")
done
# The uartlink figures (tests/system/uartlink_bench.py) boot the test image through the host
# build's bridge: that boot gets the log too when the bridge is there.
if [ -x build/host/uartlink-bridge ]; then
  PROFILE_PLUGIN="$work/tb-count.so,out=$work/uart.counts,marks=$work/whole.marks"
  PROFILE_PLUGIN+=",windows=$work/uart.windows"
  PROFILE_PLUGIN=$PROFILE_PLUGIN python3 - $img/varnu-test build/usr/initramfs-test.cpio "$work" \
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
  windows+=(--windows "$work/test:$work/uart.windows")
  timed_profiles+=("$work/test:$work/test.map:$work/uart.windows")
fi

{
  sed -n '/^#/p' scripts/speed-sources.txt
  python3 scripts/speed-sources.py --objs $img/obj --threshold "$threshold" --cold "$work/cold" \
    --warm "$work/warm" --inlinable "$work/inlinable" --rare "$work/rare" "${windows[@]}" \
    --untimed "$work/untimed" --keep-untimed scripts/untimed-functions.txt \
    --keep scripts/speed-sources.txt scripts/cold-functions.txt scripts/warm-functions.txt \
    "${profiles[@]}"
} > "$work/speed-sources.txt"
{ sed -n '/^#/p' scripts/cold-functions.txt; cat "$work/cold"; } > "$work/cold-functions.txt"
{ sed -n '/^#/p' scripts/warm-functions.txt; cat "$work/warm"; } > "$work/warm-functions.txt"
{ sed -n '/^#/p' scripts/untimed-functions.txt; cat "$work/untimed"; } \
  > "$work/untimed-functions.txt"
{ sed -n '/^#/p' scripts/inlinable-functions.txt; cat "$work/inlinable"; } > "$work/inlinable-functions.txt"
{ sed -n '/^#/p' scripts/rare-functions.txt; cat "$work/rare"; } > "$work/rare-functions.txt"
# The functions with frames of their own, each with the outlined places that the figures' timed
# windows ran (scripts/outline-veto.py; the list only grows).
python3 scripts/outline-veto.py --keep scripts/outline-veto.txt "${timed_profiles[@]}" \
  > "$work/outline-veto.txt"
veto_added=$(( $(grep -v '^#' "$work/outline-veto.txt" | wc -w) - $(grep -v '^#' scripts/outline-veto.txt | wc -w) ))
mv "$work/speed-sources.txt" scripts/speed-sources.txt
mv "$work/cold-functions.txt" scripts/cold-functions.txt
mv "$work/warm-functions.txt" scripts/warm-functions.txt
mv "$work/untimed-functions.txt" scripts/untimed-functions.txt
mv "$work/inlinable-functions.txt" scripts/inlinable-functions.txt
mv "$work/rare-functions.txt" scripts/rare-functions.txt
mv "$work/outline-veto.txt" scripts/outline-veto.txt
echo "scripts/speed-sources.txt: $(grep -vc '^#' scripts/speed-sources.txt) sources"
echo "scripts/cold-functions.txt: $(grep -vc '^#' scripts/cold-functions.txt) functions"
echo "scripts/warm-functions.txt: $(grep -vc '^#' scripts/warm-functions.txt) functions"
echo "scripts/untimed-functions.txt: $(grep -vc '^#' scripts/untimed-functions.txt) functions"
echo "scripts/inlinable-functions.txt: $(grep -vc '^#' scripts/inlinable-functions.txt) functions"
echo "scripts/rare-functions.txt: $(grep -vc '^#' scripts/rare-functions.txt) functions"
echo "scripts/outline-veto.txt: $(grep -vc '^#' scripts/outline-veto.txt) functions, $veto_added entries added"
[ "$veto_added" = 0 ] || echo "speed-profile: build and profile again: the outliner takes other places now" >&2
