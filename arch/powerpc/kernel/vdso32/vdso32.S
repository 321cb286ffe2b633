/*
 * The vDSO's code: time queries answered from the data page and the time base without
 * entering the kernel, the signal-return trampolines, the time-base frequency, the map of
 * implemented system calls and the instruction-cache synchronisation.
 *
 * Linked at 0 as a shared object of its own (vdso32.lds) and mapped into every process; the
 * data page follows the image's two pages. The functions keep to the volatile registers
 * (r0, r3-r12, CTR, CR0, CR1) and use no stack frame. On success CR0[SO] is clear; a fallback
 * to a system call returns with that call's own convention.
 */

#define DP_STAMP 0x00
#define DP_TB_PER_SEC 0x08
#define DP_TB_TO_XS 0x10
#define DP_COUNT 0x20
#define DP_TZ_MINWEST 0x24
#define DP_TZ_DST 0x28
#define DP_WTOM_SEC 0x2c
#define DP_WTOM_NSEC 0x30
#define DP_STAMP_SEC 0x34
#define DP_STAMP_FRAC 0x3c
#define DP_RESOLUTION 0x40
#define DP_SYSCALL_MAP 0x44
#define DP_DCACHE_SIZE 0x7c
#define DP_ICACHE_SIZE 0x80
#define DP_DCACHE_LOG 0x84
#define DP_ICACHE_LOG 0x88

#define NR_CLOCK_GETTIME 246
#define NR_CLOCK_GETRES 247
#define NR_SIGRETURN 119
#define NR_RT_SIGRETURN 172
#define SYSCALL_COUNT 436

#define FUNC(name) \
	.globl name; \
	.type name, @function; \
name:

#define END(name) .size name, . - name

	.text

/*
 * The signal-return trampolines. An unwinder looks one instruction before a return address,
 * so a no-op on each side keeps that look inside the trampoline's call-frame entry.
 */
	nop
	.cfi_startproc
	.cfi_signal_frame
FUNC(__kernel_sigtramp32)
	li	0, NR_SIGRETURN
	sc
	.cfi_endproc
END(__kernel_sigtramp32)
	nop

	.cfi_startproc
	.cfi_signal_frame
FUNC(__kernel_sigtramp_rt32)
	li	0, NR_RT_SIGRETURN
	sc
	.cfi_endproc
END(__kernel_sigtramp_rt32)

/* __kernel_gettimeofday(tv, tz) */
	.cfi_startproc
FUNC(__kernel_gettimeofday)
	mflr	12
	.cfi_register lr, 12
	mr	10, 3
	mr	11, 4
	bl	__get_datapage
	mr	9, 3
	cmplwi	10, 0
	beq	1f
	lis	7, 1000000@ha
	addi	7, 7, 1000000@l
	bl	__do_get_tspec
	stw	3, 0(10)
	stw	4, 4(10)
1:	cmplwi	11, 0
	beq	2f
	lwz	4, DP_TZ_MINWEST(9)
	lwz	5, DP_TZ_DST(9)
	stw	4, 0(11)
	stw	5, 4(11)
2:	mtlr	12
	crclr	4*0+3
	li	3, 0
	blr
	.cfi_endproc
END(__kernel_gettimeofday)

/* __kernel_clock_gettime(clock, ts): realtime and monotonic here, the rest by system call. */
	.cfi_startproc
FUNC(__kernel_clock_gettime)
	cmplwi	3, 1
	bgt	9f
	mflr	12
	.cfi_register lr, 12
	mr	10, 3
	mr	11, 4
	bl	__get_datapage
	mr	9, 3
	lis	7, 1000000000@ha
	addi	7, 7, 1000000000@l
1:	bl	__do_get_tspec
	cmpwi	10, 0
	beq	3f
	/* Monotonic: the offset must belong to the same update as the reading. */
	lwz	5, DP_WTOM_SEC(9)
	lwz	6, DP_WTOM_NSEC(9)
	lwz	0, DP_COUNT(9)
	cmplw	0, 8
	bne-	1b
	add	3, 3, 5
	add	4, 4, 6
	cmpw	4, 7
	blt	2f
	subf	4, 7, 4
	addi	3, 3, 1
	b	3f
2:	cmpwi	4, 0
	bge	3f
	add	4, 4, 7
	subi	3, 3, 1
3:	stw	3, 0(11)
	stw	4, 4(11)
	mtlr	12
	crclr	4*0+3
	li	3, 0
	blr
9:	li	0, NR_CLOCK_GETTIME
	sc
	blr
	.cfi_endproc
END(__kernel_clock_gettime)

/* __kernel_clock_getres(clock, res) */
	.cfi_startproc
FUNC(__kernel_clock_getres)
	cmplwi	3, 1
	bgt	9f
	mflr	12
	.cfi_register lr, 12
	mr	11, 4
	bl	__get_datapage
	mtlr	12
	lwz	5, DP_RESOLUTION(3)
	cmplwi	11, 0
	beq	1f
	li	0, 0
	stw	0, 0(11)
	stw	5, 4(11)
1:	crclr	4*0+3
	li	3, 0
	blr
9:	li	0, NR_CLOCK_GETRES
	sc
	blr
	.cfi_endproc
END(__kernel_clock_getres)

/* __kernel_time(t): the seconds of the last update, without reading the time base. */
	.cfi_startproc
FUNC(__kernel_time)
	mflr	12
	.cfi_register lr, 12
	mr	11, 3
	bl	__get_datapage
	mtlr	12
	lwz	3, DP_STAMP_SEC(3)
	cmplwi	11, 0
	beq	1f
	stw	3, 0(11)
