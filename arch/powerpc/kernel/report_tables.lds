/* The bug table (one 12-byte entry per BUG and WARN site) and the exception table (pairs of
 * offsets: faulting instruction, fix-up). Both live for the whole life of the system; the
 * bug table is written by warn-once sites. */
	. = ALIGN(4);
	__bug_table : AT(ADDR(__bug_table) - KERNELBASE) {
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	}
	. = ALIGN(8);
	__ex_table : AT(ADDR(__ex_table) - KERNELBASE) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	}
