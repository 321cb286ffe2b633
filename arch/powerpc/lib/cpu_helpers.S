/* Small processor helpers. */
#include <asm/cputable.h>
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

/*
 * call_cpu_setup_hook(r3 = offset): the running CPU's set-up routine, called as set-up(offset,
 * entry) with the table pointer, the entry and the routine all found at their link-time
 * addresses moved by the offset (the kernel may run away from where it was linked). Tail
 * call: the routine returns to our caller; nothing happens without one.
 */
_GLOBAL(call_cpu_setup_hook)
	LOAD_REG_IMM(4, cur_cpu_spec)
	add	4, 4, 3
	lwz	4, 0(4)
	add	4, 4, 3
	lwz	5, CPU_SPEC_SETUP(4)
	cmpwi	5, 0
	beqlr
	add	5, 5, 3
	mtctr	5
	bctr
	.size	call_cpu_setup_hook, . - call_cpu_setup_hook
