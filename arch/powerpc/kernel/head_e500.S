/*
 * The first code of the image on the e500 core, and the exception vectors.
 *
 * The boot loader enters boot_entry at the image's first byte (physical 0 normally) with the
 * device-tree address in r3 and its own TLB1 translation around the running code. We replace
 * that translation with one fixed 64 MB TLB1 entry (effective 0xc0000000 -> the image's
 * physical base), going through a temporary 4 KB entry in the other address space because a
 * TLB1 entry cannot be rewritten while it translates the instructions doing it. Then the
 * vectors, the first stack and the early set-up routines; the start routine last.
 *
 * The vectors sit at fixed offsets from IVPR (0xc0000000, the image's first byte); every
 * prolog builds an exception_frame (asm/ptrace.h) and reaches its handler through one of the
 * exc_enter_* routines, which read the handler and the continuation from the two words that
 * follow the prolog's branch-and-link.
 *
 * Kernel code runs with r13 = 0xc0000000, the base of the small data at the image's start
 * (scripts/small-data.py): each entry stores the interrupted r13 in its frame and sets it,
 * each return loads it back from there.
 */
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>

#define THREAD_SIZE 8192
#define WF_ENTRY_WORK 0x8691		/* asm/work_flags.h */
#define WF_ENTRY_DEBUG 0x8000

/* Flush the branch predictor on entries from user mode and on every level entry. */
#define BTB_FLUSH(r)                 \
	lis	r, BUCSR_INIT@h;     \
	ori	r, r, BUCSR_INIT@l;  \
	mtspr	SPRN_BUCSR, r;       \
	isync

	.section .head.text, "ax"

/* ------------------------------------------------------------------------------------------
 * boot_entry. Until step 7 the code runs wherever the boot loader mapped it, so everything
 * here is position independent. It must also stay inside one 4 KB page from step 5 to step
 * 7 (the temporary entry maps just that page); it does: it is the first code of the image.
 */
	.globl	boot_entry
	.type	boot_entry, @function
boot_entry:
	nop				/* step 1: replaced by the debugger record's address */
	mr	30, 3			/* device-tree address as the boot loader gave it */

	/* Step 2: its physical address. */
	bl	tlb_phys_lookup
	mr	31, 4

	/* Step 3: the TLB1 entry that maps us: search with PID, then PID1 and PID2. */
	bl	1f
1:	mflr	7
	mfspr	11, SPRN_PID
	slwi	11, 11, 16
	mfmsr	10
	rlwinm	10, 10, 27, 31, 31	/* MSR[IS] as MAS6[SAS] */
	or	11, 11, 10
	mtspr	SPRN_MAS6, 11
	tlbsx	0, 7
	mfspr	11, SPRN_MAS1
	andis.	11, 11, MAS1_VALID@h
	bne	3f
	mfspr	11, SPRN_MMUCFG
	rlwinm	11, 11, 21, 28, 31	/* NPIDS */
	cmpwi	11, 3
	bne	3f
	mfspr	11, SPRN_PID1
	slwi	11, 11, 16
	or	11, 11, 10
	mtspr	SPRN_MAS6, 11
	tlbsx	0, 7
	mfspr	11, SPRN_MAS1
	andis.	11, 11, MAS1_VALID@h
	bne	3f
	mfspr	11, SPRN_PID2
	slwi	11, 11, 16
	or	11, 11, 10
	mtspr	SPRN_MAS6, 11
	tlbsx	0, 7
3:	mfspr	7, SPRN_MAS0
	rlwinm	3, 7, 16, 20, 31	/* r3 = our slot (ESEL) */
	mfspr	6, SPRN_MAS1
	oris	6, 6, MAS1_IPROT@h
	mtspr	SPRN_MAS1, 6
	tlbwe
	isync
	mfspr	6, SPRN_MAS1		/* r6, r8, r9 = our entry */
	mfspr	8, SPRN_MAS2
	mfspr	9, SPRN_MAS3

	/* Step 4: invalidate every other TLB1 slot, then flash TLB0 and TLB1. */
	mfspr	5, SPRN_TLB1CFG
	andi.	5, 5, TLBCFG_NENTRY_MASK
	li	4, 0
4:	cmpw	4, 3
	beq	5f
	rlwinm	7, 4, 16, 4, 15
	oris	7, 7, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 7
	tlbre
	mfspr	7, SPRN_MAS1
	rlwinm	7, 7, 0, 2, 31		/* V and IPROT off */
	mtspr	SPRN_MAS1, 7
	tlbwe
	isync
5:	addi	4, 4, 1
	cmpw	4, 5
	blt	4b
	li	7, 0x4
	tlbivax	0, 7
	li	7, 0xc
	tlbivax	0, 7
	sync
	tlbsync
	sync

	/*
	 * Step 5: temporary 4 KB entry in slot (ours & 1) + 1, other address space, effective
	 * page 0 -> the physical page that holds this code.
	 */
	bl	6f
6:	mflr	7
	rlwinm	4, 7, 0, 0, 19		/* our effective page */
	rlwinm	5, 8, 0, 0, 19		/* the entry's effective start */
	subf	4, 5, 4
	rlwinm	5, 9, 0, 0, 19
	add	29, 5, 4		/* r29 = physical page of this code */
	andi.	28, 3, 1
	addi	28, 28, 1		/* r28 = temporary slot */
	slwi	7, 28, 16
	oris	7, 7, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 7
	mfmsr	10
	rlwinm	10, 10, 27, 31, 31
	xori	10, 10, 1		/* the other address space */
	slwi	7, 10, 12		/* MAS1[TS] */
	oris	7, 7, (MAS1_VALID | MAS1_IPROT)@h
	ori	7, 7, MAS1_TSIZE_4K
	mtspr	SPRN_MAS1, 7
	andi.	7, 8, MAS2_WIMGE_MASK
	mtspr	SPRN_MAS2, 7
	ori	7, 29, MAS3_SUPER_RWX
	mtspr	SPRN_MAS3, 7
	tlbwe
	isync
	slwi	10, 10, 4
	slwi	7, 10, 1
	or	10, 10, 7		/* MSR = IS|DS of the other space, or 0 */
	bl	7f
7:	mflr	7
	rlwinm	7, 7, 0, 20, 31
	addi	7, 7, 10f - 7b		/* the instruction after the rfi */
	mtspr	SPRN_SRR0, 7
	mtspr	SPRN_SRR1, 10
	rfi
