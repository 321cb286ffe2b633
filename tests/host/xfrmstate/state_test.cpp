// The association database: lookups by SPI and by addresses, duplicates, growth of the
// tables, SPI allocation, replacement of larval associations, update, deletion and flushes,
// resumable dumps and the payload MTU.
#include "xfrm_fixture.h"

#include <varnu/crypto/aead.h>

using namespace varnu;
using namespace xfrm_test;

namespace {

using StateTest = XfrmTest;

// The fixture's add leaves the creation reference with the table, so a fresh association counts 1
// and each successful lookup raises it by one that the caller must put. The refused lookups change
// one key at a time, with the mark, protocol or family wrong, and hand back nothing to release.
TEST_F(StateTest, LookupBySpiTakesAReferenceAndHonoursTheMark)
{
    xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
    // A packet mark matches when its bits under the mask equal the value: 0x1f & 0xf0 is 0x10 and
    // matches, while 0x20 & 0xf0 is 0x20 and does not.
    x->mark = {0x10, 0xf0};
    xfrm_address d = v4("10.0.0.2");
    EXPECT_EQ(xfrm_state_lookup(net, 0x1f, &d, cpu_to_be32(0x100), 50, AF_INET), x);
    EXPECT_EQ(refcount_read(&x->refcount), 2u);
    xfrm_state_put(x);
    EXPECT_EQ(xfrm_state_lookup(net, 0x20, &d, cpu_to_be32(0x100), 50, AF_INET), nullptr) << "mark differs";
    EXPECT_EQ(xfrm_state_lookup(net, 0x10, &d, cpu_to_be32(0x100), 51, AF_INET), nullptr) << "protocol differs";
    EXPECT_EQ(xfrm_state_lookup(net, 0x10, &d, cpu_to_be32(0x100), 50, AF_INET6), nullptr) << "family differs";
    xfrm_address s = v4("10.0.0.1");
    xfrm_state* b = xfrm_state_lookup_byaddr(net, 0x10, &d, &s, 50, AF_INET);
    EXPECT_EQ(b, x);
    xfrm_state_put(b);
    xfrm_state* c = xfrm_state_lookup_byspi(net, cpu_to_be32(0x100), AF_INET);
    EXPECT_EQ(c, x);
    xfrm_state_put(c);
}

TEST_F(StateTest, DuplicatesAreRefused)
{
    add("10.0.0.2", "10.0.0.1", 0x100);
    xfrm_state* dup = make("10.0.0.2", "10.0.0.9", 0x100);
    EXPECT_EQ(xfrm_state_add(dup), -EEXIST) << "same destination, SPI and protocol";
    // The refused association never entered the tables, so its creation reference still belongs to
    // the test, which marks it dead itself before dropping that last reference.
    dup->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(dup);
    // A protocol without an SPI is told apart by its addresses.
    add("10.0.0.2", "10.0.0.1", 0, IPPROTO_IPIP);
    xfrm_state* dup2 = make("10.0.0.2", "10.0.0.1", 0, IPPROTO_IPIP);
    EXPECT_EQ(xfrm_state_add(dup2), -EEXIST);
    dup2->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(dup2);
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    // One ESP and one IPIP association; neither refused duplicate was counted.
    EXPECT_EQ(si.count, 2u);
}

// Growth needs both a collision and more entries than the bucket mask, and it is done by queued
// work, so the table size is read only after the pending work has run.
TEST_F(StateTest, TablesDoubleWhenACollisionMeetsFullTables)
{
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    EXPECT_EQ(si.buckets, 8u);
    EXPECT_EQ(si.max_buckets, 0x100000u);
    // One destination bucket: every insertion after the first collides.
    for (u32 spi = 1; spi <= 7; spi++)
        add("10.0.0.2", "10.0.0.1", spi);
    workqueue_host_run_pending();
    xfrm_sad_getinfo(net, &si);
    EXPECT_EQ(si.buckets, 8u) << "seven entries do not exceed the mask of 7";
    // The eighth entry shares the destination bucket and lifts the count to 8, above the mask of
    // 7, which asks for the doubling from 8 to 16 buckets.
    add("10.0.0.2", "10.0.0.1", 8);
    add("10.0.0.5", "10.0.0.1", 9);
    workqueue_host_run_pending();
    xfrm_sad_getinfo(net, &si);
    EXPECT_EQ(si.buckets, 16u);
    EXPECT_EQ(si.count, 9u);
    // A sequence counter is odd while a writer is inside, so an even value shows that the resize
    // closed its write section.
    EXPECT_EQ(net->xfrm.hash_generation.sequence % 2, 0u);
    // Every entry has to be reachable through the SPI table after rehashing, including SPI 9,
    // whose destination differs.
    for (u32 spi = 1; spi <= 9; spi++) {
        xfrm_address d = v4(spi == 9 ? "10.0.0.5" : "10.0.0.2");
        xfrm_state* x = xfrm_state_lookup(net, 0, &d, cpu_to_be32(spi), 50, AF_INET);
        EXPECT_NE(x, nullptr) << "SPI " << spi << " after the move";
        if (x)
            xfrm_state_put(x);
    }
}

TEST_F(StateTest, SpiAllocation)
{
    // Occupies 0x300 for the same destination and protocol, so that the one-value range below has
    // no free candidate.
    add("10.0.0.2", "10.0.0.1", 0x300);
    xfrm_state* x = make("10.0.0.2", "10.0.0.1", 0);
    x->walk.state = XFRM_STATE_ACQ;
    xfrm_state_insert(x);
    EXPECT_EQ(xfrm_alloc_spi(x, 0x300, 0x300), -ENOENT) << "the only SPI of the range is taken";
    EXPECT_EQ(x->id.spi, 0u);
    // The size of the range is computed in 32 bits: 0xffffffff - 0 + 1 wraps to 0, so no candidate
    // is tried.
    EXPECT_EQ(xfrm_alloc_spi(x, 0, 0xffffffff), -ENOENT) << "the whole space wraps to no attempt";
    ASSERT_EQ(xfrm_alloc_spi(x, 0x200, 0x20f), 0);
    u32 spi = be32_to_cpu(x->id.spi);
    EXPECT_GE(spi, 0x200u);
    EXPECT_LE(spi, 0x20fu);
    xfrm_address d = v4("10.0.0.2");
    xfrm_state* found = xfrm_state_lookup(net, 0, &d, x->id.spi, 50, AF_INET);
    EXPECT_EQ(found, x) << "linked into the SPI table";
    if (found)
        xfrm_state_put(found);
    // Success here does not mean that 0x400 was assigned: the range is ignored once an SPI is
    // present.
    EXPECT_EQ(xfrm_alloc_spi(x, 0x400, 0x400), 0) << "an association with an SPI keeps it";
    EXPECT_EQ(be32_to_cpu(x->id.spi), spi);
    // Deletion drops the table's reference; this one keeps x readable until the final put.
    xfrm_state_hold(x);
    ASSERT_EQ(xfrm_state_delete(x), 0);
    // x still carries an SPI, so this answer rather than 0 shows that the dead state is tested
    // before the rule that an SPI is kept.
    EXPECT_EQ(xfrm_alloc_spi(x, 0x500, 0x500), -ENOENT) << "dead";
    xfrm_state_put(x);
}

TEST_F(StateTest, SpiRangeChecks)
{
    // ESP and AH accept any ordered range, even of a single value, IPComp stops at 16 bits (0xffff
    // passes, 0x10000 fails), and a protocol without SPIs is refused.
    struct {
        u8 proto;
        u32 low, high;
        int result;
    } cases[] = {
        {IPPROTO_ESP, 1, 0xffffffff, 0},   {IPPROTO_AH, 5, 5, 0},     {IPPROTO_ESP, 6, 5, -EINVAL},
        {IPPROTO_COMP, 1, 0xffff, 0},      {IPPROTO_COMP, 1, 0x10000, -EINVAL},
        {IPPROTO_IPIP, 1, 2, -EINVAL},
    };
    // The protocol is cast to int in the message because a u8 would print as a character.
    for (auto& c : cases)
        EXPECT_EQ(verify_spi_info(c.proto, c.low, c.high), c.result)
            << int(c.proto) << " " << c.low << "-" << c.high;
}

TEST_F(StateTest, CompleteAssociationReplacesItsLarvalOne)
{
    xfrm_address d = v4("10.0.0.2"), s = v4("10.0.0.1");
    xfrm_mark m{};
    // Mode, request id 1, protocol and addresses equal what make fills in by default, so the later
    // association matches this one. The call also returns a reference, held until the end of the
    // test.
    xfrm_state* larval = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 1, 0, 50, &d, &s, true, AF_INET);
    ASSERT_NE(larval, nullptr);
    EXPECT_EQ(larval->walk.state, XFRM_STATE_ACQ);
    larval->walk.acq_seq = xfrm_get_acqseq();
    EXPECT_EQ(xfrm_find_acq_byseq(net, 0, larval->walk.acq_seq), larval);
    // Drops only the reference taken by the lookup by sequence number; the one from xfrm_find_acq
    // remains, so larval can still be read after it is replaced.
    xfrm_state_put(larval);

