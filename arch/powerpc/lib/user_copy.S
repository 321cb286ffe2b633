/*
 * Copies and clears of user memory. Every instruction that may touch user memory has an
 * exception-table record; a fault there resumes at a fix-up that computes the routine's
 * result, so a bad user address never oopses.
 *
 * Cache lines are 32 bytes. dcbz allocates a zeroed destination line without reading it from
 * memory; dcbt touches a source line ahead (it never faults).
 */
#include <asm/ppc_asm.h>
#include <asm/extable.h>
#include <asm/processor.h>

	.text

/*
 * A unit of one, two or four words: loads first, then stores, then r3/r4/r5 move past the
 * unit, so that a fault sees them at the unit's start as the fix-ups expect.
 */
.macro COPY_UNIT words
1:	lwz	7, 0(4)
	EX(1b, .Lcopy_read_fault)
.if \words > 1
2:	lwz	8, 4(4)
	EX(2b, .Lcopy_read_fault)
.endif
.if \words > 2
3:	lwz	9, 8(4)
	EX(3b, .Lcopy_read_fault)
4:	lwz	10, 12(4)
	EX(4b, .Lcopy_read_fault)
.endif
5:	stw	7, 0(3)
	EX(5b, .Lcopy_write_fault)
.if \words > 1
6:	stw	8, 4(3)
	EX(6b, .Lcopy_write_fault)
.endif
.if \words > 2
7:	stw	9, 8(3)
	EX(7b, .Lcopy_write_fault)
8:	stw	10, 12(3)
	EX(8b, .Lcopy_write_fault)
.endif
	addi	3, 3, 4 * \words
	addi	4, 4, 4 * \words
	subi	5, 5, 4 * \words
.endm

/*
 * Two lines from r4 + off to r3 + off through r16-r31. dcbz takes each line's offset from
 * r3 in a register, first and second (register number 0 standing for no offset). The caller
 * saves r16-r31; a fault goes to the multiple-word fix-up.
 */
.macro LINE_PAIR first, second, off
1:	dcbz	\first, 3
	EX(1b, .Lcopy_quad_fault)
2:	dcbz	\second, 3
	EX(2b, .Lcopy_quad_fault)
3:	lmw	16, \off(4)
	EX(3b, .Lcopy_quad_fault)
4:	stmw	16, \off(3)
	EX(4b, .Lcopy_quad_fault)
.endm

/*
 * _copy_to_user(r3 = to, r4 = from, r5 = n) and _copy_from_user(r3 = to, r4 = from, r5 = n)
 * -> r3 = bytes not copied: the user side's range check against the task's limit (a range
 * that ends past it, or wraps, copies nothing: the result is n), then __copy_tofrom_user.
 * Both go on to it without a frame. The copy from user mode enters past its first step with
 * cr7's eq bit set, and then the fix-ups end a copy that stopped short in
 * copy_from_user_zero_tail (uaccess.cpp), which clears what was not copied and answers its
 * count; a refused range is cleared whole the same way. An empty copy takes the refusal's
 * way, which copies and clears nothing and answers 0 as well.
 */
_GLOBAL(_ZN5varnu13_copy_to_userEPvPKvm)
	lwz	6, TASK_THREAD + THREAD_UACCESS_LIMIT(2)
	cmplw	6, 3
	blt-	1f
	subi	7, 5, 1
	sub	6, 6, 3
	cmplw	7, 6
	ble+	__copy_tofrom_user
1:	mr	3, 5
	blr
	.size	_ZN5varnu13_copy_to_userEPvPKvm, . - _ZN5varnu13_copy_to_userEPvPKvm

_GLOBAL(_ZN5varnu15_copy_from_userEPvPKvm)
	lwz	6, TASK_THREAD + THREAD_UACCESS_LIMIT(2)
	cmplw	6, 4
	blt-	2f
	subi	7, 5, 1
	sub	6, 6, 4
	cmplw	7, 6
	bgt-	2f
	crset	4 * 7 + 2
	b	.Lcopy_from_user
2:	mr	4, 5
	b	copy_from_user_zero_tail
	.size	_ZN5varnu15_copy_from_userEPvPKvm, . - _ZN5varnu15_copy_from_userEPvPKvm

