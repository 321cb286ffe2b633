# The boots of the benchmark figures: scripts/bench.sh times them and scripts/speed-profile.sh
# profiles them, both from this one list, so that the profile runs what the figures run.
# Sourced, not run. The caller gives each boot the image (build/image/varnu or varnu-test), the
# initramfs (the test archive build/usr/initramfs-test.cpio, which holds /bin/bench; the boot
# figure's 2 MiB archive, and the product archive build/usr/initramfs.cpio for the memfree
# boot), its time limit and its log.

# The boots that run figures, in the order the profile runs them. The boot with the 2 MiB
# initramfs (bench_boot boot) times the start-up alone and is not among them; nor is the one that
# reads the memory left free (bench_boot memfree), which a program drives through the console.
bench_boots=(user kernel etsec pci gpio rtc)

# bench_boot NAME FLASH: sets boot_image ("image" or "test"), boot_args (qemu-run.sh's
# arguments beyond --image, --initrd, --icount, --timeout and --log) and boot_qemu (the
# emulator's own arguments, after qemu-run.sh's "--"). FLASH is the file the kernel boot's RAM
# flash is made from (tests/system/flash_image.py --bench); the other boots ignore it.
bench_boot() {
  boot_qemu=()
  case $1 in
    user)
      boot_image=image
      boot_args=(--bootargs "console=ttyS0,115200 rdinit=/bin/bench") ;;
    boot)
      boot_image=image
      boot_args=(--bootargs "console=ttyS0,115200" --until 'Run /init as init process') ;;
    memfree)
      # The product image to its shell with the product archive on 128 MiB of the machine's
      # 256: tests/system/memfree_bench.py drives the shell and reads /proc/meminfo.
      boot_image=image
      boot_args=(--bootargs "console=ttyS0,115200 mem=128M") ;;
    kernel)
      boot_image=test
      boot_args=(--flash "$2" --flash-partitions "$(python3 tests/system/flash_image.py --partitions)"
        --bootargs "console=ttyS0,115200 ktest.bench" --until 'kernel tests:') ;;
    etsec)
      boot_image=test
      boot_args=(--sim-etsec --bootargs "console=ttyS0,115200 ktest.etsec_bench" --until 'kernel tests:') ;;
    pci)
      # A PCI-to-PCI bridge and two functions behind it beside the machine's own functions, the
      # console quiet (loglevel 6: the step's info lines are logged, not printed).
      boot_image=test
      boot_args=(--bootargs "console=ttyS0,115200 loglevel=6 ktest.pci_bench" --until 'kernel tests:')
      boot_qemu=(-device pci-bridge,chassis_nr=1,id=bench_br,bus=pci.0,addr=0x12
        -device edu,bus=bench_br,addr=0x1 -device pci-testdev,bus=bench_br,addr=0x2) ;;
    gpio)
      # The test image with its suites off (its loop-back chips registered).
      boot_image=test
      boot_args=(--bootargs "console=ttyS0,115200 ktest.none rdinit=/bin/bench -- gpioset 2000") ;;
    rtc)
      # The board tree variant with the CMOS clock behind the PCI-to-ISA bridge (as
      # tests/system/rtc_cmos.py boots it).
      boot_image=image
      boot_args=(--dtb boards/qemu-p1010rdb-cmos.dts
        --bootargs "console=ttyS0,115200 rdinit=/bin/bench -- rtcread 200")
      boot_qemu=(-device i82378,addr=0x12 -device mc146818rtc,base_year=2000
        -rtc base=2026-12-30T10:20:30,clock=vm) ;;
    *)
      echo "bench-boots: no boot named $1" >&2
      return 1 ;;
  esac
}
