// Zero-copy buffers giving their user pages back: the fragments turned into kernel copies
// (whole pages, the same bytes), the user pages released and the send's record completed as
// copied; failures that leave the buffer as it was; clones and copies that copy only pages
// no socket answers for; and the receive path, whose handlers never see the sender's pages.
#include "sock_fixture.h"

#include <net/errqueue.h>
#include <uapi/varnu/errqueue.h>
#include <varnu/mm_types.h>
#include <varnu/netdevice.h>
#include <varnu/netdev_path.h>

#include <algorithm>

namespace varnu::socktest {
namespace {

// The product alone repeats every 256 bytes, so any two page-aligned offsets would read the same.
// The shifted term moves the pattern on by one every 512 bytes: offset 0 gives 5, offset 4096
// gives 13, and swapped or misplaced pages show up as wrong contents.
u8 byte_at(u32 i) { return u8(i * 13 + 5 + (i >> 9)); }

struct UserPagesTest : OneSockTest {
    std::vector<page*> user;  // the sender's pages, each with the sender's own reference

    void TearDown() override
    {
        // Page allocation must work again even when a test ended with the failure still armed.
        host::alloc_fail_after = -1;
        for (page* p : user)
            put_page(p);
        OneSockTest::TearDown();
    }

    // The caller owns the returned reference and drops it with sock_zerocopy_put once a buffer has
    // attached the record. A null result is only reported here, since ASSERT macros need a void
    // function; tests check the pointer again before using it.
    zerocopy_record* record()
    {
        lock_sock(sk);
        zerocopy_record* rec = sock_zerocopy_alloc(sk, 1000);
        release_sock(sk);
        EXPECT_NE(rec, nullptr);
        return rec;
    }

    // 20 linear bytes, then one fragment of each size in the middle of a user page of its
    // own; the buffer reports to `rec`.
    skbuff* carrier(const std::vector<u32>& frags, zerocopy_record* rec)
    {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, 64);
        // Runs on from the linear bytes through all the fragments, so byte i of the whole buffer
        // is byte_at(i) whatever the fragment layout.
        u32 at = 0;
        u8* d = skb_put(skb, 20);
        for (u32 i = 0; i < 20; i++)
            d[i] = byte_at(at++);
        for (u32 size : frags) {
            page* p = alloc_page(GFP_KERNEL);
            EXPECT_NE(p, nullptr);
            // The reference from alloc_page goes to the fragment and is dropped with the buffer.
            // This second one belongs to `user` and keeps the page valid for counting until
            // TearDown.
            get_page(p);
            user.push_back(p);
            // Centres the data, so a copy that ignores the fragment's offset reads wrong bytes:
            // size 4000 starts at 48, size 300 at 1898. Sizes must not exceed 4096, or the
            // unsigned subtraction wraps.
            u32 off = (4096 - size) / 2;
            u8* va = static_cast<u8*>(page_address(p)) + off;
            for (u32 i = 0; i < size; i++)
                va[i] = byte_at(at++);
            skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, int(off), int(size), 4096);
        }
        if (rec)
            skb_zc_attach(skb, rec);
        return skb;
    }

    static std::vector<u8> contents(const skbuff* skb)
    {
        // Reads through linear part and fragments alike, so buffers can be compared by bytes
        // before and after their pages are replaced.
        std::vector<u8> out(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, out.data(), int(skb->len)), 0);
        return out;
    }
    static std::vector<u8> expected(u32 len)
    {
        std::vector<u8> out(len);
        for (u32 i = 0; i < len; i++)
            out[i] = byte_at(i);
        return out;
    }

    bool holds_user_page(const skbuff* skb) const
    {
        // Compares page identity, not bytes: a faithful kernel copy has the same contents and
        // still counts as no user page. A buffer without fragments gives false.
        const skbuff_shared_info* sh = skb_shinfo(skb);
        for (unsigned i = 0; i < sh->nr_frags; i++)
            if (std::count(user.begin(), user.end(), sh->frags[i].frag_page))
                return true;
        return false;
    }
    // Every user page is held by the sender and `holders` buffers.
    void expect_user_holders(int holders) const
    {
        // A clone shares its original's fragment array and takes no page references of its own, so
        // the two together count as one holder.
        for (page* p : user)
            EXPECT_EQ(page_count(p), 1 + holders);
    }

    // The codes of the zero-copy notices on the error queue, emptied.
    std::vector<int> notices()
    {
        std::vector<int> out;
        // Draining means each call returns only what arrived since the last one. Code 0 stands for
        // a send completed from the user pages, EXTERR_CODE_ZC_COPIED for one whose data was
        // copied.
        while (skbuff* n = sock_dequeue_err_skb(sk)) {
            EXPECT_EQ(skb_exterr(n)->ee.err_origin, EXTERR_ORIGIN_ZEROCOPY);
            out.push_back(skb_exterr(n)->ee.err_code);
            kfree_skb(n);
        }
        return out;
    }
};

