// Socket-buffer allocation and release: the head's geometry and charge, the receive
// allocators' choice between heap and page fragments, the fast-clone pair's lifetime, clones
// sharing a head, fragments with their pages, NAPI's deferred bulk free, and the destructor.
#include <varnu/netdevice.h>
#include <varnu/slab.h>

#include "skb_fixture.h"
#include "../../../net/core/skbuff_internal.h"

namespace varnu::skbtest {
namespace {

using AllocTest = SkbTest;

// Every expected value is derived from what the slab really handed out, not from the requested
// size, so the checks hold whatever size class the allocator rounds up to.
TEST_F(AllocTest, FreshBufferIsAllTailroomAndChargedByUsableSize)
{
    for (unsigned size : {0u, 1u, 100u, 1500u}) {
        skbuff* skb = alloc_skb(size, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // ksize covers the data area and the shared info behind it. Taking SHINFO_RESERVE off
        // leaves the usable part, and adding it back in the true_size check charges the whole slab
        // object plus the record.
        unsigned usable = unsigned(ksize(skb->head)) - SHINFO_RESERVE;
        EXPECT_GE(usable, skb_data_align(size));
        EXPECT_EQ(unsigned(skb->end - skb->head), usable);
        EXPECT_EQ(skb->true_size, usable + RECORD_CHARGE + SHINFO_RESERVE);
        EXPECT_EQ(skb->data, skb->head);
        EXPECT_EQ(skb->tail, skb->head);
        EXPECT_EQ(skb->len, 0u);
        EXPECT_EQ(skb_tailroom(skb), usable);
        // Header offsets count from head, so 0 would be a real position; a fresh buffer needs a
        // separate value for "not set".
        EXPECT_EQ(skb->hdr.mac_off, OFFSET_UNSET);
        EXPECT_EQ(skb->hdr.trans_off, OFFSET_UNSET);
        EXPECT_EQ(atomic_read(&skb_shinfo(skb)->data_refs), 1);
        EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
        EXPECT_EQ(skb_shinfo(skb)->frag_chain, nullptr);
        kfree_skb(skb);
    }
}

TEST_F(AllocTest, HeadAllocationFailureGivesTheRecordBack)
{
    // The count taken before the failure is the reference: a record left behind by the failed call
    // would show as one more live object.
    long records = host::cache_objects_live(skbuff_head_cache);
    host::alloc_fail_after = 1;  // the record succeeds, the head fails
    EXPECT_EQ(alloc_skb(100, GFP_KERNEL), nullptr);
    // The failure counter is global, so it is switched off before anything else allocates.
    host::alloc_fail_after = -1;
    EXPECT_EQ(host::cache_objects_live(skbuff_head_cache), records);
}

// Which receive sizes come from page fragments: only when the size plus the headroom pad lies
// above SMALL_RX_LIMIT and at most PAGE_RX_LIMIT, and never for a sleeping or DMA request.
TEST_F(AllocTest, ReceiveAllocatorsUseFragmentsOnlyForMiddleSizes)
{
    net_device dev = {};
    napi_context napi = {};
    napi.dev = &dev;
    struct rx_case {
        const char* name;
        bool napi;
        unsigned len;
        gfp_t gfp;
        bool frag;
    };
    // The limits apply to the length plus the headroom, so each row subtracts its own pad to land
    // exactly on a limit or one byte past it. The NAPI allocator also reserves the IP alignment
    // pad, so it reaches the same limit at a smaller length.
    const unsigned dpad = RX_HEADROOM_PAD, npad = RX_HEADROOM_PAD + IP_ALIGN_PAD;
    const rx_case cases[] = {
        {"device, largest heap size", false, SMALL_RX_LIMIT - dpad, GFP_ATOMIC, false},
        {"device, smallest fragment", false, SMALL_RX_LIMIT - dpad + 1, GFP_ATOMIC, true},
        {"device, largest fragment", false, PAGE_RX_LIMIT - dpad, GFP_ATOMIC, true},
        {"device, beyond a page", false, PAGE_RX_LIMIT - dpad + 1, GFP_ATOMIC, false},
        {"device, sleeping request", false, 1000, GFP_KERNEL, false},
        {"device, DMA request", false, 1000, GFP_ATOMIC | GFP_DMA, false},
        {"napi, largest heap size", true, SMALL_RX_LIMIT - npad, GFP_ATOMIC, false},
        {"napi, smallest fragment", true, SMALL_RX_LIMIT - npad + 1, GFP_ATOMIC, true},
        {"napi, beyond a page", true, PAGE_RX_LIMIT - npad + 1, GFP_ATOMIC, false},
    };
    for (const rx_case& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* skb = c.napi ? __napi_alloc_skb(&napi, c.len, c.gfp) : __netdev_alloc_skb(&dev, c.len, c.gfp);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(bool(skb->head_is_frag), c.frag);
        EXPECT_EQ(skb_headroom(skb), c.napi ? npad : dpad);
        EXPECT_GE(skb_tailroom(skb), c.len);
        EXPECT_EQ(skb->dev, &dev);
        // A page-fragment head has no slab size to ask for. Its charge is the piece cut from the
        // page, which is length, headroom and shared info rounded up together, plus the record.
        if (c.frag)
            EXPECT_EQ(skb->true_size, skb_data_align(c.len + (c.napi ? npad : dpad) + SHINFO_RESERVE) + RECORD_CHARGE);
        consume_skb(skb);
    }
}

// The two extra bytes put the IP header behind a 14-byte Ethernet header on a 4-byte boundary (14
// + 2 = 16). A device with the flag set gets the plain headroom from the same call.
TEST_F(AllocTest, IpAlignReservesTwoMoreUnlessTheDeviceRefuses)
{
    net_device dev = {};
    skbuff* skb = __netdev_alloc_skb_ip_align(&dev, 100, GFP_ATOMIC);
    EXPECT_EQ(skb_headroom(skb), RX_HEADROOM_PAD + IP_ALIGN_PAD);
    kfree_skb(skb);
    dev.private_flags = DEV_PRIV_NO_IP_ALIGN;
    skb = __netdev_alloc_skb_ip_align(&dev, 100, GFP_ATOMIC);
    EXPECT_EQ(skb_headroom(skb), RX_HEADROOM_PAD);
    kfree_skb(skb);
}

// Two cache counters tell the cases apart: the fast-clone cache counts whole pairs and the head
// cache counts single records, so a clone that uses the companion changes neither.
TEST_F(AllocTest, FastClonePairLivesUntilBothRecordsAreFreed)
{
    long pairs = host::cache_objects_live(skbuff_fclone_cache);
    long records = host::cache_objects_live(skbuff_head_cache);
    // Primary first, companion alive: the pair stays until the companion goes.
    skbuff* skb = alloc_skb_fclone(200, GFP_KERNEL);
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    auto* pair = container_of(skb, &skbuff_fclone_pair::primary);
    EXPECT_EQ(clone, &pair->companion) << "the companion is lent, no record allocated";
    EXPECT_EQ(host::cache_objects_live(skbuff_head_cache), records);
    // One reference for each record of the pair in use. The pair goes back to its cache when this
    // count reaches zero, whichever record is freed last.
    EXPECT_EQ(atomic_read(&pair->pair_refs), 2);
    // A second clone while the companion is lent comes from the plain cache.
    skbuff* other = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(other->fclone_state, FCLONE_UNAVAILABLE);
    // The data count follows the head, not the records' origin: the primary, its companion and the
    // plain clone make three.
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->data_refs), 3);
    kfree_skb(other);
    kfree_skb(skb);
    EXPECT_EQ(host::cache_objects_live(skbuff_fclone_cache), pairs + 1);
    kfree_skb(clone);
    EXPECT_EQ(host::cache_objects_live(skbuff_fclone_cache), pairs);
    // Primary alone: the pair goes at once.
    skb = alloc_skb_fclone(200, GFP_KERNEL);
    kfree_skb(skb);
    EXPECT_EQ(host::cache_objects_live(skbuff_fclone_cache), pairs);
}

TEST_F(AllocTest, FreeActsOnlyAtTheLastRecordReference)
{
    kfree_skb(nullptr);
    consume_skb(nullptr);
    napi_consume_skb(nullptr, 64);
    int calls = 0;
    // The destructor is a plain function pointer, so the lambda cannot capture the local counter
    // and reaches it through this static pointer.
    static int* counter;
    counter = &calls;
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    skb->destructor = [](skbuff*) { (*counter)++; };
    // The buffer now has two references: kfree_skb drops the first without running the destructor,
    // and consume_skb drops the last and runs it once.
    skb_get(skb);
    kfree_skb(skb);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(atomic_read(&skb->refs), 1);
    consume_skb(skb);
    EXPECT_EQ(calls, 1);
}

TEST_F(AllocTest, ClonesShareTheHeadAndFragmentsUntilTheLastGoes)
{
    skbuff* skb = make(100, {300, 200});
    page* p0 = skb_shinfo(skb)->frags[0].frag_page;
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_TRUE(skb->is_clone && c->is_clone);
    EXPECT_TRUE(skb_cloned(skb));
    EXPECT_EQ(c->head, skb->head);
    EXPECT_EQ(c->len, 600u);
    EXPECT_EQ(page_count(p0), 1) << "a clone shares the descriptors, not more page references";
    kfree_skb(skb);
    // With the other holder gone the data count is back to one, so the survivor owns the head
    // alone even though it was made as a clone. Reading all 600 bytes next shows that the head and
    // both pages outlived the first buffer.
    EXPECT_FALSE(skb_cloned(c));
    EXPECT_EQ(bytes(c, 0, 600), expected(0, 600));
    kfree_skb(c);
}

// The data count is two counters in one word: the low half counts all holders and the upper half,
// in steps of 65536, those that use the payload only. Freeing such a holder takes 65537 off, so
// 65538 becomes 1.
TEST_F(AllocTest, PayloadOnlyCloneReleasesBothCounts)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    c->payload_only = 1;
    // The flag was set by hand, so its share of the upper half is added by hand too; otherwise the
    // free would subtract a count that was never taken.
    atomic_add(65536, &skb_shinfo(skb)->data_refs);
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->data_refs), 2 + 65536);
    kfree_skb(c);
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->data_refs), 1);
    kfree_skb(skb);
}

