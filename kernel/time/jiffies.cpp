// The tick counter and its clocksource "jiffies", the one timekeeping starts with.
#include <varnu/clocksource.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>

namespace varnu {

__aligned(8) u64 jiffies_64 = INITIAL_JIFFIES;
seqcount_t jiffies_seq;

}  // namespace varnu

// `jiffies` is a second name for storage inside jiffies_64 (see jiffies.h): the low word,
// which on the big-endian image is the second one.
#ifdef VARNU_HOST
// Little-endian hosts: the low word comes first. `unsigned long` is 8 bytes on 64-bit hosts
// and 4 on 32-bit ones.
#define JIFFIES_LOW_WORD_OFFSET "0"
#if __SIZEOF_LONG__ == 8
#define JIFFIES_WORD_SIZE "8"
#else
#define JIFFIES_WORD_SIZE "4"
#endif
#else
#define JIFFIES_LOW_WORD_OFFSET "4"
#define JIFFIES_WORD_SIZE "4"
#endif
__asm__(".globl _ZN5varnu7jiffiesE\n"
        ".type _ZN5varnu7jiffiesE, @object\n"
        ".size _ZN5varnu7jiffiesE, " JIFFIES_WORD_SIZE "\n"
        ".set _ZN5varnu7jiffiesE, _ZN5varnu10jiffies_64E + " JIFFIES_LOW_WORD_OFFSET "\n");

namespace varnu {

#ifndef VARNU_HOST
static_assert(sizeof(unsigned long) == 4);
#endif

u64 get_jiffies_64()
{
    unsigned seq;
    u64 v;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        v = READ_ONCE(jiffies_64);
    } while (read_seqcount_retry(&jiffies_seq, seq));
    return v;
}

namespace {

u64 jiffies_read(clocksource* cs)
{
    return u64(READ_ONCE(jiffies));
}

}  // namespace

// One tick is 4,000,000 ns; the factors are fixed, so it registers with frequency 0.
clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = u32(TICK_NSEC << 8),
    .shift = 8,
    .name = "jiffies",
    .rating = 1,
};

clocksource* default_clocksource()
{
    return &clocksource_jiffies;
}

int init_jiffies_clocksource()
{
    return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);

}  // namespace varnu
