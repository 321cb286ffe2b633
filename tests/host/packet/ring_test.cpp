// Packet rings: the request checks, the three frame formats as the process sees them (header
// fields, offsets, the address record), ownership going back and forth, low room and drops,
// version-2 blocks closing when full and by the retire timer, the mapping's size check, and
// rings the machine cannot give refused or failed with everything given back.
#include "packet_fixture.h"

#include "../../../net/packet/internal.h"

#include <algorithm>

#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/mm_region.h>
#include <varnu/signal.h>
#include <varnu/timer.h>
#include <varnu/vmalloc.h>

#include <host_pages.h>
#include <host_vmalloc.h>

namespace varnu::packettest {
namespace {

class RingTest : public PacketTest {
protected:
    int fd = -1;
    pkt_sock* po = nullptr;

    void open_socket(int type, u32 version)
    {
        fd = sock(type, ETH_P_TEST);
        ASSERT_GE(fd, 0);
        int v = int(version);
        ASSERT_EQ(setopt(fd, PKTOPT_RING_FORMAT, v), 0);
        int err = 0;
        socket* so = sockfd_lookup(fd, &err);
        ASSERT_NE(so, nullptr);
        fput(so->file);
        po = pkt_sk(so->sk);
    }
    long ring(u32 bsize, u32 bnr, u32 fsize, u32 fnr, u32 tov = 0, int opt = PKTOPT_RECV_RING)
    {
        pkt_ring_req_v2 r{bsize, bnr, fsize, fnr, tov, 0, 0};
        int len = po->ring_version == PKT_RING_V2 ? sizeof(pkt_ring_req_v2) : sizeof(pkt_ring_req);
        return setopt(fd, opt, r, len);
    }
    u8* frame(u32 i) const
    {
        const pkt_ring* rb = &po->rx_ring;
        return rb->block_vec[i / rb->frames_per_block] + (i % rb->frames_per_block) * rb->frame_size;
    }
    template <typename H>
    H* hdr(u32 i) const
    {
        return reinterpret_cast<H*>(frame(i));
    }
    std::vector<u8> to_b(unsigned payload, u8 seed = 0)
    {
        return eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, payload, seed);
    }
    // Blocks may come from virtually contiguous memory: the area allocator's own records are
    // made, and its free range split, before the case counts, once for the binary.
    void vmalloc_ready()
    {
        const long boot = host::alloc_live;
        static const bool warm = [] {
            (void)host::vmalloc_boot_once();
            for (int i = 0; i < 2; i++) {
                void* x = vmalloc(1 << 16);
                void* y = vmalloc(1 << 16);
                vfree(x);
                vfree(y);
                vm_unmap_aliases();
            }
            return true;
        }();
        (void)warm;
        live_before += host::alloc_live - boot;
    }
    void fire_retire_timer()
    {
        wheel_timer* t = &po->rx_ring.block_core.retire_timer;
        ASSERT_TRUE(timer_pending(t));
        ASSERT_EQ(del_timer(t), 1);
        t->function(t);
    }
};

TEST(RingRequest, Checks)
{
    struct {
        const char* what;
        u32 version;
        pkt_ring_req_v2 req;
        bool tx;
        int want;
    } cases[] = {
        {"good", 0, {4096, 4, 2048, 8}, false, 0},
        {"good v2", 2, {4096, 4, 2048, 8}, false, 0},
        {"removal", 0, {0, 0, 0, 0}, false, 0},
        {"frames without blocks", 0, {0, 0, 2048, 8}, false, -EINVAL},
        {"block not a page multiple", 0, {4000, 4, 2000, 8}, false, -EINVAL},
        {"block negative", 0, {0x80000000u, 1, 4096, 0x80000}, false, -EINVAL},
        {"frame below the header", 0, {4096, 1, 48, 85}, false, -EINVAL},
        {"frame not 16-aligned", 0, {4096, 1, 1000, 4}, false, -EINVAL},
        {"frame bigger than the block", 0, {4096, 1, 65536, 0}, false, -EINVAL},
        {"frame count mismatch", 0, {4096, 4, 2048, 7}, false, -EINVAL},
        {"product overflows", 0, {4096, 0x40000000u, 64, 0}, false, -EINVAL},
        {"v2 transmit with a time-out", 2, {4096, 4, 2048, 8, 10, 0, 0}, true, -EINVAL},
        {"v2 block below header and private area", 2, {4096, 1, 4096, 1, 0, 4000, 0}, false, -EINVAL},
        {"v2 more blocks than the core counts", 2, {4096, 0x10000, 4096, 0x10000}, false, -EINVAL},
        {"v2 private area past 16 bits", 2, {0x20000, 1, 4096, 32, 0, 0x10000, 0}, false, -EINVAL},
        {"v2 private area of 16 bits", 2, {0x20000, 1, 4096, 32, 0, 0xffff, 0}, false, 0},
    };
    for (auto& c : cases) {
        const u32 hdrlen = c.version == 2 ? PKT_HDRLEN_V2 : PKT_HDRLEN_V01;
        EXPECT_EQ(pkt_ring_check_req(c.version, hdrlen, 0, &c.req, c.tx), c.want) << c.what;
    }
}

TEST_F(RingTest, SetupErrorsAndBusy)
{
    open_socket(SOCK_RAW, PKT_RING_V0);
    EXPECT_EQ(ring(4096, 4, 2048, 7), -EINVAL);
    pkt_ring_req r{4096, 4, 2048, 8};
    EXPECT_EQ(setopt(fd, PKTOPT_RECV_RING, r, 15), -EINVAL) << "short request";
    ASSERT_EQ(ring(4096, 4, 2048, 8), 0);
    EXPECT_EQ(ring(4096, 4, 2048, 8), -EBUSY) << "the ring already exists";
    int v = 1;
    EXPECT_EQ(setopt(fd, PKTOPT_RING_FORMAT, v), -EBUSY);
    EXPECT_EQ(setopt(fd, PKTOPT_SEND_DATA_OFFSET, v), 0) << "accepted without effect";
    int got = 5, len = 4;
    ASSERT_EQ(getopt(fd, PKTOPT_SEND_DATA_OFFSET, &got, &len), 0);
    EXPECT_EQ(got, 0);
    ASSERT_EQ(ring(0, 0, 0, 0), 0) << "removal";
    EXPECT_EQ(po->rx_ring.block_vec, nullptr);
    EXPECT_EQ(setopt(fd, PKTOPT_RING_FORMAT, v), 0);
}

TEST_F(RingTest, MappingSizeMustMatchTheRings)
{
    open_socket(SOCK_RAW, PKT_RING_V1);
    ASSERT_EQ(ring(8192, 2, 2048, 8), 0);
    int err = 0;
    socket* so = sockfd_lookup(fd, &err);
    ASSERT_NE(so, nullptr);
    fput(so->file);
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + 8192;
    EXPECT_EQ(so->ops->mmap(so->file, so, &vma), -EINVAL) << "one block short";
    vma.vm_end = vma.vm_start + 16384;
    vma.vm_pgoff = 1;
    EXPECT_EQ(so->ops->mmap(so->file, so, &vma), -EINVAL) << "non-zero offset";
}

// A ring the machine cannot give: larger than its memory (refused at once), more than it has
// free (tried, and given up without the OOM killer), and any request of a caller with a
// fatal signal pending. Each fails with -ENOMEM, leaves no page allocated, and the socket
// takes an ordinary ring afterwards.
TEST_F(RingTest, RingsTheMachineCannotGiveFailCleanly)
{
    vmalloc_ready();
    const u32 arena = u32(host::ARENA_PAGES);
    struct Case {
        const char* what;
        u32 version;
        u32 block_size, blocks;
        bool killed;
    } cases[] = {
        {"twice the memory in pages", PKT_RING_V1, 4096, 2 * arena, false},
        {"twice the memory in 1 MiB blocks", PKT_RING_V2, 1 << 20, arena / 128, false},
        {"nearly all of memory in pages", PKT_RING_V1, 4096, arena - 64, false},
        {"nearly all of memory in 64 KiB blocks", PKT_RING_V0, 1 << 16, arena / 16 - 8, false},
        {"a small ring for a dying caller", PKT_RING_V1, 4096, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_socket(SOCK_RAW, c.version);
        const long before = host::pages_live();
        if (c.killed) {
            sigaddset(&current->pending.signal, SIGKILL);
            set_tsk_sigpending(current);
        }
        const u32 frame = 4096;
        EXPECT_EQ(ring(c.block_size, c.blocks, frame, c.block_size / frame * c.blocks), -ENOMEM);
        if (c.killed) {
            sigdelset(&current->pending.signal, SIGKILL);
            clear_tsk_sigpending(current);
        }
        EXPECT_EQ(po->rx_ring.block_vec, nullptr);
        EXPECT_EQ(host::pages_live(), before) << "every block was given back";
        EXPECT_EQ(log.find("Out of memory"), std::string::npos) << log;
        EXPECT_EQ(ring(c.block_size, 2, frame, c.block_size / frame * 2), 0) << "an ordinary ring afterwards";
        ASSERT_EQ(ring(0, 0, 0, 0), 0);
    }
    vm_unmap_aliases();  // the address ranges of blocks freed on the way out go lazily
}

// With no run of free pages as long as a block, the blocks are virtually contiguous memory,
// which frames are written to and read from as to any block, and which goes back when the
// ring does.
TEST_F(RingTest, BlocksOfVirtualMemoryWhenNoContiguousRunIsFree)
{
    vmalloc_ready();
    open_socket(SOCK_RAW, PKT_RING_V1);
    // Every free page taken, then every other one given back: no two free pages are neighbours.
    struct held_pages {
        std::vector<page*> v;
        ~held_pages()
        {
            for (page* p : v)
                if (p)
                    __free_page(p);
        }
    } held;
    while (page* p = alloc_page(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN))
        held.v.push_back(p);
    ASSERT_GT(held.v.size(), 1000u);
    std::sort(held.v.begin(), held.v.end());  // the memory map's order is the frames'
    for (size_t i = 0; i < held.v.size(); i += 2) {
        __free_page(held.v[i]);
        held.v[i] = nullptr;
    }
    const long before = host::pages_live();
    ASSERT_EQ(ring(1 << 16, 2, 2048, 64), 0);
    EXPECT_TRUE(is_vmalloc_addr(po->rx_ring.block_vec[0]));
    EXPECT_TRUE(is_vmalloc_addr(po->rx_ring.block_vec[1]));
    // Frames 0 to 33: the first block's pages, and into the second block.
    for (u32 i = 0; i < 34; i++)
        receive(b, to_b(1000, u8(i)));
    for (u32 i = 0; i < 34; i++) {
        SCOPED_TRACE(i);
        auto* h = hdr<pkt_frame_hdr_v1>(i);
        ASSERT_EQ(h->status & FRAME_USER, FRAME_USER);
        ASSERT_EQ(h->snaplen, 1014u);
        EXPECT_EQ(to_b(1000, u8(i)), std::vector<u8>(frame(i) + h->mac, frame(i) + h->mac + h->snaplen));
    }
    ASSERT_EQ(ring(0, 0, 0, 0), 0);
    vm_unmap_aliases();  // the freed blocks' address ranges are released lazily
    EXPECT_LE(host::pages_live(), before) << "the blocks went back";
}

struct layout_case {
    u32 version;
    int type;
    u32 hdr_size;  // the header; the address record follows at its size rounded to 16
};

class RingLayout : public RingTest, public ::testing::WithParamInterface<layout_case> {};

TEST_P(RingLayout, FrameAsTheProcessSeesIt)
{
    const layout_case c = GetParam();
    open_socket(c.type, c.version);
    ASSERT_EQ(ring(4096, 2, 2048, 4), 0);
    EXPECT_EQ(po->frame_hdrlen, c.version == 2 ? 68u : 52u);
    std::vector<u8> f = to_b(60, 11);
    receive(b, f);
    if (c.version == 2)
        fire_retire_timer();  // hand the partly filled block over
    const bool raw = c.type == SOCK_RAW;
    u8* start = c.version == 2 ? frame(0) + 48 : frame(0);
    u32 status, len, snaplen;
    u16 mac, net;
    if (c.version == 0) {
        auto* h = reinterpret_cast<pkt_frame_hdr_v0*>(start);
        status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac, net = h->net;
    } else if (c.version == 1) {
        auto* h = reinterpret_cast<pkt_frame_hdr_v1*>(start);
        status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac, net = h->net;
        EXPECT_EQ(h->vlan_tci, 0);
    } else {
        auto* bd = reinterpret_cast<pkt_block_desc*>(frame(0));
        EXPECT_EQ(bd->version, 2u);
        EXPECT_EQ(bd->offset_to_priv, 48u);
        EXPECT_EQ(bd->block_status & FRAME_USER, FRAME_USER);
        EXPECT_EQ(bd->block_status & FRAME_BLOCK_TIMEOUT, FRAME_BLOCK_TIMEOUT);
        EXPECT_EQ(bd->num_pkts, 1u);
        EXPECT_EQ(bd->offset_to_first_pkt, 48u);
        EXPECT_EQ(bd->seq_num, 1u);
        auto* h = reinterpret_cast<pkt_frame_hdr_v2*>(start);
        status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac, net = h->net;
        EXPECT_EQ(h->next_offset, 0u) << "the last frame of its block";
    }
    EXPECT_EQ(status & FRAME_USER, FRAME_USER);
    const u32 align_hdr = (po->frame_hdrlen + 15) & ~15u;
    if (raw) {
        EXPECT_EQ(len, 74u);
        EXPECT_EQ(snaplen, 74u);
        EXPECT_EQ(net, ((po->frame_hdrlen + 16 + 15) & ~15u)) << "room for 16 link-header bytes";
        EXPECT_EQ(mac, net - 14);
        EXPECT_EQ(memcmp(start + mac, f.data(), f.size()), 0);
    } else {
        EXPECT_EQ(len, 60u);
        EXPECT_EQ(mac, align_hdr + 16);
        EXPECT_EQ(net, mac);
        EXPECT_EQ(memcmp(start + mac, f.data() + 14, 60), 0);
    }
    auto* sll = reinterpret_cast<sockaddr_ll*>(start + ((c.hdr_size + 15) & ~15u));
    EXPECT_EQ(sll->sll_family, AF_PACKET);
    EXPECT_EQ(sll->sll_protocol, be(ETH_P_TEST));
    EXPECT_EQ(sll->sll_ifindex, b->ifindex);
    EXPECT_EQ(sll->sll_halen, 6);
    EXPECT_EQ(memcmp(sll->sll_addr, a->dev_addr, 6), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, RingLayout,
                         ::testing::Values(layout_case{0, SOCK_RAW, 24}, layout_case{1, SOCK_RAW, 32},
                                           layout_case{2, SOCK_RAW, 48}, layout_case{0, SOCK_DGRAM, 24},
                                           layout_case{1, SOCK_DGRAM, 32}, layout_case{2, SOCK_DGRAM, 48}));

TEST_F(RingTest, FramesCycleAndLossIsFlagged)
{
    open_socket(SOCK_RAW, PKT_RING_V1);
    ASSERT_EQ(ring(4096, 1, 1024, 4), 0);
    for (int i = 0; i < 4; i++)
        receive(b, to_b(20, u8(i)));
    EXPECT_EQ(packet_rcv_room(po), pkt_room::none) << "all four frames are the process's";
    receive(b, to_b(20, 9));
    pkt_stats st{};
    int len = sizeof(st);
    // The process gives frame 0 back: the next frame lands there with the loss bit.
    hdr<pkt_frame_hdr_v1>(0)->status = FRAME_KERNEL;
    EXPECT_EQ(packet_rcv_room(po), pkt_room::low) << "the frame a quarter ahead is still the process's";
    receive(b, to_b(20, 10));
    auto* h = hdr<pkt_frame_hdr_v1>(0);
    EXPECT_EQ(h->status & (FRAME_USER | FRAME_LOSING), FRAME_USER | FRAME_LOSING);
    EXPECT_EQ(frame(0)[h->mac + 14], 10) << "the new frame's payload";
    ASSERT_EQ(getopt(fd, PKTOPT_STATS, &st, &len), 0);
    EXPECT_EQ(st.packets, 6u);
    EXPECT_EQ(st.drops, 1u);
}

TEST_F(RingTest, OversizeFrameIsTruncatedAndCopiedWhole)
{
    open_socket(SOCK_RAW, PKT_RING_V0);
    int thresh = 1;
    ASSERT_EQ(setopt(fd, PKTOPT_COPY_LIMIT, thresh), 0);
    ASSERT_EQ(ring(4096, 1, 256, 16), 0);
    receive(b, to_b(600));
    auto* h = hdr<pkt_frame_hdr_v0>(0);
    EXPECT_EQ(h->len, 614u);
    EXPECT_EQ(h->snaplen, 256u - h->mac);
    EXPECT_EQ(h->status & FRAME_COPIED, FRAME_COPIED);
    EXPECT_EQ(recv(fd).size(), 614u) << "the whole frame also on the receive queue";
}

TEST_F(RingTest, Version2BlocksCloseWhenFullAndFreezeWhenOwned)
{
    open_socket(SOCK_DGRAM, PKT_RING_V2);
    ASSERT_EQ(ring(4096, 2, 4096, 2, 1000), 0);
    // Each 200-byte frame starts its data 96 bytes in and takes 296 bytes; 13 fit in a block
    // after its 48-byte descriptor.
    for (int i = 0; i < 14; i++)
        receive(b, to_b(200, u8(i)));
    auto* b0 = reinterpret_cast<pkt_block_desc*>(po->rx_ring.block_vec[0]);
    auto* b1 = reinterpret_cast<pkt_block_desc*>(po->rx_ring.block_vec[1]);
    EXPECT_EQ(b0->block_status, FRAME_USER) << "closed by the frame that did not fit, no time-out bit";
    EXPECT_EQ(b0->num_pkts, 13u);
    EXPECT_EQ(b0->seq_num, 1u);
    EXPECT_EQ(b1->block_status, FRAME_KERNEL);
    EXPECT_EQ(b1->seq_num, 2u);
    // Walk block 0's chain of frames.
    u8* at = po->rx_ring.block_vec[0] + b0->offset_to_first_pkt;
    for (u32 i = 0; i < b0->num_pkts; i++) {
        auto* h = reinterpret_cast<pkt_frame_hdr_v2*>(at);
        EXPECT_EQ(h->len, 200u);
        EXPECT_EQ(at[h->mac], u8(i)) << i;
        if (i + 1 < b0->num_pkts)
            EXPECT_EQ(h->next_offset, 296u);
        else
            EXPECT_EQ(h->next_offset, 0u);
        at += h->next_offset;
    }
    EXPECT_TRUE(packet_rx_ring_readable(po));
    // Fill block 1: block 0 still belongs to the process, so the ring freezes.
    for (int i = 0; i < 13; i++)
        receive(b, to_b(200, u8(i)));
    EXPECT_EQ(po->rx_ring.block_core.ring_frozen, 1);
    pkt_stats_v2 st{};
    int len = sizeof(st);
    ASSERT_EQ(getopt(fd, PKTOPT_STATS, &st, &len), 0);
    EXPECT_EQ(len, 12);
    EXPECT_EQ(st.freezes, 1u);
    EXPECT_EQ(st.drops, 1u);
    // Giving block 0 back thaws the ring on the next frame.
    b0->block_status = FRAME_KERNEL;
    receive(b, to_b(200, 77));
    EXPECT_EQ(po->rx_ring.block_core.ring_frozen, 0);
    EXPECT_EQ(b0->seq_num, 3u);
    EXPECT_EQ(b0->num_pkts, 1u);
}

TEST_F(RingTest, Version2TimerLeavesAnEmptyBlock)
{
    open_socket(SOCK_RAW, PKT_RING_V2);
    ASSERT_EQ(ring(4096, 2, 4096, 2), 0);
    EXPECT_EQ(po->rx_ring.block_core.retire_ms, 8) << "without a time-out of the request's";
    fire_retire_timer();
    fire_retire_timer();
    auto* b0 = reinterpret_cast<pkt_block_desc*>(po->rx_ring.block_vec[0]);
    EXPECT_EQ(b0->block_status, FRAME_KERNEL) << "an empty block is never handed over";
    EXPECT_TRUE(timer_pending(&po->rx_ring.block_core.retire_timer));
}

class SendRing : public RingTest {
protected:
    u8* tx_frame(u32 i) const
    {
        const pkt_ring* rb = &po->tx_ring;
        return rb->block_vec[i / rb->frames_per_block] + (i % rb->frames_per_block) * rb->frame_size;
    }
    // Writes a raw frame of `payload` bytes into transmit frame i and asks for its sending.
    std::vector<u8> request(u32 i, unsigned payload, u8 seed)
    {
        std::vector<u8> f = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, payload, seed);
        auto* h = reinterpret_cast<pkt_frame_hdr_v1*>(tx_frame(i));
        memcpy(tx_frame(i) + 32, f.data(), f.size());
        h->len = u32(f.size());
        h->status = FRAME_SEND_REQUEST;
        return f;
    }
    u32 status(u32 i) const { return reinterpret_cast<pkt_frame_hdr_v1*>(tx_frame(i))->status; }
    long send_now() { return sys_sendto(fd, nullptr, 0, 0, nullptr, 0); }
};

TEST_F(SendRing, SendsRequestedFramesAndFreesThem)
{
    open_socket(SOCK_RAW, PKT_RING_V1);
    ASSERT_EQ(bind_to(fd, ll(a, ETH_P_TEST)), 0);
    ASSERT_EQ(ring(4096, 1, 2048, 2, 0, PKTOPT_SEND_RING), 0);
    EXPECT_TRUE(packet_tx_ring_writable(po));
    std::vector<u8> f0 = request(0, 40, 1), f1 = request(1, 60, 2);
    EXPECT_EQ(send_now(), long(f0.size() + f1.size()));
    ASSERT_EQ(sent.size(), 2u);
    for (auto [skb, want] : {std::pair{sent[0], &f0}, std::pair{sent[1], &f1}}) {
        std::vector<u8> got(skb->len);
        ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), int(skb->len)), 0);
        EXPECT_EQ(got, *want);
    }
    EXPECT_EQ(status(0), FRAME_FREE);
    EXPECT_EQ(status(1), FRAME_FREE);
    EXPECT_EQ(send_now(), 0) << "nothing requested";
}

