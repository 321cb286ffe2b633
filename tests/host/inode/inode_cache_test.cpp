// The inode cache: what a lookup finds, when the last reference keeps or frees an inode, the
// second chance of the unused list, and that every sequence of gets, puts, unlinks and
// evictions frees each record exactly once.
#include "inode_fixture.h"

#include <string>

#include <host_hooks.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/shrinker.h>

#include <varnu/writeback.h>

namespace inodetest {
namespace {

TEST_F(InodeTest, FreshInodeHasTheDefaults)
{
    use_inode_cache();
    inode* i = new_inode(&sb);
    ASSERT_NE(nullptr, i);
    EXPECT_EQ(nr_inodes_before + 1, get_nr_inodes());
    EXPECT_EQ(1, atomic_read(&i->i_count));
    EXPECT_EQ(1u, i->i_nlink);
    EXPECT_EQ(0u, i->i_state);
    EXPECT_TRUE(inode_unhashed(i));
    EXPECT_FALSE(list_empty(&i->i_sb_list));
    // Every slot of the operations is empty, and opening fails as for a missing device.
    const inode_operations none{};
    EXPECT_EQ(0, memcmp(&none, i->i_op, sizeof(none)));
    EXPECT_EQ(-ENXIO, i->i_fop->open(i, nullptr));
    EXPECT_EQ(ACL_NOT_CACHED, i->i_acl);
    EXPECT_EQ(ACL_NOT_CACHED, i->i_default_acl);
    EXPECT_EQ(&i->i_data, i->i_mapping);
    EXPECT_EQ(i, i->i_mapping->host);
    EXPECT_EQ(GFP_HIGHUSER_MOVABLE, i->i_mapping->gfp_mask);
    EXPECT_EQ(12u, i->i_blkbits);
    EXPECT_EQ(0u, i->i_opflags);
    iput(i);
    // Unhashed: nothing can find it again, so the last reference frees it at once.
    EXPECT_EQ(nr_inodes_before, get_nr_inodes());
}

struct link_case {
    const char* what;
    u32 nlink;
    void (*change)(inode*);
    u32 nlink_after;
    int removed_after;  // the superblock's count of unlinked inodes
};

TEST_F(InodeTest, LinkCountsKeepTheUnlinkedCountInStep)
{
    const link_case cases[] = {
        {"set to 0", 2, [](inode* i) { set_nlink(i, 0); }, 0, 1},
        {"dropped to 0", 1, drop_nlink, 0, 1},
        {"dropped, still linked", 2, drop_nlink, 1, 0},
        {"cleared", 3, clear_nlink, 0, 1},
        {"raised from 0", 0, inc_nlink, 1, 0},
        {"set from 0", 0, [](inode* i) { set_nlink(i, 4); }, 4, 0},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        inode* i = new_inode(&sb);
        ASSERT_NE(nullptr, i);
        set_nlink(i, c.nlink);
        if (c.nlink == 0)
            i->i_state |= I_LINKABLE;  // a temporary file: raising it again is allowed
        int before = atomic_read(&sb.s_remove_count);
        c.change(i);
        EXPECT_EQ(c.nlink_after, i->i_nlink);
        EXPECT_EQ(before + c.removed_after - (c.nlink == 0 ? 1 : 0), atomic_read(&sb.s_remove_count));
        set_nlink(i, 1);
        iput(i);
    }
    EXPECT_EQ(0, atomic_read(&sb.s_remove_count));
}

TEST_F(InodeTest, FreeingAnUnlinkedInodeRetiresItsCount)
{
    inode* i = new_inode(&sb);
    ASSERT_NE(nullptr, i);
    clear_nlink(i);
    EXPECT_EQ(1, atomic_read(&sb.s_remove_count));
    iput(i);
    EXPECT_EQ(0, atomic_read(&sb.s_remove_count));
    EXPECT_EQ(1, evictions);
}

TEST_F(InodeTest, LookupsBySameNumberShareOneInode)
{
    superblock other{};
    inode* a = iget_locked(&sb, 7);
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(a->i_state & I_NEW);
    EXPECT_EQ(7u, a->i_ino);
    EXPECT_FALSE(inode_unhashed(a));
    // Still being filled: a lookup that does not wait sees it, ilookup5_nowait included.
    unlock_new_inode(a);
    EXPECT_FALSE(a->i_state & I_NEW);

    inode* b = iget_locked(&sb, 7);
    EXPECT_EQ(a, b);
    EXPECT_EQ(2, atomic_read(&a->i_count));
    EXPECT_EQ(a, ilookup(&sb, 7));
    EXPECT_EQ(nullptr, ilookup(&sb, 8));
    EXPECT_EQ(nullptr, ilookup(&other, 7));  // the key includes the superblock
    EXPECT_EQ(3, atomic_read(&a->i_count));
    iput(a);
    iput(a);
    iput(a);
    EXPECT_EQ(1u, live.size());  // linked and hashed on an active superblock: kept
}

TEST_F(InodeTest, InodeInCreationIsNotFoundAndNotInsertedTwice)
{
    inode* a = new_pseudo_inode(&sb);
    ASSERT_NE(nullptr, a);
    a->i_ino = 40;
    ASSERT_EQ(0, insert_inode_locked(a));
    EXPECT_EQ(I_NEW | I_CREATING, a->i_state);
    EXPECT_TRUE(list_empty(&a->i_sb_list));  // the creator puts it on the list itself

    // Lookups do not hand out an inode still in creation.
    EXPECT_EQ(nullptr, iget_locked(&sb, 40));
    EXPECT_EQ(nullptr, ilookup(&sb, 40));
    inode* b = new_pseudo_inode(&sb);
    ASSERT_NE(nullptr, b);
    b->i_ino = 40;
    EXPECT_EQ(-EBUSY, insert_inode_locked(b));
    iput(b);

    inode_sb_list_add(a);
    unlock_new_inode(a);
    EXPECT_EQ(0u, a->i_state);
    EXPECT_EQ(a, ilookup(&sb, 40));
    // Published now: a second insertion of the number waits for it, then reports it busy.
    inode* c = new_pseudo_inode(&sb);
    ASSERT_NE(nullptr, c);
    c->i_ino = 40;
    EXPECT_EQ(-EBUSY, insert_inode_locked(c));
    iput(c);
    iput(a);
    iput(a);
}

int key_test(inode* i, void* data)
{
    return i->i_private == data;
}

int key_set(inode* i, void* data)
{
    i->i_private = data;
    return 0;
}

int key_set_fails(inode* i, void* data)
{
    return -ENOMEM;
}

TEST_F(InodeTest, KeyedLookupsUseTheCallbacks)
{
    int key1 = 0, key2 = 0;
    // Both keys land in the same bucket (same hash value); the test tells them apart.
    inode* a = iget5_locked(&sb, 99, key_test, key_set, &key1);
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(a->i_state & I_NEW);
    EXPECT_EQ(&key1, a->i_private);
    unlock_new_inode(a);
    inode* b = iget5_locked(&sb, 99, key_test, key_set, &key2);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    unlock_new_inode(b);
    EXPECT_EQ(a, ilookup5(&sb, 99, key_test, &key1));
    EXPECT_EQ(b, ilookup5_nowait(&sb, 99, key_test, &key2));

    // A set callback that fails leaves nothing behind.
    size_t before = live.size();
    int key3 = 0;
    EXPECT_EQ(nullptr, iget5_locked(&sb, 99, key_test, key_set_fails, &key3));
    rcu_barrier();
    EXPECT_EQ(before, live.size());

    for (inode* i : {a, a, b, b})
        iput(i);
}

int match_number(inode* i, u32 hashval, void* data)
{
    u32 want = *static_cast<u32*>(data);
    if (i->i_ino == want)
        return 1;
    return want == 0 ? -1 : 0;
}

TEST_F(InodeTest, FindNowaitReportsWhatTheMatchSays)
{
    inode* a = get(5);
    u32 want = 5;
    EXPECT_EQ(a, find_inode_nowait(&sb, 5, match_number, &want));
    EXPECT_EQ(1, atomic_read(&a->i_count));  // no reference taken: the match would take it
    want = 6;
    EXPECT_EQ(nullptr, find_inode_nowait(&sb, 5, match_number, &want));
    want = 0;  // -1 ends the scan at the first inode of the superblock
    EXPECT_EQ(nullptr, find_inode_nowait(&sb, 5, match_number, &want));
    iput(a);
}

TEST_F(InodeTest, IuniqueSkipsReservedAndUsedNumbers)
{
    superblock other{};
    // The counter is shared by every caller: work above wherever it stands now.
    u32 base = iunique(&sb, 0) + 100;
    EXPECT_GT(iunique(&sb, base), base);

    base += 100;
    inode* used = get(base + 1);
    // In use on this superblock only: another superblock may have the number.
    EXPECT_EQ(base + 1, iunique(&other, base));
    base += 100;
    inode* used2 = get(base + 1);
    EXPECT_EQ(base + 2, iunique(&sb, base));
    iput(used2);
    iput(used);
}

TEST_F(InodeTest, NextInodeNumberNeverHandsOutZero)
{
    host::set_next_ino(0xfffffffe);
    EXPECT_EQ(0xffffffffu, get_next_ino());
    EXPECT_EQ(1u, get_next_ino());
    EXPECT_EQ(2u, get_next_ino());
}

TEST_F(InodeTest, GrabRefusesAnInodeBeingFreed)
{
    inode* i = get(3);
    EXPECT_EQ(i, igrab(i));
    EXPECT_EQ(2, atomic_read(&i->i_count));
    i->i_state |= I_WILL_FREE;
    EXPECT_EQ(nullptr, igrab(i));
    i->i_state &= ~I_WILL_FREE;
    EXPECT_EQ(2, atomic_read(&i->i_count));
    iput(i);
    iput(i);
}

// Steps of a lifetime sequence, one letter each, on one inode: number 1 of the hash, or a new
// unhashed one.
//   g  get number 1 (iget_locked, published)   p  put one reference
//   u  unlink (link count to 0)                e  evict_inodes
//   s  a shrinker pass over 10 inodes          m  the superblock stops being active (unmount)
//   n  new_inode (unhashed)                    d  dirty the inode's metadata
struct lifetime_case {
    const char* steps;
    size_t live_after;
    int evictions;
    int writes;
    long unused;
};

TEST_F(InodeTest, LifetimeSequencesFreeEachInodeOnce)
{
    const lifetime_case cases[] = {
        {"gp", 1, 0, 0, 1},      // linked and hashed: kept on the unused list
        {"gpgp", 1, 0, 0, 1},    // reused while listed: still listed once
        {"gup", 0, 1, 0, 0},     // unlinked: freed at its last reference
        {"gpe", 0, 1, 0, 0},     // evicted while unused
        {"ge", 1, 0, 0, 0},      // a referenced inode survives evict_inodes
        {"gep", 1, 0, 0, 1},     // ... and is kept once released
        {"gmp", 0, 1, 0, 0},     // the last reference on an unmounting superblock frees it
        {"gdmp", 0, 1, 1, 0},    // ... after writing it when it is dirty
        {"gdp", 1, 0, 0, 0},     // dirty: kept, but not on the unused list
        {"np", 0, 1, 0, 0},      // unhashed: nothing could find it again
        {"gps", 0, 1, 0, 0},     // unused and unreferenced: the shrinker frees it
        {"gpgps", 1, 0, 0, 1},   // used again while listed: one more pass
        {"gpgpss", 0, 1, 0, 0},  // ... and freed on the next
        {"gpgsp", 1, 0, 0, 1},   // referenced during the pass: taken off, listed again later
        {"gupgp", 1, 1, 0, 1},   // a new inode under the number after the old one went
    };
    for (const lifetime_case& c : cases) {
        SCOPED_TRACE(c.steps);
        evictions = writes = 0;
        sb.s_flags |= SB_ACTIVE;
        inode* held = nullptr;
        int held_evictions = 0;  // evictions seen when `held` was taken
        int refs = 0;
        for (const char* p = c.steps; *p; p++) {
            switch (*p) {
            case 'g': {
                inode* i = get(1);
                ASSERT_NE(nullptr, i);
                // The same record as long as nothing was evicted in between.
                if (held && evictions == held_evictions)
                    EXPECT_EQ(held, i);
                held = i;
                held_evictions = evictions;
                refs++;
                break;
            }
            case 'n':
                held = new_inode(&sb);
                ASSERT_NE(nullptr, held);
                refs = 1;
                break;
            case 'p':
                ASSERT_GT(refs, 0);
                iput(held);
                refs--;
                break;
            case 'u':
                clear_nlink(held);
                break;
            case 'e':
                evict_inodes(&sb);
                break;
            case 's': {
                shrink_control sc{};
                sc.gfp_mask = GFP_KERNEL;
                sc.nr_to_scan = 10;
                (void)prune_super_inodes(&sb, &sc);
                break;
            }
            case 'm':
                sb.s_flags &= ~SB_ACTIVE;
                break;
            case 'd':
                __mark_inode_dirty(held, int(I_DIRTY_SYNC));
                break;
            }
        }
        rcu_barrier();
        EXPECT_EQ(c.live_after, live.size());
        EXPECT_EQ(c.evictions, evictions);
        EXPECT_EQ(c.writes, writes);
        EXPECT_EQ(c.unused, get_nr_inodes_unused());
        // What is left goes before the next case.
        for (; refs > 0; refs--)
            iput(held);
        sb.s_flags &= ~SB_ACTIVE;
        evict_inodes(&sb);
        rcu_barrier();
        ASSERT_TRUE(live.empty());
        ASSERT_EQ(0, get_nr_inodes_unused());
    }
}

}  // namespace
}  // namespace inodetest