10:

	/* Step 6: in the temporary space. Clear the search PIDs, drop the loader's entry. */
	li	7, 0
	mtspr	SPRN_MAS6, 7
	mtspr	SPRN_PID, 7
	mfspr	5, SPRN_MMUCFG
	rlwinm	5, 5, 21, 28, 31
	cmpwi	5, 3
	bne	8f
	mtspr	SPRN_PID1, 7
	mtspr	SPRN_PID2, 7
8:	rlwinm	7, 3, 16, 4, 15
	oris	7, 7, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 7
	li	7, 0
	mtspr	SPRN_MAS1, 7
	tlbwe
	isync
	li	7, 0xc
	tlbivax	0, 7
	sync
	tlbsync
	sync

	/* Step 7: the kernel's entry, TLB1 slot 0: 64 MB at 0xc0000000, protected. */
	lis	7, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 7
	lis	7, (MAS1_VALID | MAS1_IPROT)@h
	ori	7, 7, MAS1_TSIZE_64M
	mtspr	SPRN_MAS1, 7
	lis	7, KERNELBASE@h
	mtspr	SPRN_MAS2, 7
	rlwinm	7, 29, 0, 0, 5		/* 64 MB-aligned physical base */
	ori	7, 7, MAS3_SUPER_RWX
	mtspr	SPRN_MAS3, 7
	li	7, 0
	mtspr	SPRN_MAS7, 7
	tlbwe
	isync
	rlwinm	4, 29, 0, 6, 19		/* our page's offset in the 64 MB block */
	oris	4, 4, KERNELBASE@h
	bl	9f
9:	mflr	7
	rlwinm	7, 7, 0, 20, 31
	addi	7, 7, 10f - 9b
	add	7, 7, 4
	LOAD_REG_IMM(10, MSR_KERNEL)
	mtspr	SPRN_SRR0, 7
	mtspr	SPRN_SRR1, 10
	rfi
10:

	/* Step 8: at the kernel's addresses. Drop the temporary entry. */
	slwi	7, 28, 16
	oris	7, 7, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 7
	li	7, 0
	mtspr	SPRN_MAS1, 7
	tlbwe
	isync
	li	7, 0xc
	tlbivax	0, 7
	sync
	tlbsync
	sync

	/* Step 9: vectors and debug state. */
	li	7, 0x03e0
	mtspr	SPRN_IVOR0, 7
	li	7, 0x04e0
	mtspr	SPRN_IVOR1, 7
	li	7, 0x05e0
	mtspr	SPRN_IVOR2, 7
	li	7, 0x06e0
	mtspr	SPRN_IVOR3, 7
	li	7, 0x07c0
	mtspr	SPRN_IVOR4, 7
	li	7, 0x08a0
	mtspr	SPRN_IVOR5, 7
	li	7, 0x0980
	mtspr	SPRN_IVOR6, 7
	li	7, 0x0a60
	mtspr	SPRN_IVOR7, 7
	li	7, 0x0b40
	mtspr	SPRN_IVOR8, 7
	li	7, 0x0c40
	mtspr	SPRN_IVOR9, 7
	li	7, 0x0d20
	mtspr	SPRN_IVOR10, 7
	li	7, 0x0e00
	mtspr	SPRN_IVOR11, 7
	li	7, 0x0ee0
	mtspr	SPRN_IVOR12, 7
	li	7, 0x0fe0
	mtspr	SPRN_IVOR13, 7
	li	7, 0x10a0
	mtspr	SPRN_IVOR14, 7
	li	7, 0x1840
	mtspr	SPRN_IVOR15, 7
	lis	7, KERNELBASE@h
	mtspr	SPRN_IVPR, 7
	li	7, MAS4_DEFAULT
	mtspr	SPRN_MAS4, 7
	lis	7, DBCR0_IDM@h
	mtspr	SPRN_DBCR0, 7
	isync
	li	7, -1
	mtspr	SPRN_DBSR, 7

	/* Step 10: the boot task and its stack, and the kernel's r13. */
	lis	13, KERNELBASE@h
	LOAD_REG_IMM(2, init_task)
	addi	7, 2, TASK_THREAD
	mtspr	SPRN_SPRG3, 7
	LOAD_REG_IMM(1, init_stack)
	stw	1, THREAD_STACK_LIMIT(7)
	/* Every task starts with the user limit; fork copies it, exec resets it. */
	lis	8, USER_ADDR_LIMIT_HI
	ori	8, 8, 0xffff
	stw	8, THREAD_UACCESS_LIMIT(7)
	addi	1, 1, THREAD_SIZE - 16
	li	0, 0
	stw	0, 0(1)

	b	boot_entry_continue
	.size	boot_entry, . - boot_entry

/*
 * The second half of a data TLB miss's fault from user mode (tlb_miss_data; here in the space
 * before the vectors): r1 = the frame, r11 = r1 + FRAME_REGS, r10 = thread, r0 and r2-r13
 * but r7, r8 and r13 in the frame.
 */
#define R(off) ((off) - FRAME_REGS)(11)
tlb_miss_data_user:
	stw	7, R(FRAME_GPR(7))
	stw	8, R(FRAME_GPR(8))
	lis	13, KERNELBASE@h
	mflr	9
	stw	9, R(FRAME_LINK)
	mfspr	9, SPRN_SRR0
	stw	9, R(FRAME_NIP)
	mfspr	9, SPRN_SRR1
	stw	9, R(FRAME_MSR)
	mfctr	9
	stw	9, R(FRAME_CTR)
	mfxer	9
	stw	9, R(FRAME_XER)
	mfspr	4, SPRN_DEAR
	stw	4, R(FRAME_DEAR)
	mfspr	5, SPRN_ESR
	stw	5, R(FRAME_ESR)
	li	9, 0x301
	stw	9, R(FRAME_TRAP)
	addi	2, 10, THREAD_TO_TASK
	lwz	10, THREAD_DBCR0(10)
	andis.	10, 10, DBCR0_IDM@h
	bnel-	kernel_dbcr0_enter
	/* The handler's MSR (interrupts off); translation stays as it is, so no rfi. */
	LOAD_REG_IMM(0, MSR_KERNEL)
	mtmsr	0
	mr	3, 11
	bl	page_fault_entry
	b	exc_return_user
#undef R

/* ------------------------------------------------------------------------------------------
 * The exception vectors.
 */

/*
 * Normal-level prolog: builds the frame on the task's kernel stack (its top when coming from
 * user mode, 200 bytes below r1 from kernel mode). Leaves r1 = r11 = frame, r9 = SRR1 without
 * WE, r12 = SRR0, r13 = the kernel's; r0, r3-r8, the interrupted r13 and the other scratch
 * registers are in the frame and free.
 */
