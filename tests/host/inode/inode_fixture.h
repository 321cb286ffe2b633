// A superblock of a small file system for the inode tests. Its inodes live in records of its
// own (alloc_inode), or in the inode cache when a case clears `own_records`; every record is
// tracked from allocation to free, so that a case ends by checking that nothing leaked and
// that nothing was freed twice. The hash is a small table of the fixture's, so that numbers
// share buckets.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>

#include <set>

#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>

namespace inodetest {

using namespace varnu;

struct test_inode {
    inode vfs;
    u32 magic;
};

constexpr u32 LIVE_MAGIC = 0x1b0de;

// The file system itself, so that fixtures over other bases (tasks that sleep) can use it.
struct test_fs {
    superblock sb{};
    super_operations ops{};
    bool own_records = true;
    std::set<test_inode*> live;   // allocated and not yet freed
    int frees = 0;
    int double_frees = 0;
    int evictions = 0;            // evict_inode calls
    int writes = 0;               // write_inode calls
    int dirtied = 0;              // dirty_inode calls
    int last_dirty_flags = 0;
    hlist_head buckets[16];
    long nr_inodes_before = 0;
    long cache_live_before = 0;
    // Tasks that sleep inside an operation until woken (the tests of waiting lookups).
    task_struct* alloc_sleeper = nullptr;
    task_struct* evict_sleeper = nullptr;

    static test_fs* of(superblock* s) { return static_cast<test_fs*>(s->s_fs_info); }
    static test_fs* of(inode* i) { return of(i->i_sb); }

    static void sleep_if(task_struct* sleeper)
    {
        if (sleeper != current)
            return;
        current->state = TASK_UNINTERRUPTIBLE;
        schedule();
    }

    static inode* alloc(superblock* s)
    {
        sleep_if(of(s)->alloc_sleeper);
        auto* t = new test_inode;
        inode_init_once(&t->vfs);
        t->magic = LIVE_MAGIC;
        of(s)->live.insert(t);
        return &t->vfs;
    }
    static void free_record(inode* i)
    {
        test_fs* f = of(i);
        auto* t = container_of(i, &test_inode::vfs);
        f->frees++;
        if (!f->live.erase(t)) {
            f->double_frees++;
            return;
        }
        t->magic = 0;
        delete t;
    }
    static void evict(inode* i)
    {
        of(i)->evictions++;
        sleep_if(of(i)->evict_sleeper);
        truncate_inode_pages_final(&i->i_data);
        clear_inode(i);
    }
    static int write(inode* i, writeback_control*)
    {
        of(i)->writes++;
        return 0;
    }
    static void dirty(inode* i, int flags)
    {
        of(i)->dirtied++;
        of(i)->last_dirty_flags = flags;
    }

    void setup()
    {
        if (!inode_cachep)
            inode_cache_init();
        // The boot's scheduler set-up empties the shared table of bit-wait queues.
        wait_bit_init();
        for (hlist_head& b : buckets)
            hlist_init(&b);
        inode_hashtable = buckets;
        inode_hash_shift = 4;
        inode_hash_mask = 15;

        ops.alloc_inode = alloc;
        ops.free_inode = free_record;
        ops.evict_inode = evict;
        ops.write_inode = write;
        ops.dirty_inode = dirty;
        sb.s_op = &ops;
        sb.s_flags = SB_ACTIVE;
        sb.s_blocksize_bits = 12;
        sb.s_user_ns = &init_user_ns;
        sb.s_time_gran = 1;
        sb.s_time_min = -0x7fffffffffffffffll - 1;
        sb.s_time_max = 0x7fffffffffffffffll;
        strcpy(sb.s_id, "testfs");
        sb.s_fs_info = this;
        list_init(&sb.s_inodes);
        list_init(&sb.s_inodes_wb);
        atomic_set(&sb.s_remove_count, 0);
        EXPECT_EQ(0, list_lru_init(&sb.s_inode_lru));
        // The write levels that access-time updates and writers enter.
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            EXPECT_EQ(0, __percpu_init_rwsem(&level, "sb_writers", nullptr));
        rcu_barrier();
        nr_inodes_before = get_nr_inodes();
        cache_live_before = host::cache_objects_live(inode_cachep);
    }

    // Records in the inode cache are used when the superblock has no alloc_inode.
    void use_inode_cache()
    {
        own_records = false;
        ops.alloc_inode = nullptr;
        ops.free_inode = nullptr;
    }

    void teardown()
    {
        host::alloc_fail_after = -1;
        // What the case kept goes as at unmount; the memory after a grace period.
        sb.s_flags &= ~SB_ACTIVE;
        evict_inodes(&sb);
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            percpu_free_rwsem(&level);
        rcu_barrier();
        EXPECT_TRUE(list_empty(&sb.s_inodes)) << "inodes still referenced at the end";
        EXPECT_TRUE(live.empty()) << live.size() << " inode records leaked";
        EXPECT_EQ(0, double_frees);
        EXPECT_EQ(nr_inodes_before, get_nr_inodes());
        EXPECT_EQ(0, get_nr_inodes_unused());
        EXPECT_EQ(cache_live_before, host::cache_objects_live(inode_cachep));
        for (hlist_head& b : buckets)
            EXPECT_TRUE(hlist_is_empty(&b)) << "an inode stayed hashed";
        list_lru_destroy(&sb.s_inode_lru);
        inode_hashtable = nullptr;
    }

    // A live, published inode of this superblock with the number.
    inode* get(u32 ino)
    {
        inode* i = iget_locked(&sb, ino);
        EXPECT_NE(nullptr, i);
        if (i && (i->i_state & I_NEW)) {
            i->i_mode = S_IFREG | 0644;
            unlock_new_inode(i);
        }
        return i;
    }
};

class InodeTest : public ::testing::Test, public test_fs {
protected:
    void SetUp() override { setup(); }
    void TearDown() override { teardown(); }
};

}  // namespace inodetest
