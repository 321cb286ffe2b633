// Device maps (types 14 and 25) over registered test devices: creation checks, slot and hash
// updates with their flags and limits, the key walks, removal of an unregistered device, and
// the redirect path with frames built in pages of the test: the checks before queueing, the
// frame record in the headroom, batches of 16 to the driver, the flush, frames the driver
// refuses going back to their pages, and the last frames of a deleted entry.
#include "netdev_fixture.h"

#include <host_bpf.h>
#include <host_cred.h>
#include <net/xdp.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <varnu/bpf.h>
#include <varnu/bpf_xdp.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

#include "../../../kernel/bpf/map_types.h"

namespace varnu::netdevtest {
namespace {

// What the driver's XDP transmit saw, and what it answers.
struct xmit_log {
    std::vector<int> counts;
    std::vector<u32> flags;
    // Copied by value because each record sits in the headroom of its packet's page, and that page
    // may be gone once the batch is taken.
    std::vector<xdp_frame> frames;  // copies of the records handed over
    int result = 0;                 // < 0: refuse the batch; else take all (and free them)
};
// The transmit callback gets no context argument, so it finds its log through this pointer. SetUp
// aims it at the current fixture's log, so it must not be used outside a running test.
xmit_log* xmit;

// Logs the call before it decides, so a refused batch shows up in the log too. A negative answer
// leaves every frame with the caller, who must return them; otherwise all n frames are returned
// here and n is reported as sent.
int test_xdp_xmit(net_device*, int n, void** frames, u32 flags)
{
    xmit->counts.push_back(n);
    xmit->flags.push_back(flags);
    for (int i = 0; i < n; i++)
        xmit->frames.push_back(*static_cast<xdp_frame*>(frames[i]));
    if (xmit->result < 0)
        return xmit->result;
    for (int i = 0; i < n; i++)
        xdp_return_frame(static_cast<xdp_frame*>(frames[i]));
    return n;
}

// A packet in a page of its own: `headroom` bytes before the data, `meta` of them metadata.
struct test_packet {
    // There is no destructor that drops the page: a successful enqueue passes it on with the
    // frame, and a second put here would release it twice. Only a refused packet calls free().
    page* pg;
    xdp_buff buff{};
    // One receive queue record serves all packets. Its memory type matches the single page each
    // packet allocates, which is what xdp_return_frame has to give back.
    static inline xdp_rxq_info rxq{nullptr, 0, 0, {MEM_PAGE_SINGLE, 0}};
    test_packet(unsigned len, unsigned headroom = 256, unsigned meta = 0)
    {
        pg = alloc_page(GFP_KERNEL);
        auto* start = static_cast<u8*>(page_address(pg));
        memset(start, 0, PAGE_SIZE);
        buff.data_hard_start = start;
        buff.data = start + headroom;
        // Metadata lies directly in front of the data and shrinks the room left for the frame
        // record: a headroom of 256 with 8 bytes of metadata leaves 248 bytes before data_meta.
        buff.data_meta = start + headroom - meta;
        buff.data_end = start + headroom + len;
        buff.rxq = &rxq;
    }
    // A packet the path refused stays the caller's.
    void free() { put_page(pg); }
};

// Maps made by create() are freed by the fixture, but a test that drops its devices must call
// free_maps() first, since map entries hold device references. Driver hooks, credentials and
// limits are set up so that each test states only what it varies.
class DevMap : public NetdevTest {
protected:
    xmit_log log_;
    std::vector<bpf_map*> maps;
    unsigned long saved_limit = 0;

    void SetUp() override
    {
        NetdevTest::SetUp();
        xmit = &log_;
        drv.ops.xdp_xmit = test_xdp_xmit;
        // The notifier outlives a single fixture, so it is registered once per process; a static
        // flag remembers this across the tests.
        static bool notifier_registered;
        if (!notifier_registered) {
            ASSERT_EQ(dev_map_init(), 0);
            notifier_registered = true;
        }
        // The limit belongs to the running process and not to the fixture, so it is lifted here to
        // keep map creation from hitting it and put back in TearDown.
        saved_limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    }
    void TearDown() override
    {
        // Order matters: freeing the maps can leave RCU callbacks, and those can leave work items.
        // The barrier and the work run finish both before the base fixture tears down what they
        // might still touch.
        free_maps();
        rcu_barrier();
        workqueue_host_run_pending();
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = saved_limit;
        NetdevTest::TearDown();
    }

