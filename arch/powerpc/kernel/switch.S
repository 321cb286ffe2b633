/*
 * The context switch and the SPE register hand-over of the e500.
 *
 * A switched-out task keeps a switch frame on its kernel stack, laid out as an
 * exception_frame (asm/ptrace.h): r14-r31 in the gpr slots, the address to resume at in the
 * nip slot, its MSR and CR. thread_state.kernel_sp points at it. The volatile registers need
 * no saving: switch_kernel_stack is an ordinary call for its callers; r13 is the same in every
 * task's kernel code (head_e500.S).
 */
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>

#define MSR_FP_SPE_HI 0x0200	/* MSR_SPE >> 16 */

	.section .text.arch_switch_to, "ax"
/*
 * arch_switch_to(prev task, next task) -> previous task, with external interrupts off and prev
 * the running task (r2). When nothing is left to do before the stacks change hands, it goes
 * straight on to switch_kernel_stack; otherwise arch_switch_to_slow (process.cpp) does that
 * work and the same switch: interrupts found on (a warning there), a debug control with
 * internal debug mode in either task (the registers follow the task), or a facility in the
 * outgoing task's user MSR that must be saved to its thread_state.
 */
	.globl	_ZN5varnu14arch_switch_toEPNS_11task_structES1_
_ZN5varnu14arch_switch_toEPNS_11task_structES1_:
	mfmsr	11
	andi.	11, 11, MSR_EE
	bne-	arch_switch_to_slow
	lwz	11, TASK_THREAD + THREAD_DBCR0(2)
	lwz	12, TASK_THREAD + THREAD_DBCR0(4)
	or	11, 11, 12
	andis.	11, 11, DBCR0_IDM@h
	bne-	arch_switch_to_slow
	lwz	11, TASK_THREAD + THREAD_REGS(3)
	cmpwi	11, 0
	beq	1f
	lwz	11, (FRAME_MSR - FRAME_REGS)(11)
	lis	12, _ZN5varnu24msr_facilities_availableE@ha
	lwz	12, _ZN5varnu24msr_facilities_availableE@l(12)
	and.	11, 11, 12
	bne-	arch_switch_to_slow
1:	addi	3, 3, TASK_THREAD
	addi	4, 4, TASK_THREAD
	/* On into switch_kernel_stack, which follows in the same section. */

/*
 * switch_kernel_stack(prev thread_state, next thread_state) -> previous task. Runs with
 * external interrupts disabled: between SPRG3 and r1 the two must not be seen apart by an
 * exception that trusts them (the level prologs only read the stack limit).
 */
_GLOBAL(switch_kernel_stack)
	stwu	1, -FRAME_SIZE(1)
	mflr	0
	stw	0, FRAME_SIZE + FRAME_LR_SAVE(1)	/* the caller's LR slot */
	stw	0, FRAME_NIP(1)
	stmw	14, FRAME_GPR(14)(1)
	mfcr	12
	stw	12, FRAME_CCR(1)
	mfspr	0, SPRN_SPEFSCR
	stw	0, THREAD_SPEFSCR(3)
	/* FP and SPE leave with the outgoing task: the next one enables them by its own fault. */
	mfmsr	11
	lis	0, MSR_FP_SPE_HI
	ori	0, 0, MSR_FP
	and.	12, 11, 0
	beq	1f
	andc	11, 11, 0
	mtmsr	11
	isync
1:	stw	11, FRAME_MSR(1)
	stw	1, THREAD_KSP(3)

	mtspr	SPRN_SPRG3, 4
	lwz	1, THREAD_KSP(4)
	addi	3, 3, THREAD_TO_TASK
	addi	2, 4, THREAD_TO_TASK
	lwz	0, THREAD_SPEFSCR(4)
	mtspr	SPRN_SPEFSCR, 0

	lwz	12, FRAME_CCR(1)
	mtcrf	0xff, 12
	lmw	14, FRAME_GPR(14)(1)
	lwz	0, FRAME_NIP(1)
	mtlr	0
	addi	1, 1, FRAME_SIZE
	blr

