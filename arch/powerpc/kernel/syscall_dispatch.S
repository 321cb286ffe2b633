/*
 * System-call dispatch and the returns from every exception level.
 *
 * A system call arrives from the vector with r1 = its frame on the task's stack top, r2 = the
 * current task, r0 = the number, r3-r8 = the arguments (and the original r3 in the frame) and
 * external interrupts on, at syscall_dispatch or, when the work flags ask for the traced
 * entry (the vector tests them), at syscall_dispatch_traced. The frame is partial (trap 0xc01): r14-r31 are still live in the registers, and every C++ callee
 * keeps them, so only code that hands the full register set to someone (fork, signal
 * delivery, tracing) stores them and clears trap bit 0. The caller's r13 is in the frame
 * (the vector stored it, for kernel code has its own r13) and goes back from there.
 *
 * The work bits are spread over two words of the task record with one bit numbering: the
 * scheduler's and signal code's thread_flags and the entry code's work_flags (asm/work_flags.h),
 * at the fixed offsets TASK_THREAD_FLAGS and TASK_WORK_FLAGS (asm/processor.h; syscall.cpp
 * checks them against the record).
 */
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>

#define NR_SYSCALLS 436
#define ENOSYS 38
#define WF_SIGPENDING 0x0002
#define WF_NEED_RESCHED 0x0004
#define WF_RESTORE_ALL 0x0800
#define WF_NO_ERROR 0x1000
#define WF_ENTRY_WORK 0x8691
#define WF_EXIT_WORK 0xffff
#define WF_PER_CALL 0x1800
#define WF_EXIT_TRACE 0x8791
#define WF_USER_RETURN_WORK 0x606e
#define WF_EXIT_DEBUG 0x4000		/* no flag's: the exit's own mark for the debug control */
#define CR0_SO_HI 0x1000		/* the summary-overflow bit of CR0, upper half */

/* \d <- thread_flags | work_flags of the task in r2; \t is scratch. */
.macro LOAD_WORK_FLAGS d, t
	lwz	\d, TASK_THREAD_FLAGS(2)
	lwz	\t, TASK_WORK_FLAGS(2)
	or	\d, \d, \t
.endm

/*
 * The same for the system-call exit, with WF_EXIT_DEBUG set as well while the task's own
 * debug control is to be loaded (its DBCR0's IDM bit, moved to that bit): a bit that no flag
 * uses, inside WF_EXIT_WORK and outside the masks the slow exit tests, so that one test sends
 * the exit the slow way, whose return loads the task's control.
 */
.macro LOAD_EXIT_FLAGS d, t, u
	lwz	\d, TASK_THREAD_FLAGS(2)
	lwz	\t, TASK_WORK_FLAGS(2)
	lwz	\u, TASK_THREAD + THREAD_DBCR0(2)
	or	\d, \d, \t
	rlwimi	\d, \u, 16, 17, 17
.endm

	.text

/* ------------------------------------------------------------------------------------------
 * syscall_dispatch
 */
_GLOBAL(syscall_dispatch)
	li	9, 0
	stw	9, FRAME_RESULT(1)
.Lsyscall_call:
	cmplwi	0, NR_SYSCALLS
	bge-	.Lsyscall_enosys
	slwi	10, 0, 2
	addis	10, 10, syscall_table@ha
	lwz	10, syscall_table@l(10)
	mtctr	10
	bctrl
	.globl	syscall_exit
syscall_exit:
	/* r3 = the raw result. From here to the rfi nothing may enable interrupts. */
	wrteei	0
	LOAD_EXIT_FLAGS 9, 10, 11
.Lsyscall_exit_work:
	/* An error code (-4095..-1) takes the error branch, the restart codes among them. */
	li	10, -4095
	cmplw	3, 10
	bge-	.Lsyscall_exit_error
	andi.	10, 9, WF_EXIT_WORK
	bne-	.Lsyscall_exit_resched