// ---- the copy itself ----

struct copy_case {
    const char* name;
    // Sizes handed to carrier(): each at most 4096, and no more than MAX_FRAGS of them.
    std::vector<u32> frags;
};

void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

struct CopyUbufsTest : UserPagesTest, ::testing::WithParamInterface<copy_case> {};

TEST_P(CopyUbufsTest, FragmentsBecomeWholeKernelPagesAndTheRecordCompletesAsCopied)
{
    zerocopy_record* rec = record();
    ASSERT_NE(rec, nullptr);
    skbuff* skb = carrier(GetParam().frags, rec);
    sock_zerocopy_put(rec);  // the send is over: the buffer holds the last reference
    // Taken before the copy, as the reference value for both the length and the expected page
    // count.
    u32 paged = skb->paged_len;

    ASSERT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), 0);
    EXPECT_EQ(contents(skb), expected(20 + paged));
    EXPECT_EQ(skb->paged_len, paged);
    const skbuff_shared_info* sh = skb_shinfo(skb);
    // The copy packs the data instead of keeping one page per fragment. {4000, 4000, 300} is 8300
    // bytes, so three fragments of 4096, 4096 and 108. With no fragments the count is 0 and the
    // loop is skipped, yet the record must still complete.
    ASSERT_EQ(sh->nr_frags, (paged + 4095) / 4096);
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        EXPECT_EQ(sh->frags[i].frag_off, 0u);
        EXPECT_EQ(sh->frags[i].frag_size, i + 1 < sh->nr_frags ? 4096u : paged - i * 4096) << "fragment " << i;
    }
    EXPECT_FALSE(holds_user_page(skb));
    expect_user_holders(0);
    EXPECT_EQ(sh->zc_arg, nullptr);
    EXPECT_EQ(sh->txflags & (TXF_DEV_ZEROCOPY | TXF_SHARED_FRAG), 0);
    // Checked before the buffer is freed, so the notice can only come from the copy itself.
    EXPECT_EQ(notices(), std::vector<int>{EXTERR_CODE_ZC_COPIED});
    kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CopyUbufsTest,
                         ::testing::Values(copy_case{"OneSmallFragment", {100}},
                                           copy_case{"RemainderInTheLastPage", {4000, 4000, 300}},
                                           copy_case{"PageSizedFragments", {4096, 4096}},
                                           copy_case{"EverySlot", std::vector<u32>(MAX_FRAGS, 4000)},
                                           copy_case{"LinearOnly", {}}),
                         [](const ::testing::TestParamInfo<copy_case>& i) { return std::string(i.param.name); });

