# The image: every portable source plus arch/powerpc, built with clang for the e500 and
# linked with ld.lld. Included by the top Makefile; all outputs go under $(IMG).

IMG ?= build/image
DEPS ?= build/deps

TARGET := --target=powerpc-unknown-none-elf -mcpu=e500 -msoft-float -mno-altivec
CXX_IMAGE := clang++
CC_IMAGE := clang
# The freestanding headers and the version text are the image compiler's own (CC_IMAGE may
# start with a launcher, "ccache clang-16"): another version's headers test other builtins.
# User space (usr/usr.mk) is built with clang and its RESOURCE_DIR.
IMAGE_CLANG := $(lastword $(CC_IMAGE))
RESOURCE_DIR_IMAGE := $(shell $(IMAGE_CLANG) -print-resource-dir)
RESOURCE_DIR := $(shell clang -print-resource-dir)
# -fno-finite-loops: a kernel waits in loops with no visible side effects (halt, stop, spin on a
# device bit read through a plain pointer); C++ lets the compiler assume such loops end and drop them.
FREESTANDING := -ffreestanding -nostdinc -isystem $(RESOURCE_DIR_IMAGE)/include -fno-stack-protector \
	-fno-pic -fno-common -ffunction-sections -fdata-sections -fno-finite-loops
VARNU_RELEASE := 0.1.0
BUILD_USER := $(shell id -un 2>/dev/null || echo varnu)
BUILD_HOST := $(shell hostname -s 2>/dev/null || echo build)
COMPILER_TEXT := $(shell $(IMAGE_CLANG) --version | head -1)
BUILD_DATE := $(shell LC_ALL=C date -u '+%a %b %e %H:%M:%S UTC %Y')

# The image is built for size, and the sources of the measured fast paths for speed. Those
# are the ones scripts/speed-sources.txt lists: where the benchmarks of `make bench` spend
# their timed passes (scripts/speed-profile.sh finds them); everything else runs at set-up,
# on errors or on paths no figure measures, and -Os makes it about 12% smaller.
# A source that a new figure's path enters belongs in the list.
SPEED_SRCS := $(shell grep -v '^\#' scripts/speed-sources.txt)
# Of the others, those that a figure does run, though too rarely for -O2 (the boot's initramfs
# unpacking and set-up loops, scripts/run-sources.txt), are built for size (-Os); the rest for
# the least size (-Oz, about 6% smaller again), their functions entering and returning through
# shared code (below).
RUN_SRCS := $(shell grep -v '^\#' scripts/run-sources.txt)
# The in-image suites are not in the product image: they stay at -O2 with the paths they time.
SPEED_OPT ?= -O2
SIZE_OPT ?= -Os
# The least size's sources make a jump table only from 12 cases (a table and its bounds check
# take more than a short chain of compares) and keep their loops' addressing as the code has it
# (strength reduction adds an induction variable and its set-up to most loops): 4.4 KB.
LEAST_OPT ?= -Oz -mllvm -min-jump-table-entries=12 -mllvm -disable-lsr
opt_level = $(if $(filter $(SPEED_SRCS) tests/%,$(1)),$(SPEED_OPT),$(if $(filter $(RUN_SRCS),$(1)),$(SIZE_OPT),$(LEAST_OPT)))
# Sources whose fast paths' loops usually run once (the pipe's read and write loops, the
# scheduler's retries, the clocks' sequence-count retries): the machine-level hoisting of
# constants out of those loops would keep each in a saved register for the whole call, or
# set it up on a path that never needs it.
NO_MLICM_SRCS := fs/pipe_files.cpp kernel/sched/core.cpp fs/inode.cpp
opt_extra = $(if $(filter $(NO_MLICM_SRCS),$(1)),-mllvm -disable-machine-licm)
# Code alignment: the functions' 16-byte and the loops' 16-byte padding cost about 3% of the
# text, and the loop padding's no-ops are executed on each entry to the loop; the e500 fetches
# from its cache at any word.
ALIGN := -falign-loops=4 -mllvm -align-all-functions=2