.Lsyscall_exit_fast:
	stwcx.	0, 0, 1			/* drop any reservation the call left */
	lwz	4, FRAME_LINK(1)
	mtlr	4
	lwz	5, FRAME_CCR(1)
	mtcr	5
	lwz	7, FRAME_NIP(1)
	lwz	8, FRAME_MSR(1)
	mtspr	SPRN_SRR0, 7
	mtspr	SPRN_SRR1, 8
	/*
	 * The registers the convention does not preserve go back cleared: whatever the
	 * handler left in them is the kernel's (stack addresses, the remains of its work).
	 */
	li	0, 0
	mtctr	0
	mtxer	0
	li	4, 0
	li	5, 0
	li	6, 0
	li	7, 0
	li	8, 0
	li	9, 0
	li	10, 0
	li	11, 0
	li	12, 0
	lwz	13, FRAME_GPR(13)(1)
	lwz	2, FRAME_GPR(2)(1)
	lwz	1, FRAME_GPR(1)(1)
	rfi

.Lsyscall_enosys:
	li	3, -ENOSYS
	b	syscall_exit

/* A restart code (-516..-512) goes out only with the signal-pending flag. */
.Lsyscall_exit_error:
	addi	11, 3, 516
	cmplwi	11, 4
	ble-	.Lsyscall_restart_code
.Lsyscall_exit_error_work:
	andi.	10, 9, WF_EXIT_WORK
	bne-	.Lsyscall_exit_resched
	neg	3, 3
	lwz	10, FRAME_CCR(1)
	oris	10, 10, CR0_SO_HI
	stw	10, FRAME_CCR(1)
	b	.Lsyscall_exit_fast

/*
 * The reschedule request alone: the task gives up the processor on the partial frame, as
 * in any sleep of the call (the switch keeps r14-r31), with the result in a frame of its
 * own below the exception frame. A preempted task is running to every reader of its frame,
 * so the frame's words wait as they are. Then the exit tests its work again, masked, with
 * r3 = the raw result: what came in meanwhile (a signal) takes the slow exit, with r6 = r3.
 * r10 = the work bits under WF_EXIT_WORK, WF_EXIT_DEBUG among them.
 * The scheduler's one decision, schedule_core(false), is called without schedule()'s steps
 * around it: a task on its way back to user mode is running (no sleep to prepare: no plug
 * to flush, and no workqueue worker returns to user mode), and the test of the work again is
 * schedule()'s loop on the request.
 */
.Lsyscall_exit_resched:
	mr	6, 3
	cmplwi	10, WF_NEED_RESCHED
	bne-	syscall_slow_exit
	stwu	1, -16(1)
	stw	3, 8(1)
	wrteei	1
	li	3, 0
	bl	_ZN5varnu13schedule_coreEb
	wrteei	0
	lwz	3, 8(1)
	addi	1, 1, 16
	LOAD_EXIT_FLAGS 9, 10, 11
	b	.Lsyscall_exit_work

.Lsyscall_restart_code:
	andi.	10, 9, WF_SIGPENDING
	mr	6, 3
	bne+	syscall_slow_exit
	bl	syscall_restart_unflagged
	/* Still an error (-4, or the code itself when it is none of the restart codes, -515,
	 * or a signal came meanwhile): the range's test again would loop. */
	LOAD_EXIT_FLAGS 9, 10, 11
	b	.Lsyscall_exit_error_work

/*
 * Traced entry: the tracer and seccomp see the full register set and may change the
 * arguments or skip the call (a number of NR_SYSCALLS or more, -1 included); a skipped call
 * returns the frame's r3.
 */
_GLOBAL(syscall_dispatch_traced)
	li	9, 0
	stw	9, FRAME_RESULT(1)
	stmw	14, FRAME_GPR(14)(1)
	li	10, 0xc00
	stw	10, FRAME_TRAP(1)
	bl	syscall_frame_clear_scratch
	addi	3, 1, FRAME_REGS
	bl	syscall_trace_entry
	mr	0, 3
	lwz	3, FRAME_GPR(3)(1)
	lwz	4, FRAME_GPR(4)(1)
	lwz	5, FRAME_GPR(5)(1)
	lwz	6, FRAME_GPR(6)(1)
	lwz	7, FRAME_GPR(7)(1)
	lwz	8, FRAME_GPR(8)(1)
	lmw	14, FRAME_GPR(14)(1)
	cmplwi	0, NR_SYSCALLS
	blt	.Lsyscall_call
	b	syscall_exit

