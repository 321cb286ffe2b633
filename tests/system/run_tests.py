#!/usr/bin/env python3
"""Emulator tests: boot an image in QEMU and check the console transcript.

Each case names the image, the command line and the lines the transcript must show, in
order (regular expressions). A case fails on a missing line, on QEMU not exiting by itself
(the guest ends every test by restarting the machine), and on any report of a kernel fault
("Kernel panic", "Oops", "WARNING:", "BUG") that the case does not expect, and on any blank
console line.

Every case boots under `-icount shift=0,sleep=off` (scripts/qemu-run.sh --icount): the
guest's clock counts its instructions and skips idle time, so what a case sees of time (log
stamps, timer expiries, run-time budgets) is the same on a loaded host as on an idle one.

Cases marked 'user' boot the test archive of usr/ (build/usr/initramfs-test.cpio: the product
archive's toolbox and start-up files, the check programs, the test modules and the files the
cases use; its /sbin/checks is the check program) and need
the kernel to unpack it, execute programs and serve their system calls. They report as
skipped until USER_SPACE_READY below is True (or --user-space, or VARNU_USER_SPACE=1, is
given); the integrator sets it once the kernel runs /init.

The console cases (tests/system/console.py, sysfiles.py, waits.py, tmpfs.py, overlay.py, timers.py, toolbox.py, sync.py) boot the test archive,
whose /init starts the shell as the product archive's does in `make run`, and type on the serial
line; a case function with a true `product` attribute boots the product archive itself
(build/usr/initramfs.cpio, --product-initramfs). A case that needs work not yet on this branch names it as the
reason it is expected to fail: it reports "xfail" with that reason and counts as passed
while it fails, and fails (to be flipped) once it passes.

Usage: run_tests.py --image FILE [--test-image FILE] [--initramfs FILE] [--product-initramfs FILE]
                    [--only NAME]... [--logs DIR] [--user-space] [--jobs N]
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bdevfiles  # noqa: E402
import bpf_maps  # noqa: E402
import bridge  # noqa: E402
import bpf  # noqa: E402
import blockdev  # noqa: E402
import cgroups  # noqa: E402
import console  # noqa: E402
import core  # noqa: E402
import entropy  # noqa: E402
# The PCI host bridge with a bridge, a root port and an e1000 added.
import pci_topology  # noqa: E402
# The CMOS clock behind the PCI-to-ISA bridge, on the board tree variant.
import rtc_cmos  # noqa: E402
# /sys/class/gpio from user space over the test image's loop-back chip.
import gpio_sysfs  # noqa: E402
# The SPI bus from user space over the test image's SPI test controller and its eSPI model.
import spi_user  # noqa: E402
import madvise  # noqa: E402
import commit  # noqa: E402
import mld  # noqa: E402
import modules  # noqa: E402
import firmware  # noqa: E402
import nvmem  # noqa: E402
import flash_user  # noqa: E402
import flashroot  # noqa: E402
import icmp  # noqa: E402
import ipv6_nd  # noqa: E402
import ipv6_route  # noqa: E402
import ipv6_tcp  # noqa: E402
import ipv6_rules  # noqa: E402
import ipv6_sr  # noqa: E402
import bridge_mcast  # noqa: E402
import bridge_ports  # noqa: E402
import bridge_suppress  # noqa: E402
import bridge_vlan  # noqa: E402
import bridge_attrs  # noqa: E402
import ipv6_pmtu  # noqa: E402
import initmem  # noqa: E402
import ipc  # noqa: E402
import ipv4conf  # noqa: E402
import ipv6_base  # noqa: E402
import ipv6_raw  # noqa: E402
import ipv6_sockopt  # noqa: E402
import ipv6_addr  # noqa: E402
import ipv6_autoconf  # noqa: E402
import ipv6_udp  # noqa: E402
import mroute6  # noqa: E402
import ipv4_settings  # noqa: E402
import ipcfg  # noqa: E402
import ipv4_namespaces  # noqa: E402
import keys  # noqa: E402
import namespaces  # noqa: E402
import netdevices  # noqa: E402
import net_hw  # noqa: E402
import ucc_geth  # noqa: E402
import etsec  # noqa: E402
import arp  # noqa: E402
import netlink  # noqa: E402
import wext  # noqa: E402
import oom  # noqa: E402
import oops  # noqa: E402
import overlay  # noqa: E402
import packet  # noqa: E402
import phylib  # noqa: E402
import powercut  # noqa: E402
import raw_ping  # noqa: E402
import remote  # noqa: E402
import swap  # noqa: E402
import squashfs  # noqa: E402
import supply  # noqa: E402
import leds  # noqa: E402
import sysfiles  # noqa: E402
import syscalls  # noqa: E402
import threads  # noqa: E402
import timers  # noqa: E402
import toolbox  # noqa: E402
import toolbox_net  # noqa: E402
import toolbox_ip  # noqa: E402
import toolbox_dev  # noqa: E402
import toolbox_log  # noqa: E402
import toolbox_servers  # noqa: E402
import toolbox_ifaces  # noqa: E402
import toolbox_ip6  # noqa: E402
import toolbox_tc  # noqa: E402
import toolbox_caps  # noqa: E402
import vlan  # noqa: E402
import tmpfs  # noqa: E402
import trace  # noqa: E402
import ubi_user  # noqa: E402
import udp  # noqa: E402
import tcp  # noqa: E402
import thermal  # noqa: E402
import switches  # noqa: E402
import mdio  # noqa: E402
import ubifsroot  # noqa: E402
import uartlink  # noqa: E402
import uartlink_pmtu  # noqa: E402
import unixsock  # noqa: E402
import inet_sockets  # noqa: E402
import seccomp  # noqa: E402
import sync  # noqa: E402
import waits  # noqa: E402
import bpf_sockfilter  # noqa: E402
import bpf_calls  # noqa: E402
import bpf_hash  # noqa: E402
import bpf_map_kinds  # noqa: E402
import bpf_xdp_maps  # noqa: E402
import bpf_fs  # noqa: E402
import bpf_cgroup_sock  # noqa: E402
import bpf_btf  # noqa: E402
import bpf_cgroup_attach  # noqa: E402
import bpf_cgroup_progs  # noqa: E402
# Generic XDP from user space.
import bpf_xdp  # noqa: E402
# The system-call fuzzer's fixed seeds.
import sysfuzz  # noqa: E402
RUNNER = os.path.join(TOP, 'scripts', 'qemu-run.sh')
FLASH_IMAGE = os.path.join(TOP, 'tests', 'system', 'flash_image.py')

# The console-driven case modules, in the order their cases run: one a line.
CASE_MODULES = [
    console,
    sysfiles,
    waits,
    tmpfs,
    overlay,
    threads,
    timers,
    trace,
    seccomp,
    core,
    namespaces,
    netdevices,
    net_hw,
    ucc_geth,
    etsec,
    arp,
    ipv4conf,
    ipv6_base,
    ipv6_raw,
    ipv6_sockopt,
    ipv6_addr,
    ipv6_autoconf,
    ipv6_udp,
    netlink,
    wext,
    thermal,
    switches,
    mdio,
    phylib,
    icmp,
    ipv6_nd,
    ipv6_route,
    ipv6_tcp,
    ipv6_rules,
    ipv6_sr,
    bridge_mcast,
    bridge_ports,
    bridge_suppress,
    bridge_vlan,
    bridge_attrs,
    ipv6_pmtu,
    mroute6,
    ipv4_settings,
    ipcfg,
    oom,
    oops,
    supply,
    leds,
    madvise,
    commit,
    bpf,
    remote,
    modules,
    firmware,
    nvmem,
    flash_user,
    ubi_user,
    flashroot,
    ubifsroot,
    powercut,
    initmem,
    syscalls,
    entropy,
    toolbox,
    sync,
    keys,
    bpf_maps,
    ipc,
    blockdev,
    bdevfiles,
    swap,
    squashfs,
    cgroups,
    packet,
    ipv4_namespaces,
    unixsock,
    udp,
    inet_sockets,
    raw_ping,
    tcp,
    toolbox_net,
    toolbox_ip,
    toolbox_dev,
    toolbox_log,
    toolbox_servers,
    toolbox_ifaces,
    toolbox_ip6,
    toolbox_tc,
    toolbox_caps,
    vlan,
    uartlink,
    uartlink_pmtu,
    mld,
    bridge,
    bpf_sockfilter,
    bpf_calls,
    bpf_hash,
    bpf_map_kinds,
    bpf_xdp_maps,
    bpf_fs,
    bpf_cgroup_sock,
    bpf_btf,
    bpf_cgroup_attach,
    bpf_cgroup_progs,
    bpf_xdp,
    # The PCI host bridge's topology case.
    pci_topology,
    # The CMOS clock on its board tree variant.
    rtc_cmos,
    # /sys/class/gpio from user space over the test image's loop-back chip.
    gpio_sysfs,
    # The SPI bus from user space over the test image's SPI test controller and its eSPI model.
    spi_user,
    # The system-call fuzzer's fixed seeds.
    sysfuzz,
]

FAULTS = ['Kernel panic', 'Oops', 'WARNING:', 'BUG']

# Set to True once the kernel can unpack the initramfs and run /init from it.
USER_SPACE_READY = True

# The console line the check program ends with, and the panic that its exit causes.
INIT_PASSED = r'^init: all \d+ checks passed$'
def init_exit(code):
    return [r'Kernel panic - not syncing: Attempted to kill init! exitcode=0x%08x$' % (code << 8),
            r'Rebooting in 1 seconds\.\.']

# name, command line, expected lines in order, fault reports the case expects.
# Until processes exist every boot ends in a panic, which restarts the machine after
# panic_timeout; the cases therefore expect that one report and nothing else.
BOOT_END = [r'Kernel panic - not syncing: ', r'Rebooting in 1 seconds\.\.']
# A root without a first program: the boot's last words.
NO_INIT = [r'Kernel panic - not syncing: No working init found\.  Try passing init= option to kernel\. ',
           r'Rebooting in 1 seconds\.\.']
CASES = [
    {
        # What a user sees on `make run`: the boot goes as far as it can and ends cleanly.
        'name': 'first_light',
        'bootargs': 'console=ttyS0,115200',
        'expect': [
            r'Memory CAM mapping: 256 Mb, residual: 0Mb$',
            r'Varnu version \d+\.\d+\.\d+ \(\S+@\S+\) \(.*clang.*\) #\d+ ',
            r'Using P1010 RDB machine description$',
            r'ZED 15a Rev\.1 from Zareze$',
            r'Zone ranges:$',
            r'  Normal   \[mem 0x0000000000000000-0x000000000fffffff\]$',
            r'  Movable  empty$',
            r'Initmem setup node 0 \[mem 0x0000000000000000-0x000000000fffffff\]$',
            r'MMU: Allocated 1088 bytes of context maps for 255 contexts$',
            r'Built 1 zonelists, mobility grouping on\.  Total pages: 64960$',
            r'Kernel command line: console=ttyS0,115200$',
            r'Memory: \d+K/262144K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, \d+K init, '
            r'\d+K bss, \d+K reserved, 0K cma-reserved\)$',
            r'SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1$',
            r'clocksource: timebase: mask: 0xffffffffffffffff max_cycles: 0x[0-9a-f]+, '
            r'max_idle_ns: \d+ ns$',
            r'clocksource: timebase mult\[2800000\] shift\[24\] registered$',
            r'clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, '
            r'max_idle_ns: 7645041785100000 ns$',
            r'clocksource: Switched to clocksource timebase$',
            # The built-in initramfs holds no first program and no root device is known: the
            # root mount's "/dev/root" is a node of device 0, which cannot be opened.
            r'VFS: Cannot open root device "/dev/root" or unknown-block\(0,0\): error -6$',
            r'Please append a correct "root=" boot option; here are the available partitions:$',
        ] + BOOT_END,
        # The emulated board has no QUICC Engine in its tree: its start-up and MURAM's stay
        # silent (the UCC Ethernet driver's banner at registration is no word of the engine's).
        'absent': [r'\bQE\b(?! UCC Gigabit Ethernet Controller$)', r'qe-firmware', r'[Mm]uram', r'sdma init'],
        'faults': ['Kernel panic'],
        'stamps': True,
    },
    {
        # The runner's command line reaches the kernel whole; "mem=" limits the linear map;
        # "nosmep" and "nosmap" say what they would switch off, which this core does not have.
        'name': 'command_line_and_memory_limit',
        'bootargs': 'console=ttyS0,115200 mem=64M nosmep nosmap quiet_not_an_option=1 -- init-arg',
        'expect': [
            r'Disabling Kernel Userspace Execution Prevention$',
            r'Disabling Kernel Userspace Access Protection$',
            r'Memory CAM mapping: 64 Mb, residual: 0Mb$',
            r'  Normal   \[mem 0x0000000000000000-0x0000000003ffffff\]$',
            r'Kernel command line: console=ttyS0,115200 mem=64M nosmep nosmap quiet_not_an_option=1 -- init-arg$',
            r'Memory: \d+K/65536K available ',
        ] + BOOT_END,
        'faults': ['Kernel panic'],
    },
    {
        # A bad early option is reported and the boot goes on; a good one takes effect;
        # "panic=" sets the restart delay.
        'name': 'malformed_option_and_panic_timeout',
        'bootargs': 'console=ttyS0,115200 loglevel=x debug_boot_weak_hash panic=2',
        'expect': [
            r"Malformed early option 'loglevel'$",
            r'debug_boot_weak_hash enabled$',
            r'Kernel panic - not syncing: ',
            r'Rebooting in 2 seconds\.\.',
        ],
        'faults': ['Kernel panic'],
    },
    {
        # A panic before the initcall levels (here: one word too many for the first program)
        # still restarts the machine.
        'name': 'early_panic_restarts',
        'bootargs': 'console=ttyS0,115200 ' + ' '.join('w%d' % i for i in range(1, 41)),
        'expect': [r"Kernel panic - not syncing: Too many boot init vars at `w33'$",
                   r'Rebooting in 1 seconds\.\.'],
        'faults': ['Kernel panic'],
    },
    {
        # A memory limit that would unmap the running kernel is refused, not obeyed.
        'name': 'memory_limit_below_the_kernel_is_refused',
        'bootargs': 'console=ttyS0,115200 mem=1K',
        'expect': [r'mem=4K leaves less than 4096K above the kernel; ignored$',
                   r'Memory CAM mapping: 256 Mb, residual: 0Mb$'] + BOOT_END,
        'faults': ['Kernel panic'],
    },
    {
        # QEMU's own tree for this machine names no board of ours: the boot says so on the
        # console, with the root's compatible strings, and halts. A halted machine spins for
        # ever, so the runner stops it once the halt message is out.
        'name': 'foreign_tree_is_refused_with_its_compatible_strings',
        'bootargs': 'console=ttyS0,115200',
        'runner_args': ['--qemu-tree', '--until', r'System Halted, OK to turn off power', '--linger', '2'],
        'expect': [
            r'No suitable machine description found !$',
            r"No machine description matches the root's compatible strings: \"MPC8544DS\" \"MPC85xxDS\"$",
            r'System Halted, OK to turn off power$',
        ],
        # The halt stays halted: a halt loop the compiler dropped would run on into the
        # restart path, which prints the message again after its one-second wait.
        'once': [r'System Halted, OK to turn off power$'],
        'faults': [],
    },
    {
        # The same tree with our board's compatible boots as the board tree does, to the same
        # end: 2-cell root addresses, QEMU's own node names and all.
        'name': 'qemu_tree_with_the_board_compatible',
        'bootargs': 'console=ttyS0,115200',
        'runner_args': ['--qemu-tree', '--root-compatible', 'zareze,red-15w-rev1'],
        'expect': [
            r'Using P1010 RDB machine description$',
            r'ZED 15a Rev\.1 from Zareze$',
            r'Kernel command line: console=ttyS0,115200$',
            r'Memory: \d+K/262144K available ',
            r'mpic: Setting up MPIC " OpenPIC  " version 1\.2 at e0040000, max 1 CPUs$',
            r'clocksource: Switched to clocksource timebase$',
        ] + BOOT_END,
        'faults': ['Kernel panic'],
    },
    {
        # The test image runs the in-kernel suites on the e500 itself after the last
        # initcall level (big-endian, 32-bit: what the host tests cannot show).
        'name': 'kernel_library_suites',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200',
        # Every suite in one boot: the guard against a hang allows for a loaded host.
        'timeout': 180,
        'expect': [r'kernel tests: [1-9]\d* passed, 0 failed$'] + BOOT_END,
        'faults': ['Kernel panic'],
    },
    {
        # The USB host-controller hand-off on QEMU's own controllers, one of each interface
        # (tests/kernel/usb/handoff_test.cpp): the final fixup pass enables each, and the
        # suite finds them halted with their legacy interrupts off, then sets each running
        # with its interrupts on and sees the hand-off take it back.
        'name': 'usb_controllers_handed_off',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.usb_handoff',
        'runner_args': ['--', '-device', 'pci-ohci,addr=0x15', '-device', 'piix3-usb-uhci,addr=0x16',
                        '-device', 'usb-ehci,addr=0x17', '-device', 'qemu-xhci,addr=0x18'],
        'expect': [r'pci 8000:00:15\.0: \[106b:003f\] type 00 class 0x0c0310$',
                   r'pci 8000:00:16\.0: \[8086:7020\] type 00 class 0x0c0300$',
                   r'pci 8000:00:17\.0: \[8086:24cd\] type 00 class 0x0c0320$',
                   r'pci 8000:00:18\.0: \[1b36:000d\] type 00 class 0x0c0330$',
                   r'ktest: usb controllers halted after boot ok \(\d+ checks\)$',
                   r'ktest: usb hand-off takes running controllers back ok \(\d+ checks\)$',
                   r'kernel tests: 2 passed, 0 failed$'] + BOOT_END,
        'absent': [r'BIOS handoff failed', r'xHCI HW', r'HCRESET not completed'],
        'faults': ['Kernel panic', 'WARNING'],
    },
    {
        # The SoC I2C controller (tests/kernel/i2c/mpc_i2c_test.cpp): "mpc-i2c" registers i2c-0
        # for the tree's controller, the tree's RTC becomes client 0-0068, and the suite reads
        # the RTC, writes and reads back the EEPROM the runner adds at 0x50 and gets -ENXIO from
        # an empty address, in interrupt mode and then polled (re-probed without "interrupts").
        'name': 'i2c_on_the_soc_controller',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.i2c',
        'runner_args': ['--', '-device', 'at24c-eeprom,address=0x50,rom-size=256'],
        'expect': [r'mpc-i2c e0003000\.i2c: timeout 1000000 us$',
                   r'ktest: mpc-i2c registers i2c-0 for the SoC controller ok \(\d+ checks\)$',
                   r'ktest: mpc-i2c RTC, EEPROM and empty address in interrupt mode ok \(\d+ checks\)$',
                   r'ktest: mpc-i2c RTC, EEPROM and empty address polled ok \(\d+ checks\)$',
                   r'kernel tests: 3 passed, 0 failed$'] + BOOT_END,
        'absent': [r'mpc-i2c .*clock \d+ Hz', r'failed to attach interrupt', r'timeout waiting'],
        'faults': ['Kernel panic', 'WARNING'],
    },
    {
        # The bridge's VLAN-to-tunnel mapping through its receive and transmit paths on the
        # e500 (tests/kernel/net/bridge_tunnel_test.cpp): no tunnel device of the system
        # carries metadata yet, so the suite's test ports stand for one.
        'name': 'bridge_vlan_tunnel_suite',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.bridge_tunnel',
        'expect': [r'ktest: bridge tunnel ids choose the VLAN ok \(\d+ checks\)$',
                   r'ktest: bridge VLANs leave in their tunnel ok \(\d+ checks\)$',
                   r'ktest: bridge tunnel mappings go with the mode and the VLAN ok \(\d+ checks\)$',
                   r'kernel tests: 3 passed, 0 failed$'] + BOOT_END,
        'faults': ['Kernel panic', 'WARNING'],
    },
    {
        # A QE node in the tree (the runner's --qe, RAM standing for the QE block): the
        # subsys-level start-up maps the block, resets the engine, reads its SNUMs, BRG clock
        # and firmware node and sets MURAM up, all without a word on the console; the QE case
        # checks what it left in the block. The emulated board's own tree has no QE node: the
        # library suites' run checks that nothing was mapped.
        'name': 'qe_started_from_the_tree',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.qe',
        'runner_args': ['--qe'],
        'expect': [r'ktest: qe_follows_the_tree ok \(\d+ checks\)$',
                   r'kernel tests: 1 passed, 0 failed$'] + BOOT_END,
        'absent': [r'\bQE\b(?! UCC Gigabit Ethernet Controller$)', r'qe-firmware', r'[Mm]uram', r'sdma init'],
        'faults': ['Kernel panic'],
    },
    {
        # Two eTSEC controllers of the runner's --sim-etsec (register models behind trapped
        # device windows, simulated interrupt lines): the models are attached at the arch
        # level, the driver probes both at the device level, and the eTSEC cases find the
        # driver's interrupts on the simulated controller's domain and a frame crossing from
        # one controller to the other.
        'name': 'etsec_on_simulated_controllers',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.etsec',
        'runner_args': ['--sim-etsec'],
        'expect': [r'etsec-sim: 2 controllers on /sim-irq$',
                   r'fsl-gianfar e8000000\.ethernet eth0: mac: 02:00:5e:00:00:01$',
                   r'fsl-gianfar e8001000\.ethernet eth1: mac: 02:00:5e:00:00:02$',
                   r'ktest: eTSEC controllers on the simulated interrupt lines ok \(\d+ checks\)$',
                   r'ktest: eTSEC frame across the back-to-back models ok \(\d+ checks\)$',
                   r'kernel tests: 2 passed, 0 failed$'] + BOOT_END,
        'faults': ['Kernel panic'],
    },
    {
        # The eSPI controller of the runner's --sim-espi (the register model behind a trapped
        # device window and a simulated interrupt line, a serial NOR flash model on chip
        # select 0): the driver probes it at the device level, the serial-flash driver
        # identifies the flash through it, and the eSPI cases find the block set up as the tree
        # says and read 64 KiB in one transaction.
        'name': 'espi_on_the_simulated_controller',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.espi',
        'runner_args': ['--sim-espi'],
        'expect': [r'espi-sim: /sim-bus@e8010000/spi@0 on line 6 of /sim-irq$',
                   r'fsl_espi e8010000\.spi: cs=0, init_csmode=0x100008$',
                   r'spi-nor spi0\.0: m25p10 \(128 Kbytes\)$',
                   r'fsl_espi e8010000\.spi: at 0x[0-9a-f]+ \(irq = \d+\)$',
                   r'ktest: eSPI controller on the simulated block ok \(\d+ checks\)$',
                   r'ktest: eSPI transaction of 64 KiB through the model ok \(\d+ checks\)$',
                   r'kernel tests: 2 passed, 0 failed$'] + BOOT_END,
        'absent': [r'Transfer timed out', r"SPIE_DON isn't set", r"fifo's aren't empty"],
        'faults': ['Kernel panic', 'WARNING'],
    },
    {
        # The flash devices of the test image: the RAM flash that the runner loads (an image
        # from tests/system/flash_image.py with a RI-Raze firmware and a squashfs root) binds
        # through its test-only tree node; the node's "partitions" child is parsed, "firmware"
        # is split into "kernel" and "rootfs", "rootfs" into "rootfs_data", and "rootfs" names
        # the root device (its mtdblock device), which the root mount finds squashfs on; that
        # image holds no init, so the boot ends in the panic that says so (the flash root with
        # a toolbox is flashroot.py's). The simulated NAND chip is scanned, its factory bad block found
        # and its bad block table written; the emulator's parallel flash, backed by a file
        # (--pflash), is read through the test-only CFI map; the flash suite runs on all three.
        'name': 'flash_partitions_and_nand',
        'image': 'test',
        'flash': True,
        'bootargs': 'console=ttyS0,115200 ktest.flash',
        'expect': [
            r'3 fixed-partitions partitions found on MTD device soc@e0000000:ramflash$',
            r'Creating 3 MTD partitions on "soc@e0000000:ramflash":$',
            r'0x000000040000-0x0000007f0000 : "firmware"$',
            r'2 riraze-fw partitions found on MTD device firmware$',
            r'0x000000040000-0x000000140000 : "kernel"$',
            r'0x000000140000-0x0000007f0000 : "rootfs"$',
            r'mtd: device \d+ \(rootfs\) set to be root filesystem$',
            r'1 squashfs-split partitions found on MTD device rootfs$',
            r'0x0000001[0-9a-f]0000-0x0000007f0000 : "rootfs_data"$',
            r'ramflash: 8192 KiB at 0xc000000$',
            r'nand: device found, Manufacturer ID: 0xec, Chip ID: 0x01$',
            r'nand: 8 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64$',
            r'Bad eraseblock 9 at 0x000000120000$',
            r'Bad block table written to 0x0000007e0000, version 0x01$',
            r'pflash: CFI command set 0x0001, 8192 KiB, \d+ erase blocks of \d+ KiB, write buffer of [1-9]\d* bytes$',
            r'ktest: mtdblock_disk_writes_reach_the_flash ok ',
            r'ktest: cfi_map_reads_the_flash_file ok ',
            r'ktest: cfi_map_programs_and_erases ok ',
            r'ktest: cfi_map_programs_through_the_write_buffer ok ',
            r'ktest: jffs2_image_on_the_ram_flash_reads_back ok ',
            r'ktest: jffs2_read_write_mount_keeps_a_written_file ok ',
            r'ktest: jffs2_power_cuts_on_nand_keep_synced_files ok ',
            r'kernel tests: 12 passed, 0 failed$',
            r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:3\.$',
            r'Kernel panic - not syncing: No working init found\.  Try passing init= option to kernel\. ',
            r'Rebooting in 1 seconds\.\.',
        ],
        'faults': ['Kernel panic'],
    },
    # An archive from the boot loader that holds no /init does not keep the root from the
    # flash: it is unpacked, then the flash's squashfs is mounted over it (that image has
    # no init either); with the toolbox's archive its /init runs and no root is mounted.
    {
        'name': 'flash_root_under_an_initramfs_without_init',
        'image': 'test',
        'flash': True,
        'initrd': 'noinit',
        'bootargs': 'console=ttyS0,115200 ktest.none',
        'expect': [r'Unpacking initramfs\.\.\.$', r'mtd: device 3 \(rootfs\) set to be root filesystem$',
                   r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:3\.$'] + NO_INIT,
        'absent': [r'Initramfs unpacking failed', r'Run /init as init process'],
        'faults': ['Kernel panic'],
    },
    {
        'name': 'initramfs_init_with_a_flash_root',
        'image': 'test',
        'user': True,
        'flash': True,
        'initrd': 'initramfs',
        'bootargs': 'console=ttyS0,115200 ktest.none rdinit=/sbin/checks -- exit-3',
        'expect': [r'Unpacking initramfs\.\.\.$', r'Run /sbin/checks as init process$'] + init_exit(3),
        'absent': [r'VFS: Mounted root'],
        'faults': ['Kernel panic'],
    },
    # The "root=" forms on the flash of the case above (its "rootfs" is mtdblock3, 31:3, a
    # squashfs without an init): a node name, the old hexadecimal number and major:minor each
    # find the device and mount it; "rootdelay=" waits first. A name that matches no device
    # cannot be opened: the message, the partition list and the panic.
    {
        'name': 'root_option_node_name_and_delay',
        'image': 'test',
        'flash': True,
        'bootargs': 'console=ttyS0,115200 ktest.none root=/dev/mtdblock3 rootdelay=1',
        'expect': [r'Waiting 1 sec before mounting root device\.\.\.$',
                   r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:3\.$'] + NO_INIT,
        'faults': ['Kernel panic'],
    },
    {
        'name': 'root_option_old_number',
        'image': 'test',
        'flash': True,
        'bootargs': 'console=ttyS0,115200 ktest.none root=1f03',
        'expect': [r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:3\.$'] + NO_INIT,
        'faults': ['Kernel panic'],
    },
    {
        'name': 'root_option_major_minor',
        'image': 'test',
        'flash': True,
        'bootargs': 'console=ttyS0,115200 ktest.none root=31:3',
        'expect': [r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:3\.$'] + NO_INIT,
        'faults': ['Kernel panic'],
    },
    {
        'name': 'root_option_names_no_device',
        'image': 'test',
        'flash': True,
        'bootargs': 'console=ttyS0,115200 ktest.none root=/dev/nosuch',
        'expect': [r'VFS: Cannot open root device "nosuch" or unknown-block\(0,0\): error -\d+$',
                   r'Please append a correct "root=" boot option; here are the available partitions:$',
                   r'1f03 +6848 mtdblock3  \(driver\?\)$',
                   r'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\)$'],
        'faults': ['Kernel panic'],
    },
    # The GPT names of the runner's RAM disk: PARTLABEL= finds the partition named so, and
    # PARTUUID= with "/PARTNROFF=1" the one after the partition of that UUID. Neither holds a
    # file system: the types that need a device are tried and the boot stops on that device.
    {
        'name': 'root_option_partition_label',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.none test_ramdisk.announce root=PARTLABEL=varnuroot',
        'disk': {'sfdisk': 'label: gpt\nunit: sectors\n\n'
                           'start=64, size=512, name=varnuroot, uuid=6F9619FF-8B86-D011-B42D-00C04FC964FF\n'
                           'start=576, size=512, name=other\n'},
        'expect': [r'List of all partitions:$',
                   r'01 +256 rda1 6f9619ff-8b86-d011-b42d-00c04fc964ff$',
                   r'No filesystem could mount root, tried: .*\bsquashfs\b.* !$',
                   r'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(\d+,1\)$'],
        'faults': ['Kernel panic'],
    },
    {
        'name': 'root_option_partition_uuid_and_offset',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.none test_ramdisk.announce '
                    'root=PARTUUID=6f9619ff-8b86-d011-b42d-00c04fc964ff/PARTNROFF=1',
        'disk': {'sfdisk': 'label: gpt\nunit: sectors\n\n'
                           'start=64, size=512, name=varnuroot, uuid=6F9619FF-8B86-D011-B42D-00C04FC964FF\n'
                           'start=576, size=512, name=other\n'},
        'expect': [r'List of all partitions:$',
                   r'No filesystem could mount root, tried: .*\bsquashfs\b.* !$',
                   r'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(\d+,2\)$'],
        'faults': ['Kernel panic'],
    },
    {
        # The RAM disk of the runner's --disk: the file fills a no-map reserved-memory region,
        # the test image's driver makes "rda" over it, and an in-kernel case reads sector 0
        # with a bio and reports the file's first line; another writes a block through its
        # buffer head.
        'name': 'kernel_block_disk',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200',
        'disk': b'VARNU TEST DISK\n',
        'expect': [r'test-ramdisk: rda: 2048 sectors at 0x10000000$',
                   r'block: rda begins "VARNU TEST DISK"$',
                   r'buffer: block 3 of rdbh written through its buffer head$',
                   r'kernel tests: [1-9]\d* passed, 0 failed$'] + BOOT_END,
        'faults': ['Kernel panic'],
        'timeout': 300,
    },
    {
        # The same disk with an MBR that sfdisk writes, announced by an in-kernel case: its
        # scan line (an extended partition and its chain) and /proc/partitions.
        'name': 'kernel_block_partitions',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200',
        'disk': {'sfdisk': 'label: dos\nunit: sectors\n\nstart=64, size=256, type=83\n'
                           'start=320, size=128, type=83\nstart=512, size=1024, type=5\n'
                           'start=640, size=128, type=83\nstart=896, size=256, type=82\n'},
        'expect': [r'test-ramdisk: rda: 2048 sectors at 0x10000000$',
                   r' rdt: rdt1 rdt2 rdt3 < rdt5 rdt6 >$',
                   r'disks: \|major minor  #blocks  name\|$',
                   r'disks: \|\|$',
                   r'disks: \| *\d+ +0 +1024 rdt\|$',
                   r'disks: \| *\d+ +1 +128 rdt1\|$',
                   r'disks: \| *\d+ +2 +64 rdt2\|$',
                   r'disks: \| *\d+ +3 +1 rdt3\|$',
                   r'disks: \| *\d+ +5 +64 rdt5\|$',
                   r'disks: \| *\d+ +6 +128 rdt6\|$',
                   r'kernel tests: [1-9]\d* passed, 0 failed$'] + BOOT_END,
        'faults': ['Kernel panic'],
        'timeout': 300,
    },
    {
        # The receive softirq against socket calls on the same sockets (tests/kernel/net/
        # bh_stress_test.cpp): frames arrive on a hard timer's interrupts, every few
        # microseconds of the counted-instruction clock, while the task sends, receives, sets
        # options, binds and closes; each side's counts must agree.
        'name': 'kernel_bh_stress_suite',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.bh_stress',
        'expect': [r'ktest: bh stress udp datagrams received or counted ok \(\d+ checks\)$',
                   r'ktest: bh stress tcp receive waits for the socket lock ok \(\d+ checks\)$',
                   r'kernel tests: 2 passed, 0 failed$'] + BOOT_END,
        'absent': [r'softirq: huh'],
        'faults': ['Kernel panic'],
        'timeout': 600,
    },
    {
        # Writeback with the real flusher on the real workqueues (tests/kernel/fs/
        # writeback_test.cpp): the 30 s expiry and the 5 s interval pass in virtual time, so
        # the case runs under the counted-instruction clock.
        'name': 'kernel_writeback_suite',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.writeback',
        'runner_args': ['--icount'],
        'expect': [r'sysrq: Emergency Sync$', r'Emergency Sync complete$',
                   r'kernel tests: [1-9]\d* passed, 0 failed$'] + BOOT_END,
        'faults': ['Kernel panic'],
        'timeout': 300,
    },
    {
        # The test archive is unpacked and its check program, started as the first
        # program, runs the check table (fork, exec, wait, scripts, the start-up stack,
        # signals and sigreturn, faults, the user address limit, time and the vDSO, random
        # numbers, the memory devices) and reports every failure and one result line; its
        # exit is PID 1's, which the kernel reports.
        'name': 'init_checks',
        'user': True,
        'initrd': 'initramfs',
        'bootargs': 'console=ttyS0,115200 rdinit=/sbin/checks',
        # The unhandled fault of the sigsegv check is reported with the mapping and the
        # instruction words around the faulting one.
        'expect': [r'Unpacking initramfs\.\.\.$', r'Run /sbin/checks as init process$',
                   r'checks\[\d+\]: segfault \(11\) at [0-9a-f]+ nip [0-9a-f]+ lr [0-9a-f]+ code 1 '
                   r'in checks\[[0-9a-f]+\+[0-9a-f]+\]$',
                   r'checks\[\d+\]: code: ([0-9a-f]{8} ){8}$',
                   r'checks\[\d+\]: code: ([0-9a-f]{8} |<[0-9a-f]{8}> ){8}$',
                   INIT_PASSED] + init_exit(0),
        'absent': [r'init: FAIL', r'Run /sbin/init as init process'],
        'faults': ['Kernel panic'],
        'timeout': 120,
    },
    {
        # The start-up area is freed after the initcalls and before the first program, also
        # with the write protection of the kernel text switched off ("rodata=off").
        'name': 'init_memory_freed_with_protection_off',
        'user': True,
        'initrd': 'initramfs',
        'bootargs': 'console=ttyS0,115200 rodata=off rdinit=/sbin/checks',
        'expect': [r'Freeing initrd memory: \d+K$', r'Freeing unused kernel memory: [1-9]\d*K$',
                   r'Kernel memory protection disabled\.$', r'Run /sbin/checks as init process$',
                   INIT_PASSED] + init_exit(0),
        'faults': ['Kernel panic'],
        'timeout': 120,
    },
    {
        # Arguments after "--" reach init; its exit status reaches the panic line.
        'name': 'init_exit_status_reaches_the_panic',
        'user': True,
        'initrd': 'initramfs',
        'bootargs': 'console=ttyS0,115200 rdinit=/sbin/checks -- exit-3',
        'expect': [r'Run /sbin/checks as init process$'] + init_exit(3),
        'faults': ['Kernel panic'],
    },
    {
        # The toolbox without a terminal: the shell runs a script of applets joined by pipes,
        # redirections, background jobs and their signals as the first program, then
        # restarts the machine through reboot(2), whose magic words the C library passes.
        'name': 'toolbox_script',
        'user': True,
        'initrd': 'initramfs',
        'bootargs': 'console=ttyS0,115200 rdinit=/bin/sh -- /etc/toolbox-check',
        'expect': [r'Run /bin/sh as init process$', r'^toolbox: all \d+ checks passed$',
                   r'reboot: Restarting system$'],
        'absent': [r'toolbox: FAIL'],
        'faults': [],
        'timeout': 120,
    },
    {
        # A compressed initrd is refused with its method's name and the boot goes on without
        # it: the built-in archive's root has no /init, so the boot looks for a root device
        # (there is none here) and ends as any boot without a root does.
        'name': 'compressed_initrd_is_refused',
        'user': True,
        'initrd': 'gzip',
        'bootargs': 'console=ttyS0,115200',
        'expect': [r'Unpacking initramfs\.\.\.$',
                   r'Initramfs unpacking failed: compression method gzip not configured$'] + BOOT_END,
        'absent': [r'Run /init as init process'],
        'faults': ['Kernel panic'],
    },
    {
        # Bytes that are no archive at all: the same, with the unpacker's own message.
        'name': 'garbage_initrd_is_refused',
        'user': True,
        'initrd': 'garbage',
        'bootargs': 'console=ttyS0,115200',
        'expect': [r'Unpacking initramfs\.\.\.$',
                   r'Initramfs unpacking failed: invalid magic at start of compressed archive$'] + BOOT_END,
        'absent': [r'Run /init as init process'],
        'faults': ['Kernel panic'],
    },
    {
        # The classic filter compiler's code on the e500 (tests/kernel/bpf/jit_test.cpp): a
        # table of filters gives one verdict compiled and converted, and the logging mode
        # prints its passes, the image's line and its dump.
        'name': 'bpf_jit_suite',
        'image': 'test',
        'bootargs': 'console=ttyS0,115200 ktest.bpf_jit',
        'expect': [r'ktest: bpf jit: compiled and converted filters agree ok \(\d+ checks\)$',
                   r'Pass 1: shrink = 0, seen = 0x50004$',
                   r'Pass 2: shrink = 0, seen = 0x50004$',
                   r'flen=3 proglen=\d+ pass=3 image=\S+ from=\S+ pid=\d+$',
                   r'JIT code: 00000000: 94 21 ff 70 7c 08 02 a6 90 01 00 44 91 c1 00 48$',
                   r'kernel tests: 4 passed, 0 failed$'] + BOOT_END,
        'faults': ['Kernel panic', 'WARNING'],
    },
]


def newc_archive(entries):
    """A newc archive of (name, mode, contents) entries and its trailer."""
    out = b''
    for ino, (name, mode, body) in enumerate(entries + [('TRAILER!!!', 0, b'')], 1):
        fields = [ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        head = b'070701' + b''.join(b'%08x' % v for v in fields) + name.encode() + b'\0'
        out += head + bytes(-len(head) % 4) + body + bytes(-len(body) % 4)
    return out


def make_initrd(kind, args):
    """The file for a case's 'initrd': the built initramfs, or a small bad one."""
    if kind == 'initramfs':
        return args.initramfs
    path = os.path.join(args.logs, 'initrd-%s.bin' % kind)
    if kind == 'noinit':
        data = newc_archive([('etc', 0o040755, b''), ('etc/initramfs-marker', 0o100644, b'from the initramfs\n')])
    else:
        data = {'gzip': b'\x1f\x8b\x08\x00' + bytes(508),
                'garbage': b'this is not an archive\n' * 20}[kind]
    # Cases that run at once share the file: it is replaced whole, never seen half written.
    tmp = '%s.%d' % (path, threading.get_ident())
    with open(tmp, 'wb') as f:
        f.write(data)
    os.replace(tmp, path)
    return path


