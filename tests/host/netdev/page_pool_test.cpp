// Page pools and the XDP memory models: ring sizes and refusals, the recycling paths (fast
// cache, ring, a shared page leaving the pool) counted, a destruction that waits for pages
// still out and warns a minute later, and the receive-queue records with their memory-model
// registry: frames returned to their pool, zero-copy buffers to their allocator.
#include "netdev_fixture.h"

#include <net/netlink.h>
#include <net/page_pool.h>
#include <net/xdp.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mm_types.h>

namespace varnu::netdevtest {
namespace {

struct softirq_scope {
    softirq_scope() { preempt_count_set(preempt_count() + SOFTIRQ_OFFSET); }
    ~softirq_scope() { preempt_count_set(preempt_count() - SOFTIRQ_OFFSET); }
};

class PagePool : public NetdevTest {
protected:
    page_pool* make(u32 size)
    {
        page_pool_params p{};
        p.pool_size = size;
        p.nid = -1;
        p.dma_dir = 2;
        page_pool* pool = page_pool_create(&p);
        EXPECT_FALSE(IS_ERR(pool));
        return pool;
    }
    // The clock moves on tick by tick with the timers and work items due.
    void advance(unsigned long ticks)
    {
        for (unsigned long i = 0; i < ticks; i++) {
            jiffies++;
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            timer_wheel_softirq(nullptr);
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
            workqueue_host_run_pending();
        }
    }
};

TEST_F(PagePool, RingSizesAndRefusals)
{
    page_pool* pool = make(0);
    EXPECT_EQ(pool->ring.size, 1024u);
    EXPECT_EQ(pool->ring.batch, 16u);
    page_pool_destroy(pool);
    pool = make(16);
    EXPECT_EQ(pool->ring.batch, 1u) << "a small ring clears every slot at once";
    page_pool_destroy(pool);

    const struct {
        u32 flags, size, dir;
        long err;
    } refusals[] = {{0, 32769, 2, -E2BIG}, {2, 0, 2, -EINVAL}, {0, 0, 1, -EINVAL}};
    for (auto& r : refusals) {
        page_pool_params p{};
        p.pool_flags = r.flags;
        p.pool_size = r.size;
        p.dma_dir = r.dir;
        page_pool* bad = page_pool_create(&p);
        ASSERT_TRUE(IS_ERR(bad));
        EXPECT_EQ(PTR_ERR(bad), r.err);
    }
    EXPECT_EQ(count_in(log, "page_pool_create() gave up with errno -7"), 1) << log;
    page_pool_destroy(nullptr);
}

TEST_F(PagePool, RecyclingThroughCacheAndRing)
{
    page_pool* pool = make(256);
    std::vector<page*> pages;
    {
        softirq_scope napi;
        for (int i = 0; i < 130; i++)
            pages.push_back(page_pool_dev_alloc_pages(pool));
        EXPECT_EQ(pool->hold_count, 130u) << "all from the slow path";
        for (page* pg : pages)
            page_pool_recycle_direct(pool, pg);
        EXPECT_EQ(pool->alloc.count, 128u) << "the fast cache holds 128";
        EXPECT_NE(pool->ring.slots[0], nullptr) << "the rest went to the ring";
        EXPECT_NE(pool->ring.slots[1], nullptr);
        EXPECT_EQ(page_pool_inflight(pool), 130) << "recycled pages are still the pool's";

        // Taken again from the cache (the last one in): no new page.
        page* again = page_pool_dev_alloc_pages(pool);
        EXPECT_EQ(again, pages[127]);
        EXPECT_EQ(pool->hold_count, 130u);

        // A page somebody else still holds leaves the pool.
        get_page(again);
        __page_pool_put_page(pool, again, true);
        EXPECT_EQ(atomic_read(&pool->release_count), 1);
        EXPECT_EQ(page_ref_count(again), 1);
        put_page(again);
    }
    page_pool_destroy(pool);
    EXPECT_EQ(host::pages_live(), 0) << "a destroyed pool with nothing out gives every page back";

    // Outside the NAPI context returns go to the ring; an empty cache refills from it.
    pool = make(64);
    page* three[3];
    for (page*& pg : three)
        pg = page_pool_alloc_pages(pool, GFP_KERNEL);
    for (page* pg : three)
        __page_pool_put_page(pool, pg, true);
    EXPECT_EQ(pool->alloc.count, 0u);
    {
        softirq_scope napi;
        EXPECT_EQ(page_pool_dev_alloc_pages(pool), three[0]);
        EXPECT_EQ(pool->alloc.count, 2u) << "the rest of the ring refilled the cache";
        EXPECT_EQ(pool->hold_count, 3u) << "no new page";
        page_pool_recycle_direct(pool, three[0]);
    }
    page_pool_destroy(pool);
}

int disconnects;

TEST_F(PagePool, DestructionWaitsForPagesStillOut)
{
    page_pool* pool = make(64);
    page* out[3];
    for (page*& pg : out)
        pg = page_pool_alloc_pages(pool, GFP_KERNEL);
    disconnects = 0;
    page_pool_attach_disconnect(pool, [](void*) { disconnects++; });
    page_pool_destroy(pool);  // the registry's reference
    page_pool_destroy(pool);  // the driver's
    advance(59 * HZ);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(count_in(log, "stalled pool shutdown"), 0);
    advance(2 * HZ);
    EXPECT_EQ(count_in(log, "page_pool_release_retry() stalled pool shutdown 3 inflight 6"), 1) << log;
    advance(60 * HZ);
    EXPECT_EQ(count_in(log, "stalled pool shutdown"), 2) << "and every minute after";
    for (page* pg : out)
        __page_pool_put_page(pool, pg, false);
    advance(HZ + 1);
    EXPECT_EQ(disconnects, 1) << "freed within a second of the last page's return";
}

class XdpMemModel : public PagePool {};

TEST_F(XdpMemModel, RegistrationStatesAndModels)
{
    net_device* lo = init_net.loopback_dev;
    xdp_rxq_info rxq{};
    EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_PAGE_SINGLE, nullptr), -EFAULT) << "not registered";
    ASSERT_EQ(xdp_rxq_info_reg(&rxq, lo, 3), 0);
    EXPECT_TRUE(xdp_rxq_info_is_reg(&rxq));
    EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, 4, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_PAGE_POOL, nullptr), -EINVAL);
    EXPECT_EQ(rxq.mem.type, u32(MEM_PAGE_POOL)) << "the type stays set";
    EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_PAGE_SINGLE, nullptr), 0);
    EXPECT_EQ(rxq.mem.id, 0u);
    xdp_rxq_info_unreg(&rxq);
    EXPECT_EQ(rxq.reg_state, REG_STATE_UNREGISTERED);
    EXPECT_EQ(rxq.rxq_dev, nullptr);

    const std::string before = log;
    xdp_rxq_info_unused(&rxq);
    xdp_rxq_info_unreg(&rxq);
    EXPECT_EQ(log, before) << "unregistering an unused record says nothing";
    EXPECT_EQ(xdp_rxq_info_reg(&rxq, lo, 0), -EINVAL);
    EXPECT_EQ(count_in(log, "Driver promised not to register this"), 1);
    EXPECT_EQ(xdp_rxq_info_reg(&(rxq = xdp_rxq_info{}), nullptr, 0), -ENODEV);
}

