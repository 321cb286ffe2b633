/* Board descriptions, in link order: the machine probe tries them first to last. */
	. = ALIGN(4);
	.machine.desc : AT(ADDR(.machine.desc) - KERNELBASE) {
		__machine_desc_start = .;
		KEEP(*(.machine.desc))
		__machine_desc_end = .;
	}
