/* Futex commands, flags, the PI word bits, the robust-list head and the wake-op operand.
 * Shared by the kernel and user programs; plain C. */
#ifndef _UAPI_VARNU_FUTEX_H
#define _UAPI_VARNU_FUTEX_H

/* Commands (bits 0-6 of the op word). */
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12

#define FUTEX_PRIVATE_FLAG 128       /* not shared between processes */
#define FUTEX_CLOCK_REALTIME 256     /* absolute bitset timeouts on the real-time clock */
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

#define FUTEX_WAIT_PRIVATE (FUTEX_WAIT | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_PRIVATE (FUTEX_WAKE | FUTEX_PRIVATE_FLAG)

#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

/* The PI futex word. */
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

/* Robust lists: the per-thread head user space registers with set_robust_list. Bit 0 of an
 * entry pointer marks a PI futex. */
struct robust_list {
    struct robust_list *next;
};

struct robust_list_head {
    struct robust_list list;  /* first entry, or the head itself when empty */
    long futex_offset;        /* from an entry to its futex word */
    struct robust_list *list_op_pending;
};

#define ROBUST_LIST_LIMIT 2048

/* The wake-op operand (val3 of FUTEX_WAKE_OP). */
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8 /* in the op field: oparg is a shift count */

#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

#define FUTEX_OP(op, oparg, cmp, cmparg) \
    ((((op) & 0xf) << 28) | (((cmp) & 0xf) << 24) | (((oparg) & 0xfff) << 12) | ((cmparg) & 0xfff))

#endif