# Every warning is an error. Operation tables name only the slots an implementation fills;
# the others are null by design. Nothing runs a global's constructor in the image: every
# global is initialised by the compiler (-Wglobal-constructors).
CXXFLAGS_IMAGE := $(TARGET) $(FREESTANDING) -std=c++20 -g -fno-exceptions -fno-rtti \
	$(ALIGN) -fno-threadsafe-statics -fno-use-cxa-atexit -nostdlib -Wall -Wextra -Wglobal-constructors -Wno-unused-parameter \
	-Wno-missing-field-initializers -Werror -Iinclude -Iarch/powerpc/include \
	-DVARNU_RELEASE='"$(VARNU_RELEASE)"' -DVARNU_COMPILE_BY='"$(BUILD_USER)"' \
	-DVARNU_COMPILE_HOST='"$(BUILD_HOST)"' -DVARNU_COMPILER='"$(COMPILER_TEXT)"' \
	-DVARNU_UTS_VERSION='"\#1 $(BUILD_DATE)"'
ASFLAGS_IMAGE := $(TARGET) $(FREESTANDING) -Werror -Iinclude -Iarch/powerpc/include -D__ASSEMBLY__
# The dependencies: the xz and LZMA decoders and libfdt are on measured paths (the squashfs
# and JFFS2 reads, the boot); zlib, zstd, mini-gmp and the LZMA encoder are not, and are built
# for the least size (-Oz).
CFLAGS_DEPS := $(TARGET) $(FREESTANDING) $(ALIGN) -std=gnu11 -g -Ilib/deps/include -w

