/*
 * The shared entries and returns of the functions built for the least size
 * (scripts/multiple-words.py rewrites their prologues and returns to call and branch here).
 *
 * __varnu_frame_enter_N: r0 holds the return address (the function's mflr 0 ran before the
 * call), r12 minus the frame's size. It stores the return address in the caller's frame,
 * pushes the frame with its back chain and saves rN..r31 at the frame's top, as the
 * function's own three instructions did; r3..r10 (the arguments) are left alone.
 *
 * __varnu_frame_return_N: r11 holds the frame's top, the caller's stack pointer. It reloads
 * rN..r31 from the words just below it, the return address from the caller's frame, releases
 * the frame and returns to the function's caller, as the function's own five instructions
 * did; r3/r4 (the result) are left alone. __varnu_frame_return does the same for a frame
 * with no register saved.
 *
 * __varnu_frame_enter_N_F and __varnu_frame_return_N_F are the same for one frame size F (a
 * multiple of 16 up to FRAME_STUB_MAX): the function calls the entry with only r0 set, and
 * branches to the return with nothing set, so each place is one instruction, not two, and
 * the code runs two instructions fewer on entry and one on return. N = 32 is a frame with no
 * register saved: its entry stands for the function's own two stores (one word where there
 * were two, for two instructions more at run time: such functions never or rarely run, and
 * calling the entry frees their link register for scripts/outline.py). Each is in a section
 * of its own: the link keeps those that a function names.
 */
#include <asm/ppc_asm.h>

	.text

.macro frame_enter_return n
_GLOBAL(__varnu_frame_enter_\n)
	stw	0, 4(1)
	mr	11, 1
	stwux	1, 1, 12
	stmw	\n, -(4 * (32 - \n))(11)
	blr

_GLOBAL(__varnu_frame_return_\n)
	lmw	\n, -(4 * (32 - \n))(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr
.endm

.irp n, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
	frame_enter_return \n
.endr

_GLOBAL(__varnu_frame_return)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

/* The frames of one size, each piece a function in a section of its own. */
.macro frame_piece name
	.section .text.\name, "ax", @progbits
	.p2align 2
	.globl \name
	.type \name, @function
\name:
.endm

.macro frame_enter_at n, f
	frame_piece __varnu_frame_enter_\n\()_\f
	stw	0, 4(1)
	stwu	1, -\f(1)
	.if \n < 32
	stmw	\n, (\f - 4 * (32 - \n))(1)
	.endif
	blr
	.size __varnu_frame_enter_\n\()_\f, . - __varnu_frame_enter_\n\()_\f
.endm

.macro frame_return_at n, f
	frame_piece __varnu_frame_return_\n\()_\f
	.if \n < 32
	lmw	\n, (\f - 4 * (32 - \n))(1)
	.endif
	lwz	0, (\f + 4)(1)
	mtlr	0
	addi	1, 1, \f
	blr
	.size __varnu_frame_return_\n\()_\f, . - __varnu_frame_return_\n\()_\f
.endm

/* FRAME_STUB_MAX: scripts/multiple-words.py's FRAME_STUB_MAX. */
.irp f, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256, 272, 288, 304, 320, 336, 352, 368, 384, 400, 416, 432, 448, 464, 480, 496, 512, 528, 544, 560, 576, 592, 608, 624, 640, 656, 672, 688, 704, 720, 736, 752, 768, 784, 800, 816, 832, 848, 864, 880, 896, 912, 928, 944, 960, 976, 992, 1008, 1024
	.irp n, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
		frame_enter_at \n, \f
		frame_return_at \n, \f
	.endr
	frame_enter_at 32, \f
	frame_return_at 32, \f
.endr
