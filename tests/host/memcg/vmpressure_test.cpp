// Memory pressure from reclaim: the level a window of scanned and reclaimed pages gives, the
// windows that only reclaim for user-space allocations fill, and the eventfds of a group and
// its ancestors that each level and mode signals.
#include "events_fixture.h"

#include <varnu/jiffies.h>
#include <varnu/vmpressure.h>

namespace varnu {
namespace {

constexpr gfp_t USER = GFP_KERNEL | __GFP_HIGHMEM | __GFP_MOVABLE;

TEST(vmpressure_level, a_window_gives_the_share_not_reclaimed)
{
    struct window {
        unsigned long scanned, reclaimed, pressure;
        vmpressure_levels level;
    };
    const window cases[] = {
        {512, 20, 96, VMPRESSURE_CRITICAL}, {512, 200, 60, VMPRESSURE_MEDIUM}, {512, 300, 41, VMPRESSURE_LOW},
        {512, 0, 100, VMPRESSURE_CRITICAL}, {512, 512, 0, VMPRESSURE_LOW},     {512, 900, 0, VMPRESSURE_LOW},
        {512, 205, 59, VMPRESSURE_LOW},     {512, 25, 95, VMPRESSURE_CRITICAL}, {512, 26, 94, VMPRESSURE_MEDIUM},
    };
    for (const window& w : cases) {
        EXPECT_EQ(vmpressure_calc_pressure(w.scanned, w.reclaimed), w.pressure) << w.scanned << "/" << w.reclaimed;
        EXPECT_EQ(vmpressure_calc_level(w.scanned, w.reclaimed), w.level) << w.scanned << "/" << w.reclaimed;
    }
}

struct vmpressure_events : memcg_events {
    int listen(mem_cgroup* m, const char* args)
    {
        int fd = eventfd();
        EXPECT_EQ(register_on(m, fd, "memory.pressure_level", args), 0) << args;
        return fd;
    }
    // One window of reclaim for the subtree of `m`, and the event work it queues.
    static void window(mem_cgroup* m, unsigned long scanned, unsigned long reclaimed)
    {
        vmpressure(USER, m, true, scanned, reclaimed);
        workqueue_host_run_pending();
    }
};

TEST_F(vmpressure_events, each_level_signals_the_registrations_at_or_below_it)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    int low = listen(a, "low"), medium = listen(a, "medium"), critical = listen(a, "critical");
    struct round {
        unsigned long reclaimed;
        u64 low, medium, critical;
    };
    const round rounds[] = {{300, 1, 0, 0}, {200, 1, 1, 0}, {20, 1, 1, 1}};
    for (const round& r : rounds) {
        window(a, 512, r.reclaimed);
        EXPECT_EQ(take(low), r.low) << r.reclaimed;
        EXPECT_EQ(take(medium), r.medium) << r.reclaimed;
        EXPECT_EQ(take(critical), r.critical) << r.reclaimed;
    }
}

TEST_F(vmpressure_events, only_a_full_window_of_user_reclaim_counts)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    int fd = listen(a, "low");
    vmpressure(GFP_NOWAIT, a, true, 512, 0);  // the kernel's own allocation
    vmpressure(USER, a, true, 0, 0);           // nothing scanned
    window(a, 511, 0);
    EXPECT_EQ(take(fd), 0u);
    window(a, 1, 0);  // the window is full: taken whole and reset
    EXPECT_EQ(take(fd), 1u);
    EXPECT_EQ(a->vmpressure.tree_scanned, 0u);
    // A high reclaim priority stands for a critical window.
    int critical = listen(a, "critical");
    vmpressure_prio(USER, a, 4);
    workqueue_host_run_pending();
    EXPECT_EQ(take(critical), 0u);
    vmpressure_prio(USER, a, 3);
    workqueue_host_run_pending();
    EXPECT_EQ(take(critical), 1u);
}

TEST_F(vmpressure_events, modes_decide_what_an_ancestor_hears)
{
    use_version(false);
    mem_cgroup* parent = hierarchical_group();
    mem_cgroup* child = mkdir(parent);
    mem_cgroup* quiet = mkdir(parent);  // a child with no registration
    int local = listen(parent, "medium,local");
    int dflt = listen(parent, "medium");
    int hier = listen(parent, "medium,hierarchy");
    int in_child = listen(child, "low");
    struct round {
        mem_cgroup* where;
        u64 local, dflt, hier, in_child;
    };
    const round rounds[] = {
        {child, 0, 0, 1, 1},   // the child's registration was signalled: default stops there
        {quiet, 0, 1, 1, 0},   // nothing below: default passes up
        {parent, 1, 1, 1, 0},  // the parent's own pressure reaches every mode
    };
    for (const round& r : rounds) {
        window(r.where, 512, 100);
        EXPECT_EQ(take(local), r.local);
        EXPECT_EQ(take(dflt), r.dflt);
        EXPECT_EQ(take(hier), r.hier);
        EXPECT_EQ(take(in_child), r.in_child);
    }
}

TEST_F(vmpressure_events, a_groups_own_window_raises_its_socket_pressure)
{
    use_version(true);
    mem_cgroup* a = mkdir();
    jiffies = 1000;
    a->socket_pressure = 0;
    vmpressure(USER, a, false, 512, 400);  // low: no hint
    EXPECT_EQ(a->socket_pressure, 0u);
    vmpressure(USER, a, false, 300, 0);
    vmpressure(USER, a, false, 212, 0);  // medium or worse: a second from now
    EXPECT_EQ(a->socket_pressure, 1000u + HZ);
    EXPECT_EQ(a->vmpressure.scanned, 0u);
    // The root has no own window.
    vmpressure(USER, root_mem_cgroup, false, 512, 0);
    EXPECT_EQ(root_mem_cgroup->vmpressure.scanned, 0u);
}

TEST_F(vmpressure_events, registration_words)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    int fd = eventfd();
    eventfd_ctx* c = ctx(fd);
    const std::pair<const char*, int> cases[] = {
        {"low", 0}, {"critical,hierarchy", 0}, {"medium,local", 0}, {"medium,default", 0},
        {"", -EINVAL}, {"severe", -EINVAL}, {"low,", -EINVAL}, {"low,upward", -EINVAL},
        {"critical,hierarchyX", -EINVAL},
        // Only two words are read.
        {"medium,hierarchy,xyz", 0},
    };
    for (const auto& [args, err] : cases) {
        EXPECT_EQ(vmpressure_register_event(a, c, args), err) << args;
        if (!err)
            vmpressure_unregister_event(a, c);
    }
    EXPECT_TRUE(list_empty(&a->vmpressure.events));
}

}  // namespace
}  // namespace varnu