/*
 * The vector saves neither r9-r12 nor CTR and XER: their frame words are stale until this
 * clears them, for a tracer's look at the frame and for every return through it. Uses r10.
 */
syscall_frame_clear_scratch:
	li	10, 0
	stw	10, FRAME_GPR(9)(1)
	stw	10, FRAME_GPR(10)(1)
	stw	10, FRAME_GPR(11)(1)
	stw	10, FRAME_GPR(12)(1)
	stw	10, FRAME_CTR(1)
	stw	10, FRAME_XER(1)
	blr

/*
 * Slow exit: r3 = r6 = the raw result, r9 = the work bits, interrupts off.
 */
syscall_slow_exit:
	andi.	10, 9, WF_RESTORE_ALL
	bne	.Lsyscall_exit_restore_all
	/*
	 * The return goes through the frame: clear its unpreserved words as the fast exit
	 * clears the registers. A call that asks for a restart (-516..-512) keeps r0 and
	 * r4-r8, which the restarted `sc` runs with again; signal delivery decides.
	 */
1:	bl	syscall_frame_clear_scratch
	addi	11, 6, 516
	cmplwi	11, 4
	ble	1f
	stw	10, FRAME_GPR(0)(1)
	stw	10, FRAME_GPR(4)(1)
	stw	10, FRAME_GPR(5)(1)
	stw	10, FRAME_GPR(6)(1)
	stw	10, FRAME_GPR(7)(1)
	stw	10, FRAME_GPR(8)(1)
1:	andi.	10, 9, WF_NO_ERROR
	stw	3, FRAME_RESULT(1)
	bne	2f
	li	10, -4095
	cmplw	3, 10
	blt	2f
	neg	3, 3
	lwz	10, FRAME_CCR(1)
	oris	10, 10, CR0_SO_HI
	stw	10, FRAME_CCR(1)
2:	stw	3, FRAME_GPR(3)(1)
3:	andi.	10, 9, WF_PER_CALL
	beq	5f
	/* Both per-call bits go, atomically: interrupts set other bits of the word. */
	addi	11, 2, TASK_WORK_FLAGS
4:	lwarx	10, 0, 11
	andi.	12, 10, WF_PER_CALL
	andc	10, 10, 12
	stwcx.	10, 0, 11
	bne-	4b
5:	andi.	10, 9, WF_EXIT_TRACE
	/*
	 * A system call's frame returns to user mode (the vector is taken from user mode only,
	 * and a kernel thread reaches the exit only with a program's frame), and interrupts are
	 * off: the user return itself, without exc_return's masking and mode test, and with the
	 * work bits the exit read, which nothing has changed since (interrupts have been off
	 * since, and the per-call bits lie outside WF_USER_RETURN_WORK).
	 */
	beq	.Luser_return_flags
.Lsyscall_exit_trace:
	wrteei	1
	lwz	10, FRAME_TRAP(1)
	andi.	11, 10, 1
	beq	6f
	stmw	14, FRAME_GPR(14)(1)
	rlwinm	10, 10, 0, 0, 30
	stw	10, FRAME_TRAP(1)
6:	addi	3, 1, FRAME_REGS
	bl	syscall_trace_exit
	b	exc_return_full

/*
 * The call rewrote the register set (sigreturn, exec from a kernel thread): the frame holds
 * every register, and a return without work takes them all from it. The per-call bits are
 * among the work bits (WF_RESTORE_ALL is one of them); the work bits the exit read still
 * hold, as above; the trace and the work loop take r14-r31 in the registers, as the other
 * slow exits give them.
 */
.Lsyscall_exit_restore_all:
	addi	11, 2, TASK_WORK_FLAGS