.macro NORMAL_PROLOG
	NORMAL_PROLOG_STACK
	NORMAL_PROLOG_FRAME
.endm

/*
 * Its first half: r10 in SPRG0, r10 = thread, r11 and r13 in the thread's scratch words,
 * r13 = CR, r11 = the frame.
 */
.macro NORMAL_PROLOG_STACK
	mtspr	SPRN_SPRG0, 10
	mfspr	10, SPRN_SPRG3
	stw	11, THREAD_SCRATCH_R11(10)
	stw	13, THREAD_SCRATCH_R13(10)
	mfcr	13
	mfspr	11, SPRN_SRR1
	andi.	11, 11, MSR_PR
	beq	1f
	BTB_FLUSH(11)
	lwz	11, (THREAD_TO_TASK + TASK_STACK)(10)
	addi	11, 11, THREAD_SIZE
	b	2f
1:	mr	11, 1
2:	subi	11, 11, FRAME_SIZE
.endm

/* Its second half, from that state (r9 and r12 still the interrupted ones). It stores the
 * interrupted r13 and sets the kernel's. */
.macro NORMAL_PROLOG_FRAME
	stw	13, FRAME_CCR(11)
	stw	12, FRAME_GPR(12)(11)
	stw	9, FRAME_GPR(9)(11)
	mfspr	12, SPRN_SPRG0
	stw	12, FRAME_GPR(10)(11)
	lwz	12, THREAD_SCRATCH_R11(10)
	stw	12, FRAME_GPR(11)(11)
	lwz	12, THREAD_SCRATCH_R13(10)
	stw	12, FRAME_GPR(13)(11)
	lis	13, KERNELBASE@h
	mflr	10
	stw	10, FRAME_LINK(11)
	mfspr	12, SPRN_SRR0
	stw	1, FRAME_GPR(1)(11)
	stw	1, FRAME_BACKCHAIN(11)
	mr	1, 11
	mfspr	9, SPRN_SRR1
	rlwinm	9, 9, 0, 14, 12		/* WE off */
	stw	0, FRAME_GPR(0)(11)
	lwz	10, frame_regs_marker@l(13)
	stw	10, FRAME_MARKER(11)
	stw	3, FRAME_GPR(3)(11)
	stw	4, FRAME_GPR(4)(11)
	stw	5, FRAME_GPR(5)(11)
	stw	6, FRAME_GPR(6)(11)
	stw	7, FRAME_GPR(7)(11)
	stw	8, FRAME_GPR(8)(11)
.endm


/* Finish a normal vector: trap code, handler MSR, enter. */
.macro NORMAL_ENTER trap, enter, handler, ret
	addi	3, 1, FRAME_REGS
	li	10, \trap
	stw	10, FRAME_TRAP(11)
	LOAD_REG_IMM(10, MSR_KERNEL)
	bl	\enter
	.long	\handler
	.long	\ret
.endm

.macro NORMAL_EXCEPTION trap, enter, handler, ret
	NORMAL_PROLOG
	NORMAL_ENTER \trap, \enter, \handler, \ret
.endm

/*
 * Critical, debug and machine-check prolog: scratch register \scr, save pair \srr0/\srr1,
 * level stack pointer \stack. The frame is at the level stack's top from kernel mode, at the
 * task's stack top from user mode. It stores the interrupted r13 and sets the kernel's.
 */
.macro LEVEL_PROLOG scr, srr0, srr1, stack
	mtspr	\scr, 8
	lis	8, \stack@ha
	lwz	8, \stack@l(8)
	addi	8, 8, THREAD_SIZE - LEVEL_FRAME_SIZE
	stw	9, FRAME_GPR(9)(8)
	stw	10, FRAME_GPR(10)(8)
	stw	11, FRAME_GPR(11)(8)
	mfcr	9
	stw	9, FRAME_CCR(8)
	BTB_FLUSH(9)
	mfspr	9, \srr1
	andi.	9, 9, MSR_PR
	beq	1f
	mfspr	10, SPRN_SPRG3
	lwz	11, (THREAD_TO_TASK + TASK_STACK)(10)
	addi	11, 11, THREAD_SIZE - LEVEL_FRAME_SIZE
	lwz	9, FRAME_CCR(8)
	stw	9, FRAME_CCR(11)
	lwz	9, FRAME_GPR(9)(8)
	stw	9, FRAME_GPR(9)(11)
	lwz	9, FRAME_GPR(10)(8)
	stw	9, FRAME_GPR(10)(11)
	lwz	9, FRAME_GPR(11)(8)
	stw	9, FRAME_GPR(11)(11)
	b	2f
1:	mr	11, 8
2:	mfspr	8, \scr
	stw	13, FRAME_GPR(13)(11)
	lis	13, KERNELBASE@h
	stw	12, FRAME_GPR(12)(11)
	mflr	10
	stw	10, FRAME_LINK(11)
	mfspr	10, SPRN_DEAR
	stw	10, FRAME_DEAR(11)
	mfspr	10, SPRN_ESR
	stw	10, FRAME_ESR(11)
	mfspr	12, \srr0
	stw	1, FRAME_GPR(1)(11)
	stw	1, FRAME_BACKCHAIN(11)
	mr	1, 11
	mfspr	9, \srr1
	rlwinm	9, 9, 0, 14, 12
	stw	0, FRAME_GPR(0)(11)
	stw	3, FRAME_GPR(3)(11)
	stw	4, FRAME_GPR(4)(11)
	stw	5, FRAME_GPR(5)(11)
	stw	6, FRAME_GPR(6)(11)
	stw	7, FRAME_GPR(7)(11)
	stw	8, FRAME_GPR(8)(11)
.endm

.macro LEVEL_ENTER trap, enter, handler, ret
	addi	3, 1, FRAME_REGS
	li	10, \trap
	stw	10, FRAME_TRAP(11)
	li	10, MSR_LEVEL_HANDLER
	bl	\enter
	.long	\handler
	.long	\ret
.endm

/*
 * Debug vectors: a single step into a vector is not an event for anyone. Return to it with
 * debug events off; the step resumes when the vector returns to the stepped code.
 */