TEST_F(SendRing, BadFramesAreFlaggedOrSkipped)
{
    open_socket(SOCK_RAW, PKT_RING_V1);
    ASSERT_EQ(bind_to(fd, ll(a, ETH_P_TEST)), 0);
    ASSERT_EQ(ring(4096, 1, 2048, 2, 0, PKTOPT_SEND_RING), 0);
    request(0, 40, 1);
    reinterpret_cast<pkt_frame_hdr_v1*>(tx_frame(0))->len = 2048;  // past the largest frame: MTU + header + a tag
    std::vector<u8> good = request(1, 40, 2);
    EXPECT_EQ(send_now(), -EMSGSIZE);
    EXPECT_EQ(status(0), FRAME_BAD_FORMAT);
    EXPECT_EQ(status(1), FRAME_SEND_REQUEST) << "the call stopped at the bad frame";
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.find("packet size is too long (2048 > 1518)") != std::string::npos) << log;
    ASSERT_EQ(ring(0, 0, 0, 0, 0, PKTOPT_SEND_RING), 0);
    int skip = 1;
    ASSERT_EQ(setopt(fd, PKTOPT_SKIP_BAD_FRAMES, skip), 0);
    ASSERT_EQ(ring(4096, 1, 2048, 2, 0, PKTOPT_SEND_RING), 0);
    request(0, 40, 1);
    reinterpret_cast<pkt_frame_hdr_v1*>(tx_frame(0))->len = 2048;
    good = request(1, 40, 2);
    EXPECT_EQ(send_now(), long(good.size())) << "the bad frame skipped";
    EXPECT_EQ(status(0), FRAME_FREE);
    EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace varnu::packettest