def check(case, transcript, status):
    """Returns a list of problems; empty when the case passed."""
    problems = []
    if status == 124:
        problems.append('QEMU did not exit: the guest never restarted the machine')
    elif status != 0:
        problems.append('QEMU exited with status %d' % status)
    lines = transcript.splitlines()
    pos = 0
    for pattern in case['expect']:
        rx = re.compile(pattern)
        while pos < len(lines) and not rx.search(lines[pos]):
            pos += 1
        if pos == len(lines):
            problems.append('missing, in order: %s' % pattern)
            break
        pos += 1
    for pattern in case.get('absent', []):
        for l in lines:
            if re.search(pattern, l):
                problems.append('unexpected line: %s' % l)
                break
    for pattern in case.get('once', []):
        n = sum(1 for l in lines if re.search(pattern, l))
        if n != 1:
            problems.append('%d lines, not one, match: %s' % (n, pattern))
    if case.get('stamps'):
        # Log stamps come from the time base once it is set up: they never go back and do
        # not all read 0.
        stamps = [int(m.group(1)) * 1000000 + int(m.group(2))
                  for m in (re.match(r'\[\s*(\d+)\.(\d{6})\]', l) for l in lines) if m]
        if any(b < a for a, b in zip(stamps, stamps[1:])):
            problems.append('log stamps go backwards')
        if not stamps or stamps[-1] == 0:
            problems.append('log stamps all read 0')
    # Every console line says something: a blank one (or a stamp with no text) is an empty
    # record or a stray write. A kernel message that came in the middle of a program's line
    # leaves that line's own end as a blank line after it.
    for n, line in enumerate(lines, 1):
        if n > 1 and not line.strip() and re.search(r'.\[\s*\d+\.\d{6}\] ', lines[n - 2]):
            continue
        if not line.strip() or re.fullmatch(r'\[\s*\d+\.\d{6}\]\s*', line):
            problems.append('blank console line %d (after %r)' % (n, lines[n - 2] if n > 1 else ''))
            break
    for fault in FAULTS:
        if fault in transcript and fault not in case['faults']:
            problems.append('unexpected fault report: %r' % fault)
    return problems


