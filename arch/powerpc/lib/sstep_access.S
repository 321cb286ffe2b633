/*
 * The accesses of the instruction emulator that cannot be done through the copy routines:
 * a reservation pair and the cache operations, each on an address that may fault. A fault
 * resumes at a fix-up that returns -EFAULT.
 */
#include <asm/ppc_asm.h>
#include <asm/extable.h>

	.text

/* __lwarx_emul(u32* dst, addr): 0 or -EFAULT. */
_GLOBAL(__lwarx_emul)
1:	lwarx	5, 0, 4
	EX(1b, .Lsstep_fault)
	stw	5, 0(3)
	li	3, 0
	blr

/* __stwcx_emul(addr, value, u32* cr): 0 or -EFAULT; *cr is CR as the store left it. */
_GLOBAL(__stwcx_emul)
1:	stwcx.	4, 0, 3
	EX(1b, .Lsstep_fault)
	mfcr	6
	stw	6, 0(5)
	li	3, 0
	blr

_GLOBAL(__dcbst_emul)
1:	dcbst	0, 3
	EX(1b, .Lsstep_fault)
	li	3, 0
	blr

_GLOBAL(__dcbf_emul)
1:	dcbf	0, 3
	EX(1b, .Lsstep_fault)
	li	3, 0
	blr

_GLOBAL(__icbi_emul)
1:	icbi	0, 3
	EX(1b, .Lsstep_fault)
	li	3, 0
	blr

_GLOBAL(__dcbtst_emul)
1:	dcbtst	0, 3
	EX(1b, .Lsstep_fault)
	li	3, 0
	blr

.Lsstep_fault:
	li	3, -14
	blr
