// Where a buffer's data lies and how it moves: push, pull and trim, growing and unsharing
// the head, pulling paged bytes into the head, copies, byte ranges across the linear part,
// fragments and chain, splitting and coalescing, queues, and splicing into a pipe.
#include "skb_fixture.h"

#include <net/sock.h>
#include <varnu/pipe.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/textsearch.h>

namespace varnu::skbtest {
namespace {

using GeometryTest = SkbTest;

TEST_F(GeometryTest, PushPullPutTrimKeepLenAndPointersTogether)
{
    // The arguments of make are the linear length, the fragment sizes, the chain members as
    // {linear length, {fragment sizes}}, the headroom, and the pattern index of the first byte.
    skbuff* skb = make(100, {}, {}, 64);
    u8* data = skb->data;
    EXPECT_EQ(skb_push(skb, 14), data - 14);
    EXPECT_EQ(skb->len, 114u);
    EXPECT_EQ(skb_pull(skb, 115), nullptr) << "more than len: refused, unchanged";
    EXPECT_EQ(skb->len, 114u);
    EXPECT_EQ(skb->data, data - 14);
    // Pulling exactly len is allowed and leaves an empty buffer whose data pointer has reached the
    // tail. The bytes are still in the head, so the push of 100 below brings them back without
    // moving the tail.
    EXPECT_EQ(skb_pull(skb, 114), data + 100);
    EXPECT_EQ(skb->len, 0u);
    skb_push(skb, 100);
    u8* tail = skb->tail;
    EXPECT_EQ(skb_put(skb, 10), tail);
    skb_trim(skb, 200);  // longer than len: nothing
    EXPECT_EQ(skb->len, 110u);
    skb_trim(skb, 40);
    EXPECT_EQ(skb->len, 40u);
    EXPECT_EQ(skb->tail, skb->data + 40);
    kfree_skb(skb);
}

TEST_F(GeometryTest, CopyBitsReachesHeadroomAndFailsPastTheEnd)
{
    // The layout is linear 0-49, fragment 50-149, member head 150-179 and member fragment 180-219,
    // 220 bytes in all.
    skbuff* skb = make(50, {100}, {{30, {40}}});
    skb_push(skb, 4);
    memcpy(skb->data, "HDR!", 4);
    skb_pull(skb, 4);
    u8 buf[4];
    // A negative offset counts back from data, so the four bytes just pulled off are still
    // readable in the headroom.
    EXPECT_EQ(skb_copy_bits(skb, -4, buf, 4), 0);
    EXPECT_EQ(memcmp(buf, "HDR!", 4), 0);
    EXPECT_EQ(bytes(skb, 0, 220), expected(0, 220));
    // Offset 149 is the fragment's last byte. The other 29 bytes come from the member's head.
    EXPECT_EQ(bytes(skb, 149, 30), expected(149, 30)) << "a range spanning fragment and chain";
    std::vector<u8> big(221);
    // One byte more than the buffer holds fails the whole copy, and so does starting exactly at
    // the end.
    EXPECT_EQ(skb_copy_bits(skb, 0, big.data(), 221), -EFAULT);
    EXPECT_EQ(skb_copy_bits(skb, 220, big.data(), 1), -EFAULT);
    // Storing goes the other way over the same walk.
    std::vector<u8> marks(60, 0xee);
    // Bytes 140-199 cover the last 10 of the fragment, all 30 of the member's head and the first
    // 20 of its fragment. The check of 200-219 below shows that the store stops where it should.
    EXPECT_EQ(skb_store_bits(skb, 140, marks.data(), 60), 0);
    EXPECT_EQ(bytes(skb, 140, 60), marks);
    EXPECT_EQ(bytes(skb, 200, 20), expected(200, 20));
    kfree_skb(skb);
}

TEST_F(GeometryTest, ExpandingACloneLeavesTheOtherViewIntact)
{
    skbuff* skb = make(100, {200});
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    u8* old_head = skb->head;
    // The clone shares its head with skb, so growing it must give it a head of its own. The 32 is
    // added to the 64 bytes of headroom that make leaves by default, and the 64 is extra tailroom.
    ASSERT_EQ(pskb_expand_head(c, 32, 64, GFP_ATOMIC), 0);
    EXPECT_NE(c->head, old_head);
    EXPECT_FALSE(c->is_clone);
    EXPECT_EQ(atomic_read(&skb_shinfo(c)->data_refs), 1);
    EXPECT_EQ(skb_headroom(c), 64u + 32u);
    c->data[0] = 0xaa;
    EXPECT_EQ(skb->data[0], pattern(0)) << "the other record still sees the old head";
    EXPECT_EQ(bytes(skb, 0, 300), expected(0, 300));
    // Byte 0 was overwritten through c above, so its comparison starts at 1.
    EXPECT_EQ(bytes(c, 1, 299), expected(1, 299));
    EXPECT_EQ(page_count(skb_shinfo(c)->frags[0].frag_page), 2) << "both heads reference the page";
    kfree_skb(skb);
    kfree_skb(c);
}

TEST_F(GeometryTest, ExpandFailureLeavesTheBufferAsItWas)
{
    skbuff* skb = make(100);
    u8* head = skb->head;
    // Zero makes the next allocation fail and -1 switches the failure off again. It has to be
    // switched off before anything else in the test allocates.
    host::alloc_fail_after = 0;
    EXPECT_EQ(pskb_expand_head(skb, 64, 0, GFP_ATOMIC), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(skb->head, head);
    EXPECT_EQ(bytes(skb, 0, 100), expected(0, 100));
    kfree_skb(skb);
}

// Pulling paged bytes into the head, across fragments and into the chain.
TEST_F(GeometryTest, PullTailMakesBytesLinearInOrder)
{
    // Behind the 40 linear bytes lie 250 in fragments, then members of 50 and 50. The counts end
    // inside the first fragment (1), at its end (100), inside the second (150), at the end of both
    // (250), inside the first member's fragment (290 = 250 + 20 + 20) and inside the second member
    // (340 = 250 + 50 + 40).
    const int pulls[] = {1, 100, 150, 250, 290, 340};
    for (int n : pulls) {
        SCOPED_TRACE(n);
        skbuff* skb = make(40, {100, 150}, {{20, {30}}, {50, {}}});
        ASSERT_EQ(skb->len, 390u);
        ASSERT_NE(__pskb_pull_tail(skb, n), nullptr);
        EXPECT_EQ(skb_headlen(skb), 40u + unsigned(n));
        EXPECT_EQ(skb->len, 390u);
        EXPECT_EQ(memcmp(skb->data, expected(0, 40 + n).data(), size_t(40 + n)), 0);
        // Reading the whole buffer also checks that what was left in the fragments and chain
        // starts at the right byte, with nothing lost or repeated at the seam.
        EXPECT_EQ(bytes(skb, 0, 390), expected(0, 390));
        kfree_skb(skb);
    }
}

TEST_F(GeometryTest, LinearizeOfASharedChainMemberLeavesTheOtherHolderAlone)
{
    skbuff* skb = make(10, {}, {{100, {}}});
    skbuff* member = skb_shinfo(skb)->frag_chain;
    // This second reference makes the member shared. The pull takes 50 of its 100 bytes, which
    // would change the length seen by the other holder if it were done in place.
    skb_get(member);
    ASSERT_NE(__pskb_pull_tail(skb, 50), nullptr);
    EXPECT_EQ(member->len, 100u) << "the shared member was cloned, not pulled";
    EXPECT_EQ(bytes(skb, 0, 110), expected(0, 110));
    kfree_skb(skb);
    // The extra reference is the test's own and outlives skb, so it is dropped separately.
    kfree_skb(member);
}

TEST_F(GeometryTest, TrimCutsFragmentsAndChain)
{
    // The parts end at 40, 140, 240, 260 and 300. The cuts fall in the linear part (0, 30), at its
    // end (40), inside the first fragment (90), after the last fragment so that the whole chain
    // goes (240), inside the member's head (250) and its fragment (270), and at the full length,
    // where nothing is removed (300).
    const unsigned cuts[] = {0, 30, 40, 90, 240, 250, 270, 300};
    for (unsigned n : cuts) {
        SCOPED_TRACE(n);
        skbuff* skb = make(40, {100, 100}, {{20, {40}}});
        ASSERT_EQ(skb->len, 300u);
        ASSERT_EQ(pskb_trim(skb, n), 0);
        EXPECT_EQ(skb->len, n);
        EXPECT_EQ(bytes(skb, 0, int(n)), expected(0, n));
        kfree_skb(skb);
    }
}

TEST_F(GeometryTest, CopiesAreLinearAndPrivate)
{
    skbuff* skb = make(60, {80}, {{20, {}}}, 48);
    skb->hdr.mark = 5;
    skbuff* c = skb_copy(skb, GFP_ATOMIC);
    EXPECT_FALSE(skb_is_nonlinear(c));
    EXPECT_EQ(skb_headroom(c), 48u);
    EXPECT_EQ(bytes(c, 0, 160), expected(0, 160));
    EXPECT_EQ(c->hdr.mark, 5u);
    // Header offsets count from the head, not from data. Here the network header is put at data,
    // offset 48, and the copy with 100 bytes of headroom must move it to 100.
    skb->hdr.net_off = u16(skb_headroom(skb));
    skbuff* e = skb_copy_expand(skb, 100, 30, GFP_ATOMIC);
    EXPECT_EQ(skb_headroom(e), 100u);
    EXPECT_GE(skb_tailroom(e), 30u);
    EXPECT_EQ(bytes(e, 0, 160), expected(0, 160));
    EXPECT_EQ(e->hdr.net_off, 100u) << "offsets follow the new headroom";
    // Unlike the two copies above, this one keeps the 60 linear bytes linear and leaves the paged
    // bytes in pages it references. The last argument asks for a record that is the first of a
    // clone pair.
    skbuff* p = __pskb_copy_fclone(skb, 16, GFP_ATOMIC, true);
    EXPECT_EQ(p->fclone_state, FCLONE_PRIMARY);
    EXPECT_EQ(skb_headlen(p), 60u);
    EXPECT_EQ(bytes(p, 0, 160), expected(0, 160));
    kfree_skb(skb);
    EXPECT_EQ(bytes(p, 0, 160), expected(0, 160)) << "the copy holds its own references";
    kfree_skb(c);
    kfree_skb(e);
    kfree_skb(p);
}

TEST_F(GeometryTest, PadZeroesAndLinearizes)
{
    skbuff* skb = make(30, {50});
    // The data take 30 + 50 = 80 bytes, so the padding lies at 80-99. The loop reads it straight
    // through data, which works only because the fragment was pulled into the head first.
    ASSERT_EQ(__skb_pad(skb, 20, false), 0);
    EXPECT_FALSE(skb_is_nonlinear(skb));
    EXPECT_EQ(bytes(skb, 0, 80), expected(0, 80));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(skb->data[80 + i], 0);
    kfree_skb(skb);
}

TEST_F(GeometryTest, CoalesceCopiesIntoTailroomOrMovesFragments)
{
    // Small: copied into the tailroom even though the source has fragments.
    skbuff* to = alloc_skb(1024, GFP_KERNEL);
    memcpy(skb_put(to, 10), expected(0, 10).data(), 10);
    // The pattern starts at 10 here, where the target's bytes end, so a correct merge reads as one
    // run from 0 to 34.
    skbuff* from = make(5, {20}, {}, 0, 10);
    bool stolen;
    int delta = -1;
    ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
    // The bytes were copied into room already charged to the target, so its true_size does not
    // grow.
    EXPECT_EQ(delta, 0);
    EXPECT_FALSE(stolen);
    EXPECT_EQ(bytes(to, 0, 35), expected(0, 35));
    // The freeing call needs the flag from the merge, because what is left of the source to
    // release depends on whether its head was taken.
    kfree_skb_partial(from, stolen);

    // No tailroom: the source's fragments move over.
    skbuff* full = make(10, {100});
    // The source has no linear bytes, so there is no head to hand over and stolen stays false. Its
    // two fragments join the target's one, and delta reports the memory charge that moves with
    // them.
    skbuff* src = make(0, {200, 300}, {}, 0, 110);
    unsigned before = full->true_size;
    ASSERT_TRUE(skb_try_coalesce(full, src, &stolen, &delta));
    EXPECT_FALSE(stolen);
    EXPECT_EQ(full->len, 610u);
    EXPECT_EQ(skb_shinfo(full)->nr_frags, 3);
    // The source must forget the moved fragments, or freeing it would drop page references that
    // now belong to the target.
    EXPECT_EQ(skb_shinfo(src)->nr_frags, 0);
    EXPECT_EQ(full->true_size, before + unsigned(delta));
    EXPECT_EQ(bytes(full, 0, 610), expected(0, 610));
    kfree_skb_partial(src, stolen);
    kfree_skb(full);
    kfree_skb(to);
}

TEST_F(GeometryTest, AppendPagefragsExtendsTheAdjacentFragmentEvenWhenFull)
{
    // Every fragment slot is taken, so an append can succeed only by growing the last fragment.
    std::vector<u32> sizes(MAX_FRAGS, 10);
    skbuff* skb = make(0, sizes);
    skb_frag* last = &skb_shinfo(skb)->frags[MAX_FRAGS - 1];
    // The offset is exactly where the last fragment ends on the same page, so the 5 bytes need no
    // new slot.
    EXPECT_EQ(skb_append_pagefrags(skb, last->frag_page, int(last->frag_off + last->frag_size), 5), 0);
    EXPECT_EQ(last->frag_size, 15u);
    page* p = alloc_page(GFP_KERNEL);
    EXPECT_EQ(skb_append_pagefrags(skb, p, 0, 5), -EMSGSIZE);
    // The refused page was not taken over, so it is still the caller's to free.
    __free_page(p);
    kfree_skb(skb);
}

TEST_F(GeometryTest, SplitDividesLinearOrFragmentsAtTheOffset)
{
    // Offset 20 cuts the linear part, 50 is the border between linear part and fragments, 120 cuts
    // the first fragment (50-149), and 150 is the border between the two fragments.
    for (u32 at : {20u, 50u, 120u, 150u}) {
        SCOPED_TRACE(at);
        skbuff* skb = make(50, {100, 60});
        // A cut in the linear part copies its tail into this buffer, so it needs room: 30 bytes
        // when the cut is at 20.
        skbuff* rest = alloc_skb(256, GFP_KERNEL);
        skb_split(skb, rest, at);
        EXPECT_EQ(skb->len, at);
        EXPECT_EQ(rest->len, 210u - at);
        EXPECT_EQ(bytes(skb, 0, int(at)), expected(0, at));
        EXPECT_EQ(bytes(rest, 0, int(210 - at)), expected(at, 210 - at));
        kfree_skb(skb);
        kfree_skb(rest);
    }
}

TEST_F(GeometryTest, SequentialReadVisitsEveryBlockInOrder)
{
    skbuff* skb = make(30, {40, 50}, {{20, {10}}});
    skb_seq_state st;
    // The buffer holds 150 bytes and the read starts at 5, so 145 are expected.
    skb_prepare_seq_read(skb, 5, 150, &st);
    std::vector<u8> seen;
    const u8* data;
    unsigned consumed = 0;
    // The first argument is how much has been consumed, counted from the start of the range and
    // not of the buffer. The loop must add up each block it gets, and a return of 0 ends the walk.
    while (unsigned n = skb_seq_read(consumed, &data, &st)) {
        seen.insert(seen.end(), data, data + n);
        consumed += n;
    }
    skb_abort_seq_read(&st);
    ASSERT_GE(seen.size(), 145u);
    seen.resize(145);
    EXPECT_EQ(seen, expected(5, 145));
    kfree_skb(skb);
}

TEST_F(GeometryTest, FindTextMatchesAcrossBlocksWithinTheRange)
{
    // Configurations look the algorithm up by name, so it has to be registered before the first
    // textsearch_prepare.
    ASSERT_EQ(textsearch_register(&ts_kmp_ops), 0);
    skbuff* skb = make(30, {40, 50}, {{20, {10}}});
    // Needles taken from the buffer's own bytes, straddling linear part, fragments and chain.
    struct find_case {
        u32 at, len, from, to;
        u32 want;
    };
    // The blocks are 0-29, 30-69, 70-119, 120-139 and 140-149. A result is relative to `from`: the
    // needle at 65 with `from` 5 is reported as 60. The fourth needle would end at 125, past the
    // limit of 120, although it starts inside the range.
    const find_case cases[] = {
        {25, 10, 0, 150, 25},  // linear into the first fragment
        {65, 12, 5, 150, 60},  // across the two fragments, counted from `from`
        {115, 10, 0, 150, 115},  // last fragment into the chain
        {115, 10, 0, 120, TS_NO_MATCH},  // ends beyond `to`
        {25, 10, 30, 150, TS_NO_MATCH},  // starts before `from`
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(c.at);
        std::vector<u8> needle = expected(c.at, c.len);
        textsearch_config* conf = textsearch_prepare("kmp", needle.data(), c.len, GFP_KERNEL, 0);
        ASSERT_FALSE(IS_ERR(conf));
        EXPECT_EQ(skb_find_text(skb, c.from, c.to, conf), c.want);
        textsearch_destroy(conf);
    }
    kfree_skb(skb);
    EXPECT_EQ(textsearch_unregister(&ts_kmp_ops), 0);
}

TEST_F(GeometryTest, ScatterlistHasOneEntryPerBlockAndMarksTheEnd)
{
    // Heads of the host heap have no page: fragments only.
    skbuff* skb = make(0, {30, 40}, {{0, {20, 10}}});
    scatterlist sg[8] = {};
    // The range covers bytes 10-89 of 100: the last 20 of the first fragment, all 40 of the second
    // and the 20 of the member's first fragment. The member's last fragment lies outside it.
    int n = skb_to_sgvec(skb, sg, 10, 80);
    ASSERT_EQ(n, 3);
    const unsigned lens[] = {20, 40, 20};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sg[i].length, lens[i]);
    // The entry's offset is the fragment's own place in its page plus the 10 bytes skipped.
    EXPECT_EQ(sg[0].offset, 110u);
    EXPECT_FALSE(sg_is_last(&sg[1]));
    EXPECT_TRUE(sg_is_last(&sg[2]));
    scatterlist small[2] = {};
    // The full 100 bytes need four entries, but this table ends at its second.
    sg_mark_end(&small[1]);
    EXPECT_EQ(skb_to_sgvec(skb, small, 0, 100), -EMSGSIZE) << "reaching an end mark fails";
    kfree_skb(skb);
}

TEST_F(GeometryTest, QueueCountMatchesTheLinkedBuffers)
{
    skb_list q;
    skb_list_init(&q);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    skbuff* b[5];
    for (auto& s : b)
        s = alloc_skb(16, GFP_KERNEL);
    // The calls are out of order on purpose: tail, head, tail and insert-after together build b[0]
    // to b[4], so each way of linking is used.
    skb_queue_tail(&q, b[1]);
    skb_queue_head(&q, b[0]);
    skb_queue_tail(&q, b[3]);
    skb_append(b[1], b[2], &q);
    skb_queue_tail(&q, b[4]);
    skb_unlink(b[2], &q);
    EXPECT_EQ(b[2]->next, nullptr);
    kfree_skb(b[2]);
    EXPECT_EQ(q.qlen, 4u);
    unsigned linked = 0;
    // The list is circular and the list head itself stands in for a buffer, so the walk ends on
    // returning to the head and never meets a null pointer.
    for (skbuff* s = q.next; s != reinterpret_cast<skbuff*>(&q); s = s->next)
        linked++;
    EXPECT_EQ(linked, q.qlen);
    EXPECT_EQ(skb_dequeue(&q), b[0]);
    EXPECT_EQ(skb_dequeue_tail(&q), b[4]);
    // A dequeued buffer belongs to the caller. Only b[1] and b[3] are left for the purge to free.
    kfree_skb(b[0]);
    kfree_skb(b[4]);
    skb_queue_purge(&q);
    EXPECT_EQ(q.qlen, 0u);
    EXPECT_TRUE(skb_list_empty(&q));
}

TEST_F(GeometryTest, SpliceAppendsEveryBufferInOrderAndEmptiesTheSource)
{
    skb_list from, to;
    skb_list_init(&from);
    skb_list_init(&to);
    skb_queue_splice_tail_init(&from, &to);
    EXPECT_TRUE(skb_list_empty(&to)) << "an empty source moves nothing";
    skbuff* b[4];
    for (auto& s : b)
        s = alloc_skb(16, GFP_KERNEL);
    skb_queue_tail(&to, b[0]);
    skb_queue_tail(&from, b[1]);
    skb_queue_tail(&from, b[2]);
    skb_queue_splice_tail_init(&from, &to);
    EXPECT_TRUE(skb_list_empty(&from));
    EXPECT_EQ(from.qlen, 0u);
    // Queuing after the splice checks that the target's tail now is b[2]; a stale tail would link
    // b[3] in the wrong place.
    skb_queue_tail(&to, b[3]);
    EXPECT_EQ(to.qlen, 4u);
    // Both directions of the links agree with the order.
    EXPECT_EQ(b[1]->prev, b[0]);
    EXPECT_EQ(b[3]->prev, b[2]);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(skb_dequeue(&to), b[i]);
        kfree_skb(b[i]);
    }
    EXPECT_TRUE(skb_list_empty(&to));
}

using CowTest = SkbTest;

TEST_F(CowTest, CowDataLeavesEveryPartPrivateLinearAndRoomyAtTheEnd)
{
    // Linear head: only the tail needs room.
    skbuff* skb = make(30, {}, {}, 16);
    skbuff* trailer = nullptr;
    // The return value is the number of buffers that hold the data, here just the head. The
    // trailer is the last of them, the one given the requested tailroom.
    EXPECT_EQ(skb_cow_data(skb, 4000, &trailer), 1);
    EXPECT_EQ(trailer, skb);
    EXPECT_GE(skb_tailroom(skb), 4000u);
    kfree_skb(skb);

    // Fragments pulled in; a shared member and everything after it copied.
    skb = make(10, {20}, {{30, {}}, {40, {15}}, {25, {}}});
    // This is the second member, with 40 + 15 bytes. It starts at byte 60, after the head's 10 +
    // 20 and the first member's 30.
    skbuff* shared = skb_shinfo(skb)->frag_chain->next;
    skb_get(shared);
    int n = skb_cow_data(skb, 16, &trailer);
    // The head and three members. The head's fragment has been pulled in, so its linear length is
    // 10 + 20 = 30.
    EXPECT_EQ(n, 4);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
    EXPECT_EQ(skb_headlen(skb), 30u);
    for (skbuff* m = skb_shinfo(skb)->frag_chain; m; m = m->next) {
        EXPECT_NE(m, shared);
        EXPECT_FALSE(skb_is_nonlinear(m));
        // A count of 1 on each member means that all can be written in place without another
        // holder noticing.
        EXPECT_EQ(atomic_read(&m->refs), 1);
    }
    EXPECT_EQ(trailer->next, nullptr);
    EXPECT_GE(skb_tailroom(trailer), 16u);
    EXPECT_EQ(bytes(skb, 0, 140), expected(0, 140));
    EXPECT_EQ(bytes(shared, 0, 55), expected(60, 55)) << "the other holder keeps its buffer";
    kfree_skb(skb);
    kfree_skb(shared);
}

// Two retransmission-queue entries whose data lie in shared pages: the target's last
// fragment ends where the source's first begins (same page), as TCP's page fragments do.
class ShiftTest : public SkbTest {
protected:
    page* shared_page = nullptr;
    skbuff* tgt = nullptr;
    skbuff* src = nullptr;