    xfrm_state* x = make("10.0.0.2", "10.0.0.1", 0x100);
    x->walk.acq_seq = larval->walk.acq_seq;
    ASSERT_EQ(xfrm_state_add(x), 0);
    EXPECT_EQ(larval->walk.state, XFRM_STATE_DEAD);
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    // The larval entry left as the complete one came in, so the count is 1 and not 2.
    EXPECT_EQ(si.count, 1u);
    xfrm_state_put(larval);
}

TEST_F(StateTest, UpdateRefreshesTheExistingAssociation)
{
    xfrm_state* none = make("10.0.0.2", "10.0.0.1", 0x100);
    // A refused update leaves its argument with the caller, which is why the same object can be
    // offered again below.
    EXPECT_EQ(xfrm_state_update(none), -ESRCH);

    xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
    x->walk.dying = 1;
    none->lifetime.hard_add_expires_seconds = 99;
    none->props.smark = {7, 0xff};
    // Now a match exists, so the new values are copied into x, which stays the linked object; none
    // is used up by the success and is not put here, unlike the refused ones below.
    ASSERT_EQ(xfrm_state_update(none), 0);
    EXPECT_EQ(x->lifetime.hard_add_expires_seconds, 99u);
    EXPECT_EQ(x->walk.dying, 0);
    EXPECT_EQ(x->props.smark.v, 7u);
    EXPECT_EQ(x->genid, 1u) << "bundles over it are rebuilt";

    xfrm_state* enc = make("10.0.0.2", "10.0.0.1", 0x100);
    enc->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
    EXPECT_EQ(xfrm_state_update(enc), -EINVAL) << "encapsulation on one side only";
    enc->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(enc);

    // A non-zero user count marks the association as held by the kernel itself, which an update
    // from outside may not change.
    atomic_set(&x->tunnel_users, 1);
    xfrm_state* kern = make("10.0.0.2", "10.0.0.1", 0x100);
    EXPECT_EQ(xfrm_state_update(kern), -EEXIST) << "held by the system";
    kern->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(kern);
    // Back to zero before teardown, since a flush passes over associations that still have tunnel
    // users.
    atomic_set(&x->tunnel_users, 0);
}