1:	lwarx	10, 0, 11
	andi.	12, 10, WF_PER_CALL
	andc	10, 10, 12
	stwcx.	10, 0, 11
	bne-	1b
	andi.	10, 9, WF_EXIT_TRACE
	bne-	2f
	andi.	10, 9, WF_USER_RETURN_WORK
	beq+	.Lrestore_all
	lmw	14, FRAME_GPR(14)(1)
	b	.Luser_work
2:	lmw	14, FRAME_GPR(14)(1)
	b	.Lsyscall_exit_trace

/* ------------------------------------------------------------------------------------------
 * The calls that need the full register set in the frame: the child of fork and clone, and
 * the saved context of swapcontext, get r13-r31 as the caller had them (r13 is in the frame
 * since the entry). The arguments are untouched and the return goes straight back to
 * syscall_exit.
 */
.macro FULL_REGS_STUB name, target
_GLOBAL(\name)
	stmw	14, FRAME_GPR(14)(1)
	lwz	11, FRAME_TRAP(1)
	rlwinm	11, 11, 0, 0, 30
	stw	11, FRAME_TRAP(1)
	b	\target
.endm

	FULL_REGS_STUB fork_stub, arch_fork_entry
	FULL_REGS_STUB vfork_stub, arch_vfork_entry
	FULL_REGS_STUB clone_stub, arch_clone_entry
	FULL_REGS_STUB clone3_stub, arch_clone3_entry
	FULL_REGS_STUB swapcontext_stub, arch_swapcontext_entry

/* ------------------------------------------------------------------------------------------
 * A new task's first switch lands here, on its user exception frame (r1), with r3 = the task
 * that ran before.
 */
_GLOBAL(child_first_return)
	lmw	14, FRAME_GPR(14)(1)
	bl	sched_schedule_tail
	li	3, 0			/* fork and clone return 0 in the child */
	b	syscall_exit

_GLOBAL(kthread_first_return)
	lmw	14, FRAME_GPR(14)(1)
	bl	sched_schedule_tail
	mtctr	14
	mr	3, 15
	bctrl
	/*
	 * The function returned: it has executed a user program, whose register set the loader
	 * built in the frame (WF_RESTORE_ALL, set at the thread's creation, returns it as it
	 * is). Without one, the frame is the cleared one of copy_thread_tls and returning
	 * through it would jump to address 0 in kernel mode.
	 */
	lwz	0, FRAME_MSR(1)
	andi.	0, 0, MSR_PR
	bne	1f
	bl	kthread_return_without_program
1:	li	3, 0
	b	syscall_exit

/*
 * load_user_dbcr0: the task's own debug control for its return to user mode; the next entry
 * from the task puts the kernel's (kernel_dbcr0_save, head_e500.S) back. Uses r10-r12 only.
 */
_GLOBAL(load_user_dbcr0)
	mfmsr	10
	rlwinm	10, 10, 0, 23, 21	/* DE off */
	mtmsr	10
	isync
	lis	11, kernel_dbcr0_save@ha
	addi	11, 11, kernel_dbcr0_save@l
	lwz	10, TASK_THREAD + THREAD_DBCR0(2)
	mtspr	SPRN_DBCR0, 10
	lwz	10, 4(11)
	addi	10, 10, 1
	stw	10, 4(11)
	li	10, -1
	mtspr	SPRN_DBSR, 10
	blr

/* ------------------------------------------------------------------------------------------
 * Returns from exceptions. r1 = the frame.
 */
.macro RESTORE_SPECIAL
	lwz	0, FRAME_CTR(1)
	mtctr	0
	lwz	0, FRAME_XER(1)
	mtxer	0
	stwcx.	0, 0, 1			/* drop any reservation */
	lwz	0, FRAME_LINK(1)
	mtlr	0
	lwz	0, FRAME_CCR(1)
	mtcr	0
	li	0, 0
	stw	0, FRAME_MARKER(1)
	lwz	0, FRAME_GPR(0)(1)
	lwz	2, FRAME_GPR(2)(1)
.endm