TEST_F(XdpMemModel, PagePoolFramesGoBackToTheirPool)
{
    page_pool* pool = make(64);
    xdp_rxq_info rxq{};
    ASSERT_EQ(xdp_rxq_info_reg(&rxq, init_net.loopback_dev, 0), 0);
    ASSERT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_PAGE_POOL, pool), 0);
    EXPECT_NE(rxq.mem.id, 0u);
    EXPECT_EQ(atomic_read(&pool->user_refs), 2) << "the registry holds the pool";

    page* pg = page_pool_alloc_pages(pool, GFP_KERNEL);
    auto* start = static_cast<u8*>(page_address(pg));
    xdp_buff xdp{start + 256, start + 256 + 60, start + 256, start, 0, &rxq};
    xdp_frame* f = convert_to_xdp_frame(&xdp);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mem.id, rxq.mem.id);
    xdp_return_frame(f);
    EXPECT_EQ(pool->ring.slots[0], pg) << "the frame's page is recycled, not freed";
    EXPECT_EQ(atomic_read(&pool->release_count), 0);

    page_pool_destroy(pool);         // the driver's reference
    xdp_rxq_info_unreg(&rxq);        // the registry's: the pool goes, and its entry with it
    rcu_barrier();
    EXPECT_EQ(host::pages_live(), 0);
}

int zc_frees;
unsigned long zc_handle;

TEST_F(XdpMemModel, ZeroCopyBuffersAreCopiedAndGivenBack)
{
    zero_copy_allocator zca{[](zero_copy_allocator*, unsigned long h) {
        zc_frees++;
        zc_handle = h;
    }};
    zc_frees = 0;
    xdp_rxq_info rxq{};
    ASSERT_EQ(xdp_rxq_info_reg(&rxq, init_net.loopback_dev, 0), 0);
    ASSERT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_ZERO_COPY, &zca), 0);
    static u8 umem[8192];
    const long room = long(PAGE_SIZE - sizeof(xdp_frame));
    for (long total : {room + 1, room}) {
        xdp_buff xdp{umem + 64, umem + 64 + total - 8, umem + 56, umem, 77, &rxq};
        memset(umem + 56, 0x3c, size_t(total));
        xdp_frame* f = convert_to_xdp_frame(&xdp);
        if (total > room) {
            EXPECT_EQ(f, nullptr) << "record, metadata and data beyond a page";
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->metasize, 8);
        EXPECT_EQ(f->len, total - 8);
        EXPECT_EQ(f->mem.type, u32(MEM_PAGE_SINGLE));
        EXPECT_EQ(static_cast<u8*>(f->data)[-8], 0x3c) << "the metadata came along";
        EXPECT_EQ(zc_frees, 1);
        EXPECT_EQ(zc_handle, 77u);
        xdp_return_frame(f);
    }
    xdp_rxq_info_unreg(&rxq);
    rcu_barrier();
}

TEST(XdpAttachment, FlagsMustMatchTheAttachedMode)
{
    xdp_attachment_info info{};
    nl_ext_ack ack{};
    netdev_xdp_request req{};
    req.flags = XDP_FLAGS_HW_MODE;
    req.extack = &ack;
    EXPECT_TRUE(xdp_attachment_flags_ok(&info, &req)) << "nothing attached: any flags";
    alignas(8) static u8 fake[64];
    info.prog = reinterpret_cast<bpf_prog*>(fake);
    info.flags = XDP_FLAGS_DRV_MODE | XDP_FLAGS_UPDATE_IF_NOEXIST;
    req.flags = XDP_FLAGS_DRV_MODE;
    EXPECT_TRUE(xdp_attachment_flags_ok(&info, &req)) << "only the mode bits count";
    req.flags = XDP_FLAGS_SKB_MODE;
    EXPECT_FALSE(xdp_attachment_flags_ok(&info, &req));
    EXPECT_STREQ(ack.msg, "program loaded with different flags");
}

}  // namespace
}  // namespace varnu::netdevtest
