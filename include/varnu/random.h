// The kernel's random generator: two entropy pools and a ChaCha20 generator keyed from them
// (drivers/char/random.cpp). Event sources feed the input pool; kernel callers draw output
// with get_random_bytes, get_random_u32 and get_random_u64.
#pragma once

#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct gendisk;
struct module;

// Called once when the generator has gathered enough entropy to be considered seeded.
struct random_ready_callback {
    list_head list;
    void (*func)(random_ready_callback* rdy);
    module* owner;
};

// Timing history of an event source: the last event's tick and the first and second
// differences, from which each event's entropy is estimated.
struct timer_rand_state {
    long last_time;
    long last_delta;
    long last_delta2;
};

// Set at start-up: the pools are filled and the generator keyed.
void random_pools_init();

// Output. Before the generator is seeded the first caller gets one notice per boot.
void get_random_bytes(void* buf, size_t nbytes);
u32 get_random_u32();
u64 get_random_u64();
// Fills from the processor's random-number instruction; returns the bytes filled. The e500
// has no such instruction, so nothing is ever filled.
inline int get_random_bytes_arch(void* buf, size_t nbytes) { return 0; }
// True once the generator has been keyed from a pool holding at least 128 bits.
bool rng_is_initialized();
// Sleeps until the generator is seeded: 0, or -ERESTARTSYS when a signal came first. Every
// second without seeding it runs the timing-jitter loop, which seeds it where nothing else
// does (unless the cycle counter stands still).
[[nodiscard]] int wait_for_random_bytes();

// 0 when queued for the moment the generator becomes ready, -EALREADY when it already is,
// -ENOENT when the owner module is going away.
[[nodiscard]] int add_random_ready_callback(random_ready_callback* rdy);
void del_random_ready_callback(random_ready_callback* rdy);

// Inputs.
// Data that differs between machines, credited with no entropy.
void add_device_randomness(const void* buf, size_t nbytes);
// A boot loader's seed ("rng-seed"): not trusted for credit, so the same as device data.
void add_bootloader_randomness(const void* buf, size_t nbytes);
void add_input_randomness(unsigned type, unsigned code, unsigned value);
// Called by the interrupt entry for every handled interrupt.
void add_interrupt_randomness(int irq, int irq_flags);
// From a hardware generator's thread: `entropy` bits are credited for the data.
void add_hwgenerator_randomness(const void* buf, size_t count, size_t entropy);
// A disk's timing state: a zeroed record whose last event lies far in the past, or null when
// the allocation fails (the disk then feeds nothing).
timer_rand_state* disk_entropy_state_init();
// A disk's completion, timed against its previous ones with the disk's own state and told
// apart from other disks by its device number (major and first minor); a disk without a
// timing state feeds nothing.
void add_disk_randomness(gendisk* disk);

// The "random.trust_cpu" boot option: parsed, and without effect (no processor generator).
int random_trust_cpu_option(char* text);

// The wake-up thresholds of the pool readers and writers, in bits.
extern int random_read_wakeup_bits;   // 8 to 1024
extern int random_write_wakeup_bits;  // 0 to 4096

// ---- the random devices and getrandom (drivers/char/random_dev.cpp) ----
struct file_operations;
extern const file_operations random_fops;   // /dev/random, minor 8 of major 1
extern const file_operations urandom_fops;  // /dev/urandom, minor 9
// getrandom(buf, count, flags): flags RANDOM_FLAG_NONBLOCK and RANDOM_FLAG_BLOCKING_POOL
// (uapi/varnu/random.h).
[[nodiscard]] long sys_getrandom(char __user* buf, size_t count, unsigned flags);

}  // namespace varnu
