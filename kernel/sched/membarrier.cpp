// membarrier(2): memory barriers on the processors that run threads of the caller (or of every
// registered process). With one processor no other runs anything at the same time, so the
// barriers are the call itself; what remains is the registration state the expedited
// commands check, kept in the address space and copied to the run queue at every switch.
#include "sched.h"

#include <varnu/errno.h>
#include <varnu/mm_region.h>

namespace varnu {

namespace {

constexpr int MEMBARRIER_CMD_QUERY = 0;
constexpr int MEMBARRIER_CMD_GLOBAL = 1 << 0;
constexpr int MEMBARRIER_CMD_GLOBAL_EXPEDITED = 1 << 1;
constexpr int MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED = 1 << 2;
constexpr int MEMBARRIER_CMD_PRIVATE_EXPEDITED = 1 << 3;
constexpr int MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED = 1 << 4;
constexpr int MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE = 1 << 6;
constexpr int MEMBARRIER_CMD_BITMASK = MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_GLOBAL_EXPEDITED |
                                       MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED |
                                       MEMBARRIER_CMD_PRIVATE_EXPEDITED |
                                       MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED;

constexpr int MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY = 1;
constexpr int MEMBARRIER_STATE_PRIVATE_EXPEDITED = 2;
constexpr int MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY = 4;
constexpr int MEMBARRIER_STATE_GLOBAL_EXPEDITED = 8;

// Sets `registered`, publishes the state to the run queue, then sets `ready`.
void membarrier_register(mm_struct* mm, int registered, int ready)
{
    (void)atomic_fetch_or(registered, &mm->membarrier_state);
    {
        irq_save_guard irq;
        this_rq()->membarrier_state = u32(atomic_read(&mm->membarrier_state));
    }
    (void)atomic_fetch_or(ready, &mm->membarrier_state);
}

}  // namespace

long sys_membarrier(int cmd, unsigned int flags)
{
    if (flags || cmd > MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE || cmd < 0)
        return -EINVAL;
    mm_struct* mm = current->mm;
    switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
        return MEMBARRIER_CMD_BITMASK;
    case MEMBARRIER_CMD_GLOBAL:
    case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
        return 0;
    case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
        if (atomic_read(&mm->membarrier_state) & MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY)
            return 0;
        membarrier_register(mm, MEMBARRIER_STATE_GLOBAL_EXPEDITED, MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
        return 0;
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
        if (!(atomic_read(&mm->membarrier_state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY))
            return -EPERM;
        return 0;
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
        if (atomic_read(&mm->membarrier_state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY)
            return 0;
        membarrier_register(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED, MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY);
        return 0;
    default:
        return -EINVAL;
    }
}

void membarrier_exec_reset(mm_struct* mm)
{
    atomic_set(&mm->membarrier_state, 0);
    irq_save_guard irq;
    this_rq()->membarrier_state = 0;
}

}  // namespace varnu
