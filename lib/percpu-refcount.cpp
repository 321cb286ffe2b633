// Per-CPU reference counts: initialisation, mode switching, kill and resurrect.
//
// All mode changes of all references are serialised by one lock; on this single-processor
// system that lock is interrupt disabling. A switch to atomic mode completes in an RCU
// callback, after every get or put that could still have seen per-CPU mode has finished.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/percpu-refcount.h>
#include <varnu/slab.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

// Woken whenever a switch to atomic mode completes.
constinit wait_queue_head percpu_ref_switch_waitq = wait_queue_head_init(percpu_ref_switch_waitq);

u32* counters_of(percpu_ref* ref)
{
    return reinterpret_cast<u32*>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

// The counters are gone (freed by exit, or by the first completed switch of a reference that
// may not return to per-CPU mode): only the mode bits remain.
void free_counters(percpu_ref* ref)
{
    kfree(counters_of(ref));
    ref->percpu_count_ptr &= __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_noop_confirm_switch(percpu_ref* ref) {}

// Waiting for a pending switch means waiting for its RCU callback, which completes it:
// rcu_barrier() returns once every callback queued before it has run. Called with
// interrupts off; they are back on while the callback runs.
void wait_for_pending_switch(percpu_ref* ref, unsigned long* flags)
{
    while (READ_ONCE(ref->confirm_switch)) {
        local_irq_restore(*flags);
        rcu_barrier();
        *flags = local_irq_save();
    }
}

void percpu_ref_switch_to_atomic_rcu(rcu_head* rcu)
{
    percpu_ref* ref = container_of(rcu, &percpu_ref::rcu);
    u32 sum = 0;
    // The counters are absent only when the owner called percpu_ref_exit() during the
    // switch (already warned about); the count then stays what it is.
    if (u32* c = counters_of(ref))
        sum = *c;

    // One addition, so that the count never shows a value without the bias and without the
    // per-CPU share. Unsigned arithmetic: the counters wrap freely, only the total matters.
    atomic_add(int(sum - PERCPU_COUNT_BIAS), &ref->count);

    long count = atomic_read(&ref->count);
    WARN_ONCE(count <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
              reinterpret_cast<void*>(ref->release), count);

    ref->confirm_switch(ref);
    ref->confirm_switch = nullptr;
    wake_up_all(&percpu_ref_switch_waitq);

    if (!ref->allow_reinit)
        free_counters(ref);

    // Drop the reference the switch took; this may be the last one.
    percpu_ref_put(ref);
}

void __percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch)
{
    if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
        if (confirm_switch)
            confirm_switch(ref);
        return;
    }
    // Readers that see the bit from now on use the atomic count.
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
    // Never null while the switch is in progress: that is how others see it pending.
    ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
    percpu_ref_get(ref);
    call_rcu(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref* ref)
{
    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
        return;
    // A reference that may not return stays atomic; checked before the counters, which such
    // a reference has lost after its first switch.
    if (WARN_ON_ONCE(!ref->allow_reinit))
        return;
    u32* c = counters_of(ref);
    BUG_ON(!c);  // after percpu_ref_exit()

    atomic_add(int(PERCPU_COUNT_BIAS), &ref->count);
    *c = 0;
    // The zeroed counter and the bias are in place before readers can see per-CPU mode.
    smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

void __percpu_ref_switch_mode(percpu_ref* ref, percpu_ref_func_t confirm_switch, unsigned long* flags)
{
    wait_for_pending_switch(ref, flags);
    if (ref->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

}  // namespace

int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned flags, gfp_t gfp)
{
    // One counter: one processor. Word alignment leaves the two flag bits free.
    u32* counters = static_cast<u32*>(kzalloc(sizeof(u32), gfp));
    if (!counters)
        return -ENOMEM;
    ref->percpu_count_ptr = reinterpret_cast<unsigned long>(counters);

    ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    ref->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;

    u32 start_count;
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        ref->allow_reinit = true;
        start_count = 0;
    } else {
        start_count = PERCPU_COUNT_BIAS;
    }
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start_count++;

    atomic_set(&ref->count, int(start_count));
    ref->release = release;
    ref->confirm_switch = nullptr;
    return 0;
}

void percpu_ref_exit(percpu_ref* ref)
{
    if (!counters_of(ref)) {
        ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
        return;
    }
    irq_save_guard irq;
    WARN_ON_ONCE(ref->confirm_switch);
    free_counters(ref);
    ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch)
{
    unsigned long flags = local_irq_save();
    ref->force_atomic = true;
    __percpu_ref_switch_mode(ref, confirm_switch, &flags);
    local_irq_restore(flags);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref* ref)
{
    percpu_ref_switch_to_atomic(ref, nullptr);
    unsigned long flags = local_irq_save();
    wait_for_pending_switch(ref, &flags);
    local_irq_restore(flags);
}

void percpu_ref_switch_to_percpu(percpu_ref* ref)
{
    unsigned long flags = local_irq_save();
    ref->force_atomic = false;
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    local_irq_restore(flags);
}

void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill)
{
    unsigned long flags = local_irq_save();
    WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %ps!",
              "percpu_ref_kill_and_confirm", reinterpret_cast<void*>(ref->release));
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_mode(ref, confirm_kill, &flags);
    // The switch holds its own reference until the counters are summed, so this put cannot
    // reach zero early.
    percpu_ref_put(ref);
    local_irq_restore(flags);
}

void percpu_ref_resurrect(percpu_ref* ref)
{
    unsigned long flags = local_irq_save();
    WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_DEAD));
    WARN_ON_ONCE(percpu_ref_detail::percpu_counters(ref) != nullptr);
    ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
    percpu_ref_get(ref);
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    local_irq_restore(flags);
}

void percpu_ref_reinit(percpu_ref* ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    percpu_ref_resurrect(ref);
}

}  // namespace varnu
