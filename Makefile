# Varnu: `make run` boots the image in QEMU; `make check` builds both builds and runs every test.

BUILD := build
IMG := $(BUILD)/image
HOST := $(BUILD)/host
JOBS ?= $(shell nproc)

.PHONY: all setup host host32 image image-linkcheck run run-net bench check fuzz clean

all: image host

setup:
	@bash scripts/setup.sh

include scripts/image.mk
include scripts/module.mk
include usr/usr.mk

image: | setup

host: setup
	@bash scripts/deps.sh $(DEPS) >/dev/null
	@cmake -S . -B $(HOST) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@ninja -C $(HOST) -j $(JOBS)

# The second host test build: clang, 32-bit, sanitizers (libfdt too from the image's sources).
host32: setup
	@bash scripts/deps.sh $(DEPS) >/dev/null
	@cmake -S . -B $(BUILD)/host32 -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/clang-m32.cmake -DVARNU_LIBFDT_SOURCE=$(CURDIR)/$(DEPS)/src/libfdt >/dev/null
	@ninja -C $(BUILD)/host32 -j $(JOBS)

# Runs each fuzz harness for FUZZ_SECONDS (default 60), or FUZZ_RUNS executions; then a long
# series of power cuts on the emulator's parallel flash (POWERCUT_CUTS, default 300), with a
# fresh seed unless VARNU_POWERCUT_SEED gives one (tests/system/powercut.py); then the
# system-call fuzzer on the test image for FUZZ_SECONDS, SYSFUZZ_JOBS boots at once (default
# 2), with a fresh seed unless VARNU_SYSFUZZ_SEED gives one (tests/system/sysfuzz.py).
POWERCUT_CUTS ?= 300
SYSFUZZ_JOBS ?= 2
fuzz: setup
	@bash scripts/fuzz.sh
	@$(MAKE) --no-print-directory -j $(JOBS) image test-image initramfs
	@VARNU_POWERCUT_CUTS=$(POWERCUT_CUTS) VARNU_POWERCUT_SEED=$${VARNU_POWERCUT_SEED:-$$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')} \
	  python3 tests/system/run_tests.py --image $(IMG)/varnu --test-image $(IMG)/varnu-test \
	  --only power_cuts_on_nor --logs $(BUILD)/system-logs/powercut-fuzz
	@python3 tests/system/sysfuzz.py --image $(IMG)/varnu-test --initramfs $(INITRAMFS_TEST) \
	  --seconds $${FUZZ_SECONDS:-60} --jobs $(SYSFUZZ_JOBS) --logs $(BUILD)/system-logs/sysfuzz

# Boots the image with the product initramfs, whose /init (busybox init) starts a shell on
# ttyS0; Ctrl-A X leaves QEMU (README).
run: setup
	@$(MAKE) --no-print-directory -j $(JOBS) image initramfs
	@bash scripts/qemu-run.sh --image $(IMAGE) --initrd $(INITRAMFS) --interactive

# The same prompt on a network: the test image (its in-image suites skipped) with its UART
# Ethernet link on libslirp's user-mode network through the host build's bridge
# (scripts/run-net.sh; FWD="tcp:127.0.0.1:HPORT-GPORT ..." forwards host ports to the board).
run-net: setup
	@$(MAKE) --no-print-directory -j $(JOBS) test-image initramfs
	@bash scripts/deps.sh $(DEPS) >/dev/null
	@cmake -S . -B $(HOST) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@ninja -C $(HOST) -j $(JOBS) uartlink-bridge >/dev/null
	@bash scripts/run-net.sh --image $(TEST_IMAGE) --initrd $(INITRAMFS) --bridge $(HOST)/uartlink-bridge

# Guest instruction counts of the user-space benchmarks and of the boot (README).
bench: setup
	@$(MAKE) --no-print-directory -j $(JOBS) image test-image initramfs
	@bash scripts/deps.sh $(DEPS) >/dev/null
	@cmake -S . -B $(HOST) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@ninja -C $(HOST) -j $(JOBS) uartlink-bridge >/dev/null
	@bash scripts/bench.sh

check: setup
	@bash scripts/check.sh

image-linkcheck: image
	@bash scripts/image-linkcheck.sh $(IMG)

clean:
	rm -rf $(BUILD)