/*
 * __copy_tofrom_user(r3 = to, r4 = from, r5 = n) -> r3 = bytes not copied.
 *
 * Throughout, r3/r4 point at the start of the unit being moved and r5 counts the bytes from
 * there to the end of the request, so a fault's count is r5 as it stands. Units: a byte, a
 * word, two words or a half line in the head and tail, a 16-byte half line in the line loop
 * (four loads, then four stores) and the whole line for dcbz. With a word-aligned source and
 * two lines or more, groups of four lines go first as 128-byte units, then one two-line and
 * one one-line unit; a fault there hands the unit to the line loop.
 *
 * cr7's eq bit says whether a fault's count is handed to the clearing of the destination's
 * rest (the copy from user mode); nothing in the copy touches cr7.
 */
_GLOBAL(__copy_tofrom_user)
	crclr	4 * 7 + 2
.Lcopy_from_user:
	/* Fewer than four bytes (none included) go straight to the tail's byte loop: a pipe's
	 * or a terminal's one-byte copy skips the alignment steps, which would move nothing. */
	cmplwi	5, 4
	blt	.Lcopy_tail_bytes
	andi.	6, 3, 31
	beq	.Lcopy_lines
	subfic	6, 6, 32		/* h: bytes to the destination's next line */
	cmplw	5, 6
	blt	.Lcopy_tail
	andi.	7, 6, 3
	beq	.Lcopy_head_words
	mtctr	7
1:	lbz	0, 0(4)
	EX(1b, .Lcopy_read_fault)
2:	stb	0, 0(3)
	EX(2b, .Lcopy_write_fault)
	addi	3, 3, 1
	addi	4, 4, 1
	subi	5, 5, 1
	bdnz	1b
.Lcopy_head_words:
	/* The rest of h as a 16-, an 8- and a 4-byte unit, each one present or not. */
	andi.	7, 6, 16
	beq	50f
	COPY_UNIT 4
50:	andi.	7, 6, 8
	beq	51f
	COPY_UNIT 2
51:	andi.	7, 6, 4
	beq	.Lcopy_lines
	COPY_UNIT 1

.Lcopy_lines:
	/* Four lines at a time through r16-r31 (two load-multiples and two store-multiples
	 * of 64 bytes each) when the source is word-aligned too: lmw and stmw take an
	 * alignment interrupt on any other address. Then, in the same way, a two-line unit
	 * through r16-r31 and a one-line unit through r24-r31 for what is left of whole lines. */
	cmplwi	5, 64
	blt	.Lcopy_half_lines
	andi.	0, 4, 3
	bne	.Lcopy_half_lines
	srwi.	7, 5, 7
	stwu	1, -80(1)
	stmw	16, 16(1)
	li	12, 32
	beq	.Lcopy_pair
	mtctr	7
	li	6, 64
	li	7, 96
	li	11, 128			/* touch four lines ahead */
	li	10, 160
	li	8, 192
	li	9, 224
	dcbt	0, 4
	dcbt	12, 4
.Lcopy_quad:
	dcbt	11, 4
	dcbt	10, 4
	dcbt	8, 4
	dcbt	9, 4
	LINE_PAIR 0, 12, 0
	LINE_PAIR 6, 7, 64
	addi	3, 3, 128
	addi	4, 4, 128
	subi	5, 5, 128
	bdnz	.Lcopy_quad
.Lcopy_pair:
	cmplwi	5, 64
	blt	.Lcopy_single
	LINE_PAIR 0, 12, 0
	addi	3, 3, 64
	addi	4, 4, 64
	subi	5, 5, 64
.Lcopy_single:
	cmplwi	5, 32
	blt	.Lcopy_multiple_done
44:	dcbz	0, 3
	EX(44b, .Lcopy_quad_fault)
45:	lmw	24, 0(4)
	EX(45b, .Lcopy_quad_fault)
46:	stmw	24, 0(3)
	EX(46b, .Lcopy_quad_fault)
	addi	3, 3, 32
	addi	4, 4, 32
	subi	5, 5, 32