    // Fills one page with the pattern, gives bytes 0-49 to the target and 50-79 to the source, and
    // then adds src_more as further source fragments on other pages.
    void build(std::vector<u32> src_more)
    {
        shared_page = alloc_page(GFP_KERNEL);
        u8* va = static_cast<u8*>(page_address(shared_page));
        for (u32 i = 0; i < 200; i++)
            va[i] = pattern(i);
        tgt = alloc_skb(0, GFP_KERNEL);
        skb_add_rx_frag(tgt, 0, shared_page, 0, 50, 50);
        // Each buffer drops one reference when freed. The allocation's own goes to the target, and
        // this one is for the source, so the page count starts at 2.
        get_page(shared_page);
        src = alloc_skb(0, GFP_KERNEL);
        skb_add_rx_frag(src, 0, shared_page, 50, 30, 30);
        u32 at = 80;
        add_frags(src, src_more, at);
    }
    // Releases what build made, before the base class tears down. The tests therefore free only
    // the buffers they made themselves.
    void TearDown() override
    {
        kfree_skb(tgt);
        kfree_skb(src);
        SkbTest::TearDown();
    }
};

// add_frags fills its pages from pattern(at) on: the source's bytes continue 80, 81, ...
TEST_F(ShiftTest, PartOfTheAdjacentFragmentOnlyChangesSizes)
{
    build({40});
    // The target's fragment grows from 50 to 60 and the source's first shrinks from 30 to 20. The
    // page stays in both, so neither the fragment count nor the references change.
    EXPECT_EQ(skb_shift_frags(tgt, src, 10), 10);
    EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 1);
    EXPECT_EQ(tgt->len, 60u);
    EXPECT_EQ(src->len, 60u);
    EXPECT_EQ(tgt->hdr.ip_summed, CSUM_PARTIAL);
    EXPECT_EQ(bytes(tgt, 0, 60), expected(0, 60));
    EXPECT_EQ(bytes(src, 0, 20), expected(60, 20));
}

