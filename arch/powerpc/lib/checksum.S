/*
 * The Internet checksum's partial sums: big-endian 32-bit words added with the carry kept in
 * XER[CA] along an add-extended chain and brought back once at the end (addze). A sum of
 * 32-bit words taken at even offsets folds to the same 16-bit value as the sum of the 16-bit
 * words, which is all that the partial sum promises.
 */
#include <asm/ppc_asm.h>
#include <asm/extable.h>

	.text

/* __csum_partial(r3 = buf, r4 = len, r5 = sum) -> r3 = partial sum. */
_GLOBAL(__csum_partial)
	addic	0, 5, 0			/* r0 = sum, carry clear */
	cmplwi	4, 4
	blt	.Lcsum_tail
	andi.	7, 3, 2
	beq	1f
	lhz	7, 0(3)			/* a half-word brings the buffer to a word boundary */
	addi	3, 3, 2
	subi	4, 4, 2
	adde	0, 0, 7
1:	rlwinm.	7, 4, 30, 30, 31	/* (len >> 2) & 3 single words */
	beq	2f
	mtctr	7
3:	lwz	7, 0(3)
	addi	3, 3, 4
	adde	0, 0, 7
	bdnz	3b
2:	srwi.	7, 4, 4			/* then groups of four */
	beq	.Lcsum_tail
	mtctr	7
4:	lwz	7, 0(3)
	lwz	8, 4(3)
	lwz	9, 8(3)
	lwz	10, 12(3)
	adde	0, 0, 7
	adde	0, 0, 8
	adde	0, 0, 9
	adde	0, 0, 10
	addi	3, 3, 16
	bdnz	4b
.Lcsum_tail:
	andi.	7, 4, 2
	beq	5f
	lhz	7, 0(3)
	addi	3, 3, 2
	adde	0, 0, 7
5:	andi.	7, 4, 1
	beq	6f
	lbz	7, 0(3)
	slwi	7, 7, 8			/* the high byte of a 16-bit unit */
	adde	0, 0, 7
6:	addze	3, 0			/* cannot carry again: the chain never ends at ~0 with a carry */
	blr
	.size	__csum_partial, . - __csum_partial

/*
 * csum_partial_copy_generic(r3 = src, r4 = dst, r5 = len, r6 = sum, r7 = src_err,
 * r8 = dst_err) -> r3 = partial sum of the bytes copied, summed by their offset from src.
 * A faulting read stores -EFAULT through src_err, a faulting store through dst_err (when
 * the pointer is not null); the sum is then meaningless.
 *
 * Copies of two lines or more first bring the destination to a line boundary with single
 * bytes, then move whole lines with dcbz on each destination line (never read from memory
 * before it is overwritten) and the source touched four lines ahead. The head's bytes are
 * summed by the parity of their offset. After an odd head the rest is summed from zero as
 * if it started at offset 0 and turned by 8 bits before the head's sum is added back;
 * cr1.eq holds "no odd head" across the loop.
 */
_GLOBAL(csum_partial_copy_generic)
	addic	0, 6, 0
	crset	4*1+2			/* cr1.eq: no turn */
	cmplwi	5, 64
	blt	.Lcopy_csum_groups
	neg	9, 4			/* not subfic: the carry bit belongs to the sum */
	andi.	9, 9, 31		/* head bytes to the line boundary */
	beq	.Lcopy_csum_lines
	subf	5, 9, 5
	andi.	10, 9, 1
	mcrf	1, 0			/* cr1.eq: head even */
	mtctr	9
	li	11, 8			/* shift of the byte at an even offset */
17:	lbz	10, 0(3)
	EX(17b, .Lcopy_csum_src_fault)
18:	stb	10, 0(4)
	EX(18b, .Lcopy_csum_dst_fault)
	slw	10, 10, 11
	adde	0, 0, 10
	xori	11, 11, 8
	addi	3, 3, 1
	addi	4, 4, 1
	bdnz	17b
	beq	1, .Lcopy_csum_lines	/* even head: the rest keeps its parity, sum on */
	addze	0, 0
	addze	6, 0			/* r6: incoming sum plus the head, no carry left */
	li	0, 0
	addic	0, 0, 0			/* the rest from zero, carry clear */
.Lcopy_csum_lines:
	srwi.	9, 5, 5
	beq	.Lcopy_csum_groups
	mtctr	9
19:	addi	9, 3, 128
	dcbt	0, 9
20:	dcbz	0, 4
	EX(20b, .Lcopy_csum_dst_fault)
21:	lwz	9, 0(3)
	EX(21b, .Lcopy_csum_src_fault)
