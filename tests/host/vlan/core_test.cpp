// The ids of a lower device: reference counts, the receive filter they program, the record
// that lives from the first id to the last, and copying ids between devices.
#include "vlan_fixture.h"

namespace varnu::vlantest {
namespace {

using VlanCore = VlanTest;

// Id 10 is referenced twice and dropped twice, but the filter must hear of it only once in each
// direction. The record has to survive the first drop, because one reference still holds the id.
TEST_F(VlanCore, AnIdIsProgrammedOnceAndRemovedWithItsLastReference)
{
    net_device* dev = lower("low0", 1, DEV_FEAT_HW_VLAN_CTAG_FILTER, false);
    rtnl_lock();
    ASSERT_EQ(vlan_vid_add(dev, CTAG, 10), 0);
    ASSERT_EQ(vlan_vid_add(dev, CTAG, 10), 0);
    EXPECT_EQ(lower_seen.added.size(), 1u) << "the second reference does not program again";
    vlan_vid_del(dev, CTAG, 10);
    EXPECT_TRUE(lower_seen.killed.empty());
    EXPECT_NE(info_of(dev), nullptr);
    vlan_vid_del(dev, CTAG, 10);
    ASSERT_EQ(lower_seen.killed.size(), 1u);
    EXPECT_EQ(lower_seen.killed[0], std::make_pair(u16(0x8100), u16(10)));
    EXPECT_EQ(info_of(dev), nullptr) << "the record goes with the last id";
    vlan_vid_del(dev, CTAG, 10);  // nothing left to drop: no effect
    ASSERT_EQ(vlan_vid_add(dev, CTAG, 11), 0);
    EXPECT_NE(info_of(dev), nullptr) << "a later id makes a new record";
    vlan_vid_del(dev, CTAG, 11);
    rtnl_unlock();
    drop(dev);
}

TEST_F(VlanCore, OnlyTheFilterOfTheIdsProtocolIsProgrammed)
{
    struct {
        const char* name;
        u64 features;
        u16 proto;
        bool programmed;
    } cases[] = {
        {"ctag on a ctag filter", DEV_FEAT_HW_VLAN_CTAG_FILTER, CTAG, true},
        {"stag on a ctag filter", DEV_FEAT_HW_VLAN_CTAG_FILTER, STAG, false},
        {"stag on an stag filter", DEV_FEAT_HW_VLAN_STAG_FILTER, STAG, true},
        {"ctag without a filter", 0, CTAG, false},
    };
    for (auto& c : cases) {
        // The cases share this record of driver calls, so it is cleared first; otherwise the add
        // of the first case would still be counted in the second, which expects 0.
        lower_seen = {};
        net_device* dev = lower("low0", 1, c.features, false);
        rtnl_lock();
        ASSERT_EQ(vlan_vid_add(dev, c.proto, 7), 0) << c.name;
        EXPECT_EQ(lower_seen.added.size(), c.programmed ? 1u : 0u) << c.name;
        vlan_vid_del(dev, c.proto, 7);
        EXPECT_EQ(lower_seen.killed.size(), c.programmed ? 1u : 0u) << c.name;
        rtnl_unlock();
        drop(dev);
    }
}

TEST_F(VlanCore, AFilterRefusalIsReturnedAndLeavesNoRecord)
{
    net_device* dev = lower("low0", 1, DEV_FEAT_HW_VLAN_CTAG_FILTER, false);
    // The value is the number of adds that still succeed, so 0 refuses the first one. With id 3
    // refused, no id is left to keep a record alive.
    lower_seen.fail_add_after = 0;
    rtnl_lock();
    EXPECT_EQ(vlan_vid_add(dev, CTAG, 3), -EIO);
    EXPECT_EQ(info_of(dev), nullptr);
    rtnl_unlock();
    drop(dev);
}

TEST_F(VlanCore, CopyingIdsUndoesWhatItAddedWhenOneFails)
{
    // The source device has no filter feature, so its three ids leave lower_seen untouched and the
    // counts below come from the target device alone.
    net_device* from = lower("low0", 1, 0, false);
    net_device* to = lower("low1", 2, DEV_FEAT_HW_VLAN_CTAG_FILTER, false);
    rtnl_lock();
    for (u16 vid : {1, 2, 3})
        ASSERT_EQ(vlan_vid_add(from, CTAG, vid), 0);
    // Of the three ids to copy, two are programmed and the third is refused; both must be removed
    // again, so that the target ends without a record rather than with part of the list.
    lower_seen.fail_add_after = 2;
    EXPECT_EQ(vlan_vids_add_by_dev(to, from), -EIO);
    EXPECT_EQ(lower_seen.added.size(), 2u);
    EXPECT_EQ(lower_seen.killed.size(), 2u) << "both added ids are taken back";
    EXPECT_EQ(info_of(to), nullptr);

    // With -1 no add is refused, so the same copy now goes through with all three ids.
    lower_seen.fail_add_after = -1;
    ASSERT_EQ(vlan_vids_add_by_dev(to, from), 0);
    ASSERT_NE(info_of(to), nullptr);
    EXPECT_EQ(info_of(to)->vid_count, 3u);
    // The source device's ids decide what is dropped from the target, so this comes before the
    // loop that removes them from the source.
    vlan_vids_del_by_dev(to, from);
    EXPECT_EQ(info_of(to), nullptr);
    for (u16 vid : {1, 2, 3})
        vlan_vid_del(from, CTAG, vid);
    rtnl_unlock();
    drop(to);
    drop(from);
}

TEST_F(VlanCore, FilterPushAndDropProgramOneProtocolAndUndoAFailedPush)
{
    net_device* dev = lower("low0", 1, 0, false);
    rtnl_lock();
    ASSERT_EQ(vlan_vid_add(dev, CTAG, 1), 0);
    ASSERT_EQ(vlan_vid_add(dev, STAG, 2), 0);
    ASSERT_EQ(vlan_vid_add(dev, CTAG, 3), 0);
    // The filter bit is set only once the ids are in place, so adding them programmed nothing and
    // the push finds ids 1 and 3 still to do.
    dev->features |= DEV_FEAT_HW_VLAN_CTAG_FILTER;
    // One of the two 802.1Q ids is accepted and the next is refused, so there is exactly one add
    // to take back.
    lower_seen.fail_add_after = 1;
    EXPECT_NE(notifier_to_errno(call_netdevice_notifiers(NETDEV_CVLAN_FILTER_PUSH_INFO, dev)), 0);
    EXPECT_EQ(lower_seen.added.size(), 1u);
    EXPECT_EQ(lower_seen.killed, lower_seen.added) << "a failed push takes back what it programmed";
    // Assigning a fresh record also ends the refusal set above, which lets the second push
    // succeed.
    lower_seen = {};
    EXPECT_EQ(call_netdevice_notifiers(NETDEV_CVLAN_FILTER_PUSH_INFO, dev), NOTIFY_DONE);
    // The ids were added as 1, 2, 3, so newest first gives 3 and then 1; id 2 is an STAG id and is
    // passed over.
    std::vector<std::pair<u16, u16>> ctags = {{0x8100, 3}, {0x8100, 1}};
    EXPECT_EQ(lower_seen.added, ctags) << "newest first, 802.1Q ids only";
    (void)call_netdevice_notifiers(NETDEV_CVLAN_FILTER_DROP_INFO, dev);
    EXPECT_EQ(lower_seen.killed, ctags);
    // The drop has already removed the ids from the filter. Clearing the bit first keeps the
    // deletes below from removing them there a second time.
    dev->features &= ~DEV_FEAT_HW_VLAN_CTAG_FILTER;
    for (auto [p, v] : {std::pair{CTAG, 1}, {STAG, 2}, {CTAG, 3}})
        vlan_vid_del(dev, p, u16(v));
    rtnl_unlock();
    drop(dev);
}

TEST_F(VlanCore, TheDeepLookupFindsADeviceThroughTheTableOrTheMaster)
{
    net_device* low = lower("low0", 1);
    net_device* vdev = attach(low, STAG, 100);
    ASSERT_NE(vdev, nullptr);
    rcu_read_lock();
    EXPECT_EQ(__vlan_find_dev_deep_rcu(low, STAG, 100), vdev);
    EXPECT_EQ(__vlan_find_dev_deep_rcu(low, CTAG, 100), nullptr) << "the protocols have their own rows";
    EXPECT_EQ(__vlan_find_dev_deep_rcu(low, STAG, 101), nullptr);
    rcu_read_unlock();
    EXPECT_EQ(vlan_dev_real_dev(vdev), low);
    EXPECT_EQ(vlan_dev_vlan_id(vdev), 100);
    EXPECT_EQ(vlan_dev_vlan_proto(vdev), STAG);
    rtnl_lock();
    EXPECT_TRUE(vlan_uses_dev(low));
    int seen = 0;
    // The callback has no captures, so it converts to a plain function pointer, and the counter
    // travels through the data argument instead.
    EXPECT_EQ(vlan_for_each(low, [](net_device* d, int vid, void* data) {
                  EXPECT_EQ(vid, 100);
                  EXPECT_TRUE(is_vlan_dev(d));
                  ++*static_cast<int*>(data);
                  return 0;
              }, &seen), 0);
    // Without this count the checks inside the callback would also pass if it were never called.
    EXPECT_EQ(seen, 1);
    rtnl_unlock();
    detach(vdev);
    rtnl_lock();
    EXPECT_FALSE(vlan_uses_dev(low));
    rtnl_unlock();
    drop(low);
}

}  // namespace
}  // namespace varnu::vlantest