.Lcopy_multiple_done:
	lmw	16, 16(1)
	addi	1, 1, 80
.Lcopy_half_lines:
	srwi.	7, 5, 5
	beq	.Lcopy_tail
	mtctr	7
	li	11, 128			/* touch four lines ahead */
	dcbt	0, 4
.Lcopy_line:
	dcbt	11, 4
60:	dcbz	0, 3
	EX(60b, .Lcopy_write_fault)
	COPY_UNIT 4
	COPY_UNIT 4
	bdnz	.Lcopy_line

.Lcopy_tail:
	/* Fewer than 32 bytes: a 16-, an 8- and a 4-byte unit, each one present or not; a
	 * copy of fewer than 4 bytes goes straight to the bytes. */
	andi.	7, 5, 28
	beq	.Lcopy_tail_bytes
	andi.	7, 5, 16
	beq	52f
	COPY_UNIT 4
52:	andi.	7, 5, 8
	beq	53f
	COPY_UNIT 2
53:	andi.	7, 5, 4
	beq	.Lcopy_tail_bytes
	COPY_UNIT 1
.Lcopy_tail_bytes:
	andi.	7, 5, 3
	beq	.Lcopy_done
	mtctr	7
24:	lbz	0, 0(4)
	EX(24b, .Lcopy_read_fault)
25:	stb	0, 0(3)
	EX(25b, .Lcopy_write_fault)
	addi	3, 3, 1
	addi	4, 4, 1
	subi	5, 5, 1
	bdnz	24b
.Lcopy_done:
	li	3, 0
	blr

/*
 * A read faulted: copy the rest one byte at a time from the start of the unit, so that the
 * result is exact. A read fault here returns what is left; a store fault returns the count
 * the unit had (r6), which starts that many bytes before the end.
 */
.Lcopy_read_fault:
	mr	6, 5
	mtctr	5
26:	lbz	0, 0(4)
	EX(26b, .Lcopy_retry_read_fault)
27:	stb	0, 0(3)
	EX(27b, .Lcopy_retry_write_fault)
	addi	3, 3, 1
	addi	4, 4, 1
	subi	5, 5, 1
	bdnz	26b
	li	3, 0
	blr
.Lcopy_retry_read_fault:
	mr	4, 5
	b	.Lcopy_fault_out
.Lcopy_retry_write_fault:
	subf	3, 6, 3
	add	3, 3, 5
	mr	4, 6
	b	.Lcopy_fault_out
/*
 * A fault in the four-line loop: the registers come back and the same unit is done again by
 * the half-line loop, which faults at the same place and counts as it always does (the
 * unit's dcbz and stores may have been partly done; they are done again).
 */
.Lcopy_quad_fault:
	lmw	16, 16(1)
	addi	1, 1, 80
	b	.Lcopy_half_lines
/* A store faulted: nothing of the unit counts as copied. */
.Lcopy_write_fault:
	mr	4, 5
/* r3 = the first byte not copied, r4 = the bytes not copied from there to the end. */
.Lcopy_fault_out:
	beq	7, 1f
	mr	3, 4
	blr
1:	mr	5, 4
	b	copy_from_user_zero_tail
	.size	__copy_tofrom_user, . - __copy_tofrom_user

/*
 * The signal frames' blocks of whole words, each in straight lines of load- and store-multiples
 * through r14-r31 (18 words at most per instruction), with no count to walk. One side is user
 * memory the caller has range-checked, word-aligned like the kernel side (lmw and stmw take an
 * alignment interrupt on any other address); only its accesses can fault. Each returns r3 = 0,
 * or -EFAULT (-14) when an access faulted, and then an unknown part of the blocks has moved:
 * for blocks that succeed or fail as a whole.
 *
 * __mcontext_words_out(r3 = mc, r4 = regs, r5 = fp, r6 = msr, r7 = spefscr): the 184 register
 * bytes (18 + 18 + 10 words) at mc, with msr in place of the MSR word at mc + 132, the 264
 * floating-point bytes (18 + 18 + 18 + 12) at mc + 192 and spefscr at mc + 600.
 * __mcontext_words_in(r3 = regs, r4 = mc, r5 = fp): 176 register bytes (18 + 18 + 8) from mc
 * and the 264 floating-point bytes from mc + 192.
 * __spe_words_out(r3 = spe, r4 = upper, r5 = acc): the 128 bytes of upper halves (18 + 14) at
 * spe and the 8 accumulator bytes at spe + 128; __spe_words_in(r3 = upper, r4 = spe, r5 = acc)
 * reads them back.
 * __sigcontext_words_out(r3 = to, r4 = from) and __sigcontext_words_in(r3 = to, r4 = from):
 * 5 words.
 */
