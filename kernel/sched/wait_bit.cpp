// Bit and variable waits on the shared hashed table of wait queues.
#include "sched.h"

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>
#include <varnu/wait_bit.h>

namespace varnu {

// Lets a thread sleep until a bit in a word clears, or until a variable is reported changed,
// without giving each word its own queue. A waiter's entry carries a key of word and bit, whose
// hash picks one of the shared queues. Unrelated waiters can therefore meet on one queue, and the
// callbacks compare keys before waking. The wait loops queue the entry, let an action function
// sleep, then test the bit again. A waker changes the word first and then asks for the wake-up,
// which scans the same queue. wait_bit_init must run before the first wait or wake-up.
wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

// The top WAIT_TABLE_BITS of the 32-bit product.
unsigned hash_32(u32 value) { return u32(value * GOLDEN_RATIO_32) >> (32 - WAIT_TABLE_BITS); }

bool key_matches(const bit_wait_entry* e, const bit_wait_key* key)
{
    return e->key.word == key->word && e->key.bit == key->bit;
}

void init_bit_entry(bit_wait_entry* e, void* word, int bit, wait_queue_func_t func)
{
    e->key = {word, bit, 0};
    e->wait.flags = 0;
    e->wait.private_ = current;
    e->wait.func = func;
    // Self-linked means unqueued: the prepare steps queue an entry only in that state, so a loop
    // can call them on every pass.
    list_init(&e->wait.entry);
}

// Whether a signal ends the wait of an action that just slept.
int signal_error(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

}  // namespace

void wait_bit_init()
{
    for (wait_queue_head& q : bit_wait_table)
        __init_waitqueue_head(&q, "bit_wait_table + i", nullptr);
}

wait_queue_head* bit_waitqueue(void* word, int bit)
{
    // The shift leaves five low bits for a bit number 0 to 31. Word 0x1000 with bit 3 gives
    // 0x20003.
    u32 value = u32(reinterpret_cast<uintptr_t>(word) << 5) | u32(bit);
    return &bit_wait_table[hash_32(value)];
}

wait_queue_head* __var_waitqueue(void* var)
{
    return &bit_wait_table[hash_32(u32(reinterpret_cast<uintptr_t>(var)))];
}

int wake_bit_function(wait_queue_entry* wait, unsigned mode, int sync, void* arg)
{
    auto* key = static_cast<bit_wait_key*>(arg);
    bit_wait_entry* e = container_of(wait, &bit_wait_entry::wait);
    // The bit is tested now, not when the wake-up was asked for: a waiter is not woken
    // for a bit that was set again in between.
    if (!key_matches(e, key) || key->bit < 0 || wait_bit_is_set(key->word, key->bit))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

int var_wake_callback(wait_queue_entry* wait, unsigned mode, int sync, void* arg)
{
    auto* key = static_cast<bit_wait_key*>(arg);
    if (!key_matches(container_of(wait, &bit_wait_entry::wait), key))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

void init_wait_var_entry(bit_wait_entry* entry, void* var, int flags)
{
    // Bit -1 marks a variable key. wake_up_var builds the same one, and wake_bit_function refuses
    // negative bits, so the two kinds of waiter never match.
    init_bit_entry(entry, var, -1, var_wake_callback);
}

void init_wait_bit_entry(bit_wait_entry* entry, void* word, int bit)
{
    init_bit_entry(entry, word, bit, wake_bit_function);
}

void __wake_up_bit(wait_queue_head* wq_head, void* word, int bit)
{
    // Callbacks of other keys return 0 and so do not use up the budget of one exclusive waiter.
    bit_wait_key key = {word, bit, 0};
    if (waitqueue_active(wq_head))
        __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void* var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

int __wait_on_bit(wait_queue_head* wq_head, bit_wait_entry* e, wait_bit_action_f action,
                  unsigned mode)
{
    int ret = 0;
    do {
        // Queued before the bit is tested: a wake-up that arrives after the test finds the entry.
        // A woken entry was unlinked by its callback and is queued again here.
        prepare_to_wait(wq_head, &e->wait, int(mode));
        if (wait_bit_is_set(e->key.word, e->key.bit))
            ret = action(&e->key, int(mode));
    } while (wait_bit_is_set(e->key.word, e->key.bit) && !ret);
    finish_wait(wq_head, &e->wait);
    return ret;
}

int __wait_on_bit_lock(wait_queue_head* wq_head, bit_wait_entry* e, wait_bit_action_f action,
                       unsigned mode)
{
    int ret = 0;
    for (;;) {
        prepare_to_wait_exclusive(wq_head, &e->wait, int(mode));
        if (wait_bit_is_set(e->key.word, e->key.bit)) {
            ret = action(&e->key, int(mode));
            // A waiter giving up leaves the queue before its last try for the bit, so a later
            // exclusive wake-up goes to another waiter instead of being spent on this one.
            if (ret)
                finish_wait(wq_head, &e->wait);
        }
        // The bit taken wins over a failed action: the caller owns it and must release it.
        if (!test_and_set_bit(unsigned(e->key.bit), static_cast<unsigned long*>(e->key.word))) {
            if (!ret)
                finish_wait(wq_head, &e->wait);
            return 0;
        }
        if (ret)
            return ret;
    }
}

int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned mode)
{
    bit_wait_entry e;
    init_bit_entry(&e, word, bit, wake_bit_function);
    return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout)
{
    bit_wait_entry e;
    init_bit_entry(&e, word, bit, wake_bit_function);
    // An absolute end time, so that repeated sleeps in the wait loop share one limit instead of
    // each starting it afresh.
    e.key.timeout = jiffies + timeout;
    return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned mode)
{
    bit_wait_entry e;
    init_bit_entry(&e, word, bit, wake_bit_function);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &e, action, mode);
}

int bit_wait(bit_wait_key* key, int mode)
{
    schedule();
    return signal_error(mode);
}

int bit_wait_io(bit_wait_key* key, int mode)
{
    io_schedule();
    return signal_error(mode);
}

int bit_wait_timeout(bit_wait_key* key, int mode)
{
    unsigned long now = READ_ONCE(jiffies);
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    // The check above keeps the difference above zero: an end time of 1000 at jiffies 990 sleeps
    // for at most 10.
    schedule_timeout(long(key->timeout - now));
    return signal_error(mode);
}

int bit_wait_io_timeout(bit_wait_key* key, int mode)
{
    unsigned long now = READ_ONCE(jiffies);
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    io_schedule_timeout(long(key->timeout - now));
    return signal_error(mode);
}

}  // namespace varnu
