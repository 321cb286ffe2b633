// Dirty limits and throttling over the real code with controlled inputs: the vm.dirty_*
// settings, the node's dirty and writeback counters, the clock (jiffies) and backing devices
// built here with their root context as a freshly allocated device has it. A case that makes
// the throttle sleep takes the sleep over: the clock moves by the pause and a "writeback"
// step of the case's choosing runs, so nothing sleeps for real. Every case starts from the
// defaults and gives back every counter it moved.
#pragma once

#include <gtest/gtest.h>

#include <host_waits.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/mmzone.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>

namespace varnu::dirty_test {

constexpr unsigned long PG = 4096;

// A device as allocation leaves it: ratios 0 and 100, all four rates at their initial value,
// the root context's stamps at "now".
// Zeroed storage for a kernel record (records are built in place, never copied).
template <typename T>
struct zeroed {
    struct release {
        void operator()(T* p) const { ::operator delete(p, std::align_val_t(alignof(T))); }
    };
    std::unique_ptr<T, release> ptr{static_cast<T*>(memset(::operator new(sizeof(T), std::align_val_t(alignof(T))), 0, sizeof(T)))};
    T* get() const { return ptr.get(); }
    T* operator->() const { return ptr.get(); }
};

struct test_bdi {
    zeroed<backing_dev_info> bdi;

    explicit test_bdi(u32 caps = 0)
    {
        backing_dev_info* b = bdi.get();
        b->name = "test";
        refcount_set(&b->refcnt, 1);
        b->capabilities = caps;
        b->max_ratio = 100;
        b->max_prop_frac = FPROP_FRAC_BASE;
        list_init(&b->wb_list);
        bdi_writeback* wb = &b->wb;
        wb->bdi = b;
        spin_lock_init(&wb->list_lock);
        wb->bw_time_stamp = wb->dirty_sleep = jiffies;
        wb->write_bandwidth = wb->avg_write_bandwidth = INIT_BW;
        wb->dirty_ratelimit = wb->balanced_dirty_ratelimit = INIT_BW;
        EXPECT_EQ(fprop_local_percpu_init(&wb->completions, GFP_KERNEL), 0);
        list_push_back_rcu(&wb->bdi_node, &b->wb_list);
        list_init(&b->bdi_list);
        timer_setup(&b->laptop_mode_wb_timer, laptop_mode_timer_fn, 0);
    }
    ~test_bdi()
    {
        del_timer(&bdi->laptop_mode_wb_timer);
        if (!list_empty(&bdi->bdi_list))
            list_unlink(&bdi->bdi_list);
    }
    backing_dev_info* get() const { return bdi.get(); }
    bdi_writeback* wb() const { return &bdi->wb; }
};

// One pause the throttle took, with what was dirty when it began.
struct pause_record {
    long ticks;
    unsigned long global_dirty;  // "nr_dirty" + "nr_writeback"
};

class DirtyTest : public ::testing::Test {
protected:
public:
    // Writes n of the context's dirty pages: clean, counted as completions.
    void write_pages(bdi_writeback* wb, long n)
    {
        n = std::min<long>(n, long(wb_stat(wb, WB_RECLAIMABLE)));
        wb_stat_mod(wb, WB_RECLAIMABLE, -n);
        set_node_dirty(dirty_delta - n);
        for (long i = 0; i < n; i++)
            wb_writeout_inc(wb);
    }

protected:
    // What each sleep of the throttle does besides letting the clock run: write back pages.
    static inline std::vector<pause_record>* pauses;
    static inline void (*writeback_step)(DirtyTest* t);
    static inline DirtyTest* self;

    long dirty_delta = 0, writeback_delta = 0, file_delta = 0;
    unsigned long saved_jiffies = 0;
    int saved_prio = 0;
    unsigned saved_flags = 0;
    std::vector<pause_record> pause_log;