TEST_F(UserPagesTest, FailedCopiesLeaveTheBufferAsItWas)
{
    zerocopy_record* rec = record();
    ASSERT_NE(rec, nullptr);
    skbuff* skb = carrier({4000, 4000, 300}, rec);
    sock_zerocopy_put(rec);
    const skbuff_shared_info* sh = skb_shinfo(skb);
    // A copy by value, because `sh` looks at the live array that a faulty failure path would
    // alter.
    std::vector<skb_frag> before(sh->frags, sh->frags + sh->nr_frags);
    // An ASSERT in here leaves only the lambda; the test goes on after it.
    auto unchanged = [&] {
        ASSERT_EQ(sh->nr_frags, before.size());
        for (unsigned i = 0; i < sh->nr_frags; i++) {
            EXPECT_EQ(sh->frags[i].frag_page, before[i].frag_page);
            EXPECT_EQ(sh->frags[i].frag_size, before[i].frag_size);
            EXPECT_EQ(sh->frags[i].frag_off, before[i].frag_off);
        }
        EXPECT_EQ(sh->zc_arg, rec);
        expect_user_holders(1);
        EXPECT_TRUE(notices().empty()) << "the record is not completed";
    };

    long pages_before = host::pages_live();
    // One allocation succeeds and the next fails. The 8300 paged bytes need three pages, so the
    // failure comes with one copy page already in hand.
    host::alloc_fail_after = 1;  // the second of three pages
    EXPECT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(host::pages_live(), pages_before) << "the first copy page is given back";
    unchanged();

    // The extra reference makes the buffer shared, and its fragments may not be swapped under
    // another holder. The kfree_skb below only gives this reference back.
    skb_get(skb);
    EXPECT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), -EINVAL) << "a shared buffer";
    kfree_skb(skb);
    unchanged();

    // A cloned head whose private copy cannot be had.
    skbuff* clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    // The clone shares the head with the fragment array, so the copy first needs a head of its
    // own. That very first allocation fails, and the result is -EINVAL, not the -ENOMEM of a
    // missing page.
    host::alloc_fail_after = 0;
    EXPECT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), -EINVAL);
    host::alloc_fail_after = -1;
    unchanged();
    kfree_skb(clone);

    kfree_skb(skb);
    EXPECT_EQ(notices(), std::vector<int>{0}) << "sent from the pages after all";
    expect_user_holders(0);
}

// ---- where buffers copy their user pages ----

// A record of a lender that is not a socket: told only through its callback.
struct lender {
    // Must stay the first member: done() casts the record's address straight back to the lender.
    zerocopy_record rec{};
    // One entry per callback, in order; false means the data was copied.
    std::vector<bool> calls;
    static void done(zerocopy_record* r, bool success)
    {
        reinterpret_cast<lender*>(r)->calls.push_back(success);
    }
    lender() { rec.zc_callback = done; }
};

TEST_F(UserPagesTest, ClonesAndCarvedPartsKeepASocketsPages)
{
    zerocopy_record* rec = record();
    ASSERT_NE(rec, nullptr);
    skbuff* skb = carrier({3000, 2000}, rec);
    sock_zerocopy_put(rec);
    skbuff* clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(holds_user_page(skb) && holds_user_page(clone)) << "the socket learns when its pages are free";
    // A part carved out of it into a head of its own (the fragments from byte 1000 on).
    skbuff* part = pskb_extract(skb, 1000, 3000, GFP_KERNEL);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(holds_user_page(part));
    // The pattern depends on the absolute offset, so the expected bytes are built from 0 and the
    // front cut off.
    std::vector<u8> want = expected(4000);
    want.erase(want.begin(), want.begin() + 1000);
    EXPECT_EQ(contents(part), want);
    kfree_skb(clone);
    kfree_skb(skb);
    EXPECT_TRUE(notices().empty()) << "the carved part still holds the record";
    kfree_skb(part);
    EXPECT_EQ(notices(), std::vector<int>{0});
    expect_user_holders(0);
}

// The ways a buffer's fragments come to be shared with another buffer.
struct sharer {
    const char* name;
    // Returns a new buffer the caller must free, or null on failure; `skb` stays the caller's.
    skbuff* (*share)(skbuff* skb);
};
const sharer sharers[] = {
    {"Clone", [](skbuff* skb) { return skb_clone(skb, GFP_KERNEL); }},
    {"CopyOfTheHead", [](skbuff* skb) { return __pskb_copy_fclone(skb, 0, GFP_KERNEL, false); }},
    {"ZeroCopyInto",
     [](skbuff* skb) {
         skbuff* to = alloc_skb(64, GFP_KERNEL);
         // The 20 linear bytes are copied into the new head and the rest is shared as fragments. A
         // failure frees the half-built buffer, so that the caller sees only null.
         if (to && skb_zerocopy(to, skb, int(skb->len), 20)) {
             kfree_skb(to);
             to = nullptr;
         }
         return to;
     }},
};
void PrintTo(const sharer& c, std::ostream* os) { *os << c.name; }

struct LenderShareTest : UserPagesTest, ::testing::WithParamInterface<sharer> {};