/* r13 and r3-r10, which the special registers' restore leaves alone. */
.macro RESTORE_LOW
	lwz	13, FRAME_GPR(13)(1)
	lwz	3, FRAME_GPR(3)(1)
	lwz	4, FRAME_GPR(4)(1)
	lwz	5, FRAME_GPR(5)(1)
	lwz	6, FRAME_GPR(6)(1)
	lwz	7, FRAME_GPR(7)(1)
	lwz	8, FRAME_GPR(8)(1)
	lwz	9, FRAME_GPR(9)(1)
	lwz	10, FRAME_GPR(10)(1)
.endm

.macro RESTORE_COMMON
	RESTORE_SPECIAL
	RESTORE_LOW
.endm

	.globl	exc_return_full
exc_return_full:
	lmw	14, FRAME_GPR(14)(1)
	.globl	exc_return
exc_return:
	wrteei	0
	lwz	10, FRAME_MSR(1)
	andi.	10, 10, MSR_PR
	beq	.Lrestore		/* no kernel preemption: a kernel return never reschedules */
	b	.Luser_return
/*
 * exc_return_user: the same for a frame known to return to user mode (the data TLB miss's
 * fault from user mode). One test covers the work and the task's debug control, as the
 * system-call exit's does (WF_EXIT_DEBUG lies inside WF_USER_RETURN_WORK).
 */
	.globl	exc_return_user
exc_return_user:
	wrteei	0
.Luser_return:
	LOAD_EXIT_FLAGS 9, 10, 11
.Luser_return_flags:
	andi.	10, 9, WF_USER_RETURN_WORK
	bne-	.Luser_work
/* The registers that the special ones' restore leaves alone come back first. */
.Lrestore:
	RESTORE_LOW
	lwz	12, FRAME_GPR(12)(1)
.Lrestore_special:
	lwz	11, FRAME_NIP(1)
	mtspr	SPRN_SRR0, 11
	lwz	11, FRAME_MSR(1)
	mtspr	SPRN_SRR1, 11
	RESTORE_SPECIAL
	lwz	11, FRAME_GPR(11)(1)
	lwz	1, FRAME_GPR(1)(1)
	rfi

/*
 * The work loop before a return to user mode (user_return_loop in syscall.cpp). It may
 * deliver a signal, which reads and rewrites the whole register set, so r14-r31 go into the
 * frame first (r13 is there already) and come back from it afterwards. It returns with
 * interrupts off and no work left, so that nothing raised after its last test can be missed
 * before the rfi.
 */
.Luser_work:
	andi.	10, 9, WF_USER_RETURN_WORK & ~WF_EXIT_DEBUG
	beq	2f			/* only the task's debug control to load */
	lwz	10, FRAME_TRAP(1)
	andi.	11, 10, 1
	beq	1f
	stmw	14, FRAME_GPR(14)(1)
	rlwinm	10, 10, 0, 0, 30
	stw	10, FRAME_TRAP(1)
1:	addi	3, 1, FRAME_REGS
	bl	user_return_loop
	lwz	10, TASK_THREAD + THREAD_DBCR0(2)
	andis.	10, 10, DBCR0_IDM@h
	bnel-	load_user_dbcr0
/* The return of a frame that holds every register: r3-r31 in one load-multiple. */
.Lrestore_all:
	lmw	3, FRAME_GPR(3)(1)
	b	.Lrestore_special

2:	lwz	10, TASK_THREAD + THREAD_DBCR0(2)
	andis.	10, 10, DBCR0_IDM@h
	bnel-	load_user_dbcr0
	b	.Lrestore

/*
 * exc_return_direct: r11 = frame, r9 = the MSR to return with, r12 = the address to return
 * to. Restores only what a lite prolog saved and the handler may have used.
 */
