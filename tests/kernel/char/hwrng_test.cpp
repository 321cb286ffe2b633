// The hardware random-number framework with its fill thread on the running kernel: a source
// with a quality starts the "hwrng" thread, which reads it and stops with it; the best
// source by quality is current unless the user picked one.
#include "../ktest.h"

#include <varnu/hw_random.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu::ktest {

namespace {

struct counting_rng {
    hwrng rng;
    int reads;
    int thread_reads;  // reads made by the "hwrng" thread
    u8 next;
};

int counting_read(hwrng* r, void* data, size_t max, bool)
{
    auto* c = container_of(r, &counting_rng::rng);
    c->reads++;
    if (!strcmp(current->comm, "hwrng"))
        c->thread_reads++;
    for (size_t i = 0; i < max; i++)
        static_cast<u8*>(data)[i] = c->next++;
    return int(max);
}

void init_source(counting_rng* c, const char* name, u16 quality)
{
    memset(c, 0, sizeof(*c));
    c->rng.name = name;
    c->rng.read = counting_read;
    c->rng.quality = quality;
}

// Sleeps a tick at a time until `done` holds, for at most about 4 s of guest time.
template <typename Pred>
bool wait_until(Pred done)
{
    for (int i = 0; i < 1000 && !done(); i++)
        (void)schedule_timeout_uninterruptible(1);
    return done();
}

bool current_is(const char* name)
{
    char buf[64];
    ssize_t n = hwrng_attr_current_show(buf);
    return n > 0 && size_t(n) == strlen(name) + 1 && !strncmp(buf, name, strlen(name));
}

void quality_source_feeds_the_pool_through_the_thread()
{
    static counting_rng src;
    init_source(&src, "ktest-rng", 512);
    KTEST_EXPECT(hwrng_register(&src.rng) == 0);
    KTEST_EXPECT(hwrng_current_quality == 512);
    KTEST_EXPECT(wait_until([] { return src.thread_reads > 0; }));
    // Unregistering stops the thread: it must not hang on the framework's locks.
    hwrng_unregister(&src.rng);
    KTEST_EXPECT(current_is("none"));
    int reads = src.reads;
    (void)schedule_timeout_uninterruptible(5);
    KTEST_EXPECT(src.reads == reads);
}

void best_quality_is_current_unless_chosen()
{
    static counting_rng a, b, c;
    init_source(&a, "ktest-a", 100);
    init_source(&b, "ktest-b", 300);
    init_source(&c, "ktest-c", 900);
    KTEST_EXPECT(hwrng_register(&a.rng) == 0);
    KTEST_EXPECT(hwrng_register(&b.rng) == 0);
    KTEST_EXPECT(current_is("ktest-b"));
    char buf[64];
    KTEST_EXPECT(hwrng_attr_available_show(buf) > 0 && !strcmp(buf, "ktest-b ktest-a \n"));
    KTEST_EXPECT(hwrng_attr_current_store("ktest-a\n", 8) == 8);
    KTEST_EXPECT(hwrng_register(&c.rng) == 0);
    KTEST_EXPECT(current_is("ktest-a"));
    KTEST_EXPECT(hwrng_attr_selected_show(buf) > 0 && !strcmp(buf, "1\n"));
    KTEST_EXPECT(hwrng_attr_current_store("\n", 1) == 1);
    KTEST_EXPECT(current_is("ktest-c"));
    KTEST_EXPECT(hwrng_attr_selected_show(buf) > 0 && !strcmp(buf, "0\n"));
    KTEST_EXPECT(hwrng_current_quality == 900);
    hwrng_unregister(&c.rng);
    KTEST_EXPECT(current_is("ktest-b"));
    hwrng_unregister(&a.rng);
    hwrng_unregister(&b.rng);
    KTEST_EXPECT(current_is("none"));
}

}  // namespace

extern const test_case hwrng_cases[] = {
    {"hwrng_fill_thread", quality_source_feeds_the_pool_through_the_thread},
    {"hwrng_best_quality", best_quality_is_current_unless_chosen},
};
extern const unsigned hwrng_case_count = ARRAY_SIZE(hwrng_cases);

}  // namespace varnu::ktest