TEST_P(LenderShareTest, CopiesPagesNoSocketAnswersForFirst)
{
    lender l;
    skbuff* skb = carrier({3000, 2000}, &l.rec);
    // The sharing step itself has to replace the source's pages first, which is why `skb` and
    // `other` are both checked for user pages below.
    skbuff* other = GetParam().share(skb);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(holds_user_page(skb));
    EXPECT_FALSE(holds_user_page(other));
    EXPECT_EQ(contents(other), expected(5020));
    expect_user_holders(0);
    EXPECT_EQ(l.calls, std::vector<bool>{false}) << "completed once, as copied";
    EXPECT_EQ(skb_shinfo(other)->zc_arg, nullptr);
    kfree_skb(other);
    kfree_skb(skb);
    // Neither buffer refers to the record any more, so freeing them adds no second call.
    EXPECT_EQ(l.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sharers, LenderShareTest, ::testing::ValuesIn(sharers),
                         [](const ::testing::TestParamInfo<sharer>& i) { return std::string(i.param.name); });

TEST_F(UserPagesTest, ACopyWithItsOwnRecordCopiesItsPagesToTakeTheSources)
{
    zerocopy_record* own = record();
    ASSERT_NE(own, nullptr);
    skbuff* copy = carrier({3000}, own);
    sock_zerocopy_put(own);
    lender l;
    skbuff* src = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(src, nullptr);
    skb_zc_attach(src, &l.rec);

    // A buffer has room for one record only. Before `copy` can take the lender's, it must stop
    // using the pages its own record answers for, so that record completes as copied.
    ASSERT_EQ(skb_zc_share(copy, src, GFP_ATOMIC), 0);
    EXPECT_FALSE(holds_user_page(copy));
    EXPECT_EQ(contents(copy), expected(3020));
    expect_user_holders(0);
    EXPECT_EQ(skb_shinfo(copy)->zc_arg, &l.rec);
    EXPECT_EQ(notices(), std::vector<int>{EXTERR_CODE_ZC_COPIED});
    EXPECT_TRUE(l.calls.empty());
    kfree_skb(copy);
    kfree_skb(src);
    EXPECT_EQ(l.calls, (std::vector<bool>{true, true})) << "told of each buffer's release";
}

// ---- the receive path ----

constexpr u16 ETH_TYPE_TEST = 0x88b5;  // local experimental type: no other handler takes it

// The handler is a plain function pointer with no room for a fixture, so take() finds the running
// test's list through this global, set in SetUp and cleared in TearDown.
std::vector<skbuff*>* taken;
int take(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    // The handler owns what it is given; the buffers are freed from the list in TearDown.
    taken->push_back(skb);
    return NET_RX_SUCCESS;
}

struct receive_case {
    const char* name;
    bool tap;  // a tap sees the buffer before the protocol handler
};

void PrintTo(const receive_case& c, std::ostream* os) { *os << c.name; }

// Kept free of parameters so that plain TEST_F cases can use the device and handlers as well.
struct ReceiveCopyBase : UserPagesTest {
    net_device dev{};
    std::vector<skbuff*> got;
    packet_handler proto{}, tap{};

    void SetUp() override
    {
        UserPagesTest::SetUp();
        // A zeroed list head is not an empty list; each must point to itself before handlers are
        // added or walked.
        for (list_head* l : {&dev.napi_contexts, &dev.all_taps, &dev.type_handlers})
            list_init(l);
        dev.ifindex = 9;
        dev.flags = IFACE_UP;
        taken = &got;
        proto.type = cpu_to_be16(ETH_TYPE_TEST);
        proto.dev = &dev;
        proto.func = take;
        tap.type = cpu_to_be16(ETH_TYPE_ALL);
        tap.dev = &dev;
        tap.func = take;
    }
    void TearDown() override
    {
        for (skbuff* s : got)
            kfree_skb(s);
        taken = nullptr;
        UserPagesTest::TearDown();
    }
};

struct ReceiveCopyTest : ReceiveCopyBase, ::testing::WithParamInterface<receive_case> {};

// As over lo: the sender keeps its buffer (to send again) and the device gets a clone.
TEST_P(ReceiveCopyTest, HandlersGetKernelCopiesAndTheSendReportsCopied)
{
    if (GetParam().tap)
        dev_add_pack(&tap);
    dev_add_pack(&proto);
    zerocopy_record* rec = record();
    ASSERT_NE(rec, nullptr);
    skbuff* sent = carrier({4000, 4000, 1500}, rec);
    sock_zerocopy_put(rec);
    skbuff* wire = skb_clone(sent, GFP_ATOMIC);
    ASSERT_NE(wire, nullptr);
    wire->dev = &dev;
    // No link layer has run on this buffer, so the type that selects the handler is set by hand,
    // in network byte order like proto.type.
    wire->hdr.proto = cpu_to_be16(ETH_TYPE_TEST);
    skb_reset_mac_header(wire);

    EXPECT_EQ(netif_receive_skb(wire), NET_RX_SUCCESS);
    // Unregistered before the ASSERT on `got`, so a failure there leaves no pointer to this
    // fixture's members behind.
    dev_remove_pack(&proto);
    if (GetParam().tap)
        dev_remove_pack(&tap);
    ASSERT_EQ(got.size(), GetParam().tap ? 2u : 1u);
    for (skbuff* s : got) {
        EXPECT_FALSE(holds_user_page(s));
        // 20 linear bytes plus 4000 + 4000 + 1500.
        EXPECT_EQ(contents(s), expected(9520));
        EXPECT_EQ(skb_shinfo(s)->zc_arg, nullptr);
    }
    EXPECT_TRUE(holds_user_page(sent)) << "the sender's own buffer keeps the pages";
    expect_user_holders(1);
    EXPECT_TRUE(notices().empty()) << "the sender's buffer still holds the record";
    kfree_skb(sent);
    // One copied clone is enough to mark the whole send as copied, though the sender's buffer used
    // the user pages to the end.
    EXPECT_EQ(notices(), std::vector<int>{EXTERR_CODE_ZC_COPIED});
    expect_user_holders(0);
}

INSTANTIATE_TEST_SUITE_P(Handlers, ReceiveCopyTest,
                         ::testing::Values(receive_case{"LastHandlerOnly", false},
                                           receive_case{"TapThenLastHandler", true}),
                         [](const ::testing::TestParamInfo<receive_case>& i) { return std::string(i.param.name); });

TEST_F(ReceiveCopyBase, ACopyThatCannotBeHadDropsTheBuffer)
{
    dev_add_pack(&proto);
    zerocopy_record* rec = record();
    ASSERT_NE(rec, nullptr);
    // Passed in directly, without a clone, so the drop releases the last hold on the pages and the
    // record.
    skbuff* wire = carrier({4000, 4000}, rec);
    sock_zerocopy_put(rec);
    wire->dev = &dev;
    wire->hdr.proto = cpu_to_be16(ETH_TYPE_TEST);
    skb_reset_mac_header(wire);
    host::alloc_fail_after = 0;
    EXPECT_EQ(netif_receive_skb(wire), NET_RX_DROP);
    host::alloc_fail_after = -1;
    dev_remove_pack(&proto);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(atomic_read(&dev.rx_dropped), 1);
    expect_user_holders(0);
    EXPECT_EQ(notices(), std::vector<int>{0}) << "freed unsent: nothing was copied";
}

// A device pair hands the sender's buffer itself to the other side.
TEST_F(ReceiveCopyBase, AForwardedBufferHoldsCopies)
{
    u8 addr[6] = {0x02, 0, 0, 0, 0, 9};
    dev.dev_addr = addr;
    dev.addr_len = 6;
    // Large enough for the 5020-byte buffer, which would exceed a usual Ethernet limit of 1500.
    dev.mtu = 9000;
    dev.hard_header_len = 14;
    zerocopy_record* rec = record();
    ASSERT_NE(rec, nullptr);
    skbuff* skb = carrier({3000, 2000}, rec);
    sock_zerocopy_put(rec);
    skb->dev = &dev;
    // On success the buffer is still the caller's: it is inspected and freed below.
    ASSERT_EQ(__dev_forward_skb(&dev, skb), NET_RX_SUCCESS);
    EXPECT_FALSE(holds_user_page(skb));
    std::vector<u8> want = expected(5020);
    want.erase(want.begin(), want.begin() + 14);  // the link header is pulled
    EXPECT_EQ(contents(skb), want);
    expect_user_holders(0);
    EXPECT_EQ(notices(), std::vector<int>{EXTERR_CODE_ZC_COPIED});
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::socktest
