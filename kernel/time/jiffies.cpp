// The tick counter and its clocksource "jiffies", the one timekeeping starts with.
#include <varnu/clocksource.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>

#include <asm/jiffies.h>

namespace varnu {

__aligned(8) u64 jiffies_64 = INITIAL_JIFFIES;
JIFFIES_ALIAS_DEFINITION;
seqcount_t jiffies_seq;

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
