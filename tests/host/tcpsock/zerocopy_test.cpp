// Zero-copy receive over a real address space: whole received pages are mapped into the
// caller's receive mapping and consumed; a buffer that holds no whole page leaves a hint of
// the bytes to copy instead.
#include "../mm/zap_fixture.h"

#include <asm/pgtable.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/mm_insert.h>
#include <varnu/skbuff.h>

#include "../../../net/ipv4/tcp_calls_internal.h"

namespace varnu::zaptest {
namespace {

// The receive mapping covers the four pages from here. The last case uses addresses 16 and 64
// pages further on, well outside it.
constexpr unsigned long RX_BASE = 0x20000000;

struct zc_protocol {
    static void unhash(sock*) {}
    static bool memory_free(const sock*, int) { return true; }
    static inline proto prot = [] {
        proto p{};
        p.unhash = unhash;
        p.stream_memory_free = memory_free;
        // The socket code reaches the TCP fields by casting the sock, so the object allocated by
        // sk_alloc has to be as large as a tcp_sock.
        p.obj_size = sizeof(tcp_sock);
        strcpy(p.name, "TCPZC");
        return p;
    }();
};

class TcpZeroCopyTest : public ZapTest {
protected:
    sock* sk = nullptr;
    socket so{};
    vm_area_struct* rx = nullptr;

    void SetUp() override
    {
        ZapTest::SetUp();
        skbuff_caches_init();
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &zc_protocol::prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_state = TCP_ST_ESTABLISHED;
        so.sk = sk;
        sk->sk_socket = &so;
        rx = add(mm, RX_BASE, RX_BASE + 4 * PG, VM_READ | VM_MAYREAD | VM_MAYWRITE, false);
        // This call is what turns the plain area into a receive mapping. An area that skips it is
        // refused with -EINVAL, as the last case shows.
        ASSERT_EQ(tcp_mmap(nullptr, &so, rx), 0);
    }
    void TearDown() override
    {
        skb_queue_purge(&sk->sk_receive_queue);
        // The socket record is a member of the fixture and not owned by the sock, so the link is
        // cut before the last reference is dropped.
        sk->sk_socket = nullptr;
        sock_put(sk);
        ZapTest::TearDown();
    }

    // A received buffer without linear data holding `frags` fragments of `size` bytes each.
    skbuff* receive_pages(u32 seq, unsigned frags, u32 size, std::vector<page*>* pages)
    {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        memset(skb->control, 0, sizeof(skb->control));
        for (unsigned i = 0; i < frags; i++) {
            page* p = alloc_page(GFP_KERNEL);
            memset(page_address(p), 'a' + int(i), PG);
            // The fragment takes over the reference from alloc_page, so freeing the buffer
            // releases the page. The vector keeps bare pointers, only for comparing frame numbers
            // later.
            skb_shinfo(skb)->frags[i] = {p, size, 0};
            pages->push_back(p);
        }
        skb_shinfo(skb)->nr_frags = u8(frags);
        // With both lengths equal the linear part counts as empty: two fragments of 3000 bytes
        // give 6000 for each.
        skb->len = skb->paged_len = frags * size;
        TCP_SKB_CB(skb)->seq_start = seq;
        TCP_SKB_CB(skb)->seq_end = seq + skb->len;
        skb_queue_tail(&sk->sk_receive_queue, skb);
        // What can be read is the distance from rcv_read_seq to rcv_next, so a case sets
        // rcv_read_seq to the first buffer's sequence itself.
        tcp_sk(sk)->rcv_next = TCP_SKB_CB(skb)->seq_end;
        return skb;
    }

    // The record goes both ways through getsockopt: the address and the wanted length are read
    // from it, and the mapped length and the hint are written back to it.
    int ask(tcp_zerocopy_receive* zc)
    {
        int len = sizeof(*zc);
        return tcp_getsockopt(sk, SOL_TCP, TCP_OPT_ZEROCOPY_RECEIVE, reinterpret_cast<char __user*>(zc), &len);
    }
};

TEST_F(TcpZeroCopyTest, WholePagesAreMappedAndConsumed)
{
    std::vector<page*> pages;
    tcp_sk(sk)->rcv_read_seq = 0;
    receive_pages(0, 2, PG, &pages);

    // The hint starts at 77 so that the zero expected below proves it was written, not merely left
    // alone. Four pages are asked for while two are queued.
    tcp_zerocopy_receive zc{RX_BASE, u32(4 * PG), 77};
    ASSERT_EQ(ask(&zc), 0);
    EXPECT_EQ(zc.length, 2 * PG) << "as much as was readable";
    EXPECT_EQ(zc.skip_hint, 0u);
    EXPECT_EQ(tcp_sk(sk)->rcv_read_seq, 2 * PG);
    EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue)) << "the mapped buffer is consumed";
    for (unsigned i = 0; i < 2; i++) {
        pte_t* pte = entry(RX_BASE + i * PG);
        ASSERT_NE(pte, nullptr);
        // Equal frame numbers show that the received page itself is mapped, in order, and not a
        // copy of its contents.
        EXPECT_EQ(pte_pfn(*pte), page_to_pfn(pages[i])) << i;
    }
}

TEST_F(TcpZeroCopyTest, PartialPagesLeaveAHintToCopy)
{
    std::vector<page*> pages;
    tcp_sk(sk)->rcv_read_seq = 0;
    // The total of 6000 bytes exceeds a page, but each fragment stops at 3000, so neither can be
    // mapped. Only the fragments' sizes stand in the way, not the amount queued.
    receive_pages(0, 2, 3000, &pages);

    tcp_zerocopy_receive zc{RX_BASE, u32(4 * PG), 0};
    ASSERT_EQ(ask(&zc), 0);
    EXPECT_EQ(zc.length, 0u) << "6000 readable bytes hold one page's worth, but no whole page";
    EXPECT_EQ(zc.skip_hint, 6000u);
    // Nothing is consumed: the read position stays put, so an ordinary read can still fetch the
    // 6000 bytes named by the hint.
    EXPECT_EQ(tcp_sk(sk)->rcv_read_seq, 0u);
}

TEST_F(TcpZeroCopyTest, OnlyAReceiveMappingTakesPages)
{
    // Lies in the same address space and is readable, but is never passed to tcp_mmap, so being
    // mapped is not enough to receive pages.
    vm_area_struct* plain = add(mm, RX_BASE + 16 * PG, RX_BASE + 20 * PG, VM_READ | VM_MAYREAD, false);
    ASSERT_NE(plain, nullptr);
    tcp_zerocopy_receive zc{RX_BASE + 16 * PG, u32(PG), 0};
    EXPECT_EQ(ask(&zc), -EINVAL);
    zc.address = RX_BASE + 64 * PG;  // nothing mapped there
    EXPECT_EQ(ask(&zc), -EINVAL);
}

}  // namespace
}  // namespace varnu::zaptest
