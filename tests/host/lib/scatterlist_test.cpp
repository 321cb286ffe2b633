// Scatter-gather lists: chunked tables and their chaining, freeing without leaks (also after
// allocation failures), building from page arrays with merging, page-backed lists, the
// mapping iterator's copies, and the chained pool tables.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

#include <host_alloc.h>
#include <host_pages.h>

using namespace varnu;

namespace {

struct Scatterlist : ::testing::Test {
    long live = 0;
    // Frames named by number need a map to stand in: stepping from a null one is undefined.
    page frames[32] = {};
    page* saved_map = nullptr;
    void SetUp() override
    {
        live = host::alloc_live;
        saved_map = mem_map;
        if (!mem_map)
            mem_map = frames;
    }
    void TearDown() override
    {
        // A case that allocated pages booted the arena, whose map stays for the cases after.
        if (mem_map == frames)
            mem_map = saved_map;
        host::alloc_fail_after = -1;
        EXPECT_EQ(host::alloc_live, live);
        EXPECT_EQ(host::pages_live(), 0);
    }
};

std::vector<scatterlist*> walk(scatterlist* sg)
{
    std::vector<scatterlist*> out;
    for (; sg; sg = sg_next(sg))
        out.push_back(sg);
    return out;
}

}  // namespace

TEST_F(Scatterlist, TablesChainFullChunks)
{
    sg_list_table t;
    ASSERT_EQ(sg_alloc_table(&t, SG_PAGE_CHUNK, GFP_KERNEL), 0);
    EXPECT_EQ(sg_nents(t.first_entry), int(SG_PAGE_CHUNK));
    EXPECT_FALSE(sg_is_chain(&t.first_entry[SG_PAGE_CHUNK - 1]));
    EXPECT_TRUE(sg_is_last(&t.first_entry[SG_PAGE_CHUNK - 1]));
    EXPECT_EQ(sg_last(t.first_entry, SG_PAGE_CHUNK), &t.first_entry[SG_PAGE_CHUNK - 1]);
    sg_free_table(&t);
    EXPECT_EQ(t.first_entry, nullptr);

    // One more: the first chunk's last entry becomes the link to a chunk of two.
    ASSERT_EQ(sg_alloc_table(&t, SG_PAGE_CHUNK + 1, GFP_KERNEL), 0);
    EXPECT_EQ(t.entry_count, SG_PAGE_CHUNK + 1);
    EXPECT_EQ(t.mapped_count, SG_PAGE_CHUNK + 1);
    scatterlist* link = &t.first_entry[SG_PAGE_CHUNK - 1];
    ASSERT_TRUE(sg_is_chain(link));
    EXPECT_EQ(link->length, 0u);
    scatterlist* second = sg_chain_ptr(link);
    EXPECT_TRUE(sg_is_last(&second[1]));
    auto entries = walk(t.first_entry);
    ASSERT_EQ(entries.size(), SG_PAGE_CHUNK + 1);
    EXPECT_EQ(entries[SG_PAGE_CHUNK - 1], &second[0]);
    sg_free_table(&t);

    // Three chunks, and a failure at each chunk leaves nothing behind.
    unsigned n = 2 * SG_PAGE_CHUNK + 7;
    ASSERT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), 0);
    EXPECT_EQ(sg_nents(t.first_entry), int(n));
    sg_free_table(&t);
    for (long fail = 0; fail < 3; fail++) {
        host::alloc_fail_after = fail;
        EXPECT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), -ENOMEM);
        host::alloc_fail_after = -1;
        EXPECT_EQ(t.first_entry, nullptr);
    }
    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(Scatterlist, NentsForLen)
{
    scatterlist sg[3];
    sg_init_table(sg, 3);
    sg[0].length = 100;
    sg[1].length = 0;
    sg[2].length = 50;
    EXPECT_EQ(sg_nents_for_len(sg, 0), 0);
    EXPECT_EQ(sg_nents_for_len(sg, 100), 1);
    EXPECT_EQ(sg_nents_for_len(sg, 101), 3);
    EXPECT_EQ(sg_nents_for_len(sg, 151), -EINVAL);
    EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);
    EXPECT_EQ(sg_nents(sg), 3);
}