.macro WORDS_OUT reg, from, base, to
	lmw	\reg, \from(\base)
1:	stmw	\reg, \to(3)
	EX(1b, .Lwords_fault)
.endm
.macro WORDS_IN reg, from, to, base
1:	lmw	\reg, \from(4)
	EX(1b, .Lwords_fault)
	stmw	\reg, \to(\base)
.endm

_GLOBAL(__mcontext_words_out)
	stwu	1, -80(1)
	stmw	14, 8(1)
	WORDS_OUT 14, 0, 4, 0
	WORDS_OUT 14, 72, 4, 72
	WORDS_OUT 22, 144, 4, 144
	WORDS_OUT 14, 0, 5, 192
	WORDS_OUT 14, 72, 5, 264
	WORDS_OUT 14, 144, 5, 336
	WORDS_OUT 20, 216, 5, 408
1:	stw	6, 132(3)
	EX(1b, .Lwords_fault)
2:	stw	7, 600(3)
	EX(2b, .Lwords_fault)
	b	.Lwords_done
	.size	__mcontext_words_out, . - __mcontext_words_out

_GLOBAL(__mcontext_words_in)
	stwu	1, -80(1)
	stmw	14, 8(1)
	WORDS_IN 14, 0, 0, 3
	WORDS_IN 14, 72, 72, 3
	WORDS_IN 24, 144, 144, 3
	WORDS_IN 14, 192, 0, 5
	WORDS_IN 14, 264, 72, 5
	WORDS_IN 14, 336, 144, 5
	WORDS_IN 20, 408, 216, 5
	b	.Lwords_done
	.size	__mcontext_words_in, . - __mcontext_words_in

_GLOBAL(__spe_words_out)
	stwu	1, -80(1)
	stmw	14, 8(1)
	WORDS_OUT 14, 0, 4, 0
	WORDS_OUT 18, 72, 4, 72
	WORDS_OUT 30, 0, 5, 128
	b	.Lwords_done
	.size	__spe_words_out, . - __spe_words_out

_GLOBAL(__spe_words_in)
	stwu	1, -80(1)
	stmw	14, 8(1)
	WORDS_IN 14, 0, 0, 3
	WORDS_IN 18, 72, 72, 3
	WORDS_IN 30, 128, 0, 5
	b	.Lwords_done
	.size	__spe_words_in, . - __spe_words_in

_GLOBAL(__sigcontext_words_in)
	stwu	1, -80(1)
	stmw	14, 8(1)
	WORDS_IN 27, 0, 0, 3
	b	.Lwords_done
	.size	__sigcontext_words_in, . - __sigcontext_words_in

_GLOBAL(__sigcontext_words_out)
	stwu	1, -80(1)
	stmw	14, 8(1)
	WORDS_OUT 27, 0, 4, 0
.Lwords_done:
	lmw	14, 8(1)
	addi	1, 1, 80
	li	3, 0
	blr
.Lwords_fault:
	lmw	14, 8(1)
	addi	1, 1, 80
	li	3, -14
	blr
	.size	__sigcontext_words_out, . - __sigcontext_words_out

/*
 * __arch_clear_user(r3 = a, r4 = n) -> r3 = bytes not cleared.
 *
 * r3 is the running pointer and r8 the end; every fault returns r8 - r3, the bytes from the
 * faulting store to the end. Each store's address is the running pointer, so the count is
 * exact (the first word store's fault gives n).
 */
_GLOBAL(__arch_clear_user)
	li	0, 0
	add	8, 3, 4
	cmplwi	4, 4
	bge	.Lclear_words
	cmplwi	4, 0
	beq	.Lclear_done
	mtctr	4