TEST_F(ShiftTest, WholeFragmentsMergeMoveAndSplit)
{
    build({40, 30});
    // The 30 bytes extend the target's fragment, the 40 move over as a whole fragment, and 10 of
    // the last 30 are split off. That leaves the source one fragment of 20 bytes.
    EXPECT_EQ(skb_shift_frags(tgt, src, 30 + 40 + 10), 80);
    EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 3) << "merged, moved, split";
    EXPECT_EQ(tgt->len, 130u);
    EXPECT_EQ(src->len, 20u);
    EXPECT_EQ(skb_shinfo(src)->nr_frags, 1);
    EXPECT_EQ(bytes(tgt, 0, 130), expected(0, 130));
    EXPECT_EQ(bytes(src, 0, 20), expected(130, 20));
    EXPECT_EQ(page_count(shared_page), 1) << "the merged fragment's second reference was dropped";
}

TEST_F(ShiftTest, NothingIsDoneForLinearDataOrWhenItCannotFit)
{
    build({});
    skbuff* lin = make(10, {20});
    // The source has 10 linear bytes, which cannot be handed over as page references, so nothing
    // is shifted even though it also has a fragment.
    EXPECT_EQ(skb_shift_frags(tgt, lin, 5), 0);
    kfree_skb(lin);
    std::vector<u32> many(MAX_FRAGS, 4);
    skbuff* full = make(0, many);
    skbuff* small = make(0, {4, 4});
    // The target has no free slot and its last fragment is not continued by the source's first.
    // The shift is refused as a whole, and the lengths below show that no part of it was done.
    EXPECT_EQ(skb_shift_frags(full, small, 8), 0);
    EXPECT_EQ(small->len, 8u);
    EXPECT_EQ(full->len, MAX_FRAGS * 4u);
    kfree_skb(full);
    kfree_skb(small);
}