PORTABLE_DIRS := init kernel lib mm fs ipc security crypto block drivers net
PORTABLE_SRCS := $(shell find $(PORTABLE_DIRS) -name '*.cpp' 2>/dev/null | sort)
ARCH_SRCS := $(shell find arch/powerpc -name '*.cpp' -o -name '*.S' 2>/dev/null | sort)
# The vDSO is a shared object of its own, linked apart and embedded by vdso32_wrapper.S.
VDSO_DIR := arch/powerpc/kernel/vdso32
VDSO_SRCS := $(wildcard $(VDSO_DIR)/*.S)
ARCH_SRCS := $(filter-out $(VDSO_SRCS),$(ARCH_SRCS))
VDSO_OBJS := $(patsubst $(VDSO_DIR)/%.S,$(IMG)/vdso32/%.o,$(VDSO_SRCS))
VDSO_SO := $(IMG)/vdso32/vdso32.so
VARNU_RELEASE_CODE := $(shell echo $(VARNU_RELEASE) | awk -F. '{ printf "0x%x", $$1 * 65536 + $$2 * 256 + $$3 }')

PORTABLE_OBJS := $(patsubst %,$(IMG)/obj/%.o,$(PORTABLE_SRCS))
ARCH_OBJS := $(patsubst %,$(IMG)/obj/%.o,$(ARCH_SRCS))

LIBFDT_DIR := $(DEPS)/src/libfdt
LIBFDT_SRCS := fdt.c fdt_ro.c fdt_wip.c fdt_sw.c fdt_rw.c fdt_strerror.c fdt_empty_tree.c fdt_addresses.c
LIBFDT_OBJS := $(patsubst %.c,$(IMG)/obj/libfdt/%.o,$(LIBFDT_SRCS))

# zlib, zstd and mini-gmp for the crypto API's compressors and RSA. zlib is built without its
# C library parts (Z_SOLO: the caller gives every allocation) and its gzip wrapper (NO_GZIP:
# the compressors use the raw and the zlib formats only); zstd without threads, tracing,
# legacy formats and assembly, and with one Huffman decoder and one sequence decoder (the
# single-symbol and the short-offset ones: each decodes every valid frame, the others only
# faster, and no figure reads zstd); both take their workspaces from the kernel.
ZLIB_DIR := $(DEPS)/src/zlib
ZLIB_SRCS := adler32.c crc32.c deflate.c inffast.c inflate.c inftrees.c trees.c zutil.c
ZLIB_OBJS := $(patsubst %.c,$(IMG)/obj/zlib/%.o,$(ZLIB_SRCS))
# Z_SOLO also gives zlib its own byte-at-a-time copy, compare and clear (zutil.c): the other
# sources call the kernel's memcpy, memcmp and memset for them, as zlib's ordinary build does
# (the deflate state's 64 KiB hash clear took 262,000 instructions of each boot's self-tests).
ZLIB_MEM_CALLS := '-Dzmemcpy(d,s,n)=__builtin_memcpy(d,s,n)' '-Dzmemcmp(a,b,n)=__builtin_memcmp(a,b,n)' \
	'-Dzmemzero(d,n)=__builtin_memset(d,0,n)'
ZSTD_DIR := $(DEPS)/src/zstd/lib
ZSTD_SRCS := common/entropy_common.c common/error_private.c common/fse_decompress.c common/xxhash.c \
	common/zstd_common.c compress/fse_compress.c compress/hist.c compress/huf_compress.c \
	compress/zstd_compress.c compress/zstd_compress_literals.c compress/zstd_compress_sequences.c \
	compress/zstd_double_fast.c decompress/huf_decompress.c \
	decompress/zstd_ddict.c decompress/zstd_decompress.c decompress/zstd_decompress_block.c
# The compressor's one strategy: lib/deps/zstd_strategies.c stands for the match finders that
# the crypto API's parameters never select.
ZSTD_STRATEGIES_OBJ := $(IMG)/obj/zstd/strategies.o
ZSTD_SRC_OBJS := $(patsubst %.c,$(IMG)/obj/zstd/%.o,$(ZSTD_SRCS))
ZSTD_OBJS := $(ZSTD_SRC_OBJS) $(ZSTD_STRATEGIES_OBJ)
ZSTD_FLAGS := -DZSTD_DISABLE_ASM -DZSTD_TRACE=0 -DZSTD_LEGACY_SUPPORT=0 -DDEBUGLEVEL=0 \
	-DZSTD_HEAPMODE=0 -DXXH_NAMESPACE=ZSTD_ -DZSTD_NO_INLINE \
	-DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT
GMP_DIR := $(DEPS)/src/gmp/mini-gmp
GMP_OBJS := $(IMG)/obj/gmp/mini-gmp.o
# liblzma's xz decoder for squashfs: the files and configure results the host build uses too.
LZMA_SRC := $(DEPS)/src/xz/src
LZMA_SRCS := $(shell grep -v '^\#' scripts/liblzma_sources.txt)
LZMA_OBJS := $(patsubst %.c,$(IMG)/obj/lzma/%.o,$(LZMA_SRCS))
LZMA_FLAGS := $(addprefix -D,$(shell grep -v '^\#' scripts/liblzma_config.txt)) -DWORDS_BIGENDIAN=1 \
	$(addprefix -I$(LZMA_SRC)/,common liblzma/api liblzma/common liblzma/check liblzma/lz \
	liblzma/lzma liblzma/rangecoder liblzma/simple liblzma/delta)
# The LZMA SDK's one-call coder for JFFS2's lzma compressor, single-threaded. Its decoder is on
# the JFFS2 read's path; its encoder and match finder are on no measured one and are built for
# the least size, but for the tables the compressor's start-up fills at every boot
# (LZMASDK_BOOT: their functions keep the speed of -O2's code, without the size attributes).
LZMASDK_DIR := $(DEPS)/src/lzmasdk/C
LZMASDK_SRCS := LzmaEnc.c LzmaDec.c LzFind.c
LZMASDK_OBJS := $(patsubst %.c,$(IMG)/obj/lzmasdk/%.o,$(LZMASDK_SRCS))
LZMASDK_ENC_OBJS := $(IMG)/obj/lzmasdk/LzmaEnc.o $(IMG)/obj/lzmasdk/LzFind.o
LZMASDK_DEC_OBJS := $(filter-out $(LZMASDK_ENC_OBJS),$(LZMASDK_OBJS))
LZMASDK_FLAGS := -D_7ZIP_ST
LZMASDK_BOOT := LzmaEnc_FastPosInit LzmaEnc_InitPriceTables MatchFinder_Construct
LZMASDK_BOOT_SPEED := $(foreach f,$(LZMASDK_BOOT),-mllvm -force-remove-attribute=$(f):minsize \
	-mllvm -force-remove-attribute=$(f):optsize)
DEPS_INCLUDES := -I$(ZLIB_DIR) -I$(ZSTD_DIR) -I$(GMP_DIR) -I$(LZMA_SRC)/liblzma/api -I$(LZMASDK_DIR)
DEPS_LIBS := $(IMG)/libfdt.a $(IMG)/libz.a $(IMG)/libzstd.a $(IMG)/libgmp.a $(IMG)/liblzma.a \
	$(IMG)/liblzmasdk.a

IMAGE := $(IMG)/varnu
# The test image: the same objects plus the in-image suites of tests/kernel, which the start
# routine runs after the last initcall level, and the register models of tests/models that
# those share with the host tests. The product image never contains them.
TEST_IMAGE := $(IMG)/varnu-test
KTEST_SRCS := $(shell find tests/kernel tests/models -name '*.cpp' 2>/dev/null | sort)
KTEST_OBJS := $(patsubst %,$(IMG)/obj/%.o,$(KTEST_SRCS))

.PHONY: image test-image
image: $(IMAGE)
test-image: $(TEST_IMAGE)

DEPS_DONE := $(DEPS)/src/libfdt/.done $(DEPS)/src/zlib/.done $(DEPS)/src/zstd/.done $(DEPS)/src/gmp/.done \
	$(DEPS)/src/xz/.done $(DEPS)/src/lzmasdk/.done
# One recipe makes them all: run once per target, parallel fetches would unpack over each other.
$(DEPS_DONE) &:
	bash scripts/deps.sh $(DEPS)

# The register saves and restores of each function's prologue and epilogues become one store
# and one load multiple (scripts/multiple-words.py says why that keeps the meaning): the
# compiler, which never emits them, writes assembly, and the pass rewrites it before assembly.
# Every function is rewritten so, the timed ones too (the figures count one instruction for each
# stmw or lmw); the functions built for the least size (never run by the benchmarks) also enter
# and return through shared code (arch/powerpc/lib/frame_return.S).
MULTIPLE_WORDS := python3 scripts/multiple-words.py
# The calls with variable arguments lose the floating-point flag the compiler sets up for them,
# which nothing in a software floating-point kernel reads (scripts/vararg-calls.py).
VARARG_CALLS := python3 scripts/vararg-calls.py
# The most used variables are reached from r13, which kernel code keeps at the image's start
# (scripts/small-data.py): scripts/small-data.txt names them, `make small-data` writes it anew.
SMALL_DATA_LIST := scripts/small-data.txt
SMALL_DATA := python3 scripts/small-data.py $(SMALL_DATA_LIST)
# Then the instruction sequences that those never-run functions repeat become calls to one copy
# (scripts/outline.py says why that keeps the meaning). The sequences that many objects share
# (scripts/outline-common.txt) have their one copy counted for the image, not per object; each
# object records what it could share ($@.seq) for `make outline-common`, which writes the list.
# The functions with frames of their own share theirs too (--own), but not where the boots of
# `make bench` run them: scripts/outline-veto.txt names each such function that a profile has
# seen, with the bodies whose places in it a profile ran (scripts/speed-profile.sh writes it),
# so that the figures' paths keep their instructions; a function it does not name (a new one)
# shares nothing.
OUTLINE_COMMON := scripts/outline-common.txt
OUTLINE_VETO := scripts/outline-veto.txt
OUTLINE = python3 scripts/outline.py --own $(OUTLINE_VETO) --common $(OUTLINE_COMMON) --record $@.seq
# The passes read the assembly's lines through scripts/asm_lines.py.
ASM_PASSES := scripts/multiple-words.py scripts/vararg-calls.py scripts/small-data.py scripts/outline.py \
	scripts/asm_lines.py $(OUTLINE_VETO) $(SMALL_DATA_LIST)
# Of a source built for speed, the functions that enter and return through the shared code are
# the ones its response file builds for the least size, and its never or rarely run ones that the
# compiler inlines into code that runs more (--rare: they keep the source's level, but their own
# code runs fewer than 16 times). A source built for the least size has all its functions enter
# and return so, except the copies of inline and template functions, which the linker may keep
# for a fast path's calls (--size), unless the cold list names them (--never-run): then no boot
# runs whichever copy it keeps.
words_mode = $(if $(filter $(SPEED_SRCS) tests/%,$(1)),--rare $(RARE_LIST) $(1) --rsp $(COLD_DIR)/$(1).rsp,$(if \
	$(filter $(RUN_SRCS),$(1)),--rsp $(COLD_DIR)/$(1).rsp,--size --never-run $(COLD_LIST)))
# The dependencies built for the least size go the same way, all their functions with the
# shared ends (no figure runs them): $(call cc_words,FLAGS AND SOURCE).
cc_words = $(CC_IMAGE) $(1) -S -o $@.s && $(MULTIPLE_WORDS) --all-cold $@.s && $(VARARG_CALLS) $@.s && $(SMALL_DATA) $@.s && $(OUTLINE) $@.s && $(CC_IMAGE) $(TARGET) -c $@.s -o $@ && rm -f $@.s

$(IMG)/obj/%.cpp.o: %.cpp $(ASM_PASSES) $(OUTLINE_COMMON)
	@mkdir -p $(dir $@)
	@echo "  CXX     $<"
	@$(CXX_IMAGE) $(CXXFLAGS_IMAGE) $(call opt_level,$<) $(call opt_extra,$<) -I$(LIBFDT_DIR)/include/lib/libfdt -Ilib/deps/include $(DEPS_INCLUDES) $(if $(filter $(COLD_DIR)/$<.rsp,$^),@$(COLD_DIR)/$<.rsp) -MMD -MP -MT $@ -MF $(@:.o=.d) -S $< -o $@.s
	@$(MULTIPLE_WORDS) $(call words_mode,$<) $@.s
	@$(VARARG_CALLS) $@.s
	@$(SMALL_DATA) $@.s
	@$(OUTLINE) $@.s
	@$(CC_IMAGE) $(TARGET) -c $@.s -o $@
	@rm -f $@.s

$(IMG)/obj/%.S.o: %.S
	@mkdir -p $(dir $@)
	@echo "  AS      $<"
	@$(CC_IMAGE) $(ASFLAGS_IMAGE) -MMD -MP -c $< -o $@

# The dependencies built for the least size go through the assembly passes as the kernel's own
# sources do.
LEAST_DEPS_OBJS := $(ZLIB_OBJS) $(ZSTD_OBJS) $(GMP_OBJS) $(LZMASDK_ENC_OBJS)
$(LEAST_DEPS_OBJS): $(ASM_PASSES) $(OUTLINE_COMMON)

$(LIBFDT_OBJS): $(IMG)/obj/libfdt/%.o: $(LIBFDT_DIR)/.done
	@mkdir -p $(dir $@)
	@echo "  CC      libfdt/$*.c"
	@$(CC_IMAGE) $(CFLAGS_DEPS) -O2 -I$(LIBFDT_DIR)/include/lib/libfdt -c $(LIBFDT_DIR)/lib/libfdt/$*.c -o $@

$(ZLIB_OBJS): $(IMG)/obj/zlib/%.o: $(DEPS)/src/zlib/.done
	@mkdir -p $(dir $@)
	@echo "  CC      zlib/$*.c"
	@$(call cc_words,$(CFLAGS_DEPS) -Oz -DZ_SOLO -DNO_GZIP $(if $(filter zutil,$*),,$(ZLIB_MEM_CALLS)) \
		$(ZLIB_DIR)/$*.c)

$(ZSTD_SRC_OBJS): $(IMG)/obj/zstd/%.o: $(DEPS)/src/zstd/.done
	@mkdir -p $(dir $@)
	@echo "  CC      zstd/$*.c"
	@$(call cc_words,$(CFLAGS_DEPS) -Oz $(ZSTD_FLAGS) $(ZSTD_DIR)/$*.c)

$(ZSTD_STRATEGIES_OBJ): lib/deps/zstd_strategies.c $(DEPS)/src/zstd/.done
	@mkdir -p $(dir $@)
	@echo "  CC      $<"
	@$(call cc_words,$(CFLAGS_DEPS) -Oz $(ZSTD_FLAGS) -I$(ZSTD_DIR)/compress $<)

$(LZMA_OBJS): $(IMG)/obj/lzma/%.o: $(DEPS)/src/xz/.done scripts/liblzma_config.txt
	@mkdir -p $(dir $@)
	@echo "  CC      lzma/$*.c"
	@$(CC_IMAGE) $(CFLAGS_DEPS) -O2 $(LZMA_FLAGS) -c $(LZMA_SRC)/liblzma/$*.c -o $@

$(LZMASDK_DEC_OBJS): $(IMG)/obj/lzmasdk/%.o: $(DEPS)/src/lzmasdk/.done
	@mkdir -p $(dir $@)
	@echo "  CC      lzmasdk/$*.c"
	@$(CC_IMAGE) $(CFLAGS_DEPS) -O2 $(LZMASDK_FLAGS) -c $(LZMASDK_DIR)/$*.c -o $@

$(LZMASDK_ENC_OBJS): $(IMG)/obj/lzmasdk/%.o: $(DEPS)/src/lzmasdk/.done
	@mkdir -p $(dir $@)
	@echo "  CC      lzmasdk/$*.c"
	@$(call cc_words,$(CFLAGS_DEPS) -Oz $(LZMASDK_FLAGS) $(LZMASDK_BOOT_SPEED) $(LZMASDK_DIR)/$*.c)

$(GMP_OBJS): $(DEPS)/src/gmp/.done
	@mkdir -p $(dir $@)
	@echo "  CC      gmp/mini-gmp.c"
	@$(call cc_words,$(CFLAGS_DEPS) -Oz $(GMP_DIR)/mini-gmp.c)

$(IMG)/vdso32/%.o: $(VDSO_DIR)/%.S
	@mkdir -p $(dir $@)
	@echo "  VDSOAS  $<"
	@$(CC_IMAGE) $(TARGET) -fPIC -D__ASSEMBLY__ -DVARNU_RELEASE_CODE=$(VARNU_RELEASE_CODE) -c $< -o $@

$(VDSO_SO): $(VDSO_OBJS) $(VDSO_DIR)/vdso32.lds $(VDSO_DIR)/vdso32.ver
	@echo "  VDSO    $@"
	@ld.lld -m elf32ppc -shared -soname varnu-vdso32.so.1 --hash-style=both --eh-frame-hdr \
		-z max-page-size=0x10000 -z noexecstack -s -T $(VDSO_DIR)/vdso32.lds \
		--version-script=$(VDSO_DIR)/vdso32.ver $(VDSO_OBJS) -o $@

$(IMG)/obj/arch/powerpc/kernel/vdso32_wrapper.S.o: $(VDSO_SO)
$(IMG)/obj/arch/powerpc/kernel/vdso32_wrapper.S.o: ASFLAGS_IMAGE += -DVDSO32_IMAGE='"$(VDSO_SO)"'

# The functions that no benchmark boot runs at all (scripts/cold-functions.txt, which
# scripts/speed-profile.sh writes with the list above) are built for the least size (minsize),
# whatever their source's level: most of an -O2 source's code is its set-up, error and rarely
# used paths. Each kernel source gets its functions as a compiler response file, rewritten only
# when it changes, so that a new list rebuilds only the sources whose functions moved. A
# function the list does not name (a new one) keeps its source's level. The never-run functions
# that the list leaves out, because the compiler inlines them (scripts/inlinable-functions.txt:
# small ones, and ones whose copies lie only in never-run code), are built for the least size
# as well, but not kept out of line.
COLD_LIST := scripts/cold-functions.txt
WARM_LIST ?= scripts/warm-functions.txt
UNTIMED_LIST ?= scripts/untimed-functions.txt
INLINABLE_LIST := scripts/inlinable-functions.txt
RARE_LIST := scripts/rare-functions.txt
TIMED_LIST := scripts/timed-functions.txt
COLD_DIR := $(IMG)/cold
COLD_STAMP := $(COLD_DIR)/.stamp
KERNEL_CPP_SRCS := $(filter %.cpp,$(PORTABLE_SRCS) $(ARCH_SRCS))
$(COLD_STAMP): $(COLD_LIST) $(WARM_LIST) $(UNTIMED_LIST) $(TIMED_LIST) $(INLINABLE_LIST) \
		scripts/cold-functions.py
	@python3 scripts/cold-functions.py --warm $(WARM_LIST) --warm $(UNTIMED_LIST) \
		--timed $(TIMED_LIST) \
		--inlinable $(INLINABLE_LIST) $(COLD_LIST) $(COLD_DIR) \
		$(KERNEL_CPP_SRCS)
	@touch $@
$(patsubst %,$(COLD_DIR)/%.rsp,$(KERNEL_CPP_SRCS)): $(COLD_STAMP) ;
$(patsubst %,$(IMG)/obj/%.o,$(KERNEL_CPP_SRCS)): $(IMG)/obj/%.o: $(COLD_DIR)/%.rsp
# The speed sources read their rarely run functions that keep their level.
$(patsubst %,$(IMG)/obj/%.o,$(filter %.cpp,$(SPEED_SRCS))): $(RARE_LIST)
# The sources built for the least size read the whole list for their copies of inline functions.
$(patsubst %,$(IMG)/obj/%.o,$(filter-out $(SPEED_SRCS) $(RUN_SRCS),$(KERNEL_CPP_SRCS))): $(COLD_LIST)

# Kernel objects and the in-image suites include the dependencies' headers: they need them
# unpacked first.
$(PORTABLE_OBJS) $(ARCH_OBJS) $(KTEST_OBJS): | $(DEPS_DONE)
# A source moved into or out of the speed or run list is built again.
$(PORTABLE_OBJS) $(ARCH_OBJS): scripts/speed-sources.txt scripts/run-sources.txt

# The compiler's flags, rewritten only when they change: a change of a level, of the alignment
# or of any other flag builds every object again (all but the build date, which names the build
# and is not part of its code).
# A generated file is written to $@.new and replaces $@ only when its text differs, so that what
# depends on it is made again only then; $(call write_words,WORDS) writes WORDS one per line.
replace_if_changed = if cmp -s $@.new $@; then rm -f $@.new; else mv $@.new $@; fi
define write_words
	@mkdir -p $(dir $@)
	@printf '%s\n' $(1) > $@.new
	@$(replace_if_changed)
endef

FLAGS_STAMP := $(IMG)/flags.txt
FLAGS_TEXT = $(subst $(BUILD_DATE),,$(CXXFLAGS_IMAGE)) $(ASFLAGS_IMAGE) $(CFLAGS_DEPS) \
	$(SPEED_OPT) $(SIZE_OPT) $(LEAST_OPT) $(NO_MLICM_SRCS) $(ZSTD_FLAGS) $(LZMA_FLAGS) \
	$(LZMASDK_FLAGS) $(LZMASDK_BOOT_SPEED)
$(FLAGS_STAMP): FORCE
	@$(shell mkdir -p $(dir $@))$(file >$@.new,$(FLAGS_TEXT))
	@$(replace_if_changed)
$(PORTABLE_OBJS) $(ARCH_OBJS) $(KTEST_OBJS) $(LIBFDT_OBJS) $(ZLIB_OBJS) $(ZSTD_OBJS) $(GMP_OBJS) \
	$(LZMA_OBJS) $(LZMASDK_OBJS) $(VDSO_OBJS): $(FLAGS_STAMP)

# The list of kernel objects, rewritten only when it changes: a source removed or added makes
# the archive and the whole-linked list be rebuilt, so that no object of a deleted source stays
# in the image.
OBJ_LIST := $(IMG)/portable-objs.txt
$(OBJ_LIST): FORCE
	$(call write_words,$(PORTABLE_OBJS))

.PHONY: FORCE
FORCE:

$(IMG)/libkernel.a: $(PORTABLE_OBJS) $(OBJ_LIST)
	@rm -f $@
	@llvm-ar rcs $@ $(PORTABLE_OBJS)

# The dependencies' archives, each with the list of its members, rewritten only when it
# changes (as the kernel's): an object that leaves an archive's list makes the archive again, so
# that none stays in the image after its source has left the build.
DEPS_ARCHIVES := libfdt libz libzstd libgmp liblzma liblzmasdk
MEMBERS_libfdt := $(LIBFDT_OBJS)
MEMBERS_libz := $(ZLIB_OBJS)
MEMBERS_libzstd := $(ZSTD_OBJS)
MEMBERS_libgmp := $(GMP_OBJS)
MEMBERS_liblzma := $(LZMA_OBJS)
MEMBERS_liblzmasdk := $(LZMASDK_OBJS)
$(patsubst %,$(IMG)/%.members,$(DEPS_ARCHIVES)): $(IMG)/%.members: FORCE
	$(call write_words,$(MEMBERS_$*))

$(foreach a,$(DEPS_ARCHIVES),$(eval $(IMG)/$(a).a: $(MEMBERS_$(a)) $(IMG)/$(a).members))
$(patsubst %,$(IMG)/%.a,$(DEPS_ARCHIVES)):
	@rm -f $@
	@llvm-ar rcs $@ $(filter %.o,$^)

# Objects that register start-up work (initcalls), kernel parameters or PCI fixup records are
# linked whole: nothing else refers to them, so taking them from the archive only when
# referenced would silently leave their start-up out.
REGISTERED := $(IMG)/registered-objs.txt
$(REGISTERED): $(PORTABLE_OBJS) $(OBJ_LIST)
	@for o in $(PORTABLE_OBJS); do \
		if llvm-readelf -S "$$o" | grep -qE ' (\.initcall[^ ]*|__param|__ksymtab\+[^ ]*|pci_fixup_[a-z_]*) '; then echo "$$o"; fi; \
	done > $@

# The start-up area is freed after boot: nothing that stays may refer into it. The linker's
# -O2 also shares the tails of the string constants (a string that ends another is not stored
# again). --icf=safe keeps one copy of identical functions and constants whose addresses
# nothing takes (the compiler's address-significance tables say which; every symbol of an
# object without one, the assembly's, stays apart): a function or table whose address is
# stored or compared keeps its own, so no pointer comparison can see two of them as one.
# The small data's input sections (varnu.lds includes them from $(IMG)), and the check that each
# variable lies in r13's reach. Each image is checked too for branches to another function's
# start from a function with a frame (asm/tail_call.h: only a frameless leaf may end that way).
IMAGE_LDFLAGS := -m elf32ppc -O2 -T arch/powerpc/kernel/varnu.lds -L $(IMG) --gc-sections --icf=safe --build-id=sha1
SMALL_DATA_LDS := $(IMG)/small-data.lds
$(SMALL_DATA_LDS): $(SMALL_DATA_LIST) scripts/small-data.py
	@mkdir -p $(dir $@)
	@python3 scripts/small-data.py --script $< > $@
$(IMAGE): $(ARCH_OBJS) $(REGISTERED) $(IMG)/libkernel.a $(DEPS_LIBS) $(wildcard arch/powerpc/kernel/*.lds) \
		$(SMALL_DATA_LDS) scripts/section-check.py scripts/tail-branch-check.py
	@python3 scripts/section-check.py $(ARCH_OBJS) $(PORTABLE_OBJS)
	@ld.lld $(IMAGE_LDFLAGS) -o $@ \
		$(ARCH_OBJS) $$(cat $(REGISTERED)) --start-group $(IMG)/libkernel.a $(DEPS_LIBS) --end-group
	@python3 scripts/small-data.py --check $(SMALL_DATA_LIST) $@ || { rm -f $@; exit 1; }
	@python3 scripts/tail-branch-check.py $@ || { rm -f $@; exit 1; }
	@echo "  IMAGE   $@"

$(TEST_IMAGE): $(ARCH_OBJS) $(KTEST_OBJS) $(REGISTERED) $(IMG)/libkernel.a $(DEPS_LIBS) $(wildcard arch/powerpc/kernel/*.lds) \
		$(SMALL_DATA_LDS) scripts/tail-branch-check.py
	@ld.lld $(IMAGE_LDFLAGS) -o $@ \
		$(ARCH_OBJS) $(KTEST_OBJS) $$(cat $(REGISTERED)) --start-group $(IMG)/libkernel.a $(DEPS_LIBS) --end-group
	@python3 scripts/small-data.py --check $(SMALL_DATA_LIST) $@ || { rm -f $@; exit 1; }
	@python3 scripts/tail-branch-check.py $@ || { rm -f $@; exit 1; }
	@echo "  IMAGE   $@"

-include $(shell find $(IMG)/obj -name '*.d' 2>/dev/null)

# The list of shared sequences, from what the product image's objects (the in-image suites'
# apart) record as shareable: run after a build, then build again to use it.
.PHONY: outline-common
outline-common: $(filter %.cpp.o,$(PORTABLE_OBJS) $(ARCH_OBJS)) $(LEAST_DEPS_OBJS)
	python3 scripts/outline.py --write-common $(OUTLINE_COMMON) $(patsubst %,%.seq,$^)

# The list of the variables and constants reached from r13: those whose uses in the product
# image's code save the most for the room they take below 0xc0008000, 24 KB after the vectors'
# two pages: 23 KB for variables, 384 bytes for constants, and the rest for the in-image suites'
# own variables of the listed names.
SMALL_DATA_ROOM := 23552
SMALL_DATA_CONSTANTS := 384
.PHONY: small-data
small-data: $(ARCH_OBJS) $(PORTABLE_OBJS) $(LEAST_DEPS_OBJS)
	python3 scripts/small-data.py --choose $(SMALL_DATA_ROOM) $(SMALL_DATA_CONSTANTS) \
		arch/powerpc/kernel/varnu.lds $^ > $(SMALL_DATA_LIST)

# The image's loaded bytes per top-level source folder (the README's table): the image linked
# again exactly as above, with a link map, and the map summed by scripts/size-by-dir.py.
.PHONY: size-table
size-table: $(IMAGE)
	@ld.lld $(IMAGE_LDFLAGS) -o $(IMG)/varnu.mapped -Map $(IMG)/varnu.map \
		$(ARCH_OBJS) $$(cat $(REGISTERED)) --start-group $(IMG)/libkernel.a $(DEPS_LIBS) --end-group
	@cmp -s $(IMG)/varnu.mapped $(IMAGE) || { echo "size-table: the image linked again differs from $(IMAGE)" >&2; exit 1; }
	@python3 scripts/size-by-dir.py --markdown --image $(IMAGE) $(IMG)/varnu.map $(IMG)/obj

# The object lists, for scripts/speed-profile.sh's link maps.
.PHONY: print-arch-objs print-ktest-objs print-image-ldflags
print-image-ldflags:
	@echo $(IMAGE_LDFLAGS)
print-arch-objs:
	@echo $(ARCH_OBJS)
print-ktest-objs:
	@echo $(KTEST_OBJS)
