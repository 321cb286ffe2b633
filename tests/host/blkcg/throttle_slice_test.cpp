// Throttling's arithmetic on one group: the waits the bytes and I/O tests ask for inside a
// slice, the slices' extension and trimming, the steady rate a stream of bios gets, and the
// `io.max` tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host_cgroup.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>

#include "../../../block/blk-throttle.h"

namespace varnu {
namespace {

constexpr u64 MiB = 1024 * 1024;

// One group below the root on the unified hierarchy (unless a case says otherwise), with the
// default (max) level active.
struct one_group {
    host::io_hierarchy_scope version;
    throttle_data td{};
    blkg root{};
    blkg g{};
    throttle_group tg{};

    explicit one_group(bool on_dfl = true) : version(on_dfl)
    {
        jiffies = 100000;
        td.throtl_slice = THROTL_SLICE;
        td.limit_index = LIMIT_MAX;
        td.limit_valid[LIMIT_MAX] = true;
        g.parent = &root;
        tg.pd.blkg = &g;
        tg.td = &td;
        for (int rw = 0; rw < 2; rw++) {
            tg.bps[rw][LIMIT_MAX] = THROTL_BPS_UNLIMITED;
            tg.iops[rw][LIMIT_MAX] = THROTL_IOPS_UNLIMITED;
            list_init(&tg.service_queue.queued[rw]);
        }
    }

