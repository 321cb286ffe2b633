// Pseudo-random numbers: the shared HalfSipHash-round generator and the taus113 generator.
#include <asm/timex.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/prandom.h>
#include <varnu/random.h>
#include <varnu/siphash.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

// HalfSipHash's initialisation constants for v2 and v3.
constexpr u32 K0 = 0x6c796765;
constexpr u32 K1 = 0x74656462;

// The re-key interval: 40 s plus a random part below another 40 s.
constexpr unsigned long REKEY_BASE = 10000;
constexpr unsigned long REKEY_RANDOM = 10000;



inline void two_rounds(u32& v0, u32& v1, u32& v2, u32& v3)
{
    hsiphash_round(v0, v1, v2, v3);
    hsiphash_round(v0, v1, v2, v3);
}

void prandom_rekey_timer_fn(wheel_timer* timer)
{
    prandom_rekey();
}

random_ready_callback prandom_random_ready = {{nullptr, nullptr}, prandom_timer_start, nullptr};

// One taus113 component step: ((s & mask) << d) ^ (((s << a) ^ s) >> b).
template <u32 Mask, unsigned D, unsigned A, unsigned B>
constexpr u32 taus_step(u32 s)
{
    return ((s & Mask) << D) ^ (((s << A) ^ s) >> B);
}

}  // namespace

prandom_shared_state prandom_shared;
wheel_timer prandom_rekey_timer = {
    .next = nullptr, .pprev = nullptr, .expires = 0, .function = prandom_rekey_timer_fn, .flags = 0};

u32 prandom_u32()
{
    // Read, permute and write back without a lock: a racing caller may lose a step, never
    // corrupt the state into the zero fixed point (the permutation keeps a non-zero state
    // non-zero).
    prandom_shared_state* s = &prandom_shared;
    u32 v0 = s->v0, v1 = s->v1, v2 = s->v2, v3 = s->v3;
    two_rounds(v0, v1, v2, v3);
    s->v0 = v0;
    s->v1 = v1;
    s->v2 = v2;
    s->v3 = v3;
    return v1 + v3;
}

template <typename Source>
static void fill_bytes(Source next, void* buf, size_t nbytes)
{
    u8* p = static_cast<u8*>(buf);
    for (; nbytes >= 4; nbytes -= 4, p += 4)
        put_unaligned_be32(next(), p);
    if (nbytes) {
        u32 rem = next();
        do {
            *p++ = u8(rem);
            rem >>= 8;
        } while (--nbytes);
    }
}

void prandom_bytes(void* buf, size_t nbytes)
{
    fill_bytes([] { return prandom_u32(); }, buf, nbytes);
}

void prandom_seed(u32 entropy)
{
    add_device_randomness(&entropy, sizeof(entropy));

    prandom_shared_state* s = &prandom_shared;
    u32 v0 = s->v0, v1 = s->v1, v2 = s->v2, v3 = s->v3;
    do {
        v3 ^= entropy;
        two_rounds(v0, v1, v2, v3);
        v0 ^= entropy;
    } while (!v0 || !v1 || !v2 || !v3);
    s->v0 = v0;
    s->v1 = v1;
    s->v2 = v2;
    s->v3 = v3;
}

int prandom_boot_init()
{
    // A weak seed, so that the generator works before the random generator is ready.
    u32 v0 = u32(jiffies), v1 = get_cycles();
    u32 v2 = v0 ^ K0, v3 = v1 ^ K1;
    const u32 cpu = 0;
    v3 ^= cpu;
    two_rounds(v0, v1, v2, v3);
    v0 ^= cpu;
    prandom_shared = {v0, v1, v2, v3};
    return 0;
}
core_initcall(prandom_boot_init);

void prandom_rekey()
{
    u32 v0 = get_random_u32(), v1 = get_random_u32();
    u32 v2 = v0 ^ K0, v3 = v1 ^ K1;
    for (int i = 0; i < 2; i++) {
        u32 m = get_random_u32();
        v3 ^= m;
        two_rounds(v0, v1, v2, v3);
        v0 ^= m;
    }
    // A zero word could, with three more, make the fixed point: never store one.
    prandom_shared_state* s = &prandom_shared;
    s->v0 = v0 ? v0 : ~0u;
    s->v1 = v1 ? v1 : ~0u;
    s->v2 = v2 ? v2 : ~0u;
    s->v3 = v3 ? v3 : ~0u;

    unsigned long r = static_cast<unsigned long>((u64(prandom_u32()) * REKEY_RANDOM) >> 32);
    mod_timer(&prandom_rekey_timer, round_jiffies(jiffies + REKEY_BASE + r));
}

void prandom_timer_start(random_ready_callback*)
{
    mod_timer(&prandom_rekey_timer, jiffies);
}

int prandom_late_init()
{
    int ret = add_random_ready_callback(&prandom_random_ready);
    if (ret == -EALREADY) {
        prandom_timer_start(&prandom_random_ready);
        ret = 0;
    }
    return ret;
}
late_initcall(prandom_late_init);

u32 prandom_u32_state(prandom_state* state)
{
    // L'Ecuyer's taus113 parameters.
    state->s1 = taus_step<0xfffffffeu, 18, 6, 13>(state->s1);
    state->s2 = taus_step<0xfffffff8u, 2, 2, 27>(state->s2);
    state->s3 = taus_step<0xfffffff0u, 7, 13, 21>(state->s3);
    state->s4 = taus_step<0xffffff80u, 13, 3, 12>(state->s4);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(prandom_state* state, void* buf, size_t nbytes)
{
    fill_bytes([state] { return prandom_u32_state(state); }, buf, nbytes);
}

void prandom_seed_full_state(prandom_state* pcpu_state)
{
    // Each component needs a word above its masked-off low bits to leave the zero cycle.
    constexpr u32 min_s1 = 2, min_s2 = 8, min_s3 = 16, min_s4 = 128;
    constexpr int nr_cpus = 1;
    for (int cpu = 0; cpu < nr_cpus; cpu++) {
        prandom_state* state = &pcpu_state[cpu];
        u8 seeds[16];
        get_random_bytes(seeds, sizeof(seeds));
        u32 w[4];
        for (int i = 0; i < 4; i++)
            w[i] = get_unaligned_be32(seeds + 4 * i);
        state->s1 = w[0] < min_s1 ? w[0] + min_s1 : w[0];
        state->s2 = w[1] < min_s2 ? w[1] + min_s2 : w[1];
        state->s3 = w[2] < min_s3 ? w[2] + min_s3 : w[2];
        state->s4 = w[3] < min_s4 ? w[3] + min_s4 : w[3];
        for (int i = 0; i < 10; i++)
            prandom_u32_state(state);
    }
}

}  // namespace varnu
