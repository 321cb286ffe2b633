# User space: the C library (Debian's musl source package) and the compiler's runtime
# builtins (compiler-rt from Debian's llvm-toolchain-14 source), built for the e500 with soft
# float; the shell toolbox (Debian's busybox source package) built statically against them;
# the static test programs of usr/tests; the initramfs archives.
# Included by the top Makefile; all outputs go under $(USR).

USR ?= build/usr
USR_DEPS := $(DEPS)
MUSL_SRC := $(USR_DEPS)/src/musl
BUILTINS_SRC := $(USR_DEPS)/src/compiler-rt/compiler-rt/lib/builtins
COMPILER_RT_DONE := $(USR_DEPS)/src/compiler-rt/.done
SYSROOT := $(USR)/sysroot

# The soft-float variant of the library. clang does not predefine _SOFT_FLOAT, which the
# library's headers and its choice of variant test; without -ffp-contract=off clang fuses the
# library's own fma fallback into a call of fma, which then recurses.
USR_TARGET := --target=powerpc-unknown-none-elf -mcpu=e500 -mno-spe -msoft-float -D_SOFT_FLOAT \
	-ffp-contract=off -mlong-double-64
USR_CFLAGS := $(USR_TARGET) -O2 -g -nostdinc -isystem $(SYSROOT)/include \
	-isystem $(RESOURCE_DIR)/include -Iinclude/uapi -I$(USR)/gen -Wall -Wextra -Werror=implicit-function-declaration \
	-fno-pic -static
# Linked by ld.lld itself: clang has no linker of its own for this target.
USR_LDFLAGS := -m elf32ppc -static --gc-sections
USR_CRT_START := $(SYSROOT)/lib/crt1.o $(SYSROOT)/lib/crti.o
USR_CRT_END := $(SYSROOT)/lib/libc.a $(USR)/libbuiltins.a $(SYSROOT)/lib/crtn.o

