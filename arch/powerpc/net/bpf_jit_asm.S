/*
 * Packet loads of compiled classic filters (bpf_jit_comp.cpp). Generated code calls them
 * with blrl and:
 *   r3 the socket buffer, r4 A, r5 X, r6 the offset, r14 the linear data, r15 its length.
 * They return the value in r4 (in r5 for the IP header length) and keep r3 to r5 otherwise.
 * On error they return r3 = 0 with the less-than bit of cr0 set, and the caller branches to
 * its exit, so the filter returns 0; on success that bit is clear. r0 and r6 to r12 and the
 * other condition fields are theirs to use.
 *
 * The caller has a frame of its own (it calls us), so its word at 4(r1) is the place for
 * our return address; the slow paths then build a small frame for the C calls they make:
 * back chain, the callee's link word, r3, A and X, and a 4-byte slot for copied bytes.
 */
#include <asm/ppc_asm.h>

#define HELPER_FRAME 32
#define SAVE_SKB 8
#define SAVE_A 12
#define SAVE_X 16
#define SCRATCH 20

	.text

/* A failed load: r3 = 0, cr0 less-than set. */
bpf_jit_load_error:
	li	3, -1
	cmpwi	3, 0
	li	3, 0
	blr
	.size	bpf_jit_load_error, . - bpf_jit_load_error

/* The slow paths' frame: our return address into the caller's frame, then r3 to r5. */
.macro FRAME_IN
	mflr	0
	stw	0, 4(1)
	stwu	1, -HELPER_FRAME(1)
	stw	3, SAVE_SKB(1)
	stw	4, SAVE_A(1)
	stw	5, SAVE_X(1)
.endm

/* Calls `fn` (arguments set) and brings r3 to r5 and the return address back; the result
 * is in r7 and the frame stays, for the copied bytes. */
.macro FRAME_CALL fn
	bl	\fn
	mr	7, 3
	lwz	0, HELPER_FRAME + 4(1)
	mtlr	0
	lwz	3, SAVE_SKB(1)
	lwz	4, SAVE_A(1)
	lwz	5, SAVE_X(1)
.endm

/*
 * One helper: `size` bytes, which `load` (displacement form) or `loadx` (indexed form) reads
 * into `reg`; `fix` turns the byte of the IP header length into X (empty for the others).
 */
.macro LOAD_HELPER name, size, load, loadx, reg, fix
_GLOBAL(\name)
	cmpwi	6, 0
	blt	\name\()_negative_offset
_GLOBAL(\name\()_positive_offset)
	/* Bytes left after the offset in the linear part; fewer than size: slow path. */
	subf	7, 6, 15
	cmpwi	7, \size
	blt	1f
	\loadx	\reg, 14, 6
	\fix
	blr
1:	/* Copied out of the buffer into the scratch slot. */
	FRAME_IN
	mr	4, 6
	addi	5, 1, SCRATCH
	li	6, \size
	FRAME_CALL bpf_jit_skb_copy_bits
	cmpwi	7, 0
	blt	2f
	\load	\reg, SCRATCH(1)
	\fix
	addi	1, 1, HELPER_FRAME
	blr
2:	addi	1, 1, HELPER_FRAME
	b	bpf_jit_load_error
_GLOBAL(\name\()_negative_offset)
	/* Below the link-layer window: no pointer can be had. */
	lis	7, -0x20
	cmpw	6, 7
	blt	bpf_jit_load_error
	FRAME_IN
	mr	4, 6
	li	5, \size
	FRAME_CALL bpf_jit_skb_neg_pointer
	addi	1, 1, HELPER_FRAME
	cmplwi	7, 0
	beq	bpf_jit_load_error
	\load	\reg, 0(7)
	\fix
	blr
	.size	\name, . - \name
.endm

.macro NOFIX
.endm
/* X = (byte & 0xf) * 4 */
.macro MSHFIX
	rlwinm	5, 5, 2, 26, 29
.endm

	LOAD_HELPER bpf_jit_load_word, 4, lwz, lwzx, 4, NOFIX
	LOAD_HELPER bpf_jit_load_half, 2, lhz, lhzx, 4, NOFIX
	LOAD_HELPER bpf_jit_load_byte, 1, lbz, lbzx, 4, NOFIX
	LOAD_HELPER bpf_jit_load_iphdr_len, 1, lbz, lbzx, 5, MSHFIX
