/*
 * Entry of the image on the e500. The boot loader jumps to physical 0 with the device-tree
 * address in r3 and low memory mapped one to one by a TLB1 entry. We add the kernel's
 * linear map (0xc0000000 -> physical 0) and the SoC register block, move to the kernel's
 * virtual addresses, give C++ a stack and a clear .bss, and call start_kernel.
 */

#define SPRN_MAS0 624
#define SPRN_MAS1 625
#define SPRN_MAS2 626
#define SPRN_MAS3 627
#define SPRN_MAS7 944

#define MAS0_TLB1 0x10000000
#define MAS0_ESEL(n) ((n) << 16)
#define MAS1_VALID 0x80000000
#define MAS1_IPROT 0x40000000
#define MAS1_TSIZE(t) ((t) << 8) /* page size 4^t KiB (bits 20..23) */

#define THREAD_SIZE 8192

	.section .head.text, "ax"
	.globl _start
_start:
	mr	31, 3			/* device-tree address, kept for start_kernel */

	/* TLB1 entry 1: 64 MiB at 0xc0000000 -> physical 0, supervisor RWX, cacheable */
	lis	4, (MAS0_TLB1 | MAS0_ESEL(1))@h
	mtspr	SPRN_MAS0, 4
	lis	4, (MAS1_VALID | MAS1_IPROT)@h
	ori	4, 4, MAS1_TSIZE(8)
	mtspr	SPRN_MAS1, 4
	lis	4, 0xc000
	mtspr	SPRN_MAS2, 4
	li	4, 0x15			/* SX | SW | SR, RPN 0 */
	mtspr	SPRN_MAS3, 4
	li	4, 0
	mtspr	SPRN_MAS7, 4
	isync
	tlbwe
	isync

	/* TLB1 entry 2: the SoC registers, 1 MiB at 0xe0000000 one to one, inhibited and guarded */
	lis	4, (MAS0_TLB1 | MAS0_ESEL(2))@h
	mtspr	SPRN_MAS0, 4
	lis	4, (MAS1_VALID | MAS1_IPROT)@h
	ori	4, 4, MAS1_TSIZE(5)
	mtspr	SPRN_MAS1, 4
	lis	4, 0xe000
	ori	4, 4, 0x0a		/* I | G */
	mtspr	SPRN_MAS2, 4
	lis	4, 0xe000
	ori	4, 4, 0x05		/* SW | SR */
	mtspr	SPRN_MAS3, 4
	isync
	tlbwe
	isync

	lis	4, 1f@h
	ori	4, 4, 1f@l
	mtctr	4
	bctr
1:
	/* clear .bss */
	lis	4, __bss_start@h
	ori	4, 4, __bss_start@l
	lis	5, __bss_stop@h
	ori	5, 5, __bss_stop@l
	li	6, 0
2:	cmplw	4, 5
	bge	3f
	stw	6, 0(4)
	addi	4, 4, 4
	b	2b
3:
	lis	1, init_stack@h
	ori	1, 1, init_stack@l
	addi	1, 1, THREAD_SIZE - 16
	li	0, 0
	stw	0, 0(1)			/* end of the back chain */

	mr	3, 31
	bl	start_kernel
4:	b	4b

	.section .bss
	.balign 16
	.globl init_stack
init_stack:
	.space THREAD_SIZE
