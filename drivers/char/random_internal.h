// The random generator's records and inner steps, shared by drivers/char/random.cpp and its
// tests (and, later, the random devices).
#pragma once

#include <varnu/random.h>
#include <varnu/random_irq.h>
#include <varnu/ratelimit.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

// The fixed shape of a pool: size as a shift and in words, bytes and eighths of a bit, and the
// five taps of its mixing polynomial.
struct entropy_poolinfo {
    int poolbitshift;
    int poolwords;
    int poolbytes;
    int poolfracbits;
    int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_store {
    const entropy_poolinfo* poolinfo;
    u32* pool;
    const char* name;
    entropy_store* pull;  // refilled from this pool; null for the input pool
    work_item push_work;
    unsigned long last_pulled;
    u16 add_ptr;
    u16 input_rotate;
    int entropy_count;  // eighths of a bit, 0 to poolfracbits
    unsigned initialized : 1;
};

struct crng_state {
    u32 state[16];
    unsigned long init_time;
};

constexpr int ENTROPY_SHIFT = 3;
constexpr int CRNG_INIT_CNT_THRESH = 64;
constexpr unsigned long CRNG_RESEED_INTERVAL = 300 * 250;  // five minutes of ticks
constexpr int EXTRACT_SIZE = 10;

extern entropy_store input_pool;
extern entropy_store blocking_pool;
extern crng_state primary_crng;
extern int crng_init_cnt;
extern unsigned long crng_global_init_time;
extern const u32 twist_table[8];
// Readers of /dev/random wait here for entropy, writers for room; both also get SIGIO
// through random_fasync.
extern wait_queue_head random_read_wait;
extern wait_queue_head random_write_wait;
struct fasync_entry;
extern fasync_entry* random_fasync;
// The notices of /dev/urandom reads before the generator is ready.
extern ratelimit_state urandom_warning;
extern bool random_trust_cpu;
extern int random_ratelimit_disable;

inline int entropy_bits(const entropy_store* r) { return r->entropy_count >> ENTROPY_SHIFT; }

void mix_pool_bytes(entropy_store* r, const void* in, int nbytes);
void credit_entropy_bits(entropy_store* r, int nbits);
size_t entropy_account(entropy_store* r, size_t nbytes, int min_bytes, int reserved);
void extract_buf(entropy_store* r, u8* out);
void extract_entropy(entropy_store* r, void* buf, size_t nbytes);
void xfer_secondary_pool(entropy_store* r, size_t nbytes);
void crng_reseed(crng_state* crng, entropy_store* r);
void _extract_crng(u8* out);
void crng_backtrack_protect(u8* tmp, size_t used);
size_t crng_fast_load(const u8* cp, size_t len);
size_t crng_slow_load(const u8* cp, size_t len);
void add_timer_randomness(timer_rand_state* state, unsigned num);

}  // namespace varnu
