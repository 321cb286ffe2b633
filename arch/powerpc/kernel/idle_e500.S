/*
 * e500_doze_idle: the board's power-save routine. Entered with external interrupts off from
 * the idle step; it never returns by falling through. The interrupt that wakes the core sees
 * the napping flag in its entry code and returns to the saved LR with the saved r1, so at
 * the wait both must be the caller's own: the cache flush of the nap case runs in a frame
 * that is gone again before the mode is set.
 */
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/reg.h>

	.section .text.e500_doze_idle, "ax"
_GLOBAL(e500_doze_idle)
	lis	4, powersave_nap_value@ha
	lwz	4, powersave_nap_value@l(4)
	lis	3, HID0_DOZE@h
	cmpwi	4, 0
	beq	1f
	mflr	0
	stw	0, 4(1)
	stwu	1, -16(1)
	bl	l1_dcache_flush
	addi	1, 1, 16
	lwz	0, 4(1)
	mtlr	0
	lis	3, HID0_NAP@h
1:	lwz	4, TASK_LOCAL_FLAGS(2)
	ori	4, 4, TLF_NAPPING
	stw	4, TASK_LOCAL_FLAGS(2)
	isync
	mfspr	4, SPRN_HID0
	rlwinm	4, 4, 0, 11, 7		/* DOZE, NAP and SLEEP off */
	or	4, 4, 3
	mtspr	SPRN_HID0, 4
	isync
	/* EE together with WE: no interrupt slips in between the decision and the wait. */
	mfmsr	4
	ori	4, 4, MSR_EE
	oris	4, 4, MSR_WE@h
	sync
	mtmsr	4
	isync
2:	b	2b