.macro DEBUG_STEP_CHECK srr1, rfx
	mfspr	10, SPRN_DBSR
	andis.	10, 10, (DBSR_IC | DBSR_BT)@h
	beq	3f
	LOAD_REG_IMM(10, exc_vectors_start)
	cmplw	12, 10
	blt	3f
	LOAD_REG_IMM(10, exc_vectors_end)
	cmplw	12, 10
	bgt	3f
	mfspr	10, \srr1
	rlwinm	10, 10, 0, 23, 21	/* DE off */
	mtspr	\srr1, 10
	lis	10, (DBSR_IC | DBSR_BT)@h
	mtspr	SPRN_DBSR, 10
	lwz	10, FRAME_CCR(1)
	mtcrf	0x80, 10
	lwz	0, FRAME_GPR(0)(1)
	lwz	9, FRAME_GPR(9)(1)
	lwz	10, FRAME_GPR(10)(1)
	lwz	11, FRAME_GPR(11)(1)
	lwz	12, FRAME_GPR(12)(1)
	lwz	13, FRAME_GPR(13)(1)
	lwz	1, FRAME_GPR(1)(1)
	\rfx
3:	mfspr	4, SPRN_DBSR
.endm

	/* The vector area: the debug check treats start..end as vector code. */
	.org	0x03dc
	.globl	exc_vectors_start
exc_vectors_start:
	b	.

	.org	0x03e0			/* IVOR0: critical input */
critical_input_vector:
	LEVEL_PROLOG SPRN_SPRG2, SPRN_CSRR0, SPRN_CSRR1, crit_level_stack
	LEVEL_ENTER 0x102, exc_enter_crit, unknown_exception_trap, exc_return_crit

	.org	0x04e0			/* IVOR1: machine check */
machine_check_vector:
	LEVEL_PROLOG SPRN_SPRG1, SPRN_MCSRR0, SPRN_MCSRR1, mcheck_level_stack
	mfspr	5, SPRN_ESR
	stw	5, FRAME_ESR(11)
	LEVEL_ENTER 0x204, exc_enter_mcheck, machine_check_trap, exc_return_mcheck

	.org	0x05e0			/* IVOR2: data storage */
	.globl	data_storage_vector
data_storage_vector:
	NORMAL_PROLOG_STACK
data_storage_frame:
	NORMAL_PROLOG_FRAME
	mfspr	4, SPRN_DEAR
	stw	4, FRAME_DEAR(11)
	mfspr	5, SPRN_ESR
	stw	5, FRAME_ESR(11)
	andis.	10, 5, (ESR_DLK | ESR_ILK)@h	/* cr0 survives the next five */
	addi	3, 1, FRAME_REGS
	li	10, 0x301
	stw	10, FRAME_TRAP(11)
	LOAD_REG_IMM(10, MSR_KERNEL)
	bne	4f
	b	data_storage_enter
4:	bl	exc_enter_lite
	.long	cache_locking_trap
	.long	exc_return

	.org	0x06e0			/* IVOR3: instruction storage */
	.globl	insn_storage_vector
insn_storage_vector:
	NORMAL_PROLOG
	mfspr	5, SPRN_ESR
	stw	5, FRAME_ESR(11)
	mr	4, 12
	li	5, 0
	NORMAL_ENTER 0x401, exc_enter_lite, page_fault_entry, exc_return

	.org	0x07c0			/* IVOR4: external input */
	NORMAL_PROLOG
	NORMAL_ENTER 0x501, exc_enter_lite, irq_entry, exc_return

	.org	0x08a0			/* IVOR5: alignment */
	NORMAL_PROLOG
	mfspr	4, SPRN_DEAR
	stw	4, FRAME_DEAR(11)
	NORMAL_ENTER 0x600, exc_enter_full, alignment_trap, exc_return_full

	.org	0x0980			/* IVOR6: program */
	NORMAL_PROLOG
	mfspr	4, SPRN_ESR
	stw	4, FRAME_ESR(11)
	NORMAL_ENTER 0x700, exc_enter_full, program_check_trap, exc_return_full

	.org	0x0a60			/* IVOR7: floating-point unavailable */
	NORMAL_PROLOG
	NORMAL_ENTER 0x800, exc_enter_full, unknown_exception_trap, exc_return_full

	.org	0x0b40			/* IVOR8: system call */
	/*
	 * Taken from user mode only. r9-r12, CTR and XER belong to us by the calling
	 * convention, so the frame is built without scratch words: a partial frame (trap
	 * 0xc01) with the saved CR's summary-overflow bit clear, the success form of the result.
	 * The frame is the one the task's user-register pointer names (r11 = that pointer, so
	 * the frame's words lie at FRAME_x - FRAME_REGS from it): a task that runs in user mode
	 * has had the pointer since its creation or its first program (copy_thread_tls,
	 * start_thread), and it always names the frame at the top of the task's stack. The
	 * branch predictor is flushed before the first branch, with the flush word loaded from
	 * the small data once r13 is the kernel's.
	 * Left out because they hold already: the pointer's store; the frame's "regs" marker
	 * and back chain (the stack walk knows the user frame by its place; the chain word
	 * holds 0 or a user address, either of which ends a walk); clearing MSR[WE], which no
	 * user-mode MSR has (every return to user mode takes its MSR from an entry, which clears
	 * the bit, or from the kernel's own).
	 * One test sends the entry the slow way for either of its two reasons: the task's own
	 * debug control is loaded (its DBCR0's IDM bit, moved to WF_ENTRY_DEBUG of the copy of
	 * the work flags), or the work flags ask for the traced entry.
	 */
#define R(off) ((off) - FRAME_REGS)(11)
	mfspr	10, SPRN_SPRG3
	mfcr	12
	lwz	11, THREAD_REGS(10)
	stw	13, R(FRAME_GPR(13))
	lis	13, KERNELBASE@h
	lwz	9, syscall_bucsr@l(13)
	mtspr	SPRN_BUCSR, 9
	isync
	rlwinm	9, 12, 0, 4, 2		/* CR0[SO] off */
	stw	9, R(FRAME_CCR)
	mflr	9
	stw	9, R(FRAME_LINK)
	mfspr	9, SPRN_SRR0
	stw	9, R(FRAME_NIP)
	stw	1, R(FRAME_GPR(1))
	subi	1, 11, FRAME_REGS
	mfspr	9, SPRN_SRR1
	stw	9, R(FRAME_MSR)
	stw	2, R(FRAME_GPR(2))
	li	9, 0xc01
	stw	9, R(FRAME_TRAP)
	stw	0, R(FRAME_GPR(0))
	stw	3, R(FRAME_GPR(3))
	stw	4, R(FRAME_GPR(4))
	stw	5, R(FRAME_GPR(5))
	stw	6, R(FRAME_GPR(6))
	stw	7, R(FRAME_GPR(7))
	stw	8, R(FRAME_GPR(8))
	stw	3, R(FRAME_ORIG_R3)
	addi	2, 10, THREAD_TO_TASK
	lwz	10, THREAD_DBCR0(10)
	lwz	12, TASK_WORK_FLAGS(2)
	rlwimi	12, 10, 17, 16, 16	/* DBCR0[IDM] -> WF_ENTRY_DEBUG */
	andi.	9, 12, WF_ENTRY_WORK
	bne-	syscall_entry_work
	/* The kernel's MSR with interrupts on; translation stays as it is, so no rfi. */
	lwz	9, syscall_msr@l(13)
	mtmsr	9
	b	syscall_dispatch

