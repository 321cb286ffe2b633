/*
 * The atomic user-word operation of the futexes: a compare-and-swap through the reservation
 * instructions. Both user accesses have exception-table records, so a bad address returns
 * -EFAULT instead of oopsing; the caller has page faults disabled, so a page that is not
 * present faults too and the caller faults it in and retries.
 */
#include <asm/ppc_asm.h>
#include <asm/extable.h>

	.text

/*
 * __futex_cmpxchg_user(r3 = kernel u32 *result, r4 = user word, r5 = old, r6 = new) -> 0 or
 * -EFAULT. The word's previous value goes to *result whether or not it matched old.
 */
_GLOBAL(__futex_cmpxchg_user)
1:	lwarx	7, 0, 4
	EX(1b, .Lfutex_fault)
	cmpw	7, 5
	bne	3f
2:	stwcx.	6, 0, 4
	EX(2b, .Lfutex_fault)
	bne-	1b
3:	stw	7, 0(3)
	li	3, 0
	blr
.Lfutex_fault:
	li	3, -14
	blr
	.size	__futex_cmpxchg_user, . - __futex_cmpxchg_user