TEST_F(Scatterlist, FromPagesMergesConsecutiveFrames)
{
    sg_list_table t;
    page* pages[] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(13)};
    ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 3, 100, 12000, GFP_KERNEL), 0);
    auto e = walk(t.first_entry);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(page_to_pfn(sg_page(e[0])), 10u);
    EXPECT_EQ(e[0]->offset, 100u);
    EXPECT_EQ(e[0]->length, 8092u);
    EXPECT_EQ(page_to_pfn(sg_page(e[1])), 13u);
    EXPECT_EQ(e[1]->offset, 0u);
    EXPECT_EQ(e[1]->length, 3908u);
    sg_free_table(&t);

    // The segment limit splits a consecutive run.
    page* run[] = {pfn_to_page(20), pfn_to_page(21), pfn_to_page(22), pfn_to_page(23)};
    ASSERT_EQ(__sg_alloc_table_from_pages(&t, run, 4, 0, 4 * PAGE_SIZE, 2 * PAGE_SIZE, GFP_KERNEL), 0);
    e = walk(t.first_entry);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]->length, 2 * PAGE_SIZE);
    EXPECT_EQ(page_to_pfn(sg_page(e[1])), 22u);
    sg_free_table(&t);

    EXPECT_EQ(__sg_alloc_table_from_pages(&t, run, 4, 0, 100, 100, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(__sg_alloc_table_from_pages(&t, run, 4, 0, 100, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(Scatterlist, PageBackedListsCopyLikeALinearBuffer)
{
    for (unsigned order : {0u, 1u}) {
        unsigned nent = 0;
        const size_t len = 3 * PAGE_SIZE + 123;
        scatterlist* sgl = sgl_alloc_order(len, order, order == 1, GFP_KERNEL, &nent);
        ASSERT_NE(sgl, nullptr);
        EXPECT_EQ(nent, (len + (PAGE_SIZE << order) - 1) / (PAGE_SIZE << order));
        EXPECT_EQ(size_t(sg_nents(sgl)), nent + (order == 1));

        std::string data(len, 0);
        for (size_t k = 0; k < len; k++)
            data[k] = char(k * 7 + k / 300);
        EXPECT_EQ(sg_copy_from_buffer(sgl, nent, data.data(), len), len);
        std::string back(len + 10, '?');
        EXPECT_EQ(sg_copy_to_buffer(sgl, nent, back.data(), back.size()), len);  // the list ends
        EXPECT_EQ(back.substr(0, len), data);

        // With a skip, across page and entry boundaries.
        std::string part(5000, 0);
        EXPECT_EQ(sg_pcopy_to_buffer(sgl, nent, part.data(), part.size(), PAGE_SIZE - 17), 5000u);
        EXPECT_EQ(part, data.substr(PAGE_SIZE - 17, 5000));
        EXPECT_EQ(sg_pcopy_to_buffer(sgl, nent, part.data(), 10, len + 1), 0u);  // skip past the end
        EXPECT_EQ(sg_pcopy_from_buffer(sgl, nent, "HELLO", 5, len - 2), 2u);
        EXPECT_EQ(sg_zero_buffer(sgl, nent, 3, 10), 3u);
        EXPECT_EQ(sg_copy_to_buffer(sgl, nent, back.data(), len), len);
        EXPECT_EQ(back.substr(len - 2, 2), "HE");
        EXPECT_EQ(back.substr(10, 3), std::string(3, '\0'));
        EXPECT_EQ(back.substr(13, 100), data.substr(13, 100));
        sgl_free_order(sgl, int(order));
    }

    // A failed page allocation gives back the pages and the array.
    host::alloc_fail_after = 2;
    EXPECT_EQ(sgl_alloc(5 * PAGE_SIZE, GFP_KERNEL, nullptr), nullptr);
    host::alloc_fail_after = -1;
    EXPECT_EQ(sgl_alloc(u64(1) << 32, GFP_KERNEL, nullptr), nullptr);  // 4 GiB does not fit
}

TEST_F(Scatterlist, MappingIteratorHandsOutPagePieces)
{
    page* p = alloc_pages(GFP_KERNEL, 2);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], p, 5000, 5000);  // starts in the second page
    sg_set_page(&sg[1], p, 10, 0);
    sg_map_walk m;
    sg_miter_start(&m, sg, 2, SG_WALK_FROM_LIST);
    std::vector<std::pair<ptrdiff_t, size_t>> pieces;
    char* base = static_cast<char*>(page_address(p));
    while (sg_miter_next(&m))
        pieces.emplace_back(static_cast<char*>(m.addr) - base, m.length);
    sg_miter_stop(&m);
    std::vector<std::pair<ptrdiff_t, size_t>> want = {
        {5000, PAGE_SIZE * 2 - 5000}, {ptrdiff_t(2 * PAGE_SIZE), 5000 - (2 * PAGE_SIZE - 5000)}, {0, 10}};
    EXPECT_EQ(pieces, want);

    // Taking less of a piece leaves the rest for the next call.
    sg_miter_start(&m, sg, 2, SG_WALK_FROM_LIST | SG_WALK_ATOMIC);
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(preempt_count(), 1);
    m.taken = 100;
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(preempt_count(), 1);
    EXPECT_EQ(static_cast<char*>(m.addr) - base, 5100);
    EXPECT_TRUE(sg_miter_skip(&m, (10000 - 2 * PAGE_SIZE) + 5));  // to 5 bytes into the second entry
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(static_cast<char*>(m.addr) - base, 5);
    EXPECT_EQ(m.length, 5u);
    EXPECT_FALSE(sg_miter_next(&m));
    sg_miter_stop(&m);
    EXPECT_EQ(preempt_count(), 0);

    // Page iterator: ceil((offset + length) / 4096) pages per entry.
    sg_page_walk w;
    __sg_page_iter_start(&w, sg, 2, 0);
    std::vector<unsigned long> pfns;
    while (__sg_page_iter_next(&w))
        pfns.push_back(page_to_pfn(sg_page_iter_page(&w)) - page_to_pfn(p));
    EXPECT_EQ(pfns, (std::vector<unsigned long>{0, 1, 2, 0}));
    __free_pages(p, 2);

    // A single-entry list over a kernel buffer.
    page* q = alloc_pages(GFP_KERNEL, 0);
    char* buf = static_cast<char*>(page_address(q)) + 77;
    sg_init_one(sg, buf, 33);
    EXPECT_EQ(sg_page(sg), q);
    EXPECT_EQ(sg->offset, 77u);
    EXPECT_EQ(sg->length, 33u);
    EXPECT_TRUE(sg_is_last(sg));
    __free_pages(q, 0);
}

TEST_F(Scatterlist, ChainedPoolTables)
{
    // Set up once per process, as once per boot: a second set-up would replace the pools.
    static const int setup = sgpool_setup();
    ASSERT_EQ(setup, 0);
    long pools_live = host::alloc_live;  // the caches and pools stay for the system's life
    live = pools_live;

    EXPECT_STREQ(sg_pool_name(2), "sgpool-8");
    EXPECT_STREQ(sg_pool_name(8), "sgpool-8");
    EXPECT_STREQ(sg_pool_name(9), "sgpool-16");
    EXPECT_STREQ(sg_pool_name(33), "sgpool-64");
    EXPECT_STREQ(sg_pool_name(128), "sgpool-128");

    sg_list_table t;
    scatterlist first[8];
    t.first_entry = first;
    ASSERT_EQ(sg_alloc_table_chained(&t, 4, first, 8), 0);
    EXPECT_EQ(host::alloc_live, pools_live);  // the caller's chunk is enough
    EXPECT_EQ(sg_nents(t.first_entry), 4);
    sg_free_table_chained(&t, 8);

    // Beyond the caller's chunk: 7 data entries there, the rest from the pools.
    ASSERT_EQ(sg_alloc_table_chained(&t, 300, first, 8), 0);
    EXPECT_EQ(t.first_entry, first);
    EXPECT_EQ(sg_nents(t.first_entry), 300);
    EXPECT_TRUE(sg_is_chain(&first[7]));
    EXPECT_GT(host::alloc_live, pools_live);
    sg_free_table_chained(&t, 8);

    ASSERT_EQ(sg_alloc_table_chained(&t, 130, nullptr, 0), 0);
    EXPECT_EQ(sg_nents(t.first_entry), 130);
    sg_free_table_chained(&t, 0);

    // A one-entry first chunk is never used, and a one-entry table from a pool is freed.
    scatterlist single[1];
    ASSERT_EQ(sg_alloc_table_chained(&t, 1, single, 1), 0);
    EXPECT_NE(t.first_entry, single);
    sg_free_table_chained(&t, 1);
    EXPECT_EQ(host::alloc_live, pools_live);

    host::alloc_fail_after = 1;
    EXPECT_EQ(sg_alloc_table_chained(&t, 300, nullptr, 0), -ENOMEM);
    host::alloc_fail_after = -1;
}