    void SetUp() override
    {
        saved_jiffies = jiffies;
        jiffies = 1000000;
        dirty_background_ratio = 10;
        dirty_background_bytes = 0;
        vm_dirty_ratio = 20;
        vm_dirty_bytes = 0;
        dirty_writeback_interval = 500;
        dirty_expire_interval = 3000;
        laptop_mode = 0;
        ratelimit_pages = 32;
        bdi_min_ratio = 0;
        bdp_ratelimits = 0;
        dirty_throttle_leaks = 0;
        ASSERT_EQ(wb_domain_init(&global_wb_domain, GFP_KERNEL), 0);

        // The host's current task is the boot task: an ordinary task with a fresh budget.
        task_struct* me = current;
        saved_prio = me->prio;
        saved_flags = me->flags;
        me->prio = 120;
        me->flags &= ~PF_LESS_THROTTLE;
        me->nr_dirtied = 0;
        me->nr_dirtied_pause = 32;
        me->dirty_paused_when = 0;

        pauses = &pause_log;
        writeback_step = nullptr;
        self = this;
        host_schedule_timeout = take_pause;
    }

    void TearDown() override
    {
        host_schedule_timeout = nullptr;
        pauses = nullptr;
        writeback_step = nullptr;
        self = nullptr;
        wb_domain_exit(&global_wb_domain);
        set_node_dirty(0);
        set_node_writeback(0);
        add_file_pages(-file_delta);
        task_struct* me = current;
        me->prio = saved_prio;
        me->flags = saved_flags;
        me->nr_dirtied = 0;
        me->dirty_paused_when = 0;
        sigdelset(&me->pending.signal, SIGKILL);
        clear_tsk_sigpending(me);
        vm_dirty_ratio = 20;
        vm_dirty_bytes = 0;
        dirty_background_ratio = 10;
        dirty_background_bytes = 0;
        jiffies = saved_jiffies;
    }

    // The node's "nr_dirty" / "nr_writeback" (this case's share of them) set to n pages.
    void set_node_dirty(long n)
    {
        mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, n - dirty_delta);
        dirty_delta = n;
    }
    void set_node_writeback(long n)
    {
        mod_node_page_state(&contig_page_data, NR_WRITEBACK, n - writeback_delta);
        writeback_delta = n;
    }
    void add_file_pages(long n)
    {
        mod_node_page_state(&contig_page_data, NR_INACTIVE_FILE, n);
        file_delta += n;
    }

    // Both thresholds as absolute page counts (the byte settings take precedence).
    static void set_limits_pages(unsigned long bg_pages, unsigned long pages)
    {
        dirty_background_bytes = bg_pages * PG;
        vm_dirty_bytes = pages * PG;
        writeback_set_ratelimit();
    }

    // Dirty pages of a context, counted in the node as well.
    void dirty_pages(bdi_writeback* wb, long n)
    {
        wb_stat_mod(wb, WB_RECLAIMABLE, n);
        wb_stat_mod(wb, WB_DIRTIED, n > 0 ? n : 0);
        set_node_dirty(dirty_delta + n);
    }
    static long take_pause(long timeout)
    {
        EXPECT_EQ(current->state, TASK_KILLABLE);
        unsigned long global_dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
        pauses->push_back({timeout, global_dirty});
        jiffies += static_cast<unsigned long>(timeout);
        if (writeback_step)
            writeback_step(self);
        current->state = TASK_RUNNING;
        // Guards against a throttle that never lets go.
        if (pauses->size() > 1000)
            ADD_FAILURE() << "the throttle does not end";
        return 0;
    }

    static const sysctl_table* setting(const char* name)
    {
        for (const sysctl_table* t = vm_dirty_table; t->procname; t++)
            if (!strcmp(t->procname, name))
                return t;
        ADD_FAILURE() << "no setting " << name;
        return nullptr;
    }
    static int write_setting(const char* name, const char* text)
    {
        const sysctl_table* t = setting(name);
        std::string buf = text;
        size_t len = buf.size();
        s64 pos = 0;
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    }
    static std::string read_setting(const char* name)
    {
        const sysctl_table* t = setting(name);
        char buf[64] = {};
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    }
};

}  // namespace varnu::dirty_test