/* A new task's first switch returns into child_first_return or kthread_first_return
 * (syscall_dispatch.S). */

/*
 * spe_save_upper(task): the live SPE state (upper halves of r0-r31, the accumulator) into
 * the task's thread_state; clears MSR[SPE] in its saved user MSR so that its next SPE
 * instruction reloads. MSR[SPE] must be on. Kernel code never uses the upper halves, so
 * they still hold what the task left there.
 */
	.section .text.spe_save_upper, "ax"
_GLOBAL(spe_save_upper)
	addi	5, 3, TASK_THREAD + THREAD_SPE_UPPER
	.irp	n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	evstwwe	\n, 4*\n(5)
	.endr
	addi	6, 3, TASK_THREAD + THREAD_SPE_ACC
	evxor	7, 7, 7
	evmwumiaa 7, 7, 7		/* r7 = ACC + 0 * 0; ACC unchanged */
	evstdd	7, 0(6)
	lwz	4, TASK_THREAD + THREAD_REGS(3)
	cmpwi	4, 0
	beqlr
	lwz	5, (FRAME_MSR - FRAME_REGS)(4)
	rlwinm	5, 5, 0, 7, 5		/* clear MSR_SPE (bit 6) */
	stw	5, (FRAME_MSR - FRAME_REGS)(4)
	blr

/*
 * spe_load_upper(task): the task's SPE state from its thread_state into the registers, for
 * its return to user mode; sets MSR[SPE] live and in its saved user MSR and marks it an SPE
 * user. The lower halves of every register are kept (evmergelo).
 */
	.section .text.spe_load_upper, "ax"
_GLOBAL(spe_load_upper)
	mfmsr	5
	oris	5, 5, MSR_FP_SPE_HI
	mtmsr	5
	isync
	li	5, 1
	stw	5, TASK_THREAD + THREAD_SPE_USED(3)
	lwz	6, TASK_THREAD + THREAD_REGS(3)
	cmpwi	6, 0
	beq	1f
	lwz	5, (FRAME_MSR - FRAME_REGS)(6)
	oris	5, 5, MSR_FP_SPE_HI
	stw	5, (FRAME_MSR - FRAME_REGS)(6)
1:	addi	6, 3, TASK_THREAD + THREAD_SPE_ACC
	evldd	4, 0(6)
	evmra	4, 4			/* ACC <- r4 */
	addi	3, 3, TASK_THREAD + THREAD_SPE_UPPER
	.irp	n, 0,1,2,3,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lwz	4, 4*\n(3)
	evmergelo \n, 4, \n
	.endr
	lwz	5, 4*4(3)		/* r4 last, through r5 (lwz leaves r5's upper half) */
	evmergelo 4, 5, 4
	blr

/*
 * irq_stack_call(arg, fn, stack base): runs fn(arg) on the 8 KB stack at `stack base`, with
 * the task's stack_limit moved to it for the duration (the prologs' overflow check follows
 * the stack in use). The frame at the stack's top - 16 chains back to the interrupted
 * stack, so that a stack walk crosses over; its word 2 keeps the task's stack_limit.
 */
	.section .text.irq_stack_call, "ax"
_GLOBAL(irq_stack_call)
	mflr	0
	stw	0, 4(1)
	mfspr	6, SPRN_SPRG3
	lwz	7, THREAD_STACK_LIMIT(6)
	addi	8, 5, 8192 - 16
	stw	1, 0(8)
	stw	7, 8(8)
	mr	1, 8
	stw	5, THREAD_STACK_LIMIT(6)
	mtctr	4
	bctrl
	mfspr	6, SPRN_SPRG3
	lwz	7, 8(1)
	stw	7, THREAD_STACK_LIMIT(6)
	lwz	1, 0(1)
	lwz	0, 4(1)
	mtlr	0
	blr