/*
 * A data TLB miss that the table cannot satisfy, from the refill (in this vector's space):
 * the refill saved r10 in SPRG0 and r11-r13 and CR in the thread's scratch words and flushed
 * the branch predictor on the way in from user mode. From kernel mode it goes on to the
 * storage vector's frame (an access to user memory may have its fix-up; a kernel address gets
 * the whole register set). From user mode the fault's frame is built here at once, as the
 * system call's is, at the task's user-register pointer and without the stores that already
 * hold (the pointer, the frame's marker and back chain, clearing MSR[WE]); and without the
 * storage vector's cache-locking test, since a TLB miss never reports a lock (ESR[DLK, ILK]
 * come with the storage interrupt that a locking instruction takes on a mapped page).
 */
tlb_miss_data:
	mfspr	11, SPRN_SRR1
	andi.	11, 11, MSR_PR
	beq	tlb_miss_data_kernel
	lwz	11, THREAD_REGS(10)
	stw	9, R(FRAME_GPR(9))
	stw	1, R(FRAME_GPR(1))
	subi	1, 11, FRAME_REGS
	lwz	9, THREAD_SCRATCH_CR(10)
	stw	9, R(FRAME_CCR)
	lwz	9, THREAD_SCRATCH_R11(10)
	stw	9, R(FRAME_GPR(11))
	lwz	9, THREAD_SCRATCH_R12(10)
	stw	9, R(FRAME_GPR(12))
	lwz	9, THREAD_SCRATCH_R13(10)
	stw	9, R(FRAME_GPR(13))
	mfspr	9, SPRN_SPRG0
	stw	9, R(FRAME_GPR(10))
	stw	0, R(FRAME_GPR(0))
	stw	2, R(FRAME_GPR(2))
	stw	3, R(FRAME_GPR(3))
	stw	4, R(FRAME_GPR(4))
	stw	5, R(FRAME_GPR(5))
	stw	6, R(FRAME_GPR(6))
	b	tlb_miss_data_user
#undef R

	.org	0x0c40			/* IVOR9: auxiliary processor unavailable */
	NORMAL_PROLOG
	NORMAL_ENTER 0x2900, exc_enter_full, unknown_exception_trap, exc_return_full

	.org	0x0d20			/* IVOR10: decrementer */
	NORMAL_PROLOG
	lis	10, TSR_DIS@h
	mtspr	SPRN_TSR, 10
	NORMAL_ENTER 0x901, exc_enter_lite, timer_interrupt, exc_return

	.org	0x0e00			/* IVOR11: fixed-interval timer */
	NORMAL_PROLOG
	NORMAL_ENTER 0x3100, exc_enter_full, unknown_exception_trap, exc_return_full

	.org	0x0ee0			/* IVOR12: watchdog */
	LEVEL_PROLOG SPRN_SPRG2, SPRN_CSRR0, SPRN_CSRR1, crit_level_stack
	LEVEL_ENTER 0x3202, exc_enter_crit, watchdog_trap, exc_return_crit

/*
 * TLB refill (IVOR13, IVOR14). Walks the two-level table: kernel_page_dir for kernel
 * addresses (TID cleared so the entry matches every PID), the task's page_dir otherwise.
 * Uses only r10-r13 and CR (saved in SPRG0 and the thread_state scratch words), no stack.
 * r10 = the thread throughout (the completion and the misses rely on it), r11 = address, then
 * the pte, r12 = the directory, then the table, r13 = an index, then the required pte bits.
 */
.macro TLB_REFILL_START addr_spr
	mtspr	SPRN_SPRG0, 10
	mfspr	10, SPRN_SPRG3
	stw	11, THREAD_SCRATCH_R11(10)
	stw	12, THREAD_SCRATCH_R12(10)
	stw	13, THREAD_SCRATCH_R13(10)
	mfcr	11
	stw	11, THREAD_SCRATCH_CR(10)
	mfspr	11, SPRN_SRR1
	andi.	11, 11, MSR_PR
	beq	1f
	BTB_FLUSH(11)
1:	mfspr	11, \addr_spr
	lis	12, KERNELBASE@h
	cmplw	11, 12
	blt	2f
	mfspr	12, SPRN_MAS1
	rlwinm	12, 12, 0, 16, 1	/* TID 0 */
	mtspr	SPRN_MAS1, 12
	LOAD_REG_IMM(12, kernel_page_dir)
	b	3f
2:	lwz	12, THREAD_PAGE_DIR(10)
3:
.endm

	.org	0x0fe0			/* IVOR13: data TLB error */
	.globl	tlb_refill_data
tlb_refill_data:
	TLB_REFILL_START SPRN_DEAR
	cmpwi	12, 0
	beq	tlb_miss_data
	rlwinm	13, 11, 12, 20, 29	/* directory index * 4 */
	lwzx	12, 12, 13
	rlwinm.	12, 12, 0, 0, 19
	beq	tlb_miss_data
	rlwinm	13, 11, 22, 20, 29	/* table index * 4 */
	lwzx	11, 12, 13
	mfspr	13, SPRN_ESR
	rlwinm	13, 13, 11, 29, 29	/* ESR[ST] -> PTE_RW */
	ori	13, 13, PTE_PRESENT | PTE_ACCESSED
	andc.	12, 13, 11
	bne	tlb_miss_data
	b	tlb_refill_finish

	.org	0x10a0			/* IVOR14: instruction TLB error */
	.globl	tlb_refill_insn
tlb_refill_insn:
	TLB_REFILL_START SPRN_SRR0
	cmpwi	12, 0
	beq	tlb_miss_insn
	rlwinm	13, 11, 12, 20, 29
	lwzx	12, 12, 13
	rlwinm.	12, 12, 0, 0, 19
	beq	tlb_miss_insn
	rlwinm	13, 11, 22, 20, 29
	lwzx	11, 12, 13
	li	13, PTE_PRESENT | PTE_EXEC | PTE_ACCESSED
	andc.	12, 13, 11
	bne	tlb_miss_insn
	b	tlb_refill_finish

