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