# Builtins the programs cannot use here: thread-local emulation and the unwinder's
# personality need threads and an unwinder, the others are host services.
BUILTINS_SKIP := emutls gcc_personality_v0 enable_execute_stack eprintf
BUILTINS_NAMES = $(filter-out $(BUILTINS_SKIP),$(basename $(notdir $(wildcard $(BUILTINS_SRC)/*.c))))

USR_PROGRAMS := init bench ptypair uring uringreg mapck threads timers tracer seccomp corechk nsck oomck madvck
USR_PROGRAMS += remoteck
USR_PROGRAMS += modck
USR_PROGRAMS += fwck
USR_PROGRAMS += sysck
USR_PROGRAMS += iovck
USR_PROGRAMS += keyck
USR_PROGRAMS += bpfmapck
USR_PROGRAMS += ipcck
USR_PROGRAMS += blkck
USR_PROGRAMS += bdevck
USR_PROGRAMS += swapck
USR_PROGRAMS += memevck
USR_PROGRAMS += cgns
USR_PROGRAMS += cgmount
USR_PROGRAMS += ubiblk
USR_PROGRAMS += nlck
USR_PROGRAMS += nlreq
USR_PROGRAMS += seg6ck
USR_PROGRAMS += ipcfg
USR_PROGRAMS += devlinkck
USR_PROGRAMS += wextck
USR_PROGRAMS += dlobjck
USR_PROGRAMS += thermck
USR_PROGRAMS += switchck
USR_PROGRAMS += tcck
USR_PROGRAMS += packetck
USR_PROGRAMS += ipv4ck
USR_PROGRAMS += unixck
USR_PROGRAMS += randpollck
USR_PROGRAMS += commitck
USR_PROGRAMS += waitck
USR_PROGRAMS += udpck
USR_PROGRAMS += tcpck
USR_PROGRAMS += streamck
USR_PROGRAMS += inetck
USR_PROGRAMS += pingck
USR_PROGRAMS += ip6optck
USR_PROGRAMS += ulping
USR_PROGRAMS += udpecho
USR_PROGRAMS += mroutectl
USR_PROGRAMS += cutload
USR_PROGRAMS += etsecck
USR_PROGRAMS += bpfck
USR_PROGRAMS += ra6send
USR_PROGRAMS += l2frame
USR_PROGRAMS += brioctl
USR_PROGRAMS += bpfprogck
USR_PROGRAMS += sockfiltck
USR_PROGRAMS += bpfcallck
USR_PROGRAMS += bpfhashck
USR_PROGRAMS += bpfmapkindck
USR_PROGRAMS += xdpmapck
USR_PROGRAMS += seccompjit
USR_PROGRAMS += bpffsck
USR_PROGRAMS += cgsockck
USR_PROGRAMS += btfck
USR_PROGRAMS += cgattachck
USR_PROGRAMS += cgprogck
# Filter and chain messages on routing netlink.
USR_PROGRAMS += tcfck
# Netfilter hooks from user space, through the test image's socket-option hooks.
USR_PROGRAMS += nfhck
# Generic XDP on simeth from user space.
USR_PROGRAMS += xdpck
# The PCI configuration system calls (198, 199, 200).
USR_PROGRAMS += pcick
# PCI Express link power states: the policy parameter and both ends' Link Control.
USR_PROGRAMS += aspmck
# The watchdog device files.
USR_PROGRAMS += wdtck
# A function's file in /proc/bus/pci: ioctls, seeks, reads and BAR mappings.
USR_PROGRAMS += pciprocck
# The GPIO chip device files (gpio_cdev).
USR_PROGRAMS += gpiock
# The system-call fuzzer (its tables: usr/tests/sysfuzz.tables, built by scripts/sysfuzz_tables.py).
USR_PROGRAMS += sysfuzz
# /sys/class/gpio over the test image's loop-back chip: export, edges and poll on value.
USR_PROGRAMS += gpiosysck
# The SPI bus over the test image's SPI test controller: a flash's bytes and the counters.
USR_PROGRAMS += spiflashck
USR_BINS := $(patsubst %,$(USR)/bin/%,$(USR_PROGRAMS))
# The product archive, which `make run` boots: the toolbox and its start-up files.
INITRAMFS := $(USR)/initramfs.cpio
# The test archive: the product archive's entries, the check programs, the test modules and
# the files the emulator cases use.
INITRAMFS_TEST := $(USR)/initramfs-test.cpio
# The boot benchmark's archive: the toolbox and 2 MiB of file data.
INITRAMFS_2M := $(USR)/initramfs-2m.cpio

.PHONY: usr initramfs
initramfs: $(INITRAMFS) $(INITRAMFS_TEST) $(INITRAMFS_2M)

# One fetch at a time: the script fetches whatever is missing.
$(MUSL_SRC)/.done:
	bash usr/deps.sh $(USR_DEPS)
$(COMPILER_RT_DONE): $(MUSL_SRC)/.done
	bash usr/deps.sh $(USR_DEPS)

# The library's own build, as it is: configure out of tree, then its static libraries and headers.
$(SYSROOT)/.done: $(MUSL_SRC)/.done usr/usr.mk
	@rm -rf $(USR)/musl $(SYSROOT)
	@mkdir -p $(USR)/musl
	@echo "  MUSL    configure"
	@cd $(USR)/musl && $(CURDIR)/$(MUSL_SRC)/configure --target=powerpc --prefix=$(CURDIR)/$(SYSROOT) \
		--disable-shared CC=clang AR=llvm-ar RANLIB=llvm-ranlib \
		CFLAGS="$(USR_TARGET) -O2" LDFLAGS="-fuse-ld=lld" >$(CURDIR)/$(USR)/musl-configure.log 2>&1 || \
		{ tail -20 $(CURDIR)/$(USR)/musl-configure.log; exit 1; }
	@grep -q 'powerpc-sf' $(USR)/musl-configure.log || \
		{ echo "usr: the C library did not configure its soft-float variant"; exit 1; }
	@echo "  MUSL    build"
	@$(MAKE) --no-print-directory -C $(USR)/musl install-libs install-headers >$(USR)/musl-build.log 2>&1 || \
		{ tail -20 $(USR)/musl-build.log; exit 1; }
	@touch $@

# compiler-rt's builtins need __ELF__, which clang leaves undefined for this target.
$(USR)/libbuiltins.a: $(COMPILER_RT_DONE) $(SYSROOT)/.done usr/usr.mk
	@mkdir -p $(USR)/builtins
	@echo "  BUILTIN compiler-rt builtins"
	@set -e; for n in $(BUILTINS_NAMES); do \
		clang $(USR_TARGET) -O2 -D__ELF__ -nostdinc -isystem $(SYSROOT)/include \
		  -isystem $(RESOURCE_DIR)/include -fno-builtin -w -c $(BUILTINS_SRC)/$$n.c -o $(USR)/builtins/$$n.o; \
	done
	@rm -f $@
	@llvm-ar rcs $@ $(USR)/builtins/*.o

$(USR)/obj/%.o: usr/tests/%.c $(SYSROOT)/.done $(wildcard usr/tests/*.h)
	@mkdir -p $(dir $@)
	@echo "  USRCC   $<"
	@clang $(USR_CFLAGS) -c $< -o $@

$(USR)/obj/%.o: usr/tests/%.S $(SYSROOT)/.done
	@mkdir -p $(dir $@)
	@echo "  USRAS   $<"
	@clang --target=powerpc-unknown-none-elf -mcpu=e500 -c $< -o $@

USR_COMMON_OBJS := $(USR)/obj/usrlib.o $(USR)/obj/regs.o

# The numbers whose table slot has a handler, from the kernel's table itself, for sysck.
$(USR)/gen/syscall_slots.h: arch/powerpc/kernel/syscall_table.cpp usr/usr.mk
	@mkdir -p $(dir $@)
	@echo "  GEN     $@"
	@{ echo '/* Generated from $<: the slots with a handler. */'; \
	   echo '#define SYSCALL_SERVED_SLOTS \'; \
	   sed -n -E 's/^ *(CALL|ARCH)\(([0-9]+), ([a-z0-9_]+),.*/    {\2, "\3"}, \\/p' $<; \
	   echo; } >$@
$(USR)/obj/sysck.o: $(USR)/gen/syscall_slots.h

# The fuzzer's tables, from its table file, the kernel's slot list and include/uapi; the
# script refuses tables that miss a served call, an ioctl, a level, a family or a protocol.
SYSFUZZ_OBJS := $(patsubst %,$(USR)/obj/%.o,sysfuzz_args sysfuzz_pool sysfuzz_tables)
$(USR)/gen/sysfuzz_tables.c: usr/tests/sysfuzz.tables scripts/sysfuzz_tables.py arch/powerpc/kernel/syscall_table.cpp \
		$(wildcard include/uapi/*/*.h)
	@mkdir -p $(dir $@)
	@echo "  GEN     $@"
	@python3 scripts/sysfuzz_tables.py usr/tests/sysfuzz.tables arch/powerpc/kernel/syscall_table.cpp include/uapi \
		$@ $(USR)/gen/sysfuzz_tables.h
$(USR)/gen/sysfuzz_tables.h: $(USR)/gen/sysfuzz_tables.c
$(USR)/obj/sysfuzz_tables.o: $(USR)/gen/sysfuzz_tables.c $(SYSROOT)/.done
	@mkdir -p $(dir $@)
	@echo "  USRCC   $<"
	@clang $(USR_CFLAGS) -Werror -c $< -o $@
$(patsubst %,$(USR)/obj/%.o,sysfuzz sysfuzz_args sysfuzz_pool): $(USR)/gen/sysfuzz_tables.h
$(USR)/obj/sysfuzz%.o: USR_CFLAGS += -Werror
$(USR)/debug/sysfuzz: $(SYSFUZZ_OBJS) $(USR)/obj/uringlib.o $(USR)/obj/bpflib.o
.SECONDARY: $(patsubst %,$(USR)/obj/%.o,$(USR_PROGRAMS)) $(USR_COMMON_OBJS) $(USR)/obj/uringlib.o $(USR)/obj/bpflib.o \
	$(SYSFUZZ_OBJS) \
	$(USR)/obj/mqck.o $(USR)/obj/capck.o \
	$(patsubst %,$(USR)/debug/%,$(USR_PROGRAMS))

# The programs that drive a shared ring link its helpers too (only those: the linker drops
# unused code, but not the debugging sections of the objects it is given).
$(patsubst %,$(USR)/debug/%,uring uringreg iovck): $(USR)/obj/uringlib.o
# ipcck's POSIX queue and capability checks are files of their own.
$(USR)/debug/ipcck: $(USR)/obj/mqck.o $(USR)/obj/capck.o
# The BPF checks share their calls of the bpf system call.
$(patsubst %,$(USR)/debug/%,bpfck bpfmapck bpfprogck sockfiltck bpfcallck packetck bpfhashck bpfmapkindck xdpmapck btfck cgattachck cgprogck bpffsck cgsockck): $(USR)/obj/bpflib.o
$(USR)/debug/xdpck: $(USR)/obj/bpflib.o
# /bin/tcfck loads the programs of its classifier-block checks.
$(USR)/debug/tcfck: $(USR)/obj/bpflib.o
# /bin/seg6ck loads the programs of its program-behaviour segments.
$(USR)/debug/seg6ck: $(USR)/obj/bpflib.o

# Linked with their debugging sections and symbols into $(USR)/debug, for a debugger and the
# profile's marks; the archive takes the copies in $(USR)/bin without either, which leaves the
# boot benchmark's 2 MiB archive room for its ballast and keeps the symbol tables (630 KB over
# the archive's programs) out of the memory the root file system holds.
$(USR)/debug/%: $(USR)/obj/%.o $(USR_COMMON_OBJS) $(USR)/libbuiltins.a $(SYSROOT)/.done
	@mkdir -p $(dir $@)
	@echo "  USRLD   $@"
	@ld.lld $(USR_LDFLAGS) -o $@ $(USR_CRT_START) $(filter %.o,$^) $(USR_CRT_END)

$(USR)/bin/%: $(USR)/debug/%
	@mkdir -p $(dir $@)
	@llvm-strip --strip-all -o $@ $<

# The toolbox: busybox's own defconfig with the changes of usr/busybox/applets.config laid
# over it, settled by its configurator; the build runs out of tree with usr/busybox/cc.sh as
# its compiler. Its applet list (busybox.links) becomes the archive's links to /bin/busybox.
BUSYBOX_SRC := $(USR_DEPS)/src/busybox
BUSYBOX_OUT := $(USR)/busybox
BUSYBOX := $(BUSYBOX_OUT)/busybox
# Here, not with the other targets: a prerequisite list is expanded where it is read.
usr: $(USR_BINS) $(BUSYBOX)
BUSYBOX_CONFIG := usr/busybox/applets.config
# usr/busybox/globals.h goes before every source and globals.c's object into the link: the
# applets' globals pointer as clang must see it.
BUSYBOX_GLOBALS := $(USR)/obj/busybox-globals.o
# The kernel-interface headers the applets may take are include/uapi's (the flash applets'
# <mtd/mtd-user.h>), after the C library's, and then the compatibility tree generated from the
# package's own include lines: each header it asks for by another tree's path that include/uapi
# holds by name becomes a file there that includes ours (scripts/uapi_compat.py).
BUSYBOX_UAPI := $(USR)/busybox-uapi
BUSYBOX_UAPI_HEADERS := $(wildcard include/uapi/*/*.h usr/busybox/uapi/*/*.h)
BUSYBOX_ENV := VARNU_CC_FLAGS="$(USR_TARGET) -nostdinc -isystem $(CURDIR)/$(SYSROOT)/include \
	-isystem $(RESOURCE_DIR)/include -isystem $(CURDIR)/include/uapi -isystem $(CURDIR)/usr/busybox/uapi -isystem $(CURDIR)/$(BUSYBOX_UAPI) \
	-fno-pic -Wno-ignored-optimization-argument \
	-include $(CURDIR)/usr/busybox/globals.h" \
	VARNU_LD_START="$(addprefix $(CURDIR)/,$(USR_CRT_START) $(BUSYBOX_GLOBALS))" \
	VARNU_LD_END="$(addprefix $(CURDIR)/,$(USR_CRT_END))" VARNU_LD_PATH=$(CURDIR)/$(SYSROOT)/lib
BUSYBOX_MAKE := $(MAKE) --no-print-directory -C $(CURDIR)/$(BUSYBOX_SRC) O=$(CURDIR)/$(BUSYBOX_OUT) \
	CC=$(CURDIR)/usr/busybox/cc.sh HOSTCC=gcc AR=llvm-ar LD=ld.lld STRIP=llvm-strip
# The configurator decides once whether the platform's applets (mount, dmesg, free, ...) are
# offered by preprocessing a test for the name of the operating system the compiler targets.
# This target names none, although the kernel serves that system's calls; a preprocessor
# that prints nothing (true) is taken as that system, which is what this kernel is to user
# space.
BUSYBOX_CONF_MAKE := $(BUSYBOX_MAKE) CPP=true

$(BUSYBOX_SRC)/.done: $(COMPILER_RT_DONE)
	bash usr/deps.sh $(USR_DEPS)

# Every change must survive the expansion (a misspelt or dependent-off one would otherwise
# vanish without a word), and every applet and library option the defconfig turns on stays
# on unless a change names it: what goes, goes by name. The features of an applet
# (CONFIG_FEATURE_*) go with it unnamed.
$(BUSYBOX_OUT)/.config: $(BUSYBOX_SRC)/.done $(BUSYBOX_CONFIG) usr/usr.mk
	@mkdir -p $(BUSYBOX_OUT)
	@echo "  BUSYBOX config"
	@rm -f $(BUSYBOX_OUT)/.platform.in
	@$(BUSYBOX_CONF_MAKE) defconfig >$(USR)/busybox-config.log 2>&1
	@cp $@ $(BUSYBOX_OUT)/defconfig
	@set -e; syms=$$(grep -oE '^(# )?CONFIG_[A-Z0-9_]+' $(BUSYBOX_CONFIG) | sed 's/^# //' | sort -u); \
	for s in $$syms; do sed -i -E "/^(# )?$$s[= ]/d" $@; done; \
	grep -E '^(CONFIG_|# CONFIG_[A-Z0-9_]+ is not set$$)' $(BUSYBOX_CONFIG) >>$@; \
	yes '' | $(BUSYBOX_CONF_MAKE) oldconfig >>$(USR)/busybox-config.log 2>&1; \
	grep -E '^(CONFIG_|# CONFIG_[A-Z0-9_]+ is not set$$)' $(BUSYBOX_CONFIG) | while IFS= read -r line; do \
		grep -qxF -- "$$line" $@ || { echo "usr: busybox dropped the change $$line"; rm -f $@; exit 1; }; \
	done; \
	lost=$$(grep -oE '^CONFIG_[A-Z0-9_]+=y$$' $(BUSYBOX_OUT)/defconfig | grep -v '^CONFIG_FEATURE_' | sed 's/=y$$//' | while read -r s; do \
		grep -qx "$$s=y" $@ || grep -qE "^(# )?$$s[= ]" $(BUSYBOX_CONFIG) || echo "$$s"; done); \
	[ -z "$$lost" ] || { echo "usr: options of the defconfig went off unnamed:" $$lost; \
		rm -f $@; exit 1; }

$(BUSYBOX_GLOBALS): usr/busybox/globals.c usr/busybox/globals.h $(SYSROOT)/.done
	@mkdir -p $(dir $@)
	@echo "  USRCC   $<"
	@clang $(USR_CFLAGS) -c $< -o $@

$(BUSYBOX_UAPI)/.list: $(BUSYBOX_SRC)/.done $(SYSROOT)/.done scripts/uapi_compat.py $(BUSYBOX_UAPI_HEADERS)
	@echo "  BUSYBOX uapi"
	@mkdir -p $(BUSYBOX_UAPI)
	@python3 scripts/uapi_compat.py $(BUSYBOX_SRC) include/uapi:usr/busybox/uapi $(SYSROOT)/include $(BUSYBOX_UAPI) >$@.tmp
	@mv $@.tmp $@

$(BUSYBOX): $(BUSYBOX_OUT)/.config $(SYSROOT)/.done $(USR)/libbuiltins.a usr/busybox/cc.sh $(BUSYBOX_GLOBALS) \
		usr/busybox/globals.h $(BUSYBOX_UAPI)/.list $(BUSYBOX_UAPI_HEADERS)
	@echo "  BUSYBOX build"
	@$(BUSYBOX_ENV) $(BUSYBOX_MAKE) busybox busybox.links >$(USR)/busybox-build.log 2>&1 || \
		{ grep -E 'error|Error' $(USR)/busybox-build.log | head -20; tail -20 $(USR)/busybox-build.log; exit 1; }
	@touch $@

# The archives' lists beside the fixed entries of usr/initramfs.list: the toolbox with one
# link per applet (and /init), and the test archive's programs and test modules
# (scripts/module.mk) in /lib/modules.
USR_CPIO_TOOLBOX := $(USR)/initramfs-toolbox.list
USR_CPIO_ENTRIES := $(USR)/initramfs-entries.list
$(USR_CPIO_TOOLBOX): $(BUSYBOX) usr/usr.mk
	@{ echo "bin/busybox file 0755 0:0 $(CURDIR)/$(BUSYBOX)"; \
	   echo "init link 0777 0:0 /bin/busybox"; \
	   sed -E 's|^/(.*)$$|\1 link 0777 0:0 /bin/busybox|' $(BUSYBOX_OUT)/busybox.links; } >$@
$(USR_CPIO_ENTRIES): $(USR_BINS) $(TEST_MODULES) usr/usr.mk
	@{ echo "sbin/checks file 0755 0:0 $(CURDIR)/$(USR)/bin/init"; \
	   echo "bin/bench file 0755 0:0 $(CURDIR)/$(USR)/bin/bench"; \
	   echo "bin/ptypair file 0755 0:0 $(CURDIR)/$(USR)/bin/ptypair"; \
	   echo "bin/uring file 0755 0:0 $(CURDIR)/$(USR)/bin/uring"; \
	   echo "bin/uringreg file 0755 0:0 $(CURDIR)/$(USR)/bin/uringreg"; \
	   echo "bin/mapck file 0755 0:0 $(CURDIR)/$(USR)/bin/mapck"; \
	   echo "bin/threads file 0755 0:0 $(CURDIR)/$(USR)/bin/threads"; \
	   echo "bin/timers file 0755 0:0 $(CURDIR)/$(USR)/bin/timers"; \
	   echo "bin/tracer file 0755 0:0 $(CURDIR)/$(USR)/bin/tracer"; \
	   echo "bin/seccomp file 0755 0:0 $(CURDIR)/$(USR)/bin/seccomp"; \
	   echo "bin/corechk file 0755 0:0 $(CURDIR)/$(USR)/bin/corechk"; \
	   echo "bin/nsck file 0755 0:0 $(CURDIR)/$(USR)/bin/nsck"; \
	   echo "bin/oomck file 0755 0:0 $(CURDIR)/$(USR)/bin/oomck"; \
	   echo "bin/madvck file 0755 0:0 $(CURDIR)/$(USR)/bin/madvck"; \
	   echo "bin/remoteck file 0755 0:0 $(CURDIR)/$(USR)/bin/remoteck"; \
	   echo "bin/modck file 0755 0:0 $(CURDIR)/$(USR)/bin/modck"; \
	   echo "bin/fwck file 0755 0:0 $(CURDIR)/$(USR)/bin/fwck"; \
	   echo "bin/sysck file 0755 0:0 $(CURDIR)/$(USR)/bin/sysck"; \
	   echo "bin/iovck file 0755 0:0 $(CURDIR)/$(USR)/bin/iovck"; \
	   echo "bin/ipcck file 0755 0:0 $(CURDIR)/$(USR)/bin/ipcck"; \
	   echo "bin/blkck file 0755 0:0 $(CURDIR)/$(USR)/bin/blkck"; \
	   echo "bin/bdevck file 0755 0:0 $(CURDIR)/$(USR)/bin/bdevck"; \
	   echo "bin/swapck file 0755 0:0 $(CURDIR)/$(USR)/bin/swapck"; \
	   echo "bin/memevck file 0755 0:0 $(CURDIR)/$(USR)/bin/memevck"; \
	   echo "bin/cgns file 0755 0:0 $(CURDIR)/$(USR)/bin/cgns"; \
	   echo "bin/cgmount file 0755 0:0 $(CURDIR)/$(USR)/bin/cgmount"; \
	   echo "bin/ubiblk file 0755 0:0 $(CURDIR)/$(USR)/bin/ubiblk"; \
	   echo "bin/packetck file 0755 0:0 $(CURDIR)/$(USR)/bin/packetck"; \
	   echo "bin/unixck file 0755 0:0 $(CURDIR)/$(USR)/bin/unixck"; \
	   echo "bin/randpollck file 0755 0:0 $(CURDIR)/$(USR)/bin/randpollck"; \
	   echo "bin/commitck file 0755 0:0 $(CURDIR)/$(USR)/bin/commitck"; \
	   echo "bin/waitck file 0755 0:0 $(CURDIR)/$(USR)/bin/waitck"; \
	   echo "bin/udpck file 0755 0:0 $(CURDIR)/$(USR)/bin/udpck"; \
	   echo "bin/tcpck file 0755 0:0 $(CURDIR)/$(USR)/bin/tcpck"; \
	   echo "bin/streamck file 0755 0:0 $(CURDIR)/$(USR)/bin/streamck"; \
	   echo "bin/inetck file 0755 0:0 $(CURDIR)/$(USR)/bin/inetck"; \
	   echo "bin/pingck file 0755 0:0 $(CURDIR)/$(USR)/bin/pingck"; \
	   echo "bin/ip6optck file 0755 0:0 $(CURDIR)/$(USR)/bin/ip6optck"; \
	   echo "bin/ulping file 0755 0:0 $(CURDIR)/$(USR)/bin/ulping"; \
	   echo "bin/udpecho file 0755 0:0 $(CURDIR)/$(USR)/bin/udpecho"; \
	   echo "bin/mroutectl file 0755 0:0 $(CURDIR)/$(USR)/bin/mroutectl"; \
	   echo "bin/cutload file 0755 0:0 $(CURDIR)/$(USR)/bin/cutload"; \
	   echo "bin/etsecck file 0755 0:0 $(CURDIR)/$(USR)/bin/etsecck"; \
	   echo "bin/bpfck file 0755 0:0 $(CURDIR)/$(USR)/bin/bpfck"; \
	   echo "bin/ra6send file 0755 0:0 $(CURDIR)/$(USR)/bin/ra6send"; \
	   echo "bin/l2frame file 0755 0:0 $(CURDIR)/$(USR)/bin/l2frame"; \
	   echo "bin/keyck file 0755 0:0 $(CURDIR)/$(USR)/bin/keyck"; \
	   echo "bin/bpfmapck file 0755 0:0 $(CURDIR)/$(USR)/bin/bpfmapck"; \
	   echo "bin/nlck file 0755 0:0 $(CURDIR)/$(USR)/bin/nlck"; \
	   echo "bin/nlreq file 0755 0:0 $(CURDIR)/$(USR)/bin/nlreq"; \
	   echo "bin/seg6ck file 0755 0:0 $(CURDIR)/$(USR)/bin/seg6ck"; \
	   echo "bin/ipcfg file 0755 0:0 $(CURDIR)/$(USR)/bin/ipcfg"; \
	   echo "bin/ipv4ck file 0755 0:0 $(CURDIR)/$(USR)/bin/ipv4ck"; \
	   echo "bin/devlinkck file 0755 0:0 $(CURDIR)/$(USR)/bin/devlinkck"; \
	   echo "bin/wextck file 0755 0:0 $(CURDIR)/$(USR)/bin/wextck"; \
	   echo "bin/dlobjck file 0755 0:0 $(CURDIR)/$(USR)/bin/dlobjck"; \
	   echo "bin/thermck file 0755 0:0 $(CURDIR)/$(USR)/bin/thermck"; \
	   echo "bin/switchck file 0755 0:0 $(CURDIR)/$(USR)/bin/switchck"; \
	   echo "bin/tcck file 0755 0:0 $(CURDIR)/$(USR)/bin/tcck"; \
	   echo "bin/brioctl file 0755 0:0 $(CURDIR)/$(USR)/bin/brioctl"; \
	   echo "bin/bpfprogck file 0755 0:0 $(CURDIR)/$(USR)/bin/bpfprogck"; \
	   echo "bin/sockfiltck file 0755 0:0 $(CURDIR)/$(USR)/bin/sockfiltck"; \
	   echo "bin/bpfcallck file 0755 0:0 $(CURDIR)/$(USR)/bin/bpfcallck"; \
	   echo "bin/bpfhashck file 0755 0:0 $(CURDIR)/$(USR)/bin/bpfhashck"; \
	   echo "bin/bpfmapkindck file 0755 0:0 $(CURDIR)/$(USR)/bin/bpfmapkindck"; \
	   echo "bin/xdpmapck file 0755 0:0 $(CURDIR)/$(USR)/bin/xdpmapck"; \
	   echo "bin/seccompjit file 0755 0:0 $(CURDIR)/$(USR)/bin/seccompjit"; \
	   echo "bin/bpffsck file 0755 0:0 $(CURDIR)/$(USR)/bin/bpffsck"; \
	   echo "bin/cgsockck file 0755 0:0 $(CURDIR)/$(USR)/bin/cgsockck"; \
	   echo "bin/btfck file 0755 0:0 $(CURDIR)/$(USR)/bin/btfck"; \
	   echo "bin/cgattachck file 0755 0:0 $(CURDIR)/$(USR)/bin/cgattachck"; \
	   echo "bin/cgprogck file 0755 0:0 $(CURDIR)/$(USR)/bin/cgprogck"; \
	   echo "bin/tcfck file 0755 0:0 $(CURDIR)/$(USR)/bin/tcfck"; \
	   echo "bin/nfhck file 0755 0:0 $(CURDIR)/$(USR)/bin/nfhck"; \
	   echo "bin/xdpck file 0755 0:0 $(CURDIR)/$(USR)/bin/xdpck"; \
	   echo "bin/pcick file 0755 0:0 $(CURDIR)/$(USR)/bin/pcick"; \
	   echo "bin/aspmck file 0755 0:0 $(CURDIR)/$(USR)/bin/aspmck"; \
	   echo "bin/wdtck file 0755 0:0 $(CURDIR)/$(USR)/bin/wdtck"; \
	   echo "bin/pciprocck file 0755 0:0 $(CURDIR)/$(USR)/bin/pciprocck"; \
	   echo "bin/gpiock file 0755 0:0 $(CURDIR)/$(USR)/bin/gpiock"; \
	   echo "bin/gpiosysck file 0755 0:0 $(CURDIR)/$(USR)/bin/gpiosysck"; \
	   echo "bin/spiflashck file 0755 0:0 $(CURDIR)/$(USR)/bin/spiflashck"; \
	   echo "bin/sysfuzz file 0755 0:0 $(CURDIR)/$(USR)/bin/sysfuzz"; \
	   echo "sbin/request-key link 0777 0:0 /bin/keyck"; \
	   for m in $(TEST_MODULE_NAMES); do echo "lib/modules/$$m.ko file 0644 0:0 $(CURDIR)/$(MODDIR)/$$m.ko"; done; } >$@

$(INITRAMFS): $(USR_CPIO_TOOLBOX) usr/initramfs.list scripts/mkcpio.py $(shell find usr/rootfs -type f)
	@echo "  CPIO    $@"
	@python3 scripts/mkcpio.py -o $@ --list usr/initramfs.list --list $(USR_CPIO_TOOLBOX) --mtime 0

# The test archive's fixed entries come from both lists; their files are usr/rootfs's and these.
USR_CPIO_TEST_LISTS := --list usr/initramfs.list --list usr/initramfs-test.list --list $(USR_CPIO_TOOLBOX)
USR_CPIO_TEST_FILES := usr/initramfs.list usr/initramfs-test.list usr/tests/checks-script usr/tests/notaprogram \
	usr/tests/bridge-stp $(shell find usr/rootfs -type f)
$(INITRAMFS_TEST): $(USR_CPIO_TOOLBOX) $(USR_CPIO_ENTRIES) $(USR_CPIO_TEST_FILES) scripts/mkcpio.py
	@echo "  CPIO    $@"
	@python3 scripts/mkcpio.py -o $@ $(USR_CPIO_TEST_LISTS) --list $(USR_CPIO_ENTRIES) --mtime 0

# The boot benchmark's archive: the fixed entries of both archives and the toolbox (the boot
# goes no further than starting /init), filled to 2 MiB with a file of data.
$(INITRAMFS_2M): $(USR_CPIO_TOOLBOX) $(USR_CPIO_TEST_FILES) scripts/mkcpio.py
	@echo "  CPIO    $@"
	@python3 scripts/mkcpio.py -o $@.base $(USR_CPIO_TEST_LISTS) --mtime 0
	@set -e; fill=$$((2 * 1024 * 1024 - $$(stat -c %s $@.base) - 1024)); rm -f $@.base; \
	[ $$fill -gt 0 ] || { echo "usr: the toolbox alone fills the boot benchmark's 2 MiB archive"; exit 1; }; \
	head -c $$fill /dev/zero | tr '\0' 'v' > $(USR)/ballast
	@python3 scripts/mkcpio.py -o $@ $(USR_CPIO_TEST_LISTS) --mtime 0 \
		--entry "ballast file 0644 0:0 $(CURDIR)/$(USR)/ballast" --pad-to $$((2 * 1024 * 1024))