22:	lwz	10, 4(3)
	EX(22b, .Lcopy_csum_src_fault)
23:	lwz	11, 8(3)
	EX(23b, .Lcopy_csum_src_fault)
24:	lwz	12, 12(3)
	EX(24b, .Lcopy_csum_src_fault)
25:	stw	9, 0(4)
	EX(25b, .Lcopy_csum_dst_fault)
26:	stw	10, 4(4)
	EX(26b, .Lcopy_csum_dst_fault)
27:	stw	11, 8(4)
	EX(27b, .Lcopy_csum_dst_fault)
28:	stw	12, 12(4)
	EX(28b, .Lcopy_csum_dst_fault)
	adde	0, 0, 9
	adde	0, 0, 10
	adde	0, 0, 11
	adde	0, 0, 12
29:	lwz	9, 16(3)
	EX(29b, .Lcopy_csum_src_fault)
30:	lwz	10, 20(3)
	EX(30b, .Lcopy_csum_src_fault)
31:	lwz	11, 24(3)
	EX(31b, .Lcopy_csum_src_fault)
32:	lwz	12, 28(3)
	EX(32b, .Lcopy_csum_src_fault)
33:	stw	9, 16(4)
	EX(33b, .Lcopy_csum_dst_fault)
34:	stw	10, 20(4)
	EX(34b, .Lcopy_csum_dst_fault)
35:	stw	11, 24(4)
	EX(35b, .Lcopy_csum_dst_fault)
36:	stw	12, 28(4)
	EX(36b, .Lcopy_csum_dst_fault)
	adde	0, 0, 9
	adde	0, 0, 10
	adde	0, 0, 11
	adde	0, 0, 12
	addi	3, 3, 32
	addi	4, 4, 32
	bdnz	19b
	rlwinm	5, 5, 0, 27, 31		/* len & 31 */
.Lcopy_csum_groups:
	srwi.	9, 5, 4
	beq	.Lcopy_csum_words
	mtctr	9
1:	lwz	9, 0(3)
	EX(1b, .Lcopy_csum_src_fault)
2:	lwz	10, 4(3)
	EX(2b, .Lcopy_csum_src_fault)
3:	lwz	11, 8(3)
	EX(3b, .Lcopy_csum_src_fault)
4:	lwz	12, 12(3)
	EX(4b, .Lcopy_csum_src_fault)
5:	stw	9, 0(4)
	EX(5b, .Lcopy_csum_dst_fault)
6:	stw	10, 4(4)
	EX(6b, .Lcopy_csum_dst_fault)
7:	stw	11, 8(4)
	EX(7b, .Lcopy_csum_dst_fault)
8:	stw	12, 12(4)
	EX(8b, .Lcopy_csum_dst_fault)
	adde	0, 0, 9
	adde	0, 0, 10
	adde	0, 0, 11
	adde	0, 0, 12
	addi	3, 3, 16
	addi	4, 4, 16
	bdnz	1b
.Lcopy_csum_words:
	rlwinm.	9, 5, 30, 30, 31
	beq	.Lcopy_csum_tail
	mtctr	9
9:	lwz	9, 0(3)
	EX(9b, .Lcopy_csum_src_fault)
10:	stw	9, 0(4)
	EX(10b, .Lcopy_csum_dst_fault)
	adde	0, 0, 9
	addi	3, 3, 4
	addi	4, 4, 4
	bdnz	9b
.Lcopy_csum_tail:
	andi.	9, 5, 2
	beq	12f
11:	lhz	9, 0(3)
	EX(11b, .Lcopy_csum_src_fault)
13:	sth	9, 0(4)
	EX(13b, .Lcopy_csum_dst_fault)
	adde	0, 0, 9
	addi	3, 3, 2
	addi	4, 4, 2
12:	andi.	9, 5, 1
	beq	14f
15:	lbz	9, 0(3)
	EX(15b, .Lcopy_csum_src_fault)
16:	stb	9, 0(4)
	EX(16b, .Lcopy_csum_dst_fault)
	slwi	9, 9, 8
	adde	0, 0, 9
14:	addze	3, 0
	beqlr	1			/* no odd head: nothing set aside */
	rotlwi	3, 3, 8
	addc	3, 3, 6
	addze	3, 3
	blr
.Lcopy_csum_src_fault:
	cmplwi	7, 0
	beq	1f
	li	9, -14
	stw	9, 0(7)
1:	addze	3, 0
	blr
.Lcopy_csum_dst_fault:
	cmplwi	8, 0
	beq	1f
	li	9, -14
	stw	9, 0(8)
1:	addze	3, 0
	blr
	.size	csum_partial_copy_generic, . - csum_partial_copy_generic