using ExtractTest = SkbTest;

TEST_F(ExtractTest, ExtractTakesAnyRangeAndLeavesTheOriginal)
{
    struct range {
        int off, len;
    };
    // The parts end at 50, 110, 180, 220, 250 and 270. The ranges take everything, the head's end
    // with the whole first fragment (10-109), exactly that fragment (50-109), pieces of both
    // fragments (75-174), the first member's head and part of its fragment (180-229), the end of
    // that head through the last member (215-269), and the last member alone.
    const range ranges[] = {{0, 270}, {10, 100}, {50, 60}, {75, 100}, {180, 50}, {215, 55}, {250, 20}};
    for (const range& r : ranges) {
        SCOPED_TRACE(r.off);
        skbuff* skb = make(50, {60, 70}, {{40, {30}}, {20, {}}});
        ASSERT_EQ(skb->len, 270u);
        skbuff* e = pskb_extract(skb, r.off, r.len, GFP_ATOMIC);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->len, unsigned(r.len));
        EXPECT_FALSE(e->is_clone);
        EXPECT_EQ(bytes(e, 0, r.len), expected(u32(r.off), u32(r.len)));
        EXPECT_EQ(bytes(skb, 0, 270), expected(0, 270));
        kfree_skb(e);
        // Read again after the extract is freed: pages they had in common must still be held by
        // the original.
        EXPECT_EQ(bytes(skb, 0, 270), expected(0, 270));
        kfree_skb(skb);
    }
    skbuff* skb = make(10, {}, {{10, {}}});
    // The buffer has 10 + 10 bytes, so offset 25 lies past its end.
    EXPECT_EQ(pskb_extract(skb, 25, 1, GFP_ATOMIC), nullptr) << "not enough bytes";
    kfree_skb(skb);
}

