/* The image: linked at virtual 0xc0000000, loaded at physical 0. The ELF entry is the
 * physical address of boot_entry, since the boot loader (and QEMU) jump there with the MMU
 * mapping low memory one to one. The exception vectors are at fixed offsets from the
 * image's first byte (IVPR = 0xc0000000), so .head.text must come first. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)

KERNELBASE = 0xc0000000;
boot_entry_phys = boot_entry - KERNELBASE;
ENTRY(boot_entry_phys)

PHDRS
{
	text PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = KERNELBASE;
	_stext = .;
	.head.text : AT(ADDR(.head.text) - KERNELBASE) { KEEP(*(.head.text)) } :text
	/* The small data: the variables of scripts/small-data.txt, which kernel code reaches from
	 * r13 = KERNELBASE with a 16-bit offset (scripts/small-data.py). Whole pages of their own
	 * between the vectors and the text, read and written like .data, and all below
	 * KERNELBASE + 32 KB, the offsets' reach (scripts/small-data.py --check checks each one). */
	. = ALIGN(4096);
	__small_data_start = .;
	.small.data : AT(ADDR(.small.data) - KERNELBASE) {
		/* What the exception entries and returns load from r13 themselves. */
		KEEP(*(.small.data.entry))
		INCLUDE small-data.lds
	}
	__small_data_end = .;
	ASSERT(__small_data_end <= KERNELBASE + 0x8000, "the small data reach past KERNELBASE + 32 KB: shorten scripts/small-data.txt")
	. = ALIGN(4096);
	.text : AT(ADDR(.text) - KERNELBASE) {
		*(.text .text.*)
		/* The scheduler's own functions: a sleeping task's wait channel is the first
		 * caller outside them. */
		__start_sched_text = .;
		*(sched_text)
		__stop_sched_text = .;
	}
	_etext = .;

	. = ALIGN(4096);
	__start_rodata = .;
	.rodata : AT(ADDR(.rodata) - KERNELBASE) {
		*(.rodata .rodata.* .sdata2 .sdata2.*)
	}
	/* Feature-fixup and patch-site lists (the boot patches code through them). */
	. = ALIGN(4);
	__ftr_fixup : AT(ADDR(__ftr_fixup) - KERNELBASE) {
		__start___ftr_fixup = .;
		KEEP(*(__ftr_fixup))
		__stop___ftr_fixup = .;
	}
	__mmu_ftr_fixup : AT(ADDR(__mmu_ftr_fixup) - KERNELBASE) {
		__start___mmu_ftr_fixup = .;
		KEEP(*(__mmu_ftr_fixup))
		__stop___mmu_ftr_fixup = .;
	}
	__lwsync_fixup : AT(ADDR(__lwsync_fixup) - KERNELBASE) {
		__start___lwsync_fixup = .;
		KEEP(*(__lwsync_fixup))
		__stop___lwsync_fixup = .;
	}
	__barrier_nospec_fixup : AT(ADDR(__barrier_nospec_fixup) - KERNELBASE) {
		__start___barrier_nospec_fixup = .;
		KEEP(*(__barrier_nospec_fixup))
		__stop___barrier_nospec_fixup = .;
	}
	__btb_flush_fixup : AT(ADDR(__btb_flush_fixup) - KERNELBASE) {
		__start___btb_flush_fixup = .;
		KEEP(*(__btb_flush_fixup))
		__stop___btb_flush_fixup = .;
	}
	/* The PCI fixup table: one run of records, a sub-array per pass in this order. */
	INCLUDE arch/powerpc/kernel/pci_fixup_tables.lds
	/* The kernel's notes (/sys/kernel/notes): the linker's build identifier, then the kernel's
	 * own name note. */
	. = ALIGN(4);
	.notes : AT(ADDR(.notes) - KERNELBASE) {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		KEEP(*(.note.varnu))
		__stop_notes = .;
	}
	__end_rodata = .;

	/* The start-up area, whole pages between the read-only data and the data: the kernel
	 * frees it, filled with 0xcc, when the initcalls have run (free_init_memory), so
	 * nothing outside it may refer into it (scripts/section-check.py). Its text comes first,
	 * so that the pages that were executable are one run. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - KERNELBASE) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	}
	.init.data : AT(ADDR(.init.data) - KERNELBASE) { *(.init.data .init.data.* .init.rodata .init.rodata.*) }
	/* Start-up tables: the initcalls. */
	INCLUDE arch/powerpc/kernel/init_tables.lds
	. = ALIGN(4096);
	__init_end = .;

	.data : AT(ADDR(.data) - KERNELBASE) {
		_sdata = .;
		*(.data .data.* .sdata .sdata.* .got .got2)
		_edata = .;
	}

	/* Tables that outlive start-up and are written after the image is built: the bug
	 * table (warn-once flags), the exception table (sorted at boot), the built-in
	 * parameters (read by their files later) and the board descriptions (machine_id
	 * points into them). */
	INCLUDE arch/powerpc/kernel/report_tables.lds
	INCLUDE arch/powerpc/kernel/board_tables.lds
	/* The exported symbols: one 12-byte record per symbol, each in a section named after the
	 * symbol, sorted by those names (byte order), and the names they point to. */
	__ksymtab : AT(ADDR(__ksymtab) - KERNELBASE) {
		. = ALIGN(4);
		__start___ksymtab = .;
		KEEP(*(SORT(__ksymtab+*)))
		__stop___ksymtab = .;
	}
	__ksymtab_strings : AT(ADDR(__ksymtab_strings) - KERNELBASE) { KEEP(*(__ksymtab_strings)) }
	/* The built-in kernel parameters: one contiguous table of 20-byte records in link order. */
	__param : AT(ADDR(__param) - KERNELBASE) {
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
	}

	/* The vDSO image, last of the loaded sections: its data page, zero at boot, must follow it
	 * directly, so it opens the zero-initialised data, in a section of its own (the .bss
	 * after it may need a larger alignment than a page) that the boot clears with .bss
	 * (vdso32_wrapper.S). */
	. = ALIGN(4096);
	.vdso32.image : AT(ADDR(.vdso32.image) - KERNELBASE) { KEEP(*(.vdso32.image)) }
	__bss_start = .;
	.vdso32.data (NOLOAD) : AT(ADDR(.vdso32.data) - KERNELBASE) { KEEP(*(.bss.vdso32_data)) }

	.bss : AT(ADDR(.bss) - KERNELBASE) {
		*(.sbss .sbss.* .bss .bss.* COMMON)
		. = ALIGN(16);
		__bss_stop = .;
	}
	/* The boot stacks: outside .bss, since the boot clears .bss while running on them. */
	.boot_stacks (NOLOAD) : AT(ADDR(.boot_stacks) - KERNELBASE) {
		KEEP(*(.boot_stacks))
	}
	. = ALIGN(4096);
	_end = .;

	/DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) *(.eh_frame_hdr) }
}

/* The tick count's 32-bit name: the low word of the big-endian 64-bit count (asm/jiffies.h). */
jiffies = jiffies_64 + 4;
ASSERT(vdso32_data_page == vdso32_image_end, "the vDSO data page must follow the vDSO image")