TEST_F(AllocTest, FragmentAllocationCountsPagesAndRefusesMoreThanSeventeen)
{
    int err = 0;
    // Order 3 allows blocks of 8 pages, so 17 pages come as 8 + 8 + 1 and fill three fragments
    // instead of seventeen.
    skbuff* skb = alloc_skb_with_frags(128, 17 * 4096, 3, &err, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skbuff_shared_info* sh = skb_shinfo(skb);
    u32 covered = 0;
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        EXPECT_EQ(sh->frags[i].frag_off, 0u);
        covered += sh->frags[i].frag_size;
    }
    EXPECT_EQ(covered, 17u * 4096);
    EXPECT_EQ(sh->nr_frags, 3) << "two order-3 blocks and one page";
    EXPECT_EQ(skb->true_size, unsigned(ksize(skb->head)) + RECORD_CHARGE + 17 * 4096);
    kfree_skb(skb);

    // One byte more needs an 18th page. The error code separates a size that can never fit
    // (-EMSGSIZE) from an allocation that failed this time (-ENOBUFS).
    EXPECT_EQ(alloc_skb_with_frags(128, 17 * 4096 + 1, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -EMSGSIZE);
    host::alloc_fail_after = 0;
    EXPECT_EQ(alloc_skb_with_frags(128, 4096, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -ENOBUFS);
}

TEST_F(AllocTest, BuildAroundFragmentMarksTheHeadAndReturnsItOnFree)
{
    unsigned size = 2048;
    void* data = netdev_alloc_frag(size);
    ASSERT_NE(data, nullptr);
    // The piece may lie in a tail page of a compound block, and the reference count is kept on the
    // block's head page.
    page* block = compound_head(virt_to_page(data));
    // Read after the piece was cut, so the count already includes its reference; freeing the
    // buffer gives back exactly that one.
    int refs = page_ref_count(block);
    skbuff* skb = build_skb(data, size);
    EXPECT_TRUE(skb->head_is_frag);
    // The size passed in covers the shared info as well, so the caller's data area is smaller than
    // the area it hands over.
    EXPECT_EQ(unsigned(skb->end - skb->head), size - SHINFO_RESERVE);
    EXPECT_EQ(skb->true_size, size + RECORD_CHARGE);
    consume_skb(skb);
    EXPECT_EQ(page_ref_count(block), refs - 1);

    void* heap = kmalloc(1000, GFP_KERNEL);
    // Size 0 says that the area came from kmalloc: its real size is then taken from the slab, and
    // the head is not marked as a fragment.
    skb = build_skb(heap, 0);
    EXPECT_FALSE(skb->head_is_frag);
    EXPECT_EQ(skb->true_size, unsigned(ksize(heap)) + RECORD_CHARGE);
    consume_skb(skb);
}

TEST_F(AllocTest, NapiConsumeDefersRecordsAndFreesThemInBatches)
{
    long records = host::cache_objects_live(skbuff_head_cache);
    // Stops one short of a full batch. The deferred records still count as live in the cache, and
    // the next call fills the batch and returns them all together.
    for (unsigned i = 0; i < NAPI_FREE_BATCH - 1; i++)
        napi_consume_skb(alloc_skb(64, GFP_KERNEL), 64);
    EXPECT_EQ(host::skb_napi_deferred(), NAPI_FREE_BATCH - 1);
    EXPECT_EQ(host::cache_objects_live(skbuff_head_cache), records + NAPI_FREE_BATCH - 1);
    napi_consume_skb(alloc_skb(64, GFP_KERNEL), 64);
    EXPECT_EQ(host::skb_napi_deferred(), 0u);
    EXPECT_EQ(host::cache_objects_live(skbuff_head_cache), records);
    // Fast clones and callers outside NAPI free at once.
    napi_consume_skb(alloc_skb_fclone(64, GFP_KERNEL), 64);
    napi_consume_skb(alloc_skb(64, GFP_KERNEL), 0);
    EXPECT_EQ(host::skb_napi_deferred(), 0u);
    // A single deferred record would wait for the batch to fill; the explicit flush returns it
    // now.
    napi_consume_skb(alloc_skb(64, GFP_KERNEL), 64);
    napi_skb_cache_flush();
    EXPECT_EQ(host::cache_objects_live(skbuff_head_cache), records);
}

TEST_F(AllocTest, MessageBufferTakesTheFirstAsItsChain)
{
    skbuff* first = make(300);
    first->hdr.mark = 7;
    skbuff* msg = alloc_skb_for_msg(first);
    EXPECT_EQ(msg->len, 300u);
    EXPECT_EQ(msg->paged_len, 300u);
    // The message has no linear data of its own, so its whole length is paged. It takes over the
    // first buffer, which is why freeing the message is the only free here.
    EXPECT_EQ(skb_shinfo(msg)->frag_chain, first);
    EXPECT_EQ(msg->hdr.mark, 7u);
    EXPECT_EQ(bytes(msg, 0, 300), expected(0, 300));
    kfree_skb(msg);
}

TEST_F(AllocTest, ScrubClearsCrossingStateAndMoreAcrossNamespaces)
{
    // The packet type, the input interface and the extensions are reset in both rounds. The mark
    // and the time stamp are lost only when the packet crosses into another namespace.
    for (bool cross : {false, true}) {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        skb->hdr.pkttype = PKT_OTHERHOST;
        skb->hdr.iif = 3;
        skb->hdr.mark = 9;
        skb->stamp = 1234;
        skb->hdr.ipvs_owned = 1;
        ASSERT_NE(skb_ext_add(skb, SKB_EXT_BRIDGE_NF), nullptr);
        skb_scrub_packet(skb, cross);
        EXPECT_EQ(skb->hdr.pkttype, PKT_HOST);
        EXPECT_EQ(skb->hdr.iif, 0);
        EXPECT_EQ(skb->ext_present, 0);
        EXPECT_EQ(skb->hdr.mark, cross ? 0u : 9u);
        EXPECT_EQ(skb->stamp, cross ? 0u : 1234u);
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace varnu::skbtest