using ZerocopyTest = SkbTest;

TEST_F(ZerocopyTest, PageHeadsAndFragmentsAreSharedHeapHeadsCopied)
{
    // A head that is a page fragment: shared whole, no bytes copied.
    void* area = napi_alloc_frag(1024);
    skbuff* from = build_skb(area, 1024);
    memcpy(skb_put(from, 100), expected(0, 100).data(), 100);
    u32 at = 100;
    add_frags(from, {200, 300}, at);
    // Zero means that no linear bytes need copying, since the head's page can be referenced like a
    // fragment.
    EXPECT_EQ(skb_zerocopy_headlen(from), 0u);
    skbuff* to = alloc_skb(0, GFP_KERNEL);
    // 550 of the 600 bytes: the head's 100, the 200 of the first fragment and 250 of the second.
    // Each becomes one fragment of a target that has no linear data.
    ASSERT_EQ(skb_zerocopy(to, from, 550, 0), 0);
    EXPECT_EQ(skb_headlen(to), 0u);
    EXPECT_EQ(skb_shinfo(to)->nr_frags, 3);
    EXPECT_EQ(bytes(to, 0, 550), expected(0, 550));
    kfree_skb(from);
    EXPECT_EQ(bytes(to, 0, 550), expected(0, 550)) << "the pages stay with their new holder";
    kfree_skb(to);

    // A heap head: its bytes are copied, the fragments shared.
    from = make(50, {100});
    unsigned hlen = skb_zerocopy_headlen(from);
    EXPECT_EQ(hlen, 50u);
    to = alloc_skb(0, GFP_KERNEL);
    EXPECT_EQ(skb_zerocopy(to, from, 150, int(hlen)), -EMSGSIZE) << "no room for the copied part";
    kfree_skb(to);
    to = alloc_skb(64, GFP_KERNEL);
    // The room must hold the 50 copied bytes but not all 150, or the call would take the
    // plain-copy path tested below.
    ASSERT_LT(skb_tailroom(to), 150u);
    ASSERT_EQ(skb_zerocopy(to, from, 150, int(hlen)), 0);
    EXPECT_EQ(bytes(to, 0, 150), expected(0, 150));
    kfree_skb(to);
    // Small enough for the tailroom: a plain copy.
    to = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(skb_zerocopy(to, from, 150, int(hlen)), 0);
    EXPECT_FALSE(skb_is_nonlinear(to));
    EXPECT_EQ(bytes(to, 0, 150), expected(0, 150));
    kfree_skb(to);
    kfree_skb(from);
}

