# Varnu: `make run` boots the image in QEMU; `make check` builds both builds and runs every test.

BUILD := build
IMG := $(BUILD)/image
HOST := $(BUILD)/host
JOBS ?= $(shell nproc)

.PHONY: all setup host image image-linkcheck run check clean

all: image host

setup:
	@bash scripts/setup.sh

include scripts/image.mk

image: | setup

host: setup
	@cmake -S . -B $(HOST) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@ninja -C $(HOST) -j $(JOBS)

run: setup
	@$(MAKE) --no-print-directory -j $(JOBS) image
	@bash scripts/qemu-run.sh --image $(IMAGE) --interactive

check: setup
	@bash scripts/check.sh

image-linkcheck: image
	@bash scripts/image-linkcheck.sh $(IMG)

clean:
	rm -rf $(BUILD)