    // Maps go before the devices they name are dropped.
    void free_maps()
    {
        for (bpf_map* m : maps)
            host::bpf_map_free_unowned(m);
        // Emptying the list lets TearDown call this again after a test has already done so,
        // without freeing a map twice.
        maps.clear();
    }
    // The defaults form a valid request (4-byte key, 4-byte value, no flags), so a creation case
    // can spoil one field at a time.
    static ::bpf_attr attr_of(u32 type, u32 max_entries, u32 key_size = 4, u32 value_size = 4, u32 flags = 0)
    {
        ::bpf_attr attr{};
        attr.map_create.map_type = type;
        attr.map_create.key_size = key_size;
        attr.map_create.value_size = value_size;
        attr.map_create.max_entries = max_entries;
        attr.map_create.map_flags = flags;
        return attr;
    }
    static const bpf_map_ops* ops_of(u32 type) { return type == BPF_MAPTYPE_DEVMAP ? &dev_map_ops : &dev_map_hash_ops; }
    bpf_map* create(u32 type, u32 max_entries)
    {
        ::bpf_attr attr = attr_of(type, max_entries);
        // One alloc serves both map types and picks the layout from the attribute's type. The
        // operations are then set by hand, because update(), lookup() and keys() all go through
        // map->ops.
        bpf_map* map = dev_map_ops.alloc(&attr);
        EXPECT_FALSE(IS_ERR(map));
        map->ops = ops_of(type);
        maps.push_back(map);
        return map;
    }
    net_device* up(const char* name)
    {
        net_device* dev = registered(name);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        return dev;
    }
    static int update(bpf_map* map, u32 key, u32 ifindex, u64 flags = 0)
    {
        // The read-side section stands in for the one the map's update expects around it. An
        // ifindex of 0 is passed through as it is: slot maps take it as "empty this slot", hash
        // maps refuse it.
        rcu_read_lock();
        int err = map->ops->update(map, &key, &ifindex, flags);
        rcu_read_unlock();
        return err;
    }
    // The interface index a lookup gives, or -1 for none.
    static long lookup(bpf_map* map, u32 key)
    {
        auto* v = static_cast<u32*>(map->ops->lookup(map, &key));
        return v ? long(*v) : -1;
    }
    static std::vector<u32> keys(bpf_map* map)
    {
        std::vector<u32> out;
        u32 next;
        // A null key asks for the first one, then each key found is handed back to get the next,
        // until the walk reports an error. The map must not change meanwhile: a hash walk given a
        // vanished key starts over and would not end properly.
        for (int err = map->ops->get_next_key(map, nullptr, &next); !err;
             err = map->ops->get_next_key(map, &out.back(), &next))
            out.push_back(next);
        return out;
    }
    static void settle()
    {
        // The barrier comes first because RCU callbacks may queue work; running the work queue
        // before it could miss that work.
        rcu_barrier();
        workqueue_host_run_pending();
    }
};

TEST_F(DevMap, CreationChecks)
{
    // The case with 0x80000001 entries targets the rounding of the bucket count: the next power of
    // two is 2^32, one more than 32 bits can hold. The last case is accepted, which shows that a
    // descriptor access flag is not refused along with the no-prealloc flag.
    struct {
        const char* what;
        ::bpf_attr attr;
        bool privileged;
        int err;
    } cases[] = {
        {"no CAP_NET_ADMIN", attr_of(BPF_MAPTYPE_DEVMAP, 4), false, -EPERM},
        {"value size 8", attr_of(BPF_MAPTYPE_DEVMAP, 4, 4, 8), true, -EINVAL},
        {"key size 8", attr_of(BPF_MAPTYPE_DEVMAP_HASH, 4, 8, 4), true, -EINVAL},
        {"no entries", attr_of(BPF_MAPTYPE_DEVMAP, 0), true, -EINVAL},
        {"no-prealloc flag", attr_of(BPF_MAPTYPE_DEVMAP, 4, 4, 4, BPF_MAPF_NO_PREALLOC), true, -EINVAL},
        {"bucket count past 32 bits", attr_of(BPF_MAPTYPE_DEVMAP_HASH, 0x80000001u), true, -EINVAL},
        {"read-only descriptor flag", attr_of(BPF_MAPTYPE_DEVMAP, 4, 4, 4, BPF_MAPF_RDONLY), true, 0},
    };
    for (auto& c : cases) {
        // A scope per case, so the credentials one case sets do not leak into the next.
        host::cred_scope creds;
        if (!c.privileged) {
            creds.unprivileged();
        } else {
            // Starting from the empty set and raising just one capability shows that CAP_NET_ADMIN
            // alone is enough.
            creds.playing.cap_effective = __cap_empty_set;
            cap_raise(creds.playing.cap_effective, CAP_NET_ADMIN);
        }
        bpf_map* map = dev_map_ops.alloc(&c.attr);
        EXPECT_EQ(IS_ERR(map) ? PTR_ERR(map) : 0, c.err) << c.what;
        if (!IS_ERR(map)) {
            EXPECT_TRUE(map->map_flags & BPF_MAPF_RDONLY_PROG) << "programs must not write the index";
            map->ops = &dev_map_ops;
            host::bpf_map_free_unowned(map);
        }
    }
}

TEST_F(DevMap, SlotUpdatesAndDeletes)
{
    net_device* eth = registered("eth%d");
    bpf_map* map = create(BPF_MAPTYPE_DEVMAP, 4);
    // Read after registration and before the first update, so later differences come from the map
    // entry alone.
    int refs = netdev_refcnt_read(eth);

    EXPECT_EQ(update(map, 1, eth->ifindex), 0);
    EXPECT_EQ(lookup(map, 1), eth->ifindex);
    EXPECT_EQ(netdev_refcnt_read(eth), refs + 1) << "the entry holds the device";
    EXPECT_EQ(dev_map_lookup_entry(map, 4), nullptr);

    // Slot 2 is empty, yet the no-exist flag is refused: in a slot map every index counts as
    // existing. The high-word case catches a check that cuts the flags to 32 bits, where 1 << 32
    // would look like 0.
    struct {
        const char* what;
        u32 key, ifindex;
        u64 flags;
        int err;
    } refused[] = {
        {"unknown device", 2, 999, 0, -EINVAL},
        {"key past the end", 4, u32(eth->ifindex), 0, -E2BIG},
        {"no-exist flag", 2, u32(eth->ifindex), BPF_ELEM_NOEXIST, -EEXIST},
        {"flags above 2", 2, u32(eth->ifindex), 3, -EINVAL},
        {"flags high word", 2, u32(eth->ifindex), 1ull << 32, -EINVAL},
    };
    for (auto& c : refused) {
        EXPECT_EQ(update(map, c.key, c.ifindex, c.flags), c.err) << c.what;
        EXPECT_EQ(lookup(map, 2), -1) << c.what;
    }

    EXPECT_EQ(update(map, 1, 0), 0) << "index 0 empties the slot";
    EXPECT_EQ(lookup(map, 1), -1);
    settle();
    EXPECT_EQ(netdev_refcnt_read(eth), refs) << "the old entry lets go after a grace period";

    u32 key = 3;
    EXPECT_EQ(map->ops->delete_elem(map, &key), 0) << "an empty slot deletes fine";
    // Key 4 is the first index past a map of 4 slots. Delete answers -EINVAL for it, while update
    // answers -E2BIG.
    key = 4;
    EXPECT_EQ(map->ops->delete_elem(map, &key), -EINVAL);
    EXPECT_EQ(keys(map), (std::vector<u32>{0, 1, 2, 3})) << "the index walk sees every slot";

    free_maps();
    drop(eth);
}

TEST_F(DevMap, HashLimitReplacementAndWalk)
{
    net_device* a = registered("eth%d");
    net_device* b = registered("eth%d");
    bpf_map* map = create(BPF_MAPTYPE_DEVMAP_HASH, 2);

    // Two keys may name the same device; the limit of 2 counts keys, not devices.
    EXPECT_EQ(update(map, 7, a->ifindex), 0);
    EXPECT_EQ(update(map, 100, a->ifindex), 0);
    EXPECT_EQ(update(map, 9, a->ifindex), -E2BIG) << "a full map takes no new key";
    EXPECT_EQ(update(map, 7, b->ifindex), 0) << "but replaces an existing one";
    EXPECT_EQ(update(map, 7, b->ifindex, BPF_ELEM_NOEXIST), -EEXIST);
    EXPECT_EQ(update(map, 8, 0), -EINVAL) << "index 0 is no device";
    EXPECT_EQ(lookup(map, 7), b->ifindex);
    EXPECT_EQ(lookup(map, 100), a->ifindex);
    EXPECT_EQ(lookup(map, 9), -1);

    // Two buckets: 100 lives in bucket 0, 7 in bucket 1; a missing key starts over.
    EXPECT_EQ(keys(map), (std::vector<u32>{100, 7}));
    // 55 is odd and would fall in bucket 1, so getting 100 from bucket 0 shows a true restart and
    // not a step to the next bucket.
    u32 missing = 55, next = 0;
    EXPECT_EQ(map->ops->get_next_key(map, &missing, &next), 0);
    EXPECT_EQ(next, 100u);

    u32 key = 9;
    EXPECT_EQ(map->ops->delete_elem(map, &key), -ENOENT);
    key = 100;
    EXPECT_EQ(map->ops->delete_elem(map, &key), 0);
    EXPECT_EQ(update(map, 9, a->ifindex), 0) << "the deleted key's room is free again";
    // 9 and 7 are both odd and share bucket 1, so this order also shows that a new entry goes to
    // the front of its bucket.
    EXPECT_EQ(keys(map), (std::vector<u32>{9, 7}));

    free_maps();
    drop(a);
    drop(b);
}

TEST_F(DevMap, UnregisteredDeviceLeavesEveryMap)
{
    net_device* gone = registered("eth%d");
    net_device* stays = registered("eth%d");
    // The leaving device sits in slots 0 and 2 with the staying one between them, so a sweep that
    // stopped at its first match would be noticed.
    bpf_map* slots = create(BPF_MAPTYPE_DEVMAP, 3);
    bpf_map* hash = create(BPF_MAPTYPE_DEVMAP_HASH, 4);
    ASSERT_EQ(update(slots, 0, gone->ifindex), 0);
    ASSERT_EQ(update(slots, 1, stays->ifindex), 0);
    ASSERT_EQ(update(slots, 2, gone->ifindex), 0);
    ASSERT_EQ(update(hash, 5, gone->ifindex), 0);
    ASSERT_EQ(update(hash, 6, stays->ifindex), 0);

    // The unregistration waits for the maps' references, which the notifier gives back.
    drop(gone);

    EXPECT_EQ(lookup(slots, 0), -1);
    EXPECT_EQ(lookup(slots, 1), stays->ifindex);
    EXPECT_EQ(lookup(slots, 2), -1);
    EXPECT_EQ(lookup(hash, 5), -1);
    EXPECT_EQ(lookup(hash, 6), stays->ifindex);
    EXPECT_EQ(keys(hash), (std::vector<u32>{6}));
    // Key 6 plus these three makes exactly 4, the map's limit. If the removed key 5 were still
    // counted, the last update would fail with -E2BIG.
    EXPECT_EQ(update(hash, 7, stays->ifindex), 0);
    EXPECT_EQ(update(hash, 8, stays->ifindex), 0);
    EXPECT_EQ(update(hash, 9, stays->ifindex), 0) << "the removed entry no longer counts";

    free_maps();
    drop(stays);
}

TEST_F(DevMap, EnqueueChecks)
{
    net_device* target = up("eth%d");
    net_device* down = registered("eth%d");
    // The test devices share drv.ops, so the missing hook goes into a copy used by one device. The
    // copy is a local and has to outlive that device, which is dropped at the end of the test.
    netdev_driver_ops no_xmit_ops = drv.ops;
    no_xmit_ops.xdp_xmit = nullptr;
    net_device* plain = up("eth%d");
    plain->ops = &no_xmit_ops;
    bpf_map* map = create(BPF_MAPTYPE_DEVMAP, 3);
    ASSERT_EQ(update(map, 0, target->ifindex), 0);
    ASSERT_EQ(update(map, 1, down->ifindex), 0);
    ASSERT_EQ(update(map, 2, plain->ifindex), 0);
    // With an MTU of 1500 and a 14-byte header this is 1518: a packet of 1518 bytes is queued and
    // one of 1519 is refused.
    const unsigned longest = target->mtu + target->hard_header_len + 4;

    // The record has to fit between the page start and the metadata, so what counts is headroom
    // minus meta. A headroom of record + 4 with 8 bytes of metadata is 4 bytes short; record + 8
    // with the same metadata fits to the byte.
    struct {
        const char* what;
        u32 slot;
        unsigned len, headroom, meta;
        int err;
    } cases[] = {
        {"driver without XDP transmit", 2, 60, 256, 0, -EOPNOTSUPP},
        {"target down", 1, 60, 256, 0, -ENETDOWN},
        {"longer than MTU + header + 4", 0, longest + 1, 256, 0, -EMSGSIZE},
        {"headroom too small for the record", 0, 60, unsigned(sizeof(xdp_frame)) - 1, 0, -EOVERFLOW},
        {"metadata eats the record's room", 0, 60, unsigned(sizeof(xdp_frame)) + 4, 8, -EOVERFLOW},
        {"longest packet", 0, longest, 256, 0, 0},
        {"record fits exactly", 0, 60, unsigned(sizeof(xdp_frame)) + 8, 8, 0},
    };
    rcu_read_lock();
    for (auto& c : cases) {
        test_packet p(c.len, c.headroom, c.meta);
        int err = dev_map_enqueue_frame(dev_map_lookup_entry(map, c.slot), &p.buff, target);
        EXPECT_EQ(err, c.err) << c.what;
        if (err)
            p.free();
    }
    // Only the two accepted packets are in the queue. The flush stays inside the read-side section
    // that protects the entries and their queue.
    dev_map_flush_queues(map);
    rcu_read_unlock();
    ASSERT_EQ(log_.counts, (std::vector<int>{2}));
    // Index 1 is the "record fits exactly" packet, the second one accepted. Its length leaves out
    // the metadata, while its remaining headroom of 8 is the very space the metadata occupies.
    EXPECT_EQ(log_.frames[1].len, 60);
    EXPECT_EQ(log_.frames[1].metasize, 8);
    EXPECT_EQ(log_.frames[1].headroom, 8) << "the headroom past the record";

    free_maps();
    drop(target);
    drop(down);
    drop(plain);
}

TEST_F(DevMap, BatchesOfSixteenThenFlush)
{
    net_device* target = up("eth%d");
    bpf_map* map = create(BPF_MAPTYPE_DEVMAP_HASH, 1);
    ASSERT_EQ(update(map, 42, target->ifindex), 0);
    // One section covers lookup, enqueues and flush, because dst is used throughout and is valid
    // only under it.
    rcu_read_lock();
    bpf_dtab_netdev* dst = dev_map_hash_lookup_entry(map, 42);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dev_map_entry_dev(dst), target);
    for (unsigned i = 0; i < 17; i++) {
        // Lengths run from 64 to 80, so each frame can be told apart when the order is checked.
        test_packet p(64 + i);
        ASSERT_EQ(dev_map_enqueue_frame(dst, &p.buff, target), 0);
    }
    EXPECT_EQ(log_.counts, (std::vector<int>{16})) << "a full queue goes out before the 17th frame";
    EXPECT_EQ(log_.flags, (std::vector<u32>{0}));
    dev_map_flush_queues(map);
    dev_map_flush_queues(map);  // nothing left: no second call
    rcu_read_unlock();
    EXPECT_EQ(log_.counts, (std::vector<int>{16, 1}));
    // The batch forced out by a full queue carries no flag; the explicit flush marks its own as
    // the last, telling the driver to start sending.
    EXPECT_EQ(log_.flags, (std::vector<u32>{0, XDP_XMIT_FLUSH}));
    for (unsigned i = 0; i < 17; i++)
        EXPECT_EQ(log_.frames[i].len, 64 + i) << "frames keep their order";

