// Hardware address lists: holders counted per entry, global and exclusive additions, and
// pushing a list into another device's list and taking it back.
#include "netdev_fixture.h"

namespace varnu::netdevtest {
namespace {

using AddrListTest = NetdevTest;

// M1 and M2 have the group bit set, the low bit of the first byte (0x01), while U1 has it clear.
// M1 and M2 differ only in their last byte, which the driver callbacks below use to tell them
// apart.
const u8 M1[6] = {0x01, 0, 0x5e, 0, 0, 1};
const u8 M2[6] = {0x01, 0, 0x5e, 0, 0, 2};
const u8 U1[6] = {0x02, 0, 0, 0, 0, 0x11};

// Walks the list and compares 6 bytes per entry, so it suits only lists of 6-byte addresses. It
// tells whether an entry is present, not how many holders it has.
bool has(const hw_addr_list& l, const u8* addr)
{
    for (const hw_addr_entry* ha : list_entries(&l.list, &hw_addr_entry::list))
        if (!memcmp(ha->addr, addr, 6))
            return true;
    return false;
}

TEST_F(AddrListTest, OperationsOnOneDevice)
{
    net_device* dev = make_dev("eth%d");
    // The rows run in order on one device, so each row starts from what the rows above left
    // behind. Moving or dropping a row changes the counts expected after it.
    struct step {
        const char* what;
        int (*op)(net_device*, const u8*);
        const u8* addr;
        int result;
        int mc_count;
        int uc_count;
    } steps[] = {
        {"add", dev_mc_add, M1, 0, 1, 0},
        {"add again: second holder", dev_mc_add, M1, 0, 1, 0},
        {"del: one holder left", dev_mc_del, M1, 0, 1, 0},
        {"del: gone", dev_mc_del, M1, 0, 0, 0},
        {"del of nothing", dev_mc_del, M1, -ENOENT, 0, 0},
        {"global", dev_mc_add_global, M2, 0, 1, 0},
        {"global again holds no more", dev_mc_add_global, M2, 0, 1, 0},
        {"global del", dev_mc_del_global, M2, 0, 0, 0},
        {"global del without global add", dev_mc_del_global, M2, -ENOENT, 0, 0},
        {"uc add", dev_uc_add, U1, 0, 0, 1},
        {"uc excl on a present address", dev_uc_add_excl, U1, -EEXIST, 0, 1},
        {"uc del", dev_uc_del, U1, 0, 0, 0},
        {"uc excl", dev_uc_add_excl, U1, 0, 0, 1},
        {"mc excl is a list of its own", dev_mc_add_excl, U1, 0, 1, 1},
    };
    // The counts are entries, not holders: M1 added twice still gives 1, and it takes two
    // deletions to bring that to 0.
    for (const step& s : steps) {
        EXPECT_EQ(s.op(dev, s.addr), s.result) << s.what;
        EXPECT_EQ(dev->mc.count, s.mc_count) << s.what;
        EXPECT_EQ(dev->uc.count, s.uc_count) << s.what;
    }
    // The array really is 33 bytes long, so the length passed with it stays within its bounds.
    u8 big[33] = {};
    EXPECT_EQ(hw_addr_list_add(&dev->mc, big, 33, HW_ADDR_MULTICAST, false, false, 0), -EINVAL);
    // The last two rows left U1 in both lists, so each flush has an entry to remove.
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    EXPECT_EQ(dev->uc.count + dev->mc.count, 0);
    // Waits for RCU callbacks queued so far before the device is freed; the second barrier does
    // the same for any queued by freeing it.
    rcu_barrier();
    free_netdev(dev);
    rcu_barrier();
}

TEST_F(AddrListTest, SyncPushesAndTakesBack)
{
    net_device* upper = make_dev("br%d");
    net_device* lower = make_dev("eth%d");
    ASSERT_EQ(dev_uc_add(upper, U1), 0);
    ASSERT_EQ(dev_mc_add(upper, M1), 0);
    // The test itself holds the lock of the source list, the second argument, around each sync.
    // The unsync further down is called without it.
    spin_lock_bh(&upper->addr_list_lock);
    EXPECT_EQ(dev_uc_sync(lower, upper), 0);
    EXPECT_EQ(dev_mc_sync(lower, upper), 0);
    spin_unlock_bh(&upper->addr_list_lock);
    EXPECT_TRUE(has(lower->uc, U1));
    EXPECT_TRUE(has(lower->mc, M1));
    // The upper device lets the address go: the next sync removes it below too.
    ASSERT_EQ(dev_uc_del(upper, U1), 0);
    EXPECT_EQ(upper->uc.count, 1) << "the push still holds it";
    // U1 has lost its ordinary holder in the upper list and stays only because it was pushed. This
    // sync removes it below and then gives up that last holder, so the upper count goes from 1 to
    // 0.
    spin_lock_bh(&upper->addr_list_lock);
    EXPECT_EQ(dev_uc_sync(lower, upper), 0);
    spin_unlock_bh(&upper->addr_list_lock);
    EXPECT_FALSE(has(lower->uc, U1));
    EXPECT_EQ(upper->uc.count, 0);
    // Unsync takes back what is still pushed.
    dev_mc_unsync(lower, upper);
    // Unlike U1, M1 was never deleted from the upper device, so its own holder keeps it there
    // after the push is undone.
    EXPECT_FALSE(has(lower->mc, M1));
    EXPECT_TRUE(has(upper->mc, M1));
    // Different address lengths are refused.
    lower->addr_len = 8;
    spin_lock_bh(&upper->addr_list_lock);
    EXPECT_EQ(dev_mc_sync(lower, upper), -EINVAL);
    spin_unlock_bh(&upper->addr_list_lock);
    // The length goes back to 6 before the lists are flushed and the devices freed.
    lower->addr_len = 6;
    dev_mc_flush(upper);
    rcu_barrier();
    free_netdev(lower);
    free_netdev(upper);
    rcu_barrier();
}

TEST_F(AddrListTest, SyncToADriverDefersRefusedRemovals)
{
    net_device* dev = make_dev("eth%d");
    // Static, so that the lambdas need no capture and can be passed as plain function pointers.
    // Statics outlive a test run, hence the reset before use.
    static std::vector<std::string> calls;
    static bool refuse_unsync;
    calls.clear();
    refuse_unsync = false;
    auto sync = [](net_device*, const u8* a) { calls.push_back("+" + std::to_string(a[5])); return 0; };
    auto unsync = [](net_device*, const u8* a) {
        calls.push_back("-" + std::to_string(a[5]));
        return refuse_unsync ? -EBUSY : 0;
    };
    ASSERT_EQ(dev_mc_add(dev, M1), 0);
    ASSERT_EQ(dev_mc_add(dev, M2), 0);
    EXPECT_EQ(__hw_addr_sync_dev(&dev->mc, dev, sync, unsync), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"+1", "+2"}));
    EXPECT_EQ(__hw_addr_sync_dev(&dev->mc, dev, sync, unsync), 0);
    EXPECT_EQ(calls.size(), 2u) << "nothing new to push";
    ASSERT_EQ(dev_mc_del(dev, M1), 0);
    refuse_unsync = true;
    // The sync still returns 0 when the driver refuses a removal; the refusal shows only in the
    // entry that stays.
    EXPECT_EQ(__hw_addr_sync_dev(&dev->mc, dev, sync, unsync), 0);
    EXPECT_EQ(dev->mc.count, 2) << "the driver refused: the entry stays for the next run";
    refuse_unsync = false;
    EXPECT_EQ(__hw_addr_sync_dev(&dev->mc, dev, sync, unsync), 0);
    EXPECT_EQ(dev->mc.count, 1);
    // "-1" appears twice because M1's removal was tried in both runs, first refused and then
    // accepted.
    EXPECT_EQ(calls, (std::vector<std::string>{"+1", "+2", "-1", "-1"}));
    __hw_addr_unsync_dev(&dev->mc, dev, unsync);
    EXPECT_EQ(dev->mc.count, 1) << "the ordinary holder remains";
    dev_mc_flush(dev);
    rcu_barrier();
    free_netdev(dev);
    rcu_barrier();
}

TEST_F(AddrListTest, OwnAddressBehindDevAddrCannotBeDeleted)
{
    net_device* dev = registered("eth%d");
    const u8 main_addr[6] = {0x02, 1, 2, 3, 4, 5};
    const u8 second[6] = {0x02, 1, 2, 3, 4, 6};
    // Sets the main address in place, without the list calls. The list already has an entry of its
    // own, which is why one addition below makes the count 2.
    memcpy(dev->dev_addr, main_addr, 6);
    rtnl_lock();
    EXPECT_EQ(dev_addr_del(dev, main_addr, HW_ADDR_OWN), -ENOENT);
    EXPECT_EQ(dev_addr_add(dev, second, HW_ADDR_OWN), 0);
    EXPECT_EQ(dev->dev_addrs.count, 2);
    EXPECT_EQ(dev_addr_del(dev, second, HW_ADDR_OWN), 0);
    EXPECT_EQ(dev->dev_addrs.count, 1);
    rtnl_unlock();
    drop(dev);
}

}  // namespace
}  // namespace varnu::netdevtest
