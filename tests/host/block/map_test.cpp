// Kernel buffers mapped into requests: a buffer on the queue's DMA alignment is mapped page
// by page, any other is bounced through pages of its own, and in both cases the request
// moves the buffer's bytes (a bounced read reaches the buffer when its bio ends).
#include "block_fixture.h"

namespace varnu::blktest {
namespace {

struct map_case {
    const char* name;
    u32 op;
    unsigned offset;  // of the buffer in its page
    bool bounced;
};

class MapKern : public Ramdisk, public ::testing::WithParamInterface<map_case> {};

TEST_P(MapKern, RequestMovesTheBuffersBytes)
{
    const map_case& c = GetParam();
    make();
    blk_queue_dma_alignment(q(), 511);
    constexpr unsigned LEN = 2048;
    struct page* pg = alloc_pages(GFP_KERNEL, 1);
    char* buf = static_cast<char*>(page_address(pg)) + c.offset;
    const bool write = c.op == BIO_OP_WRITE;
    memset(buf, write ? 'w' : 0, LEN);
    memset(mem.data(), 'd', LEN);

    request* rq = blk_mq_alloc_request(q(), c.op, 0);
    ASSERT_FALSE(IS_ERR(rq));
    ASSERT_EQ(blk_rq_map_kern(q(), rq, buf, LEN, GFP_KERNEL), 0);
    EXPECT_EQ(bool(rq->internal_flags & RQ_COPY_USER), c.bounced);
    EXPECT_EQ(rq->data_len, LEN);
    struct page* first = rq->bio_head->io_vec[0].page;
    EXPECT_EQ(first == pg, !c.bounced) << "mapped in place, or through a page of its own";
    blk_execute_rq(q(), disk(), rq, false);
    blk_mq_free_request(rq);
    settle();

    for (unsigned i = 0; i < LEN; i += 511) {
        EXPECT_EQ(buf[i], write ? 'w' : 'd') << "buffer byte " << i;
        EXPECT_EQ(mem[i], write ? 'w' : 'd') << "disk byte " << i;
    }
    EXPECT_EQ(mem[LEN], 0) << "nothing past the buffer";
    __free_pages(pg, 1);
}

INSTANTIATE_TEST_SUITE_P(Buffers, MapKern,
                         ::testing::Values(map_case{"AlignedRead", BIO_OP_READ, 0, false},
                                           map_case{"AlignedWrite", BIO_OP_WRITE, 512, false},
                                           map_case{"UnalignedRead", BIO_OP_READ, 3, true},
                                           map_case{"UnalignedWrite", BIO_OP_WRITE, 100, true}),
                         [](const ::testing::TestParamInfo<map_case>& p) { return std::string(p.param.name); });

TEST_F(Ramdisk, MappingMoreThanTheLargestRequestIsRefused)
{
    make();
    blk_queue_max_hw_sectors(q(), 8);
    request* rq = blk_mq_alloc_request(q(), BIO_OP_READ, 0);
    ASSERT_FALSE(IS_ERR(rq));
    std::vector<char> big(8192);
    EXPECT_EQ(blk_rq_map_kern(q(), rq, big.data(), 8192, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(rq->bio_head, nullptr);
    blk_mq_free_request(rq);
}

}  // namespace
}  // namespace varnu::blktest