/*
 * An entry from a task whose own debug control is loaded: the kernel's comes back before any
 * kernel code runs. Uses r9 and r10; called once the interrupted LR is saved.
 */
kernel_dbcr0_enter:
	li	9, -1
	mtspr	SPRN_DBSR, 9
	lis	9, kernel_dbcr0_save@ha
	addi	9, 9, kernel_dbcr0_save@l
	lwz	10, 0(9)
	mtspr	SPRN_DBCR0, 10
	lwz	10, 4(9)
	subi	10, 10, 1
	stw	10, 4(9)
	isync
	blr

	.org	0x1160			/* IVOR32: SPE unavailable */
	NORMAL_PROLOG
	andi.	10, 9, MSR_PR
	bne	spe_unavailable_user
	NORMAL_ENTER 0x2011, exc_enter_lite, kernel_spe_trap, exc_return

	.org	0x1240			/* IVOR33: SPE floating-point data */
	NORMAL_PROLOG
	NORMAL_ENTER 0x2030, exc_enter_full, spe_data_trap, exc_return_full

	.org	0x1320			/* IVOR34: SPE floating-point round */
	NORMAL_PROLOG
	NORMAL_ENTER 0x2050, exc_enter_full, spe_round_trap, exc_return_full

	.org	0x1400			/* IVOR35: performance monitor */
	NORMAL_PROLOG
	NORMAL_ENTER 0x2060, exc_enter_full, perf_monitor_trap, exc_return_full

	/* Vectors that no IVOR points at on this core. */
	.org	0x14e0			/* doorbell */
	NORMAL_PROLOG
	NORMAL_ENTER 0x2070, exc_enter_full, doorbell_trap, exc_return_full

	.org	0x15c0			/* critical doorbell */
	LEVEL_PROLOG SPRN_SPRG2, SPRN_CSRR0, SPRN_CSRR1, crit_level_stack
	LEVEL_ENTER 0x2082, exc_enter_crit, unknown_exception_trap, exc_return_crit

	.org	0x16c0			/* debug at debug level */
	LEVEL_PROLOG SPRN_SPRG9, SPRN_DSRR0, SPRN_DSRR1, debug_level_stack
	DEBUG_STEP_CHECK SPRN_DSRR1, ".long 0x4c00004e"	/* rfdi */
	LEVEL_ENTER 0x2008, exc_enter_debug, debug_trap, exc_return_debug

	.org	0x1840			/* IVOR15: debug at critical level */
	LEVEL_PROLOG SPRN_SPRG2, SPRN_CSRR0, SPRN_CSRR1, crit_level_stack
	DEBUG_STEP_CHECK SPRN_CSRR1, rfci
	LEVEL_ENTER 0x2002, exc_enter_crit, debug_trap, exc_return_crit

	.org	0x19c0			/* guest doorbell */
	trap

	.org	0x19e0			/* critical guest doorbell */
	LEVEL_PROLOG SPRN_SPRG2, SPRN_CSRR0, SPRN_CSRR1, crit_level_stack
	LEVEL_ENTER 0x2, exc_enter_crit, unknown_exception_trap, exc_return_crit

	.org	0x1ae0			/* hypercall */
	NORMAL_PROLOG
	NORMAL_ENTER 0x0, exc_enter_full, unknown_exception_trap, exc_return_full

	.org	0x1bc0			/* hypervisor privilege */
	NORMAL_PROLOG
	NORMAL_ENTER 0x0, exc_enter_full, unknown_exception_trap, exc_return_full
	.globl	exc_vectors_end
exc_vectors_end:

/*
 * The first SPE instruction of a user task since it last gave the unit up: its SPE state
 * goes into the registers (which sets MSR[SPE] in its saved MSR too) and the instruction
 * runs again at once. Nothing else runs in between, so nothing can take the unit away before
 * the instruction gets it. r11 = frame, r9 = SRR1, r12 = SRR0 (from the prolog).
 */
spe_unavailable_user:
	mfspr	10, SPRN_SPRG3
	addi	4, 11, FRAME_REGS
	stw	4, THREAD_REGS(10)
	addi	3, 10, THREAD_TO_TASK
	bl	spe_load_upper
	oris	9, 9, MSR_SPE@h
	b	exc_return_direct

/*
 * The system call's slow entry: r10 = the task's DBCR0, r12 = its work flags with
 * WF_ENTRY_DEBUG. With the task's own debug control loaded, the kernel's comes back before
 * any kernel code runs. Then the kernel's MSR, and the traced entry if the flags ask for it.
 */
syscall_entry_work:
	andis.	9, 10, DBCR0_IDM@h
	bnel	kernel_dbcr0_enter
	lwz	9, syscall_msr@l(13)
	mtmsr	9
	isync				/* the debug control's change in effect, as an rfi would have it */
	andi.	9, 12, WF_ENTRY_WORK & ~WF_ENTRY_DEBUG
	bne	2f
	b	syscall_dispatch
2:	b	syscall_dispatch_traced

/* ------------------------------------------------------------------------------------------
 * TLB refill completion: r10 = thread, r11 = the pte, which has every required bit.
 */
tlb_refill_finish:
	li	12, PTE_PRESENT | PTE_EXEC
	andi.	13, 11, PTE_DIRTY
	beq	1f
	li	12, PTE_PRESENT | PTE_EXEC | PTE_RW	/* write permission only once dirty */
1:	and	12, 11, 12
	andi.	13, 11, PTE_USER
	beq	2f
	slwi	13, 12, 1			/* UR, UW, UX beside SR, SW, SX */
	or	12, 12, 13
2:	rlwimi	12, 11, 0, 0, 19
	mtspr	SPRN_MAS3, 12
	mfspr	12, SPRN_MAS2
	rlwimi	12, 11, 26, 27, 31		/* WIMGE from pte bits 10..6 */
	mtspr	SPRN_MAS2, 12
	tlbwe
	lwz	11, THREAD_SCRATCH_CR(10)
	mtcr	11
	lwz	13, THREAD_SCRATCH_R13(10)
	lwz	12, THREAD_SCRATCH_R12(10)
	lwz	11, THREAD_SCRATCH_R11(10)
	mfspr	10, SPRN_SPRG0
	rfi

/* A miss the table cannot satisfy becomes a storage interrupt with the same DEAR/ESR. */
.macro TLB_MISS_RESTORE
	mfspr	10, SPRN_SPRG3
	lwz	11, THREAD_SCRATCH_CR(10)
	mtcr	11
	lwz	13, THREAD_SCRATCH_R13(10)
	lwz	12, THREAD_SCRATCH_R12(10)
	lwz	11, THREAD_SCRATCH_R11(10)
	mfspr	10, SPRN_SPRG0