TEST_F(StateTest, DeleteAndFlush)
{
    xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
    add("10.0.0.3", "10.0.0.1", 0x101, IPPROTO_AH);
    xfrm_state* kern = add("10.0.0.4", "10.0.0.1", 0x102);
    atomic_set(&kern->tunnel_users, 1);
    xfrm_state_hold(x);
    EXPECT_EQ(xfrm_state_delete(x), 0);
    EXPECT_EQ(xfrm_state_delete(x), -ESRCH) << "already dead";
    EXPECT_EQ(x->lock.locked, 0) << "its own lock is released";
    EXPECT_EQ(net->xfrm.state_lock.locked, 0);
    xfrm_state_put(x);
    EXPECT_EQ(xfrm_state_flush(net, IPPROTO_COMP, true, true), -ESRCH) << "nothing of that protocol";
    // Removes the AH association and skips the held one; one removal is enough for the result to
    // be 0.
    EXPECT_EQ(xfrm_state_flush(net, IPSEC_PROTO_ANY, true, true), 0);
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    EXPECT_EQ(si.count, 1u) << "the kernel-held association stays";
    atomic_set(&kern->tunnel_users, 0);
}

struct walk_log {
    std::vector<u32> spis;
    int fail_at = -1;  // SPI whose delivery fails
};