TEST_F(ZerocopyTest, HeadroomReallocationMorphAndTreeFree)
{
    skbuff* skb = make(40, {30}, {}, 16);
    skbuff* r = skb_realloc_headroom(skb, 100);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(skb_headroom(r), 100u);
    EXPECT_EQ(bytes(r, 0, 70), expected(0, 70));
    // The 16 bytes already there satisfy the request for 8, so the headroom is not changed.
    skbuff* same = skb_realloc_headroom(skb, 8);
    EXPECT_EQ(skb_headroom(same), 16u);
    EXPECT_EQ(bytes(same, 0, 70), expected(0, 70));

    // skb_morph turns a buffer into a clone of another, releasing what it held.
    skbuff* dst = make(10, {10});
    skb_morph(dst, skb);
    EXPECT_EQ(dst->head, skb->head);
    EXPECT_EQ(bytes(dst, 0, 70), expected(0, 70));
    kfree_skb(dst);

    // A writable header on a clone: the head is unshared first.
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    ASSERT_EQ(skb_ensure_writable(c, 20), 0);
    EXPECT_NE(c->head, skb->head);
    // The buffer holds 40 + 30 = 70 bytes, so 71 cannot be made writable.
    EXPECT_EQ(skb_ensure_writable(c, 71), -ENOMEM) << "beyond the data";
    kfree_skb(c);

    rb_root root = RB_ROOT;
    unsigned want = 0;
    skbuff* in_tree[] = {r, same, skb};
    rb_node** link = &root.node;
    rb_node* parent = nullptr;
    for (skbuff* s : in_tree) {
        // Summed before the buffers are freed, since their records are gone afterwards.
        want += s->true_size;
        rb_link_node(skb_rbnode(s), parent, link);
        rb_insert_color(skb_rbnode(s), &root);
        parent = skb_rbnode(s);
        // Each new node goes to the right of the last one. That node is the greatest in the tree,
        // so its right link is empty even after rebalancing.
        link = &parent->rb_right;
    }
    // This frees all three buffers, so there is no kfree_skb for r, same or skb.
    EXPECT_EQ(skb_rbtree_free_all(&root), want);
    EXPECT_EQ(root.node, nullptr);
}

