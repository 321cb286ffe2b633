/* The image: linked at virtual 0xc0000000, loaded at physical 0. The ELF entry is the
 * physical address of _start, since the boot loader (and QEMU) jump there with the MMU
 * mapping low memory one to one. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)

KERNELBASE = 0xc0000000;
_start_phys = _start - KERNELBASE;
ENTRY(_start_phys)

PHDRS
{
	text PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = KERNELBASE;
	_stext = .;
	.head.text : AT(ADDR(.head.text) - KERNELBASE) { KEEP(*(.head.text)) } :text
	.text : AT(ADDR(.text) - KERNELBASE) {
		*(.text .text.*)
	}
	_etext = .;

	. = ALIGN(4096);
	__start_rodata = .;
	.rodata : AT(ADDR(.rodata) - KERNELBASE) {
		*(.rodata .rodata.* .sdata2 .sdata2.*)
	}
	/* Bug and exception tables, kept for the life of the system. */
	INCLUDE arch/powerpc/kernel/report_tables.lds
	__end_rodata = .;

	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - KERNELBASE) { *(.init.text .init.text.*) }
	.init.data : AT(ADDR(.init.data) - KERNELBASE) { *(.init.data .init.data.* .init.rodata .init.rodata.*) }
	/* Start-up tables: initcalls, boot options and built-in parameters. */
	INCLUDE arch/powerpc/kernel/init_tables.lds
	/* Board descriptions, tried in order by the machine probe. */
	INCLUDE arch/powerpc/kernel/board_tables.lds
	. = ALIGN(4096);
	__init_end = .;

	.data : AT(ADDR(.data) - KERNELBASE) {
		_sdata = .;
		*(.data .data.* .sdata .sdata.* .got .got2)
		_edata = .;
	}

	. = ALIGN(16);
	.bss : AT(ADDR(.bss) - KERNELBASE) {
		__bss_start = .;
		*(.sbss .sbss.* .bss .bss.* COMMON)
		. = ALIGN(16);
		__bss_stop = .;
	}
	. = ALIGN(4096);
	_end = .;

	/DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) *(.eh_frame_hdr) }
}
