/*
 * The shared returns of the functions built for the least size (scripts/multiple-words.py
 * rewrites their returns to branch here): r11 holds the frame's top, the caller's stack
 * pointer. Each entry reloads rN..r31 from the words just below it (where the prologue's
 * stmw put them), the return address from the caller's frame (where the prologue put it),
 * releases the frame and returns to the function's caller, as the function's own five
 * instructions did. Nothing here may touch r3/r4 (the function's result).
 */
#include <asm/ppc_asm.h>

	.text

_GLOBAL(__varnu_frame_return_14)
	lmw	14, -72(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_15)
	lmw	15, -68(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_16)
	lmw	16, -64(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_17)
	lmw	17, -60(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_18)
	lmw	18, -56(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_19)
	lmw	19, -52(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_20)
	lmw	20, -48(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_21)
	lmw	21, -44(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_22)
	lmw	22, -40(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_23)
	lmw	23, -36(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_24)
	lmw	24, -32(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_25)
	lmw	25, -28(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_26)
	lmw	26, -24(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_27)
	lmw	27, -20(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_28)
	lmw	28, -16(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_29)
	lmw	29, -12(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_30)
	lmw	30, -8(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

_GLOBAL(__varnu_frame_return_31)
	lmw	31, -4(11)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr

/* A frame with no register saved. */
_GLOBAL(__varnu_frame_return)
	lwz	0, 4(11)
	mtlr	0
	mr	1, 11
	blr
