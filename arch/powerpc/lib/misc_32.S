/* Small processor helpers. */
#include <asm/ppc_asm.h>

	.text

/* current_stack_pointer() -> the back-chain word of the caller's frame. No frame of its own. */
_GLOBAL(current_stack_pointer)
	lwz	3, 0(1)
	blr
	.size	current_stack_pointer, . - current_stack_pointer

/* msr_clear_set(r3 = clear, r4 = set): MSR <- (MSR & ~clear) | set. */
_GLOBAL(msr_clear_set)
	mfmsr	5
	andc	5, 5, 3
	or	5, 5, 4
	mtmsr	5
	isync
	blr
	.size	msr_clear_set, . - msr_clear_set