.endm

/*
 * A data miss from kernel mode goes on to the storage vector's frame directly (from
 * tlb_miss_data: r10 = thread): the refill's saves are the prolog's first half already (r10
 * in SPRG0, r11 and r13 in the scratch words).
 */
tlb_miss_data_kernel:
	lwz	13, THREAD_SCRATCH_CR(10)
	lwz	12, THREAD_SCRATCH_R12(10)
	subi	11, 1, FRAME_SIZE
	b	data_storage_frame

tlb_miss_insn:
	TLB_MISS_RESTORE
	b	insn_storage_vector

/* ------------------------------------------------------------------------------------------
 * Common entry. On entry: r1 = r11 = frame, r9 = interrupted MSR (WE off), r12 = interrupted
 * NIP, r10 = handler MSR, r3 = &regs, r13 = the kernel's, LR -> { handler, continuation }.
 */
	.text
/*
 * The data-storage vector's page fault. A kernel-mode access to a kernel address enters
 * with the whole register set, so that the fault handler can carry out a simulated
 * device's access (asm/mmio_sim.h) or report every register; such a fault is never a
 * page to bring in, so the full frame costs the paging path nothing.
 */
data_storage_enter:
	andi.	0, 9, MSR_PR
	bne	1f
	lis	0, KERNELBASE@h
	cmplw	4, 0
	bge	2f
1:	bl	exc_enter_lite
	.long	page_fault_entry
	.long	exc_return
2:	li	0, 0x300
	stw	0, FRAME_TRAP(11)
	bl	exc_enter_full
	.long	page_fault_entry
	.long	exc_return_full

	.globl	exc_enter_mcheck
exc_enter_mcheck:
	mfspr	0, SPRN_DSRR0
	stw	0, FRAME_DSRR0(11)
	mfspr	0, SPRN_DSRR1
	stw	0, FRAME_DSRR1(11)
	.globl	exc_enter_debug
exc_enter_debug:
	mfspr	0, SPRN_CSRR0
	stw	0, FRAME_CSRR0(11)
	mfspr	0, SPRN_CSRR1
	stw	0, FRAME_CSRR1(11)
	.globl	exc_enter_crit
exc_enter_crit:
	mfspr	0, SPRN_MAS0
	stw	0, FRAME_MAS0(11)
	mfspr	0, SPRN_MAS1
	stw	0, FRAME_MAS1(11)
	mfspr	0, SPRN_MAS2
	stw	0, FRAME_MAS2(11)
	mfspr	0, SPRN_MAS3
	stw	0, FRAME_MAS3(11)
	mfspr	0, SPRN_MAS6
	stw	0, FRAME_MAS6(11)
	mfspr	0, SPRN_SRR0
	stw	0, FRAME_SRR0(11)
	mfspr	0, SPRN_SRR1
	stw	0, FRAME_SRR1(11)
	mfspr	6, SPRN_SPRG3
	lwz	0, THREAD_STACK_LIMIT(6)
	stw	0, FRAME_SAVED_LIMIT(11)
	rlwinm	0, 1, 0, 0, 18		/* base of the stack now in use */
	stw	0, THREAD_STACK_LIMIT(6)
	.globl	exc_enter_full
exc_enter_full:
	stmw	14, FRAME_GPR(14)(11)
	.globl	exc_enter_lite
exc_enter_lite:
	stw	2, FRAME_GPR(2)(11)
	stw	12, FRAME_NIP(11)
	stw	9, FRAME_MSR(11)
	mfctr	12
	stw	12, FRAME_CTR(11)
	mfxer	12
	stw	12, FRAME_XER(11)
	mfspr	12, SPRN_SPRG3
	addi	2, 12, THREAD_TO_TASK
	andi.	0, 9, MSR_PR
	beq	1f
	/* From user mode: remember the user registers; restore the kernel's debug control. */
	stw	3, THREAD_REGS(12)
	lwz	0, THREAD_DBCR0(12)
	andis.	0, 0, DBCR0_IDM@h
	beq	3f
	li	0, -1
	mtspr	SPRN_DBSR, 0
	lis	12, kernel_dbcr0_save@ha
	addi	12, 12, kernel_dbcr0_save@l
	lwz	0, 0(12)
	mtspr	SPRN_DBCR0, 0
	lwz	0, 4(12)
	subi	0, 0, 1
	stw	0, 4(12)
	b	3f
	/* From kernel mode: stack overflow check, then the idle nap. */
1:	lwz	0, THREAD_STACK_LIMIT(12)
	cmplw	1, 0
	bgt	2f
	LOAD_REG_IMM(0, _end)
	cmplw	1, 0
	ble	2f			/* the boot stack lies inside the image */
	b	exc_stack_overflow
2:	lwz	0, TASK_LOCAL_FLAGS(2)
	andi.	12, 0, TLF_NAPPING
	beq	3f
	rlwinm	0, 0, 0, 0, 30
	stw	0, TASK_LOCAL_FLAGS(2)
	lwz	0, FRAME_LINK(11)	/* idle_nap_restore: return to the idle routine's caller */
	stw	0, FRAME_NIP(11)
3:	mflr	9
	lwz	11, 0(9)
	lwz	9, 4(9)
	mtspr	SPRN_SRR0, 11
	mtspr	SPRN_SRR1, 10
	mtlr	9
	rfi

exc_stack_overflow:
	stmw	14, FRAME_GPR(14)(11)
	addi	3, 11, FRAME_REGS
	LOAD_REG_IMM(1, init_stack)
	addi	1, 1, THREAD_SIZE - 16
	LOAD_REG_IMM(0, stack_overflow_trap)
	mtspr	SPRN_SRR0, 0
	LOAD_REG_IMM(0, MSR_KERNEL)
	mtspr	SPRN_SRR1, 0
	rfi

/* The returns from exceptions and system calls are in syscall_dispatch.S. */

/* ------------------------------------------------------------------------------------------
 * The rest of the boot, at the kernel's addresses with a stack. It calls the start-up code,
 * which is freed later: hence its own section (__calls_init).
 */
	.section .text.calls_init, "ax"
boot_entry_continue:
	/* Step 11: early set-up. */
	bl	early_boot_init
	mr	3, 31
	bl	boot_tree_reach		/* r3 = physical address of a tree the kernel can read */
	cmpw	3, 31
	beq	1f
	mr	30, 3			/* moved: the boot loader's address is stale */