1:	crclr	4*0+3
	blr
	.cfi_endproc
END(__kernel_time)

/*
 * __do_get_tspec: r9 = data page, r7 = units per second (10^6 or 10^9).
 * Returns r3 = seconds, r4 = sub-seconds in those units, r8 = the update count it used.
 * Uses r0, r3-r6, r8.
 */
	.cfi_startproc
__do_get_tspec:
1:	lwz	8, DP_COUNT(9)
	andi.	0, 8, 1
	bne-	1b
	xor	0, 8, 8			/* 0, but dependent on the count: orders the loads */
	add	9, 9, 0
	lwz	5, DP_STAMP(9)
	lwz	6, DP_STAMP + 4(9)
2:	mftbu	3
	mftb	4
	mftbu	0
	cmplw	0, 3
	bne-	2b
	subfc	4, 6, 4			/* delta = time base - stamp */
	subfe	3, 5, 3
	slwi	3, 3, 12		/* d = delta << 12 */
	rlwimi	3, 4, 12, 20, 31
	slwi	4, 4, 12
	lwz	5, DP_TB_TO_XS(9)	/* f: the factor's upper word */
	mulhwu	4, 4, 5			/* t = (d * f) >> 32 */
	cmpwi	3, 0
	beq	3f
	mullw	6, 3, 5
	mulhwu	3, 3, 5
	addc	4, 4, 6
	addze	3, 3
3:	lwz	5, DP_STAMP_SEC(9)	/* t += stamp seconds . stamp fraction */
	lwz	6, DP_STAMP_FRAC(9)
	addc	4, 4, 6
	adde	3, 3, 5
	lwz	0, DP_COUNT(9)
	cmplw	0, 8
	bne-	1b
	mulhwu	4, 4, 7
	blr
	.cfi_endproc

/*
 * __get_datapage -> r3 = the data page. __kernel_datapage_offset holds, once the kernel has
 * set it, the distance from that word to the data page; it lies 12 bytes before the label.
 * Uses r0 and LR.
 */
	.globl	__kernel_datapage_offset
	.type	__kernel_datapage_offset, @object
__kernel_datapage_offset:
	.long	0
	.size	__kernel_datapage_offset, 0
	.cfi_startproc
__get_datapage:
	mflr	0
	bcl	20, 31, data_page_branch
data_page_branch:
	mflr	3
	mtlr	0
	addi	3, 3, __kernel_datapage_offset - data_page_branch
	lwz	0, 0(3)
	add	3, 3, 0
	blr
	.cfi_endproc

/* __kernel_get_syscall_map(count) -> the bitmap of implemented calls. */
	.cfi_startproc
FUNC(__kernel_get_syscall_map)
	mflr	12
	.cfi_register lr, 12
	mr	4, 3
	bl	__get_datapage
	mtlr	12
	addi	3, 3, DP_SYSCALL_MAP
	cmplwi	4, 0
	beqlr
	li	0, SYSCALL_COUNT
	stw	0, 0(4)
	crclr	4*0+3
	blr
	.cfi_endproc
END(__kernel_get_syscall_map)

/* __kernel_get_tbfreq() -> time-base ticks per second, 64 bits in r3:r4. */
	.cfi_startproc
FUNC(__kernel_get_tbfreq)
	mflr	12
	.cfi_register lr, 12
	bl	__get_datapage
	mtlr	12
	lwz	4, DP_TB_PER_SEC + 4(3)
	lwz	3, DP_TB_PER_SEC(3)
	crclr	4*0+3
	blr
	.cfi_endproc
END(__kernel_get_tbfreq)

/* __kernel_sync_dicache(start, end): instructions written to [start, end) become visible. */
	.cfi_startproc
FUNC(__kernel_sync_dicache)
	cmplw	4, 3
	ble	3f
	mflr	12
	.cfi_register lr, 12
	mr	11, 3
	bl	__get_datapage
	mtlr	12
	mr	10, 3
	lwz	7, DP_DCACHE_SIZE(10)
	lwz	8, DP_DCACHE_LOG(10)
	subi	5, 7, 1
	andc	6, 11, 5		/* first block */
	subf	9, 6, 4
	add	9, 9, 5
	srw	9, 9, 8			/* blocks overlapping the range */
	mtctr	9
	mr	3, 6
1:	dcbst	0, 3
	add	3, 3, 7
	bdnz	1b
	sync
	lwz	7, DP_ICACHE_SIZE(10)
	lwz	8, DP_ICACHE_LOG(10)
	subi	5, 7, 1
	andc	6, 11, 5
	subf	9, 6, 4
	add	9, 9, 5
	srw	9, 9, 8
	mtctr	9
	mr	3, 6
2:	icbi	0, 3
	add	3, 3, 7
	bdnz	2b
	isync
3:	crclr	4*0+3
	li	3, 0
	blr
	.cfi_endproc
END(__kernel_sync_dicache)

/* For processors whose instruction cache snoops: nothing but the barriers. */
	.cfi_startproc
FUNC(__kernel_sync_dicache_p5)
	sync
	isync
	crclr	4*0+3
	li	3, 0
	blr
	.cfi_endproc
END(__kernel_sync_dicache_p5)

/* The notes: the kernel's release code, and an empty string of type 0x100. */
	.section .note.varnu, "a", @note
	.balign	4
	.long	6, 4, 0
	.asciz	"Varnu"
	.balign	4
	.long	VARNU_RELEASE_CODE
	.balign	4
	.long	6, 1, 0x100
	.asciz	"Varnu"
	.balign	4
	.byte	0
	.balign	4
