// Waits on a flag bit of a word, or on any variable, through one shared table of wait
// queues hashed by address.
//
// A record that needs "wait until this bit clears" does not carry a queue of its own: the
// waiter sleeps on bit_waitqueue(word, bit) with a key naming the word and the bit, and the
// wake-up's callbacks skip every entry whose key differs. The owner clears the bit and then
// calls wake_up_bit; a variable's writer changes it and calls wake_up_var.
#pragma once

#include <varnu/bitops.h>
#include <varnu/wait.h>

namespace varnu {

constexpr unsigned WAIT_TABLE_BITS = 8;
constexpr unsigned WAIT_TABLE_SIZE = 1u << WAIT_TABLE_BITS;

struct bit_wait_key {
    void* word;             // the word holding the bit, or the variable
    int bit;                // -1 for a variable wait
    unsigned long timeout;  // absolute deadline in jiffies; 0: none
};

struct bit_wait_entry {
    bit_wait_key key;
    wait_queue_entry wait;
};

// Sleeps once; 0 means look at the bit again, anything else ends the wait with that error.
using wait_bit_action_f = int (*)(bit_wait_key* key, int mode);

extern wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

// Empties every head of the table; the scheduler's boot set-up calls it.
void wait_bit_init();

wait_queue_head* bit_waitqueue(void* word, int bit);
wait_queue_head* __var_waitqueue(void* var);

int wake_bit_function(wait_queue_entry* wait, unsigned mode, int sync, void* key);
int var_wake_callback(wait_queue_entry* wait, unsigned mode, int sync, void* key);

// An entry for the wait-event loop on __var_waitqueue(var); `flags` is not used.
void init_wait_var_entry(bit_wait_entry* entry, void* var, int flags);
// An entry of the current task for a wait on bit_waitqueue(word, bit), woken by wake_up_bit.
void init_wait_bit_entry(bit_wait_entry* entry, void* word, int bit);

void __wake_up_bit(wait_queue_head* wq_head, void* word, int bit);
void wake_up_bit(void* word, int bit);
void wake_up_var(void* var);

[[nodiscard]] int __wait_on_bit(wait_queue_head* wq_head, bit_wait_entry* entry,
                                wait_bit_action_f action, unsigned mode);
[[nodiscard]] int __wait_on_bit_lock(wait_queue_head* wq_head, bit_wait_entry* entry,
                                     wait_bit_action_f action, unsigned mode);
[[nodiscard]] int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action,
                                          unsigned mode);
[[nodiscard]] int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action,
                                                  unsigned mode, unsigned long timeout);
[[nodiscard]] int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action,
                                               unsigned mode);

// The stock actions: sleep (as I/O wait for the _io forms), then -EINTR if a signal is
// pending for `mode`; the timed ones give -EAGAIN once the key's deadline has passed.
int bit_wait(bit_wait_key* key, int mode);
int bit_wait_io(bit_wait_key* key, int mode);
int bit_wait_timeout(bit_wait_key* key, int mode);
int bit_wait_io_timeout(bit_wait_key* key, int mode);

inline bool wait_bit_is_set(void* word, int bit)
{
    return test_bit(unsigned(bit), static_cast<volatile unsigned long*>(word));
}

// Waits until the bit is clear: 0, or the action's error.
[[nodiscard]] inline int wait_on_bit(unsigned long* word, int bit, unsigned mode)
{
    if (!wait_bit_is_set(word, bit))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

[[nodiscard]] inline int wait_on_bit_io(unsigned long* word, int bit, unsigned mode)
{
    if (!wait_bit_is_set(word, bit))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}

// -EAGAIN when the bit is still set after `timeout` jiffies.
[[nodiscard]] inline int wait_on_bit_timeout(unsigned long* word, int bit, unsigned mode,
                                             unsigned long timeout)
{
    if (!wait_bit_is_set(word, bit))
        return 0;
    return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}

// Waits until the caller could set the bit itself: 0 with the bit owned, or the error.
[[nodiscard]] inline int wait_on_bit_lock(unsigned long* word, int bit, unsigned mode)
{
    if (!test_and_set_bit(unsigned(bit), word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

// Releases a bit and wakes its waiters; the clear is ordered before the wake-up's test.
inline void clear_and_wake_up_bit(int bit, unsigned long* word)
{
    clear_bit(unsigned(bit), word);
    barrier();
    wake_up_bit(word, bit);
}

// Waits (uninterruptibly) until cond() holds; the variable's writer calls wake_up_var(var).
template <typename Cond>
void wait_var_event(void* var, Cond cond)
{
    if (cond())
        return;
    wait_queue_head* wq = __var_waitqueue(var);
    bit_wait_entry e;
    init_wait_var_entry(&e, var, 0);
    for (;;) {
        long err = prepare_to_wait_event(wq, &e.wait, int(TASK_UNINTERRUPTIBLE));
        if (cond() || err)
            break;
        schedule();
    }
    finish_wait(wq, &e.wait);
}

// 0, or -ERESTARTSYS on a fatal signal.
template <typename Cond>
[[nodiscard]] int wait_var_event_killable(void* var, Cond cond)
{
    if (cond())
        return 0;
    wait_queue_head* wq = __var_waitqueue(var);
    bit_wait_entry e;
    init_wait_var_entry(&e, var, 0);
    int ret = 0;
    for (;;) {
        long err = prepare_to_wait_event(wq, &e.wait, int(TASK_KILLABLE));
        if (cond())
            break;
        if (err) {
            ret = int(err);
            break;
        }
        schedule();
    }
    finish_wait(wq, &e.wait);
    return ret;
}

}  // namespace varnu