1:	mr	31, 3
	mr	3, 30
	mr	4, 31
	bl	early_machine_init
	bl	mmu_setup

	/* Step 12: the record for an external debugger; the image's first word points at it. */
	LOAD_REG_IMM(3, boot_debug_record)
	LOAD_REG_IMM(4, kernel_page_dir)
	stw	4, 0(3)
	lis	4, KERNELBASE@h
	stw	3, 0(4)
	dcbst	0, 4
	sync
	icbi	0, 4
	sync
	isync

	/* Step 13: the start routine, with the kernel MSR. */
	LOAD_REG_IMM(3, kernel_start)
	mtspr	SPRN_SRR0, 3
	LOAD_REG_IMM(3, MSR_KERNEL)
	mtspr	SPRN_SRR1, 3
	rfi

	.text

/* ------------------------------------------------------------------------------------------
 * Small MMU and chip helpers.
 */

/* r3 = effective address -> r4 = physical address (r3 unchanged). */
_GLOBAL(tlb_phys_lookup)
	mfspr	5, SPRN_PID
	slwi	5, 5, 16
	mfmsr	6
	rlwinm	6, 6, 28, 31, 31	/* MSR[DS] as the search space */
	or	5, 5, 6
	mtspr	SPRN_MAS6, 5
	tlbsx	0, 3
	mfspr	5, SPRN_MAS1
	andis.	6, 5, MAS1_VALID@h
	bne	1f
	mr	4, 3			/* not translated by the TLB: take it as physical */
	blr
1:	rlwinm	5, 5, 24, 28, 31	/* TSIZE */
	slwi	5, 5, 1
	addi	5, 5, 10
	li	6, 1
	slw	6, 6, 5
	subi	6, 6, 1			/* page size - 1 */
	mfspr	4, SPRN_MAS3
	rlwinm	4, 4, 0, 0, 19
	andc	4, 4, 6
	and	5, 3, 6
	or	4, 4, 5
	blr

/* PID <- r3. */
_GLOBAL(set_mmu_pid)
	mtspr	SPRN_PID, 3
	isync
	blr

/*
 * Copy the TLB1 entry that maps the caller into the highest free slot with TS = 1 and return
 * to the caller in address space 1. r3 <- the slot.
 */
_GLOBAL(switch_to_other_as)
	mfspr	5, SPRN_TLB1CFG
	andi.	5, 5, TLBCFG_NENTRY_MASK
1:	subi	5, 5, 1
	rlwinm	6, 5, 16, 4, 15
	oris	6, 6, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 6
	tlbre
	mfspr	6, SPRN_MAS1
	andis.	6, 6, MAS1_VALID@h
	beq	2f
	cmpwi	5, 0
	bgt	1b
	trap				/* no free slot: nothing sane to do */
2:	mflr	4
	mfspr	6, SPRN_PID
	slwi	6, 6, 16
	mtspr	SPRN_MAS6, 6
	tlbsx	0, 4
	mfspr	6, SPRN_MAS1
	ori	6, 6, MAS1_TS
	mtspr	SPRN_MAS1, 6
	rlwinm	6, 5, 16, 4, 15
	oris	6, 6, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 6
	tlbwe
	isync
	mr	3, 5
	mfmsr	6
	ori	6, 6, MSR_IS | MSR_DS
	mtspr	SPRN_SRR0, 4
	mtspr	SPRN_SRR1, 6
	rfi

/*
 * return_to_as0(slot, offset, dt, boot_cpu): back to address space 0 at caller + offset, then
 * drop TLB1 entry `slot`. With a nonzero offset on the boot CPU, restart boot_entry instead.
 */
_GLOBAL(return_to_as0)
	mflr	7
	add	7, 7, 4
	add	5, 5, 4
	mfmsr	8
	rlwinm	8, 8, 0, 28, 25		/* IS and DS off */
	bl	1f
1:	mflr	9
	addi	9, 9, 0x14
	mtspr	SPRN_SRR0, 9
	mtspr	SPRN_SRR1, 8
	rfi
	/* In address space 0 now. */
	rlwinm	9, 3, 16, 4, 15
	oris	9, 9, MAS0_TLBSEL1@h
	mtspr	SPRN_MAS0, 9
	tlbre
	mfspr	9, SPRN_MAS1
	rlwinm	9, 9, 0, 2, 31
	mtspr	SPRN_MAS1, 9
	tlbwe
	isync
	cmpwi	4, 0
	beq	2f
	cmpwi	6, 0
	beq	2f
	mr	3, 5
	LOAD_REG_IMM(9, boot_entry)
	add	9, 9, 4
	mtctr	9
	bctr
2:	mtlr	7
	blr

/* Chip reset through the debug logic; does not return. */
_GLOBAL(abort)
	li	3, 0
	mtspr	SPRN_DBCR0, 3
	isync
	mfmsr	3
	ori	3, 3, MSR_DE
	mtmsr	3
	isync
	lis	3, (DBCR0_IDM | DBCR0_RST_CHIP)@h
	mtspr	SPRN_DBCR0, 3
	isync
1:	b	1b

/* ------------------------------------------------------------------------------------------
 * Data the entry code reaches without a free register.
 */
	.data
	.balign	4
	/* The level stacks start out on one static stack; set-up gives each its own. */
	.globl	crit_level_stack, debug_level_stack, mcheck_level_stack
crit_level_stack:	.long	boot_level_stack
debug_level_stack:	.long	boot_level_stack
mcheck_level_stack:	.long	boot_level_stack

	.globl	boot_debug_record
boot_debug_record:	.long	0, 0

	/* What the prologs load from r13 in one instruction, in the small data (varnu.lds). */
	.section .small.data.entry, "aw", @progbits
	.balign	4
	.globl	frame_regs_marker
frame_regs_marker:	.long	FRAME_REGS_MARKER
syscall_msr:		.long	MSR_KERNEL_IRQ
syscall_bucsr:		.long	BUCSR_INIT

	.data
	.balign	4
	/*
	 * The kernel's own DBCR0 (internal debug mode, no event armed: what the start-up loads),
	 * which every entry from a task whose own debug control is loaded puts back, and the
	 * count of such loads not yet undone by an entry. Only the return to user mode loads a
	 * task's value (load_user_dbcr0): neither the switch nor the debug exception writes the
	 * register, so the kernel's value is never read back from it, where a task's could be.
	 */
	.globl	kernel_dbcr0_save
kernel_dbcr0_save:		.long	DBCR0_IDM, 0

	.section .boot_stacks, "aw", @nobits
	.balign	THREAD_SIZE
	.globl	init_stack
init_stack:		.space	THREAD_SIZE
boot_level_stack:	.space	THREAD_SIZE