def run_transcript_case(case, args, user_space):
    """One case of CASES: returns its outcome ('ok', 'FAIL', 'skip') and the lines to print."""
    log = os.path.join(args.logs, case['name'] + '.log')
    image = args.test_image if case.get('image') == 'test' else args.image
    if not image:
        return 'FAIL', ['no test image given']
    if case.get('user') and not user_space:
        return 'skip', ['needs a kernel that runs /init (USER_SPACE_READY)']
    cmd = ['bash', RUNNER, '--image', image, '--bootargs', case['bootargs'], '--icount',
           '--timeout', str(case.get('timeout', args.timeout)), '--log', log] + case.get('runner_args', [])
    if case.get('flash'):
        image_file = os.path.join(args.logs, case['name'] + '.flash')
        table = subprocess.run([sys.executable, FLASH_IMAGE, '--partitions'], capture_output=True,
                               text=True, check=True).stdout.strip()
        subprocess.run([sys.executable, FLASH_IMAGE, image_file], check=True)
        subprocess.run([sys.executable, FLASH_IMAGE, '--pflash', image_file + '.pflash'], check=True)
        cmd += ['--flash', image_file, '--flash-partitions', table, '--pflash', image_file + '.pflash']
    if case.get('disk'):
        # The disk file: the case's bytes at its start, zeros to 1 MiB; or the table a
        # partitioning tool writes from the case's script over the whole MiB.
        disk = os.path.join(args.logs, case['name'] + '.disk')
        with open(disk, 'wb') as f:
            f.write(case['disk'].ljust(1 << 20, b'\0') if isinstance(case['disk'], bytes) else bytes(1 << 20))
        if isinstance(case['disk'], dict):
            subprocess.run(['sfdisk', '-q', disk], input=case['disk']['sfdisk'].encode(), check=True,
                           stdout=subprocess.DEVNULL)
        cmd += ['--disk', disk]
    if case.get('initrd'):
        initrd = make_initrd(case['initrd'], args)
        if not os.path.exists(initrd):
            return 'FAIL', ['no initramfs at %s (make initramfs)' % initrd]
        cmd += ['--initrd', initrd]
    status = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    transcript = open(log, errors='replace').read() if os.path.exists(log) else ''
    transcript = transcript.replace('\r', '')
    problems = check(case, transcript, status)
    if problems:
        return 'FAIL', problems + ['transcript: %s' % log]
    return 'ok', []


