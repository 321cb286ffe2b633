// The entropy pools and the ChaCha20 generator.
//
// Events are mixed into the 4096-bit input pool and credited with an estimate of their
// entropy; the generator's key comes from the input pool and is renewed every five minutes
// once the generator is ready; the 1024-bit blocking pool is refilled from the input pool for
// the blocking device. This single processor protects everything here by disabling
// interrupts; entropy counts change by compare-and-swap so that a credit from an interrupt
// in the middle of an update is never lost.
#include <asm/ptrace.h>
#include <asm/random_preset.h>
#include <asm/timex.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/crypto/chacha.h>
#include <varnu/crypto/sha1.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/genhd.h>
#include <varnu/irq_regs.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/kthread.h>
#include <varnu/list.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/utsname.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>
#include <uapi/varnu/signal.h>

#include "random_internal.h"

namespace varnu {

// Shared with the random devices (random_dev.cpp).
wait_queue_head random_read_wait = wait_queue_head_init(random_read_wait);
wait_queue_head random_write_wait = wait_queue_head_init(random_write_wait);
ratelimit_state urandom_warning = ratelimit_state_of(int(HZ), 3, RATELIMIT_MSG_ON_RELEASE);
fasync_entry* random_fasync;

namespace {

constexpr entropy_poolinfo input_poolinfo = {12, 128, 512, 32768, 104, 76, 51, 25, 1};
constexpr entropy_poolinfo blocking_poolinfo = {10, 32, 128, 8192, 26, 19, 14, 7, 1};

u32 input_pool_data[128];
u32 blocking_pool_data[32];

void push_to_pool(work_item* work);

wait_queue_head crng_init_wait = wait_queue_head_init(crng_init_wait);

constinit list_head random_ready_list = list_head_init(random_ready_list);

// The batches serve small requests: one generator block, taken a value at a time.
struct batched_entropy {
    union {
        u64 entropy_u64[CHACHA_BLOCK_SIZE / sizeof(u64)];
        u32 entropy_u32[CHACHA_BLOCK_SIZE / sizeof(u32)];
    };
    unsigned position;
};
batched_entropy batched_entropy_u32;
batched_entropy batched_entropy_u64;

ratelimit_state unseeded_warning = ratelimit_state_of(int(HZ), 3, RATELIMIT_MSG_ON_RELEASE);

// One notice about output before seeding, per boot.
bool unseeded_notice_printed __WARN_ONCE_FLAG;
// The generator became ready before the workqueues existed; start-up announces it.
bool crng_need_final_init;
// Set by start-up once the system workqueue is there to take the blocking pool's refills.
bool system_wq_ready;
// Kept across calls, so that short seeds still walk the whole key.
u8 slow_load_lfsr = 1;
// The previous value of the input events, which repeats are skipped against.
unsigned last_input_value;
timer_rand_state input_timer_state = {long(-300 * 250), 0, 0};

// Cleared so that the compiler cannot drop the stores: the buffers held key material.
void memzero_explicit(void* p, size_t n)
{
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool crng_ready() { return crng_init > 1; }

void invalidate_batched_entropy()
{
    irq_save_guard irq;
    batched_entropy_u32.position = 0;
    batched_entropy_u64.position = 0;
}

void process_random_ready_list()
{
    irq_save_guard irq;
    while (!list_empty(&random_ready_list)) {
        random_ready_callback* rdy = container_of(random_ready_list.next, &random_ready_callback::list);
        module* owner = rdy->owner;
        list_unlink_init(&rdy->list);
        rdy->func(rdy);
        module_put(owner);
    }
}

void crng_finalize_init()
{
    if (crng_ready())
        return;
    if (!system_wq_ready) {
        crng_need_final_init = true;
        return;
    }
    invalidate_batched_entropy();
    crng_init = 2;
    process_random_ready_list();
    wake_up_all(&crng_init_wait);
    kill_fasync(&random_fasync, SIGIO, SIGIO_INPUT);
    pr_notice("random: crng init done\n");
    if (unseeded_warning.missed) {
        pr_notice("random: %d get_random_xx warning(s) missed due to ratelimiting\n",
                  unseeded_warning.missed);
        unseeded_warning.missed = 0;
    }
    if (urandom_warning.missed) {
        pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n", urandom_warning.missed);
        urandom_warning.missed = 0;
    }
}

void _warn_unseeded_randomness(void** previous, const char* func, void* caller)
{
    if (unseeded_notice_printed || crng_ready() || (previous && *previous == caller))
        return;
    if (previous)
        *previous = caller;
    unseeded_notice_printed = true;
    if (__ratelimit(&unseeded_warning))
        printk(KERN_NOTICE "random: %s called from %pS with crng_init=%d\n", func, caller, crng_init);
}

void push_to_pool(work_item* work)
{
    entropy_store* r = container_of(work, &entropy_store::push_work);
    xfer_secondary_pool(r, size_t(random_read_wakeup_bits / 8));
}

void init_std_data(entropy_store* r)
{
    irq_save_guard irq;
    u64 now = u64(ktime_get_real());
    mix_pool_bytes(r, &now, sizeof(now));
    for (int i = r->poolinfo->poolbytes; i > 0; i -= int(sizeof(u32))) {
        u32 rv = get_cycles();
        mix_pool_bytes(r, &rv, sizeof(rv));
    }
    mix_pool_bytes(r, &init_uts_ns.name, sizeof(init_uts_ns.name));
    r->last_pulled = jiffies;
}

void crng_initialize(crng_state* crng)
{
    memcpy(&crng->state[0], "expand 32-byte k", 16);
    u32 key[12];
    extract_entropy(&input_pool, key, sizeof(key));
    for (int i = 4; i < 16; i++)
        crng->state[i] = key[i - 4] ^ get_cycles();
    memzero_explicit(key, sizeof(key));
    crng->init_time = jiffies - CRNG_RESEED_INTERVAL - 1;
}

}  // namespace

// The 16-bit index wraps with the saved record, so that every word of it is sampled in turn
// and none beyond it.
u32 fast_pool_reg(fast_pool* f, const exception_regs* regs)
{
    constexpr u16 nwords = sizeof(exception_regs) / sizeof(unsigned long);
    const unsigned long* words = reinterpret_cast<const unsigned long*>(regs);
    if (f->reg_idx >= nwords)
        f->reg_idx = 0;
    return u32(words[f->reg_idx++]);
}

// ---- state --------------------------------------------------------------------------------

const u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                            0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

entropy_store input_pool = {
    .poolinfo = &input_poolinfo,
    .pool = input_pool_data,
    .name = "input",
    .pull = nullptr,
    .push_work = {},
    .last_pulled = 0,
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .initialized = 0,
};

entropy_store blocking_pool = {
    .poolinfo = &blocking_poolinfo,
    .pool = blocking_pool_data,
    .name = "blocking",
    .pull = &input_pool,
    .push_work = {{0L}, list_head_init(blocking_pool.push_work.entry), push_to_pool},
    .last_pulled = 0,
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .initialized = 0,
};

crng_state primary_crng;
int crng_init;
int crng_init_cnt;
unsigned long crng_global_init_time;
fast_pool irq_randomness;
int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 896;
bool random_trust_cpu;
int random_ratelimit_disable;

component_param(random, ratelimit_disable, random_ratelimit_disable, int, 0644);

// ---- the pools ----------------------------------------------------------------------------

void mix_pool_bytes(entropy_store* r, const void* in, int nbytes)
{
    const u8* bytes = static_cast<const u8*>(in);
    const entropy_poolinfo* pi = r->poolinfo;
    const unsigned wordmask = unsigned(pi->poolwords - 1);
    u32* pool = r->pool;
    unsigned rotate = r->input_rotate;
    unsigned i = r->add_ptr;
    while (nbytes-- > 0) {
        i = (i - 1) & wordmask;
        u32 w = rol32(*bytes++, rotate);
        w ^= pool[i];
        w ^= pool[(i + unsigned(pi->tap1)) & wordmask];
        w ^= pool[(i + unsigned(pi->tap2)) & wordmask];
        w ^= pool[(i + unsigned(pi->tap3)) & wordmask];
        w ^= pool[(i + unsigned(pi->tap4)) & wordmask];
        w ^= pool[(i + unsigned(pi->tap5)) & wordmask];
        pool[i] = (w >> 3) ^ twist_table[w & 7];
        // A larger step at the wrap, so that successive passes over the pool differ.
        rotate = (rotate + (i ? 7 : 14)) & 31;
    }
    r->input_rotate = u16(rotate);
    r->add_ptr = u16(i);
}

void credit_entropy_bits(entropy_store* r, int nbits)
{
    if (!nbits)
        return;
    const int pool_size = r->poolinfo->poolfracbits;
    // Far beyond what can still change the count (the credits shrink geometrically), and
    // small enough that the fraction arithmetic cannot overflow.
    constexpr int credit_limit = 1 << 20;
    nbits = clamp(nbits, -credit_limit, credit_limit);
    const int nfrac = nbits << ENTROPY_SHIFT;

    int orig, entropy_count;
    do {
        orig = entropy_count = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
        if (nfrac < 0) {
            entropy_count += nfrac;
        } else {
            // Each credit fills a share of what is missing: 3/4 of the pool's missing part
            // for a credit of a whole pool, less the fuller the pool is.
            int pnfrac = nfrac;
            const int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;
            do {
                unsigned anfrac = unsigned(min(pnfrac, pool_size / 2));
                unsigned add = (unsigned(pool_size - entropy_count) * anfrac * 3) >> s;
                entropy_count += int(add);
                pnfrac -= int(anfrac);
            } while (unlikely(pnfrac && entropy_count < pool_size - 2));
        }
        if (WARN(entropy_count < 0, "random: negative entropy/overflow: pool %s count %d\n", r->name,
                 entropy_count))
            entropy_count = 0;
        else if (entropy_count > pool_size)
            entropy_count = pool_size;
    } while (!try_cmpxchg(&r->entropy_count, &orig, entropy_count));

    if (r == &blocking_pool) {
        if (!r->initialized && (entropy_count >> ENTROPY_SHIFT) > 128) {
            r->initialized = 1;
            wake_up_all(&random_read_wait);
            kill_fasync(&random_fasync, SIGIO, SIGIO_INPUT);
        }
        return;
    }
    if (r != &input_pool)
        return;

    int bits = entropy_count >> ENTROPY_SHIFT;
    if (crng_init < 2) {
        if (bits < 128)
            return;
        crng_reseed(&primary_crng, r);
        bits = entropy_bits(r);
    }
    if (bits >= random_read_wakeup_bits && !blocking_pool.initialized) {
        schedule_work(&blocking_pool.push_work);
        return;
    }
    if (bits >= random_read_wakeup_bits && waitqueue_active(&random_read_wait)) {
        wake_up_all(&random_read_wait);
        kill_fasync(&random_fasync, SIGIO, SIGIO_INPUT);
    }
    if (!work_pending(&blocking_pool.push_work) && bits > 6 * r->poolinfo->poolbytes &&
        entropy_bits(&blocking_pool) <= 6 * blocking_pool.poolinfo->poolbytes)
        schedule_work(&blocking_pool.push_work);
}

size_t entropy_account(entropy_store* r, size_t nbytes, int min_bytes, int reserved)
{
    BUG_ON(r->entropy_count > r->poolinfo->poolfracbits);
    size_t ibytes;
    int orig, entropy_count;
    do {
        orig = entropy_count = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
        if (WARN(entropy_count < 0, "random: negative entropy count: pool %s count %d\n", r->name,
                 entropy_count))
            entropy_count = 0;
        int have_bytes = (entropy_count >> (ENTROPY_SHIFT + 3)) - reserved;
        if (have_bytes < 0)
            have_bytes = 0;
        ibytes = min(nbytes, size_t(have_bytes));
        if (ibytes < size_t(min_bytes))
            ibytes = 0;
        const int nfrac = int(ibytes) << (ENTROPY_SHIFT + 3);
        entropy_count = entropy_count > nfrac ? entropy_count - nfrac : 0;
    } while (!try_cmpxchg(&r->entropy_count, &orig, entropy_count));

    // Writers of /dev/random may add more.
    if (ibytes && entropy_bits(r) < random_write_wakeup_bits) {
        wake_up_all(&random_write_wait);
        kill_fasync(&random_fasync, SIGIO, SIGIO_OUTPUT);
    }
    return ibytes;
}

void extract_buf(entropy_store* r, u8* out)
{
    u32 hash[SHA_DIGEST_WORDS];
    u32 workspace[SHA_WORKSPACE_WORDS];
    {
        irq_save_guard irq;
        sha_init(hash);
        for (int i = 0; i < r->poolinfo->poolwords; i += 16)
            sha_transform(hash, reinterpret_cast<const u8*>(&r->pool[i]), workspace);
        // Feeding the hash back keeps the next extraction from seeing the same pool.
        mix_pool_bytes(r, hash, sizeof(hash));
    }
    hash[0] ^= hash[3];
    hash[1] ^= hash[4];
    hash[2] ^= rol32(hash[2], 16);
    memcpy(out, hash, EXTRACT_SIZE);
    memzero_explicit(hash, sizeof(hash));
    memzero_explicit(workspace, sizeof(workspace));
}

void extract_entropy(entropy_store* r, void* buf, size_t nbytes)
{
    u8* p = static_cast<u8*>(buf);
    u8 tmp[EXTRACT_SIZE];
    while (nbytes) {
        extract_buf(r, tmp);
        size_t n = min(nbytes, size_t(EXTRACT_SIZE));
        memcpy(p, tmp, n);
        p += n;
        nbytes -= n;
    }
    memzero_explicit(tmp, sizeof(tmp));
}

void xfer_secondary_pool(entropy_store* r, size_t nbytes)
{
    if (!r->pull || r->entropy_count >= int(nbytes << (ENTROPY_SHIFT + 3)) ||
        r->entropy_count >= r->poolinfo->poolfracbits)
        return;
    u32 tmp[128 / sizeof(u32)];
    size_t want = max(nbytes, size_t(random_read_wakeup_bits / 8));
    want = min(want, sizeof(tmp));
    size_t got = entropy_account(r->pull, want, random_read_wakeup_bits / 8, 0);
    extract_entropy(r->pull, tmp, got);
    {
        irq_save_guard irq;
        mix_pool_bytes(r, tmp, int(got));
    }
    credit_entropy_bits(r, int(got * 8));
    memzero_explicit(tmp, sizeof(tmp));
}

// ---- the generator ------------------------------------------------------------------------

void crng_reseed(crng_state* crng, entropy_store* r)
{
    // Zeroed: a grant of fewer than 32 bytes leaves the rest of the words at 0.
    u32 buf[8] = {};
    size_t num = entropy_account(r, sizeof(buf), 16, 0);
    if (!num)
        return;
    extract_entropy(r, buf, num);
    {
        irq_save_guard irq;
        for (int i = 0; i < 8; i++)
            crng->state[i + 4] ^= buf[i] ^ get_cycles();
        crng->init_time = jiffies;
    }
    memzero_explicit(buf, sizeof(buf));
    crng_finalize_init();
}

void _extract_crng(u8* out)
{
    crng_state* crng = &primary_crng;
    if (crng_ready() && (time_after(crng_global_init_time, crng->init_time) ||
                         time_after(jiffies, crng->init_time + CRNG_RESEED_INTERVAL)))
        crng_reseed(crng, &input_pool);
    irq_save_guard irq;
    chacha_block_generic(crng->state, out, 20);
    // The block function steps only word 12; the counter is 64 bits.
    if (crng->state[12] == 0)
        crng->state[13]++;
}

void crng_backtrack_protect(u8* tmp, size_t used)
{
    used = round_up(used, sizeof(u32));
    if (used + 8 * sizeof(u32) > CHACHA_BLOCK_SIZE) {
        _extract_crng(tmp);
        used = 0;
    }
    irq_save_guard irq;
    for (int i = 0; i < 8; i++) {
        u32 w;
        memcpy(&w, tmp + used + 4 * i, sizeof(w));
        primary_crng.state[4 + i] ^= w;
    }
}

size_t crng_fast_load(const u8* cp, size_t len)
{
    size_t ret = 0;
    bool now_fast = false;
    {
        irq_save_guard irq;
        if (crng_init != 0)
            return 0;
        u8* key = reinterpret_cast<u8*>(&primary_crng.state[4]);
        while (len > 0 && crng_init_cnt < CRNG_INIT_CNT_THRESH) {
            key[crng_init_cnt % 32] ^= *cp++;
            crng_init_cnt++;
            len--;
            ret++;
        }
        if (crng_init_cnt >= CRNG_INIT_CNT_THRESH) {
            invalidate_batched_entropy();
            crng_init = 1;
            now_fast = true;
        }
    }
    if (now_fast) {
        wake_up_all(&crng_init_wait);
        pr_notice("random: fast init done\n");
    }
    return ret;
}

size_t crng_slow_load(const u8* cp, size_t len)
{
    if (!len)
        return 0;
    irq_save_guard irq;
    if (crng_init != 0)
        return 0;
    u8* key = reinterpret_cast<u8*>(&primary_crng.state[4]);
    const size_t n = max(len, size_t(32));
    for (size_t i = 0; i < n; i++) {
        u8 tmp = slow_load_lfsr;
        slow_load_lfsr >>= 1;
        if (tmp & 1)
            slow_load_lfsr ^= 0xE1;
        tmp = key[i % 32];
        key[i % 32] ^= slow_load_lfsr ^ cp[i % len];
        slow_load_lfsr += u8(tmp << 3 | tmp >> 5);
    }
    return 1;
}

// ---- output -------------------------------------------------------------------------------

void get_random_bytes(void* buf, size_t nbytes)
{
    static void* previous __WARN_ONCE_FLAG;  // the caller last told about
    _warn_unseeded_randomness(&previous, "get_random_bytes", __builtin_return_address(0));
    u8* p = static_cast<u8*>(buf);
    size_t q = random_preset_take(p, nbytes);
    p += q;
    nbytes -= q;
    u8 tmp[CHACHA_BLOCK_SIZE];
    while (nbytes >= CHACHA_BLOCK_SIZE) {
        _extract_crng(p);
        p += CHACHA_BLOCK_SIZE;
        nbytes -= CHACHA_BLOCK_SIZE;
    }
    if (nbytes > 0) {
        _extract_crng(tmp);
        memcpy(p, tmp, nbytes);
        crng_backtrack_protect(tmp, nbytes);
    } else {
        crng_backtrack_protect(tmp, CHACHA_BLOCK_SIZE);
    }
    memzero_explicit(tmp, sizeof(tmp));
}

namespace {

// The next value of a batch, refilled from the generator when used up.
template <typename T, size_t N>
T batched_take(batched_entropy* batch, T (&entropy)[N])
{
    T ret;
    if (random_preset_take_all(&ret, sizeof(ret)))
        return ret;
    irq_save_guard irq;
    if (batch->position % N == 0) {
        _extract_crng(reinterpret_cast<u8*>(entropy));
        batch->position = 0;
    }
    ret = entropy[batch->position++];
    return ret;
}

}  // namespace

u32 get_random_u32()
{
    static void* previous __WARN_ONCE_FLAG;  // the caller last told about
    _warn_unseeded_randomness(&previous, "get_random_u32", __builtin_return_address(0));
    return batched_take(&batched_entropy_u32, batched_entropy_u32.entropy_u32);
}

u64 get_random_u64()
{
    static void* previous __WARN_ONCE_FLAG;  // the caller last told about
    _warn_unseeded_randomness(&previous, "get_random_u64", __builtin_return_address(0));
    return batched_take(&batched_entropy_u64, batched_entropy_u64.entropy_u64);
}

bool rng_is_initialized() { return crng_ready(); }

namespace {

// Each expiry of the jitter loop's timer is worth one bit: the loop cannot know when, relative
// to the counter samples it mixes, the tick will fire.
void entropy_timer(wheel_timer* timer) { credit_entropy_bits(&input_pool, 1); }

// Reads of the counter that must all agree before it counts as stopped. The time base moves
// once every few instructions (every two or three under the emulator's instruction clock, at
// 400 MHz), so two reads in a row often agree although it runs, and the same code path
// after each second's timed wait lands on the same phase of it every time.
constexpr int COUNTER_STOPPED_READS = 1024;

bool cycle_counter_runs(u32 first)
{
    for (int i = 0; i < COUNTER_STOPPED_READS; i++)
        if (get_cycles() != first)
            return true;
    return false;
}

// Without any other source, the timing jitter between the counter, the tick and the
// scheduler seeds the generator: sample the counter, yield, repeat until ready.
void try_to_generate_entropy()
{
    u32 now = get_cycles();
    // A counter that does not run gives no jitter to mix.
    if (!cycle_counter_runs(now))
        return;
    wheel_timer timer;
    timer_setup(&timer, entropy_timer, 0);
    while (!crng_ready()) {
        if (!timer_pending(&timer))
            (void)mod_timer(&timer, jiffies + 1);
        {
            irq_save_guard irq;
            mix_pool_bytes(&input_pool, &now, sizeof(now));
        }
        schedule();
        now = get_cycles();
    }
    (void)del_timer_sync(&timer);
    irq_save_guard irq;
    mix_pool_bytes(&input_pool, &now, sizeof(now));
}

}  // namespace

int wait_for_random_bytes()
{
    if (likely(crng_ready()))
        return 0;
    for (;;) {
        long ret = wait_event_interruptible_timeout(&crng_init_wait, [] { return crng_ready(); }, long(HZ));
        if (ret)
            return ret > 0 ? 0 : int(ret);
        try_to_generate_entropy();
        if (crng_ready())
            return 0;
    }
}

int add_random_ready_callback(random_ready_callback* rdy)
{
    if (crng_ready())
        return -EALREADY;
    module* owner = rdy->owner;
    if (!try_module_get(owner))
        return -ENOENT;
    {
        irq_save_guard irq;
        if (!crng_ready()) {
            list_push_back(&rdy->list, &random_ready_list);
            return 0;
        }
    }
    module_put(owner);
    return -EALREADY;
}

void del_random_ready_callback(random_ready_callback* rdy)
{
    module* owner = nullptr;
    {
        irq_save_guard irq;
        if (rdy->list.next && !list_empty(&rdy->list)) {
            list_unlink_init(&rdy->list);
            owner = rdy->owner;
        }
    }
    if (owner)
        module_put(owner);
}

// ---- inputs -------------------------------------------------------------------------------

void add_device_randomness(const void* buf, size_t nbytes)
{
    u32 time = get_cycles() ^ u32(jiffies);
    if (!crng_ready() && nbytes)
        crng_slow_load(static_cast<const u8*>(buf), nbytes);
    irq_save_guard irq;
    mix_pool_bytes(&input_pool, buf, int(nbytes));
    mix_pool_bytes(&input_pool, &time, sizeof(time));
}

void add_bootloader_randomness(const void* buf, size_t nbytes) { add_device_randomness(buf, nbytes); }

void add_timer_randomness(timer_rand_state* state, unsigned num)
{
    struct {
        u32 jiffies;
        u32 cycles;
        u32 num;
    } sample = {u32(jiffies), get_cycles(), num};
    {
        irq_save_guard irq;
        mix_pool_bytes(&input_pool, &sample, sizeof(sample));
    }
    // Differences in unsigned arithmetic: a wild timestamp wraps instead of overflowing.
    auto diff = [](long a, long b) { return long(static_cast<unsigned long>(a) - static_cast<unsigned long>(b)); };
    auto magnitude = [](long v) { return v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v); };
    const long now = long(jiffies);
    long delta = diff(now, state->last_time);
    state->last_time = now;
    long delta2 = diff(delta, state->last_delta);
    state->last_delta = delta;
    long delta3 = diff(delta2, state->last_delta2);
    state->last_delta2 = delta2;
    unsigned long m = min(magnitude(delta), min(magnitude(delta2), magnitude(delta3)));
    credit_entropy_bits(&input_pool, min(fls64(m >> 1), 11));
}

void add_input_randomness(unsigned type, unsigned code, unsigned value)
{
    // Auto-repeat repeats the value and says nothing new.
    if (value == last_input_value)
        return;
    last_input_value = value;
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

timer_rand_state* disk_entropy_state_init()
{
    auto* state = static_cast<timer_rand_state*>(kzalloc(sizeof(timer_rand_state), GFP_KERNEL));
    if (state)
        state->last_time = long(-300 * 250);
    return state;
}

void add_disk_randomness(gendisk* disk)
{
    if (!disk || !disk->entropy_state)
        return;
    add_timer_randomness(disk->entropy_state, 0x100 + MKDEV(unsigned(disk->major), unsigned(disk->first_minor)));
}

void fast_pool_offer(fast_pool* f, unsigned long now)
{
    if (crng_fast_load(reinterpret_cast<const u8*>(f->pool), sizeof(f->pool)) > 0) {
        f->count = 0;
        f->last = now;
    }
}

void fast_pool_spill(fast_pool* f, unsigned long now)
{
    f->last = now;
    {
        irq_save_guard g;
        mix_pool_bytes(&input_pool, f->pool, sizeof(f->pool));
    }
    f->count = 0;
    credit_entropy_bits(&input_pool, 1);
}


void add_interrupt_randomness(int irq, int irq_flags) { interrupt_randomness(irq, irq_flags); }

void add_hwgenerator_randomness(const void* buf, size_t count, size_t entropy)
{
    const u8* p = static_cast<const u8*>(buf);
    if (unlikely(crng_init == 0)) {
        size_t ret = crng_fast_load(p, count);
        p += ret;
        count -= ret;
        if (!count || crng_init == 0)
            return;
    }
    // The generator thread sleeps here while the pool is full enough (a signal or a stop
    // request ends the wait early).
    if (system_wq_ready)
        (void)wait_event_interruptible(&random_write_wait, [] {
            return kthread_should_stop() || entropy_bits(&input_pool) <= random_write_wakeup_bits;
        });
    {
        irq_save_guard irq;
        mix_pool_bytes(&input_pool, p, int(count));
    }
    credit_entropy_bits(&input_pool, int(min(entropy, size_t(input_pool.poolinfo->poolfracbits))));
}

// ---- start-up -----------------------------------------------------------------------------

int random_trust_cpu_option(char* text)
{
    // No processor generator to trust: the value is kept and changes nothing.
    return kstrtobool(text, &random_trust_cpu);
}

void random_pools_init()
{
    init_std_data(&input_pool);
    init_std_data(&blocking_pool);
    // The workqueues are set up just before this step.
    system_wq_ready = true;
    if (crng_need_final_init)
        crng_finalize_init();
    crng_initialize(&primary_crng);
    crng_global_init_time = jiffies;
    if (random_ratelimit_disable) {
        unseeded_warning.interval = 0;
        urandom_warning.interval = 0;
    }
}

}  // namespace varnu
