// The "drop_caches" sysctl.
#include "super_fixture.h"

#include <string.h>

#include <host_hooks.h>
#include <varnu/sched.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>

#include "../../../fs/super_internal.h"

namespace varnu::super_test {
namespace {

// Writing 4 silences the messages of later writes as well, so state carries over from one write to
// the next. The host reset runs after each test, ahead of the base teardown.
struct DropCaches : SuperTest {
    void TearDown() override
    {
        drop_caches_host_reset();
        SuperTest::TearDown();
    }
    // Writes `text` to the sysctl as user space would.
    static int write(const char* text)
    {
        // Room for 15 characters and the terminator; the longest text passed here is "-1".
        char buf[16];
        strcpy(buf, text);
        // The length leaves the terminator out. Length and position are passed by pointer, so both
        // need a variable.
        size_t len = strlen(buf);
        s64 pos = 0;
        return drop_caches_sysctl_handler(drop_caches_table_entry(), 1, buf, &len, &pos);
    }
};

TEST_F(DropCaches, TheEntryIsWriteOnlyAndTakesOneToFour)
{
    const sysctl_table* t = drop_caches_table_entry();
    EXPECT_STREQ(t->procname, "drop_caches");
    EXPECT_EQ(t->mode, 0200);
    // 0 and 5 lie just outside the accepted range, -1 is negative and x is no number. A refused
    // write must log nothing either.
    for (const char* bad : {"0", "5", "-1", "x"}) {
        log.clear();
        EXPECT_EQ(write(bad), -EINVAL) << bad;
        EXPECT_EQ(log.find("drop_caches:"), std::string::npos) << bad;
    }
}

TEST_F(DropCaches, EachBitDropsItsCacheAndFourSilencesLaterMessages)
{
    const std::string who = std::string(current->comm) + " (" + std::to_string(current->pid) + "): drop_caches: ";
    // The rows run in order and depend on each other: the last 3 drops both caches like the one
    // before, but stays silent because 4 was written in between.
    const struct {
        const char* value;
        long pagecache_events, slab_events;
        bool message;
    } steps[] = {
        {"1", 1, 0, true}, {"2", 0, 1, true}, {"3", 1, 1, true},
        {"4", 0, 0, true},  // its own message still goes out
        {"3", 1, 1, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        // The counters keep running across the rows, so each row compares the difference over its
        // own write.
        unsigned long before_pc = vm_event_states.event[DROP_PAGECACHE];
        unsigned long before_slab = vm_event_states.event[DROP_SLAB];
        log.clear();
        ASSERT_EQ(write(s.value), 0);
        EXPECT_EQ(long(vm_event_states.event[DROP_PAGECACHE] - before_pc), s.pagecache_events);
        EXPECT_EQ(long(vm_event_states.event[DROP_SLAB] - before_slab), s.slab_events);
        EXPECT_EQ(log.find(who + s.value + "\n") != std::string::npos, s.message) << log;
    }
}

TEST_F(DropCaches, ThePageCacheWalkPinsOneInodeAtATimeAndGivesEveryReferenceBack)
{
    context ctx(&nodev_ops);
    mounted m;
    ASSERT_EQ(mount(ctx, &m), 0);
    // Inodes with pages, one being set up and one being freed: the walk pins only the first
    // kind (and no reference stays behind).
    inode* cached = new_inode(m.sb());
    inode* fresh = new_inode(m.sb());
    inode* freeing = new_inode(m.sb());
    ASSERT_TRUE(cached && fresh && freeing);
    for (inode* in : {cached, fresh, freeing})
        in->i_mapping->nr_pages = 1;
    fresh->i_state |= I_NEW;
    freeing->i_state |= I_FREEING;
    drop_pagecache_sb(m.sb(), nullptr);
    for (inode* in : {cached, fresh, freeing})
        EXPECT_EQ(atomic_read(&in->i_count), 1);
    // State and page count go back to zero first, so the final put sees an ordinary inode without
    // pages.
    for (inode* in : {cached, fresh, freeing}) {
        in->i_mapping->nr_pages = 0;
        in->i_state = 0;
        iput(in);
    }
    unmount(&m);
}

}  // namespace
}  // namespace varnu::super_test