def run_console_case(name, func, reason, args, user_space):
    """One case of a console module; 'xfail' is a case expected to fail that did."""
    if not user_space:
        return 'skip', ['needs a kernel that runs /init (USER_SPACE_READY)']
    initrd = args.product_initramfs if getattr(func, 'product', False) else args.initramfs
    if not os.path.exists(initrd):
        return 'FAIL', ['no initramfs at %s (make initramfs)' % initrd]
    log = os.path.join(args.logs, name + '.log')
    problems = console.run_case(func, args.image, initrd, log, args.test_image)
    if reason and problems:
        return 'xfail', ['(expected to fail: %s)' % reason, problems[0]]
    if reason:
        return 'FAIL', ['passed, but is marked expected to fail (%s): flip it' % reason]
    if problems:
        return 'FAIL', problems + ['transcript: %s' % log]
    return 'ok', []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--image', required=True)
    ap.add_argument('--test-image', help='the image with the in-kernel suites')
    ap.add_argument('--only', action='append', metavar='NAME',
                    help='run only the case NAME; given again, each case named')
    ap.add_argument('--logs', default=os.path.join(TOP, 'build', 'system-logs'))
    ap.add_argument('--timeout', type=int, default=60)
    ap.add_argument('--initramfs', default=os.path.join(TOP, 'build', 'usr', 'initramfs-test.cpio'),
                    help='the test archive')
    ap.add_argument('--product-initramfs', default=os.path.join(TOP, 'build', 'usr', 'initramfs.cpio'),
                    help='the product archive, which `make run` boots')
    ap.add_argument('--user-space', action='store_true',
                    help='run the cases that need /init even before USER_SPACE_READY')
    ap.add_argument('--jobs', type=int, default=1,
                    help='emulators at once: each case boots a machine of its own and counts '
                         'instructions, so cases run side by side see what they see alone')
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    user_space = USER_SPACE_READY or args.user_space or os.environ.get('VARNU_USER_SPACE') == '1'

    console_cases = [c for m in CASE_MODULES for c in m.CASES]
    only = set(args.only or [])
    unknown = only - {c['name'] for c in CASES} - {name for name, _, _ in console_cases}
    if unknown:
        ap.error('no such case: %s' % ', '.join(sorted(unknown)))
    work = [(c['name'], lambda c=c: run_transcript_case(c, args, user_space))
            for c in CASES if not only or c['name'] in only]
    work += [(name, lambda n=name, f=func, r=reason: run_console_case(n, f, r, args, user_space))
             for name, func, reason in console_cases
             if not only or name in only]

    def timed(name, run):
        began = time.monotonic()
        try:
            outcome, lines = run()
        except Exception as e:  # a case's own set-up failed (a tool, a file): that case fails
            outcome, lines = 'FAIL', ['%s: %s' % (type(e).__name__, e)]
        return name, outcome, lines, time.monotonic() - began

    counts = {'ok': 0, 'FAIL': 0, 'skip': 0, 'xfail': 0}
    took = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for done in concurrent.futures.as_completed([pool.submit(timed, n, r) for n, r in work]):
            name, outcome, lines, seconds = done.result()
            counts[outcome] += 1
            took.append((seconds, name))
            if outcome == 'skip':
                print('skip system/%s: %s' % (name, lines[0]))
            elif outcome == 'xfail':
                print('xfail system/%s %s\n    %s' % (name, lines[0], lines[1]))
            else:
                print('%s system/%s' % ('ok  ' if outcome == 'ok' else 'FAIL', name))
                for line in lines:
                    print('    ' + line)
            sys.stdout.flush()
    passed, failed, skipped = counts['ok'] + counts['xfail'], counts['FAIL'], counts['skip']
    if len(took) > 1:
        print('system: slowest cases: ' + ', '.join('%s %.0fs' % (n, t) for t, n in sorted(took)[::-1][:8]))
    if counts['xfail']:
        print('system: %d of the passed cases are expected failures (xfail above)' % counts['xfail'])
    print('system: %d passed, %d failed, %d skipped' % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
