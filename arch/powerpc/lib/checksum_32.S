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
6:	addze	3, 0
	blr
	.size	__csum_partial, . - __csum_partial

/*
 * csum_partial_copy_generic(r3 = src, r4 = dst, r5 = len, r6 = sum, r7 = src_err,
 * r8 = dst_err) -> r3 = partial sum of the bytes copied, summed by their offset from src.
 * A faulting read stores -EFAULT through src_err, a faulting store through dst_err (when
 * the pointer is not null); the sum is then meaningless.
 */
_GLOBAL(csum_partial_copy_generic)
	addic	0, 6, 0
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
