/* Start-up tables, in the start-up area that is released after boot.
 *
 * The initcalls form one array of function pointers: the early ones, then the eight levels
 * back to back (each level's start is marked, and the end of the last), then the console
 * initcalls, which the console set-up runs, and the test image's suite runners, which the first
 * process runs after the last level (the product image has none). KEEP, because nothing refers
 * to the entries by name and --gc-sections would drop them. */
.init.initcalls : AT(ADDR(.init.initcalls) - KERNELBASE) {
	. = ALIGN(4);
	__initcall_start = .;
	KEEP(*(.initcall_early.init))
	__initcall0_start = .;
	KEEP(*(.initcall0.init))
	__initcall1_start = .;
	KEEP(*(.initcall1.init))
	__initcall2_start = .;
	KEEP(*(.initcall2.init))
	__initcall3_start = .;
	KEEP(*(.initcall3.init))
	__initcall4_start = .;
	KEEP(*(.initcall4.init))
	__initcall5_start = .;
	KEEP(*(.initcall5.init))
	KEEP(*(.initcall5s.init))
	__initcall6_start = .;
	KEEP(*(.initcall6.init))
	__initcall7_start = .;
	KEEP(*(.initcall7.init))
	__initcall_end = .;
	__con_initcall_start = .;
	KEEP(*(.initcall_con.init))
	__con_initcall_end = .;
	__ktest_initcall_start = .;
	KEEP(*(.initcall_ktest.init))
	__ktest_initcall_end = .;
}

/* The built-in match tables' records (of.h's OF_MATCH_TABLE), which the boot walks once
 * before it reads the device tree. */
.init.of_match : AT(ADDR(.init.of_match) - KERNELBASE) {
	. = ALIGN(4);
	__of_match_start = .;
	KEEP(*(.init.of_match))
	__of_match_end = .;
}