// A splice of a range of a buffer with fragments and a chain hands the pipe one entry per
// piece, in order: linear parts (not pages of their own) copied into the socket's page
// fragment, fragments by reference; chain members wholly before the range are skipped.
TEST_F(GeometryTest, SpliceBitsHandsEachPieceOfTheRangeToThePipe)
{
    // The pieces end at 40, 140, 290, 310, 340 and 390. For example, offset 30 with length 100
    // gives two entries, 10 bytes of the head and 90 of the first fragment. Offset 10 with length
    // 1000 is cut to the 380 bytes that remain.
    struct splice_case {
        unsigned offset, len;
        int spliced;
        unsigned entries;
    } cases[] = {
        {0, 390, 390, 6},   // head, two fragments, a member's head and fragment, a member's head
        {0, 40, 40, 1},     // the head alone
        {30, 100, 100, 2},  // the head's end and the first fragment's start
        {50, 100, 100, 2},  // from inside the first fragment into the second
        {290, 100, 100, 3}, // the chain alone
        {345, 45, 45, 1},   // the first member skipped whole
        {389, 1, 1, 1},
        {10, 1000, 380, 6}, // as much as there is
    };
    for (const splice_case& c : cases) {
        SCOPED_TRACE(c.offset);
        // A zeroed record is enough of a socket here: its page fragment starts out empty, and
        // sk_allocation gives the flags for filling it.
        auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
        ASSERT_NE(sk, nullptr);
        sk->sk_allocation = GFP_KERNEL;
        skbuff* skb = make(40, {100, 150}, {{20, {30}}, {50, {}}});
        pipe* p = alloc_pipe();
        ASSERT_NE(p, nullptr);
        // A pipe without readers refuses data, so one is claimed before the splice.
        p->readers = 1;
        EXPECT_EQ(skb_splice_bits(skb, sk, c.offset, p, c.len, 0), c.spliced);
        EXPECT_EQ(p->nrbufs, c.entries);
        std::vector<u8> got;
        for (unsigned i = 0; i < p->nrbufs; i++) {
            // The entries form a ring, so the slot is worked out from curbuf and not taken from i
            // directly.
            pipe_buffer* b = &p->bufs[pipe_slot_index(p, p->curbuf + i)];
            EXPECT_EQ(b->ops, &nosteal_pipe_buf_ops);
            const u8* data = static_cast<u8*>(page_address(b->page)) + b->offset;
            got.insert(got.end(), data, data + b->len);
        }
        EXPECT_EQ(got, expected(c.offset, unsigned(c.spliced)));
        // Only this case starts at byte 0 and takes every piece, so that entry 0 is the head and
        // entries 1 and 2 are the two fragments.
        if (c.offset == 0 && c.entries == 6) {
            EXPECT_EQ(p->bufs[0].page, sk->sk_frag.frag_page) << "the head is copied";
            EXPECT_EQ(p->bufs[1].page, skb_shinfo(skb)->frags[0].frag_page) << "a fragment is referenced";
            EXPECT_EQ(p->bufs[2].page, skb_shinfo(skb)->frags[1].frag_page);
        }
        kfree_skb(skb);
        free_pipe(p);  // releases the pipe's page references
        // The socket holds its own reference to the page that linear bytes were copied into. The
        // page can be null, as a range lying only in fragments, such as 50-149, copies nothing.
        if (sk->sk_frag.frag_page)
            put_page(sk->sk_frag.frag_page);
        kfree(sk);
    }
}

}  // namespace
}  // namespace varnu::skbtest