    // A slice that began `elapsed` jiffies ago and is still in use.
    void slice_began(unsigned long elapsed)
    {
        for (int rw = 0; rw < 2; rw++) {
            tg.slice_start[rw] = jiffies - elapsed;
            tg.slice_end[rw] = tg.slice_start[rw] + round_up_multiple(elapsed + 1, THROTL_SLICE);
        }
    }
};

struct bio_on_stack {
    bio b{};
    bio_on_stack(u32 op, u32 bytes)
    {
        b.op_flags = op;
        b.iter.size = bytes;
    }
};

struct wait_case {
    const char* what;
    u64 rbps;
    u32 riops;
    u32 op;
    u32 size;
    unsigned long elapsed;   // since the slice began
    u64 bytes_disp;
    u32 io_disp;
    bool may;
    unsigned long wait;
};

TEST(ThrottleSlice, WaitsOfTheBytesAndTheIoTests)
{
    const u64 mb = MiB;
    const wait_case cases[] = {
        {"within the bytes of a fresh slice", mb, THROTL_IOPS_UNLIMITED, BIO_OP_READ, 4096, 0, 0, 0, true, 0},
        // 1 MiB/s allows 104857 bytes in a 25-jiffy slice: the rest waits at least a jiffy
        // and the slice's remainder.
        {"over the bytes at the slice's start", mb, THROTL_IOPS_UNLIMITED, BIO_OP_READ, 4096, 0, 102400, 0, false, 26},
        {"over the bytes 10 jiffies in", mb, THROTL_IOPS_UNLIMITED, BIO_OP_READ, 4096, 10, 102400, 0, false, 16},
        {"a second slice allows twice the bytes", mb, THROTL_IOPS_UNLIMITED, BIO_OP_READ, 4096, 30, 204800, 0, true, 0},
        {"over in the second slice", mb, THROTL_IOPS_UNLIMITED, BIO_OP_READ, 4096, 30, 209000, 0, false, 21},
        {"an extra that needs more than a jiffy", mb, THROTL_IOPS_UNLIMITED, BIO_OP_READ, 65536, 0, 102400, 0, false,
         40},
        {"one I/O in a slice at 10 per second", THROTL_BPS_UNLIMITED, 10, BIO_OP_READ, 4096, 0, 0, 0, true, 0},
        {"the second I/O waits for the next slice", THROTL_BPS_UNLIMITED, 10, BIO_OP_READ, 4096, 0, 0, 1, false, 25},
        {"the I/O test counts the current jiffy", THROTL_BPS_UNLIMITED, 10, BIO_OP_READ, 4096, 24, 0, 1, false, 1},
        // Both over: the bytes wait counts and the I/O test is not consulted.
        {"the bytes wait wins", mb, 10, BIO_OP_READ, 4096, 25, 104857, 5, false, 1},
        {"a discard is charged one sector", mb, THROTL_IOPS_UNLIMITED, BIO_OP_DISCARD, 1 << 20, 0, 104345, 0, true, 0},
        {"a read of that size is not", mb, THROTL_IOPS_UNLIMITED, BIO_OP_READ, 1 << 20, 0, 104345, 0, false, 274},
        {"the read limit leaves writes alone", mb, 10, BIO_OP_WRITE, 1 << 20, 0, 0, 0, true, 0},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.what);
        one_group w;
        w.tg.bps[THROTL_READ][LIMIT_MAX] = c.rbps;
        w.tg.iops[THROTL_READ][LIMIT_MAX] = c.riops;
        w.slice_began(c.elapsed);
        int rw = op_writes(c.op) ? THROTL_WRITE : THROTL_READ;
        w.tg.bytes_disp[rw] = c.bytes_disp;
        w.tg.io_disp[rw] = c.io_disp;
        bio_on_stack b(c.op, c.size);
        unsigned long wait = 12345;
        EXPECT_EQ(throttle_may_dispatch(&w.tg, &b.b, &wait), c.may);
        EXPECT_EQ(wait, c.wait);
        if (!c.may)
            EXPECT_FALSE(time_before(w.tg.slice_end[rw], jiffies + c.wait)) << "the slice covers the wait";
    }
}

TEST(ThrottleSlice, TheRootIsLimitedOnlyOnTheFirstHierarchyVersion)
{
    {
        one_group w(true);
        w.g.parent = nullptr;
        w.tg.bps[THROTL_READ][LIMIT_MAX] = 1;
        w.tg.iops[THROTL_READ][LIMIT_MAX] = 1;
        EXPECT_EQ(throttle_bps_limit(&w.tg, THROTL_READ), THROTL_BPS_UNLIMITED);
        EXPECT_EQ(throttle_iops_limit(&w.tg, THROTL_READ), THROTL_IOPS_UNLIMITED);
        bio_on_stack b(BIO_OP_READ, 1 << 20);
        unsigned long wait = 1;
        EXPECT_TRUE(throttle_may_dispatch(&w.tg, &b.b, &wait));
        EXPECT_EQ(wait, 0u);
    }
    {
        one_group w(false);
        w.g.parent = nullptr;
        w.tg.bps[THROTL_READ][LIMIT_MAX] = MiB;
        w.tg.iops[THROTL_READ][LIMIT_MAX] = 10;
        EXPECT_EQ(throttle_bps_limit(&w.tg, THROTL_READ), MiB);
        EXPECT_EQ(throttle_iops_limit(&w.tg, THROTL_READ), 10u);
        w.slice_began(0);
        w.tg.bytes_disp[THROTL_READ] = 102400;
        bio_on_stack b(BIO_OP_READ, 4096);
        unsigned long wait = 0;
        EXPECT_FALSE(throttle_may_dispatch(&w.tg, &b.b, &wait));
        EXPECT_EQ(wait, 26u);
    }
}

TEST(ThrottleSlice, AnIdleDirectionStartsANewSliceAndABusyOneIsExtended)
{
    one_group w;
    w.tg.bps[THROTL_READ][LIMIT_MAX] = MiB;
    // A slice long over: the next bio starts afresh.
    w.tg.slice_start[THROTL_READ] = jiffies - 500;
    w.tg.slice_end[THROTL_READ] = jiffies - 400;
    w.tg.bytes_disp[THROTL_READ] = 999999;
    bio_on_stack b(BIO_OP_READ, 4096);
    EXPECT_TRUE(throttle_may_dispatch(&w.tg, &b.b, nullptr));
    EXPECT_EQ(w.tg.slice_start[THROTL_READ], jiffies);
    EXPECT_EQ(w.tg.slice_end[THROTL_READ], jiffies + THROTL_SLICE);
    EXPECT_EQ(w.tg.bytes_disp[THROTL_READ], 0u);

    // A slice about to end is extended to a whole slice from now, rounded up.
    jiffies += 20;
    EXPECT_TRUE(throttle_may_dispatch(&w.tg, &b.b, nullptr));
    EXPECT_EQ(w.tg.slice_end[THROTL_READ], round_up_multiple(jiffies + THROTL_SLICE, THROTL_SLICE));
}

TEST(ThrottleSlice, TrimmingGivesBackWhatWholeSlicesAllowed)
{
    one_group w;
    w.tg.bps[THROTL_READ][LIMIT_MAX] = MiB;
    w.tg.iops[THROTL_READ][LIMIT_MAX] = 100;
    w.slice_began(60);  // two whole slices and ten jiffies
    unsigned long start = w.tg.slice_start[THROTL_READ];
    w.tg.bytes_disp[THROTL_READ] = 300000;
    w.tg.io_disp[THROTL_READ] = 15;
    throttle_trim_slice(&w.tg, THROTL_READ);
    EXPECT_EQ(w.tg.bytes_disp[THROTL_READ], 300000u - 2 * MiB * 25 / 250);
    EXPECT_EQ(w.tg.io_disp[THROTL_READ], 0u) << "never below zero";
    EXPECT_EQ(w.tg.slice_start[THROTL_READ], start + 2 * THROTL_SLICE);
    EXPECT_EQ(w.tg.slice_end[THROTL_READ], round_up_multiple(jiffies + THROTL_SLICE, THROTL_SLICE));

    // Less than a slice: only the end moves.
    jiffies += 5;
    throttle_trim_slice(&w.tg, THROTL_READ);
    EXPECT_EQ(w.tg.slice_start[THROTL_READ], start + 2 * THROTL_SLICE);

    // A slice that is no longer in use is left as it is.
    jiffies += 1000;
    unsigned long end = w.tg.slice_end[THROTL_READ];
    throttle_trim_slice(&w.tg, THROTL_READ);
    EXPECT_EQ(w.tg.slice_end[THROTL_READ], end);
}

// Bios of `size` bytes, each sent as soon as the group lets it; the jiffies the stream took
// and the longest single wait.
struct stream_result {
    unsigned long took;
    unsigned long longest_wait;
};

stream_result stream(one_group& w, u32 op, u32 size, unsigned count)
{
    unsigned long start = jiffies, longest = 0;
    for (unsigned i = 0; i < count; i++) {
        bio_on_stack b(op, size);
        unsigned long wait;
        while (!throttle_may_dispatch(&w.tg, &b.b, &wait)) {
            longest = wait > longest ? wait : longest;
            jiffies += wait;
        }
        throttle_charge_bio(&w.tg, &b.b);
        EXPECT_TRUE(bio_state_test(&b.b, BIO_STATE_THROTTLED));
        throttle_trim_slice(&w.tg, op_writes(op) ? THROTL_WRITE : THROTL_READ);
    }
    return {jiffies - start, longest};
}

TEST(ThrottleSlice, AStreamGetsTheConfiguredRateInSliceSizedSteps)
{
    {
        SCOPED_TRACE("4 MiB of reads at 1 MiB/s");
        one_group w;
        w.tg.bps[THROTL_READ][LIMIT_MAX] = MiB;
        stream_result r = stream(w, BIO_OP_READ, 4096, 1024);
        EXPECT_GE(r.took, 975u);   // 4 s less the first slice's credit
        EXPECT_LE(r.took, 1025u);
        EXPECT_LE(r.longest_wait, THROTL_SLICE + 1) << "released in steps of about a slice";
    }
    {
        SCOPED_TRACE("200 writes at 50 per second");
        one_group w;
        w.tg.iops[THROTL_WRITE][LIMIT_MAX] = 50;
        stream_result r = stream(w, BIO_OP_WRITE, 512, 200);
        EXPECT_GE(r.took, 975u);
        EXPECT_LE(r.took, 1025u);
    }
}

struct max_case {
    const char* line;
    int want;
    u64 v[4];
};

TEST(ThrottleMax, TokensOfAnIoMaxLine)
{
    constexpr u64 U = THROTL_BPS_UNLIMITED;
    constexpr u64 I = THROTL_IOPS_UNLIMITED;
    // Every case starts from these values: rbps 100, wbps 200, riops 300, wiops 400.
    const max_case cases[] = {
        {"rbps=1048576", 0, {1048576, 200, 300, 400}},
        {"  wbps=5   riops=6\twiops=7 ", 0, {100, 5, 6, 7}},
        {"rbps=max wiops=max", 0, {U, 200, 300, I}},
        {"", 0, {100, 200, 300, 400}},
        {"riops=4294967296", 0, {100, 200, I, 400}},
        {"riops=4294967295", 0, {100, 200, I, 400}},
        {"wiops=4294967294", 0, {100, 200, 300, 4294967294ull}},
        {"riops=0", -ERANGE, {}},
        {"rbps", -EINVAL, {}},
        {"rbps=", -EINVAL, {}},
        {"rbps=fast", -EINVAL, {}},
        {"idle=5", -EINVAL, {}},
        {"latency=max", -EINVAL, {}},
    };
    for (const max_case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        u64 v[4] = {100, 200, 300, 400};
        EXPECT_EQ(throttle_parse_max(line.data(), v), c.want);
        if (!c.want)
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(v[i], c.v[i]) << "entry " << i;
    }
}

}  // namespace
}  // namespace varnu