1:	stb	0, 0(3)
	EX(1b, .Lclear_fault)
	addi	3, 3, 1
	bdnz	1b
	li	3, 0
	blr
.Lclear_words:
2:	stw	0, 0(3)			/* unaligned when a is */
	EX(2b, .Lclear_fault)
	cmplwi	4, 4
	beq	.Lclear_done
	rlwinm	3, 3, 0, 0, 29		/* on from the aligned word after the first store's */
	addi	3, 3, 4
	/* Words up to the next line boundary. */
3:	andi.	9, 3, 31
	beq	4f
	subf	9, 3, 8
	cmplwi	9, 4
	blt	7f
5:	stw	0, 0(3)
	EX(5b, .Lclear_fault)
	addi	3, 3, 4
	b	3b
	/* Whole lines. */
4:	subf	9, 3, 8
	srwi.	9, 9, 5
	beq	6f
	mtctr	9
8:	dcbz	0, 3
	EX(8b, .Lclear_fault)
	addi	3, 3, 32
	bdnz	8b
	/* Words, then bytes. */
6:	subf	9, 3, 8
	cmplwi	9, 4
	blt	7f
9:	stw	0, 0(3)
	EX(9b, .Lclear_fault)
	addi	3, 3, 4
	b	6b
7:	cmplw	3, 8
	bge	.Lclear_done
10:	stb	0, 0(3)
	EX(10b, .Lclear_fault)
	addi	3, 3, 1
	b	7b
.Lclear_done:
	li	3, 0
	blr
.Lclear_fault:
	subf	3, 3, 8
	blr
	.size	__arch_clear_user, . - __arch_clear_user

/*
 * Single user accesses: __get_user_N(r3 = kernel destination, r4 = user source) and
 * __put_user_N(r3 = user destination, r4 = value, or for 8 bytes its kernel address) -> 0 or
 * -EFAULT (-14). A faulting read stores nothing.
 */
_GLOBAL(__get_user_1)
1:	lbz	5, 0(4)
	EX(1b, .Luser_fault)
	stb	5, 0(3)
	li	3, 0
	blr
_GLOBAL(__get_user_2)
1:	lhz	5, 0(4)
	EX(1b, .Luser_fault)
	sth	5, 0(3)
	li	3, 0
	blr
_GLOBAL(__get_user_4)
1:	lwz	5, 0(4)
	EX(1b, .Luser_fault)
	stw	5, 0(3)
	li	3, 0
	blr
_GLOBAL(__get_user_8)
1:	lwz	5, 0(4)
	EX(1b, .Luser_fault)
2:	lwz	6, 4(4)
	EX(2b, .Luser_fault)
	stw	5, 0(3)
	stw	6, 4(3)
	li	3, 0
	blr
/*
 * __mcontext_kept_in(r3 = to, r4 = mc): a machine context's MSR word (mc + 132) and SPEFSCR
 * word (mc + 600) into to[0] and to[1], both read before either is stored.
 */
_GLOBAL(__mcontext_kept_in)
1:	lwz	5, 132(4)
	EX(1b, .Luser_fault)
2:	lwz	6, 600(4)
	EX(2b, .Luser_fault)
	stw	5, 0(3)
	stw	6, 4(3)
	li	3, 0
	blr
_GLOBAL(__put_user_1)
1:	stb	4, 0(3)
	EX(1b, .Luser_fault)
	li	3, 0
	blr
_GLOBAL(__put_user_2)
1:	sth	4, 0(3)
	EX(1b, .Luser_fault)
	li	3, 0
	blr
_GLOBAL(__put_user_4)
1:	stw	4, 0(3)
	EX(1b, .Luser_fault)
	li	3, 0
	blr
_GLOBAL(__put_user_8)
	lwz	5, 0(4)
	lwz	6, 4(4)
1:	stw	5, 0(3)
	EX(1b, .Luser_fault)
2:	stw	6, 4(3)
	EX(2b, .Luser_fault)
	li	3, 0
	blr
.Luser_fault:
	li	3, -14
	blr