// Walk callback that fails once: it clears fail_at before returning the error and does not record
// the SPI, so the retry of the same entry succeeds and logs it once.
int record_entry(xfrm_state* x, int, void* data)
{
    auto* w = static_cast<walk_log*>(data);
    if (int(be32_to_cpu(x->id.spi)) == w->fail_at) {
        w->fail_at = -1;
        return -EMSGSIZE;
    }
    w->spis.push_back(be32_to_cpu(x->id.spi));
    return 0;
}

TEST_F(StateTest, WalkResumesAtTheEntryThatFailed)
{
    xfrm_state_walker walker;
    walk_log log;
    xfrm_state_walk_init(&walker, 0, nullptr);
    EXPECT_EQ(xfrm_state_walk(net, &walker, record_entry, &log), -ENOENT) << "an empty namespace";
    xfrm_state_walk_done(&walker, net);

    add("10.0.0.2", "10.0.0.1", 1);
    add("10.0.0.3", "10.0.0.1", 2);
    add("10.0.0.4", "10.0.0.1", 3);
    xfrm_state_walk_init(&walker, 0, nullptr);
    log.fail_at = 2;
    // The walk runs 3, 2, 1: SPI 3 is recorded, SPI 2 fails and stops it, and the walker keeps its
    // place at 2 for the next call.
    EXPECT_EQ(xfrm_state_walk(net, &walker, record_entry, &log), -EMSGSIZE);
    EXPECT_EQ(log.spis, (std::vector<u32>{3}));
    EXPECT_EQ(xfrm_state_walk(net, &walker, record_entry, &log), 0);
    EXPECT_EQ(log.spis, (std::vector<u32>{3, 2, 1})) << "newest first, the failed entry again";
    EXPECT_EQ(xfrm_state_walk(net, &walker, record_entry, &log), 0) << "finished";
    EXPECT_EQ(log.spis.size(), 3u);
    xfrm_state_walk_done(&walker, net);

    // Allocated on the heap because the walker takes it over; the test never frees it, and
    // xfrm_state_walk_done ends its use.
    auto* filter = static_cast<xfrm_addr_filter*>(kzalloc(sizeof(xfrm_addr_filter), GFP_KERNEL));
    filter->family = AF_INET;
    filter->daddr = v4("10.0.0.3");
    // All 32 destination bits must match, while the source prefix length stays 0 and admits any
    // source.
    filter->dplen = 32;
    log.spis.clear();
    xfrm_state_walk_init(&walker, 0, filter);
    EXPECT_EQ(xfrm_state_walk(net, &walker, record_entry, &log), 0);
    EXPECT_EQ(log.spis, (std::vector<u32>{2}));
    xfrm_state_walk_done(&walker, net);
}

// For ESP, the header length, the 16-byte authentication tag and, in transport mode, the IP header
// are taken off, the rest is rounded down to the block size, then the IP header is added back and
// the two trailer bytes taken off. Tunnel: 1500 - 24 - 16 = 1460, rounded to 1456, less 2 gives
// 1454. IPv6 transport: 1420 rounds to 1408, plus 40 less 2 gives 1446.
TEST_F(StateTest, PayloadMtu)
{
    crypto_alg alg{};
    alg.block_size = 16;
    aead_transform aead{};
    aead.auth_size = 16;
    aead.base.alg = &alg;
    const xfrm_type esp = {.proto = IPPROTO_ESP};
    struct {
        const char* name;
        u8 mode;
        u16 family;
        u32 mtu;
    } cases[] = {
        {"tunnel", XFRM_MODE_TUNNEL, AF_INET, 1454},
        {"IPv4 transport", XFRM_MODE_TRANSPORT, AF_INET, ((1500 - 24 - 16 - 20) & ~15u) + 20 - 2},
        {"IPv6 transport", XFRM_MODE_TRANSPORT, AF_INET6, ((1500 - 24 - 16 - 40) & ~15u) + 40 - 2},
    };
    for (auto& c : cases) {
        xfrm_state* x = make("10.0.0.2", "10.0.0.1", 0x100, IPPROTO_ESP, 1, c.mode);
        x->props.family = c.family;
        x->props.header_len = 24;
        x->type = &esp;
        x->type_data = &aead;
        EXPECT_EQ(xfrm_state_mtu(x, 1500), c.mtu) << c.name;
        // Without the ESP type only the header length is taken off: 1500 - 24 = 1476.
        x->type = nullptr;
        EXPECT_EQ(xfrm_state_mtu(x, 1500), 1476u) << c.name << ": not ESP";
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
}

}  // namespace