    free_maps();
    drop(target);
}

TEST_F(DevMap, RefusedAndLeftOverFrames)
{
    net_device* target = up("eth%d");
    bpf_map* map = create(BPF_MAPTYPE_DEVMAP, 1);
    ASSERT_EQ(update(map, 0, target->ifindex), 0);

    // A driver that refuses the batch: the frames go back to their pages (the fixture's
    // page count at the end shows it).
    log_.result = -EIO;
    rcu_read_lock();
    for (int i = 0; i < 3; i++) {
        test_packet p(100);
        ASSERT_EQ(dev_map_enqueue_frame(dev_map_lookup_entry(map, 0), &p.buff, target), 0);
    }
    dev_map_flush_queues(map);
    rcu_read_unlock();
    EXPECT_EQ(log_.counts, (std::vector<int>{3}));

    // Frames still queued when the entry is deleted go out with its release.
    log_.result = 0;
    // This section ends without a flush on purpose, leaving two frames queued for the delete below
    // to deal with.
    rcu_read_lock();
    for (int i = 0; i < 2; i++) {
        test_packet p(100);
        ASSERT_EQ(dev_map_enqueue_frame(dev_map_lookup_entry(map, 0), &p.buff, target), 0);
    }
    rcu_read_unlock();
    u32 key = 0;
    ASSERT_EQ(map->ops->delete_elem(map, &key), 0);
    // The flush list still holds the queue until the entry's release sends it.
    settle();
    EXPECT_EQ(log_.counts, (std::vector<int>{3, 2}));
    EXPECT_EQ(log_.flags.back(), XDP_XMIT_FLUSH);

    free_maps();
    drop(target);
}

TEST_F(DevMap, GenericRedirectOfSocketBuffers)
{
    int sent = 0;
    // A lambda that becomes a plain function pointer cannot capture, so the counter is reached
    // through a static. It is pointed at the local anew on every run.
    static int* sent_count;
    sent_count = &sent;
    drv.ops.start_xmit = [](skbuff* skb, net_device*) {
        (*sent_count)++;
        kfree_skb(skb);
        return DEV_XMIT_SENT;
    };
    net_device* target = up("eth%d");
    net_device* down = registered("eth%d");
    bpf_map* map = create(BPF_MAPTYPE_DEVMAP, 2);
    ASSERT_EQ(update(map, 0, target->ifindex), 0);
    ASSERT_EQ(update(map, 1, down->ifindex), 0);

    struct {
        const char* what;
        u32 slot;
        unsigned len;
        int err;
    } cases[] = {
        {"target down", 1, 60, -ENETDOWN},
        {"too long", 0, target->mtu + 14 + 4 + 1, -EMSGSIZE},
        {"sent", 0, 60, 0},
    };
    rcu_read_lock();
    for (auto& c : cases) {
        skbuff* skb = alloc_skb(c.len + 64, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        memset(skb_put(skb, c.len), 0, c.len);
        // Socket buffers are not queued: a successful call hands the buffer straight to
        // start_xmit, which is why the count is right without a flush. On an error the buffer is
        // still the caller's to free.
        int err = dev_map_redirect_skb(dev_map_lookup_entry(map, c.slot), skb, nullptr);
        EXPECT_EQ(err, c.err) << c.what;
        if (err)
            kfree_skb(skb);
    }
    rcu_read_unlock();
    EXPECT_EQ(sent, 1);

    free_maps();
    drop(target);
    drop(down);
}

}  // namespace
}  // namespace varnu::netdevtest