_GLOBAL(exc_return_direct)
	mtspr	SPRN_SRR0, 12
	mtspr	SPRN_SRR1, 9
	lwz	3, FRAME_GPR(3)(11)
	lwz	4, FRAME_GPR(4)(11)
	lwz	5, FRAME_GPR(5)(11)
	lwz	6, FRAME_GPR(6)(11)
	lwz	9, FRAME_GPR(9)(11)
	lwz	10, FRAME_CCR(11)
	mtcr	10
	lwz	10, FRAME_LINK(11)
	mtlr	10
	lwz	10, FRAME_GPR(10)(11)
	lwz	12, FRAME_GPR(12)(11)
	lwz	13, FRAME_GPR(13)(11)
	lwz	1, FRAME_GPR(1)(11)
	li	0, 0
	stw	0, FRAME_MARKER(11)
	lwz	0, FRAME_GPR(0)(11)
	lwz	11, FRAME_GPR(11)(11)
	rfi

/* Level returns: the registers a lower level may have been using come back first. */
.macro LEVEL_RESTORE
	lmw	14, FRAME_GPR(14)(1)
	mfspr	11, SPRN_SPRG3
	lwz	12, FRAME_SAVED_LIMIT(1)
	stw	12, THREAD_STACK_LIMIT(11)
	lwz	11, FRAME_MAS0(1)
	mtspr	SPRN_MAS0, 11
	lwz	11, FRAME_MAS1(1)
	mtspr	SPRN_MAS1, 11
	lwz	11, FRAME_MAS2(1)
	mtspr	SPRN_MAS2, 11
	lwz	11, FRAME_MAS3(1)
	mtspr	SPRN_MAS3, 11
	lwz	11, FRAME_MAS6(1)
	mtspr	SPRN_MAS6, 11
	lwz	11, FRAME_SRR0(1)
	mtspr	SPRN_SRR0, 11
	lwz	11, FRAME_SRR1(1)
	mtspr	SPRN_SRR1, 11
.endm

/* A level exception from user mode: its frame is on the task's stack; return as any other. */
.macro LEVEL_USER_CHECK
	lwz	11, FRAME_MSR(1)
	andi.	11, 11, MSR_PR
	bne	exc_return
.endm

	.globl	exc_return_crit
exc_return_crit:
	LEVEL_RESTORE
	LEVEL_USER_CHECK
	lwz	11, FRAME_NIP(1)
	mtspr	SPRN_CSRR0, 11
	lwz	11, FRAME_MSR(1)
	mtspr	SPRN_CSRR1, 11
	RESTORE_COMMON
	lwz	11, FRAME_GPR(11)(1)
	lwz	12, FRAME_GPR(12)(1)
	lwz	1, FRAME_GPR(1)(1)
	rfci

	.globl	exc_return_debug
exc_return_debug:
	LEVEL_RESTORE
	lwz	11, FRAME_CSRR0(1)
	mtspr	SPRN_CSRR0, 11
	lwz	11, FRAME_CSRR1(1)
	mtspr	SPRN_CSRR1, 11
	LEVEL_USER_CHECK
	lwz	11, FRAME_NIP(1)
	mtspr	SPRN_DSRR0, 11
	lwz	11, FRAME_MSR(1)
	mtspr	SPRN_DSRR1, 11
	RESTORE_COMMON
	lwz	11, FRAME_GPR(11)(1)
	lwz	12, FRAME_GPR(12)(1)
	lwz	1, FRAME_GPR(1)(1)
	.long	0x4c00004e		/* rfdi */

	.globl	exc_return_mcheck
exc_return_mcheck:
	LEVEL_RESTORE
	lwz	11, FRAME_CSRR0(1)
	mtspr	SPRN_CSRR0, 11
	lwz	11, FRAME_CSRR1(1)
	mtspr	SPRN_CSRR1, 11
	lwz	11, FRAME_DSRR0(1)
	mtspr	SPRN_DSRR0, 11
	lwz	11, FRAME_DSRR1(1)
	mtspr	SPRN_DSRR1, 11
	LEVEL_USER_CHECK
	lwz	11, FRAME_NIP(1)
	mtspr	SPRN_MCSRR0, 11
	lwz	11, FRAME_MSR(1)
	mtspr	SPRN_MCSRR1, 11
	RESTORE_COMMON
	lwz	11, FRAME_GPR(11)(1)
	lwz	12, FRAME_GPR(12)(1)
	lwz	1, FRAME_GPR(1)(1)
	.long	0x4c00004c		/* rfmci */