namespace {

// Where the match is still larval, the update links the new association itself instead of copying
// into the old one. IPIP has no SPI here, so the match is made by addresses.
TEST_F(StateTest, UpdateOfALarvalAssociationTakesItsPlace)
{
    xfrm_address d = v4("10.0.0.2"), s = v4("10.0.0.1");
    xfrm_mark m{};
    xfrm_state* larval = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 1, 0, IPPROTO_IPIP, &d, &s, true, AF_INET);
    ASSERT_NE(larval, nullptr);
    xfrm_state* x = make("10.0.0.2", "10.0.0.1", 0, IPPROTO_IPIP);
    ASSERT_EQ(xfrm_state_update(x), 0);
    EXPECT_EQ(larval->walk.state, XFRM_STATE_DEAD);
    xfrm_state* found = xfrm_state_lookup_byaddr(net, 0, &d, &s, IPPROTO_IPIP, AF_INET);
    EXPECT_EQ(found, x);
    if (found)
        xfrm_state_put(found);
    xfrm_state_put(larval);
}

TEST_F(StateTest, StateOnlyLookupWantsAValidAssociationOfThatMode)
{
    xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
    xfrm_address d = v4("10.0.0.2"), s = v4("10.0.0.1"), any{};
    xfrm_state* found = xfrm_stateonly_find(net, 0, 0, &d, &any, AF_INET, XFRM_MODE_TUNNEL, 50, 1);
    EXPECT_EQ(found, nullptr) << "the wildcard source hashes into another bucket";
    found = xfrm_stateonly_find(net, 0, 0, &d, &s, AF_INET, XFRM_MODE_TUNNEL, 50, 1);
    EXPECT_EQ(found, x);
    if (found)
        xfrm_state_put(found);
    EXPECT_EQ(xfrm_stateonly_find(net, 0, 0, &d, &s, AF_INET, XFRM_MODE_TRANSPORT, 50, 1), nullptr);
    // Only this flag changes, so the lookup that found x above now fails because of it alone.
    x->props.flags |= XFRM_STATE_WILDRECV;
    EXPECT_EQ(xfrm_stateonly_find(net, 0, 0, &d, &s, AF_INET, XFRM_MODE_TUNNEL, 50, 1), nullptr)
        << "a wildcard-receive association is never chosen for output";
}

TEST_F(StateTest, DeviceFlushAndCompanionTunnel)
{
    net_device* dev = reinterpret_cast<net_device*>(0x1000);  // compared, never followed
    xfrm_state* off = add("10.0.0.2", "10.0.0.1", 0x100);
    off->offload.dev = dev;
    add("10.0.0.3", "10.0.0.1", 0x101);
    EXPECT_EQ(xfrm_dev_state_flush(net, reinterpret_cast<net_device*>(0x2000), true), -ESRCH);
    EXPECT_EQ(xfrm_dev_state_flush(net, dev, true), 0);
    EXPECT_EQ(xfrm_dev_state_flush(net, dev, true), -ESRCH);

    // An IPComp association's companion tunnel goes with its last user.
    xfrm_state* tunnel = add("10.0.0.4", "10.0.0.1", 0, IPPROTO_IPIP);
    // A count of 2 stands for the tunnel itself and one user, so releasing comp's use is what
    // deletes it and leaves 1.
    atomic_set(&tunnel->tunnel_users, 2);
    xfrm_state* comp = add("10.0.0.4", "10.0.0.1", 0x102, IPPROTO_COMP);
    // This reference backs the pointer in comp->tunnel and is given up by
    // xfrm_state_delete_tunnel.
    xfrm_state_hold(tunnel);
    comp->tunnel = tunnel;
    xfrm_state_hold(tunnel);  // to look at it afterwards
    xfrm_state_delete_tunnel(comp);
    EXPECT_EQ(comp->tunnel, nullptr);
    EXPECT_EQ(tunnel->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(atomic_read(&tunnel->tunnel_users), 1);
    xfrm_state_put(tunnel);
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    // The association without a device and comp remain; the offloaded one and the tunnel are gone.
    EXPECT_EQ(si.count, 2u);
}

}  // namespace
