// The first version's notifications: usage thresholds that signal each crossing once in either
// direction, OOM notification of the subtree, and registrations through cgroup.event_control
// that end with their eventfd's close or the group's removal.
#include "events_fixture.h"

namespace varnu {
namespace {

constexpr unsigned long MiB = 256;  // pages

// Sets the group's memory usage to `pages` and runs the threshold check.
void set_usage(mem_cgroup* m, unsigned long pages)
{
    unsigned long now = page_counter_read(&m->memory);
    if (pages > now)
        page_counter_charge(&m->memory, pages - now);
    else
        page_counter_uncharge(&m->memory, now - pages);
    mem_cgroup_threshold(m);
}

TEST_F(memcg_events, thresholds_signal_each_crossing_once_in_either_direction)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    ASSERT_NE(a, nullptr);
    int low = eventfd(), high = eventfd();
    set_usage(a, 15 * MiB);
    ASSERT_EQ(register_on(a, high, "memory.usage_in_bytes", "20M"), 0);
    ASSERT_EQ(register_on(a, low, "memory.usage_in_bytes", "10M"), 0);
    ASSERT_NE(a->thresholds.primary, nullptr);
    EXPECT_EQ(a->thresholds.primary->current_threshold, 0);
    EXPECT_EQ(a->thresholds.primary->entries[0].threshold, 10 * MiB);
    EXPECT_EQ(take(low) + take(high), 0u) << "registration signals nothing";

    struct step {
        unsigned long usage;
        u64 low, high;
    };
    const step steps[] = {
        {25 * MiB, 0, 1},  // up past 20 MiB
        {30 * MiB, 0, 0},  // no crossing
        {5 * MiB, 1, 1},   // down past both
        {10 * MiB, 1, 0},  // reaching a threshold counts as crossing it
        {10 * MiB, 0, 0},
        {20 * MiB - 1, 0, 0},
        {20 * MiB, 0, 1},
    };
    for (const step& s : steps) {
        set_usage(a, s.usage);
        EXPECT_EQ(take(low), s.low) << "usage " << s.usage;
        EXPECT_EQ(take(high), s.high) << "usage " << s.usage;
    }
    set_usage(a, 0);
}

TEST_F(memcg_events, an_ancestors_thresholds_see_the_childs_charges)
{
    use_version(false);
    mem_cgroup* parent = hierarchical_group();
    mem_cgroup* child = mkdir(parent);
    ASSERT_NE(child, nullptr);
    int fd = eventfd();
    ASSERT_EQ(register_on(parent, fd, "memory.usage_in_bytes", "4096"), 0);
    set_usage(child, 1);
    EXPECT_EQ(take(fd), 1u);
    set_usage(child, 0);
    EXPECT_EQ(take(fd), 1u);
}

TEST_F(memcg_events, unregistering_keeps_the_other_thresholds_in_order)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    int f1 = eventfd(), f2 = eventfd(), f3 = eventfd();
    set_usage(a, 2 * MiB);
    ASSERT_EQ(register_on(a, f1, "memory.usage_in_bytes", "3M"), 0);
    ASSERT_EQ(register_on(a, f2, "memory.usage_in_bytes", "1M"), 0);
    ASSERT_EQ(register_on(a, f3, "memory.usage_in_bytes", "-1"), 0);
    ASSERT_EQ(a->thresholds.primary->size, 3u);
    EXPECT_EQ(a->thresholds.primary->entries[2].threshold, PAGE_COUNTER_MAX);
    // f2 goes: f1 and f3 stay sorted, the current index is recomputed against the usage.
    close_fd(f2);
    ASSERT_NE(a->thresholds.primary, nullptr);
    ASSERT_EQ(a->thresholds.primary->size, 2u);
    EXPECT_EQ(a->thresholds.primary->entries[0].eventfd, ctx(f1));
    EXPECT_EQ(a->thresholds.primary->current_threshold, -1);
    set_usage(a, 3 * MiB);
    EXPECT_EQ(take(f1), 1u);
    close_fd(f1);
    close_fd(f3);
    EXPECT_EQ(a->thresholds.primary, nullptr);
    EXPECT_EQ(a->thresholds.spare, nullptr);
    set_usage(a, 0);
}

TEST_F(memcg_events, registration_refuses_wrong_targets_and_bad_arguments)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    mem_cgroup* b = mkdir();
    int fd = eventfd();
    filp* ef = fget(unsigned(fd));
    struct refusal {
        const char* name;
        mem_cgroup* file_group;
        const char* args;
        int err;
    };
    const refusal cases[] = {
        {"memory.stat", a, "", -EINVAL},                        // not a target
        {"memory.usage_in_bytes", b, "1M", -EINVAL},            // another group's file
        {"memory.usage_in_bytes", a, "1M junk", -EINVAL},       // not a size
        {"memory.usage_in_bytes", a, "", -EINVAL},
        {"memory.pressure_level", a, "severe", -EINVAL},        // unknown level
        {"memory.pressure_level", a, "low,sideways", -EINVAL},  // unknown mode
    };
    unsigned refs = refcount_read(&b->css.refcnt);
    for (const refusal& c : cases) {
        css_get(&c.file_group->css);
        EXPECT_EQ(memcg_event_register(a, ef, c.name, &c.file_group->css, c.args), c.err) << c.name << " " << c.args;
    }
    EXPECT_EQ(refcount_read(&b->css.refcnt), refs) << "the file's group reference is given back";
    EXPECT_TRUE(list_empty(&a->event_list));

    // An event descriptor that is no eventfd: the eventfd lookup's error.
    filp* pipes[2];
    ASSERT_EQ(create_pipe_file_pair(pipes, O_NONBLOCK), 0);
    css_get(&a->css);
    EXPECT_EQ(memcg_event_register(a, pipes[0], "memory.oom_control", &a->css, ""), -EINVAL);
    fput(pipes[0]);
    fput(pipes[1]);
    fput(ef);
}

TEST_F(memcg_events, event_control_text_is_checked_before_any_lookup)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    int fd = eventfd();
    std::string ok_efd = std::to_string(fd);
    const std::pair<std::string, long> cases[] = {
        {"", -EINVAL},
        {ok_efd, -EINVAL},                 // no control descriptor
        {ok_efd + "x 3", -EINVAL},         // the eventfd number must end in a blank
        {ok_efd + " 3x", -EINVAL},         // the control number in a blank or the end
        {ok_efd + " ", -EINVAL},
        {"999 " + ok_efd, -EBADF},         // the eventfd is not open
        {ok_efd + " 998 1M", -EBADF},      // nor the control file
    };
    for (const auto& [text, err] : cases)
        EXPECT_EQ(write(a, "cgroup.event_control", text.c_str()), err) << '"' << text << '"';
}

TEST_F(memcg_events, closing_the_eventfd_removes_the_registration_and_signals_it_last)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    int fd = eventfd();
    ASSERT_EQ(register_on(a, fd, "memory.usage_in_bytes", "1M"), 0);
    ASSERT_FALSE(list_empty(&a->event_list));
    eventfd_ctx* c = eventfd_ctx_fdget(fd);
    ASSERT_FALSE(IS_ERR(c));
    unsigned refs = refcount_read(&a->css.refcnt);
    close_fd(fd);
    EXPECT_TRUE(list_empty(&a->event_list));
    EXPECT_EQ(a->thresholds.primary, nullptr);
    EXPECT_EQ(refcount_read(&a->css.refcnt), refs - 1) << "the registration's reference went";
    // The last signal is the only count on the context we still hold.
    u64 cnt = 0;
    wait_queue_entry w = {};
    list_init(&w.entry);
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(c, &w, &cnt), 0);
    EXPECT_EQ(cnt, 1u);
    eventfd_ctx_put(c);
}

TEST_F(memcg_events, removing_the_group_ends_its_registrations)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    int fd = eventfd();
    ASSERT_EQ(register_on(a, fd, "memory.oom_control", ""), 0);
    ASSERT_EQ(register_on(a, fd, "memory.pressure_level", "critical,hierarchy"), 0);
    css_get(&a->css);  // to look at it after the removal
    host::cgroup_rmdir(&a->css);
    std::erase(made, &a->css);
    EXPECT_TRUE(list_empty(&a->event_list));
    workqueue_host_run_pending();
    EXPECT_TRUE(list_empty(&a->oom_notify));
    EXPECT_TRUE(list_empty(&a->vmpressure.events));
    css_put(&a->css);
    // Each removal takes what the one before signalled and signals once more.
    EXPECT_EQ(take(fd), 1u);
}

TEST_F(memcg_events, oom_notification_reaches_the_subtree_and_a_group_already_under_oom)
{
    use_version(false);
    mem_cgroup* parent = hierarchical_group();
    mem_cgroup* child = mkdir(parent);
    mem_cgroup* other = mkdir();
    int fp = eventfd(), fc = eventfd(), fo = eventfd();
    ASSERT_EQ(register_on(parent, fp, "memory.oom_control", ""), 0);
    ASSERT_EQ(register_on(child, fc, "memory.oom_control", ""), 0);
    ASSERT_EQ(register_on(other, fo, "memory.oom_control", ""), 0);
    mem_cgroup_oom_notify(parent);
    EXPECT_EQ(take(fp), 1u);
    EXPECT_EQ(take(fc), 1u);
    EXPECT_EQ(take(fo), 0u);
    mem_cgroup_oom_notify(child);
    EXPECT_EQ(take(fp), 0u);
    EXPECT_EQ(take(fc), 1u);

    int late = eventfd();
    other->under_oom = 1;
    ASSERT_EQ(register_on(other, late, "memory.oom_control", ""), 0);
    other->under_oom = 0;
    EXPECT_EQ(take(late), 1u) << "told at once";
}

}  // namespace
}  // namespace varnu
