// Devlink regions: snapshot ids, creation limits and refusals, the region message, deletion
// with its notice and the driver's destructor, and reads in chunks with and without a range,
// across dump passes and with ranges a request can make wrap.
#include "devlink_fixture.h"

namespace varnu::nltest {
namespace {

// Fixture that hands heap buffers to region snapshots and counts how many come back through the
// destructor. A buffer belongs to the test until snapshot creation succeeds; from then on
// free_data is called for it when the snapshot goes.
struct RegionTest : DevlinkTest {
    // Static because the destructor receives only the data pointer and has no way to reach the
    // fixture object.
    static inline int destroyed = 0;
    // The array form of delete matches the new[] in data, so each buffer passed with this
    // destructor has to come from there.
    static void free_data(const void* data)
    {
        destroyed++;
        delete[] static_cast<const u8*>(data);
    }
    void SetUp() override
    {
        DevlinkTest::SetUp();
        // A static counter survives from one case to the next, so it starts again at zero here.
        destroyed = 0;
    }
    // Creates a region and queues its destruction. A case that destroys the region itself must
    // call devlink_region_create directly, or the region would be destroyed twice.
    devlink_region* region(const char* name, u32 max, u64 size)
    {
        devlink_region* r = devlink_region_create(dl, name, max, size);
        EXPECT_FALSE(IS_ERR(r));
        if (!IS_ERR(r))
            cleanups.push_back([r] { devlink_region_destroy(r); });
        return r;
    }
    // A snapshot whose bytes count up from `seed`.
    static u8* data(u64 size, u8 seed = 0)
    {
        // The caller owns the buffer. The bytes wrap at 256: with seed 7, offset 248 holds 255 and
        // offset 249 holds 0.
        u8* d = new u8[size];
        for (u64 i = 0; i < size; i++)
            d[i] = u8(seed + i);
        return d;
    }
    // The name and snapshot id pair also serves the delete command, which takes the same two
    // attributes.
    std::vector<u8> read_attrs(const char* name, u32 id) { return cat({str_attr(DL_ATTR_REGION_NAME, name), u32_attr(DL_ATTR_REGION_SNAPSHOT_ID, id)}); }
    // The chunks of a read's answers: (address, bytes).
    static std::vector<std::pair<u64, std::vector<u8>>> chunks(const std::vector<dmsg>& answers)
    {
        // Chunks of all messages are joined in the order received, so callers see one sequence
        // however the read was split into messages.
        std::vector<std::pair<u64, std::vector<u8>>> out;
        for (auto& d : replies(answers)) {
            EXPECT_EQ(d.cmd, DL_CMD_REGION_READ);
            EXPECT_TRUE(d.flags & NLM_F_MULTI);
            const tattr* all = d.find(DL_ATTR_REGION_CHUNKS);
            EXPECT_NE(all, nullptr);
            for (const tattr& c : all->all(DL_ATTR_REGION_CHUNK)) {
                auto kids = c.kids();
                out.push_back({find_in(kids, DL_ATTR_REGION_CHUNK_ADDR)->u64v(), find_in(kids, DL_ATTR_REGION_CHUNK_DATA)->data});
            }
        }
        return out;
    }
};

TEST_F(RegionTest, SnapshotIdsCountFromOnePerInstance)
{
    // The ids come from a counter of the instance; no region exists yet and none is needed.
    EXPECT_EQ(devlink_region_shapshot_id_get(dl), 1u);
    EXPECT_EQ(devlink_region_shapshot_id_get(dl), 2u);
}

TEST_F(RegionTest, CreationRefusals)
{
    devlink_region* a = region("cr-space", 2, 16);
    devlink_region* b = region("fw", 1, 16);
    // The size differs from the existing region's, which shows that the name alone decides.
    EXPECT_EQ(PTR_ERR(devlink_region_create(dl, "fw", 1, 8)), -EEXIST);
    EXPECT_EQ(devlink_region_snapshot_create(a, data(16), 5, free_data), 0);
    // Kept in a variable because the call is expected to fail, and the test then still has to free
    // it.
    u8* dup = data(16);
    EXPECT_EQ(devlink_region_snapshot_create(a, dup, 5, free_data), -EEXIST);
    EXPECT_EQ(devlink_region_snapshot_create(b, data(16), 5, free_data), 0) << "the same id in another region";
    u8* over = data(16);
    // Id 6 is unused in b, so the refusal comes from the limit of 1 and not from a duplicate id.
    EXPECT_EQ(devlink_region_snapshot_create(b, over, 6, free_data), -ENOMEM) << "b holds its maximum";
    EXPECT_EQ(destroyed, 0) << "refused data stays with the driver";
    // Freed only after the counter was checked, as these calls raise it too.
    free_data(dup);
    free_data(over);
}

TEST_F(RegionTest, GetShowsSizeAndSnapshotsAndNoticesCarryIdOrSize)
{
    devlink_region* r = region("cr-space", 4, 1000);
    auto n = notes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].cmd, DL_CMD_REGION_NEW);
    EXPECT_EQ(n[0].find(DL_ATTR_REGION_SIZE)->u64v(), 1000u);
    EXPECT_EQ(n[0].find(DL_ATTR_REGION_SNAPSHOT_ID), nullptr);
    // The ids are chosen by the caller and need not be consecutive or come from the instance's
    // counter.
    for (u32 id : {3u, 8u})
        ASSERT_EQ(devlink_region_snapshot_create(r, data(1000), id, free_data), 0);
    n = notes();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1].find(DL_ATTR_REGION_SNAPSHOT_ID)->u32v(), 8u);
    // A snapshot's notice names the id and leaves out the size, the reverse of the region's own
    // notice.
    EXPECT_EQ(n[1].find(DL_ATTR_REGION_SIZE), nullptr);

    auto g = replies(ask(DL_CMD_REGION_GET, str_attr(DL_ATTR_REGION_NAME, "cr-space")));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].find(DL_ATTR_REGION_NAME)->str(), "cr-space");
    EXPECT_EQ(g[0].find(DL_ATTR_REGION_SIZE)->u64v(), 1000u);
    std::vector<u32> ids;
    for (const tattr& s : g[0].find(DL_ATTR_REGION_SNAPSHOTS)->all(DL_ATTR_REGION_SNAPSHOT))
        ids.push_back(find_in(s.kids(), DL_ATTR_REGION_SNAPSHOT_ID)->u32v());
    EXPECT_EQ(ids, (std::vector<u32>{3, 8}));
    EXPECT_EQ(status(DL_CMD_REGION_GET, str_attr(DL_ATTR_REGION_NAME, "none")), -EINVAL);
    EXPECT_EQ(status(DL_CMD_REGION_GET), -EINVAL);
    region("other", 1, 4);
    EXPECT_EQ(replies(dump(DL_CMD_REGION_GET)).size(), 2u);
}

TEST_F(RegionTest, DeleteNotifiesAndCallsTheDestructorOnce)
{
    devlink_region* r = region("cr-space", 4, 64);
    ASSERT_EQ(devlink_region_snapshot_create(r, data(64), 2, free_data), 0);
    notes();
    // Wrong id, wrong region and no id at all are refused in turn. The single notice found further
    // down shows that none of the three announced anything.
    EXPECT_EQ(status(DL_CMD_REGION_DEL, read_attrs("cr-space", 3)), -EINVAL);
    EXPECT_EQ(status(DL_CMD_REGION_DEL, read_attrs("nope", 2)), -EINVAL);
    EXPECT_EQ(status(DL_CMD_REGION_DEL, str_attr(DL_ATTR_REGION_NAME, "cr-space")), -EINVAL);
    EXPECT_EQ(status(DL_CMD_REGION_DEL, read_attrs("cr-space", 2)), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(r->cur_snapshots, 0u);
    auto n = notes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].cmd, DL_CMD_REGION_DEL);
    EXPECT_EQ(n[0].find(DL_ATTR_REGION_SNAPSHOT_ID)->u32v(), 2u);
    // A freed place is usable again.
    EXPECT_EQ(devlink_region_snapshot_create(r, data(64), 2, free_data), 0);
}

TEST_F(RegionTest, ReadComesInChunksOf256)
{
    devlink_region* r = region("cr-space", 1, 1000);
    ASSERT_EQ(devlink_region_snapshot_create(r, data(1000), 1, free_data), 0);
    auto answers = dump(DL_CMD_REGION_READ, read_attrs("cr-space", 1), true);
    EXPECT_EQ(replies(answers).size(), 1u) << "one message holds the whole region";
    auto c = chunks(answers);
    std::vector<std::pair<u64, size_t>> shape;
    for (auto& [addr, bytes] : c) {
        shape.push_back({addr, bytes.size()});
        // The expected byte follows from the address alone, so a chunk that holds data of another
        // offset within the 256-byte pattern is caught.
        for (size_t i = 0; i < bytes.size(); i++)
            ASSERT_EQ(bytes[i], u8(addr + i));
    }
    // 1000 bytes are three full chunks of 256, which make 768, and a last one of 232.
    EXPECT_EQ(shape, (std::vector<std::pair<u64, size_t>>{{0, 256}, {256, 256}, {512, 256}, {768, 232}}));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().type, NLMSG_DONE);
    EXPECT_EQ(answers.back().error, 0);
}

TEST_F(RegionTest, ReadRanges)
{
    devlink_region* r = region("cr-space", 1, 1000);
    ASSERT_EQ(devlink_region_snapshot_create(r, data(1000), 1, free_data), 0);
    // Each row gives the chunks wanted and the error in the closing message. In the wrapping row
    // 990 + (2^64 - 101) comes to 889 in 64 bits, an end below the start; the read must still give
    // the 10 bytes up to 1000.
    struct {
        const char* what;
        u64 addr, len;
        std::vector<std::pair<u64, size_t>> want;
        int err;
    } cases[] = {
        {"inside", 100, 10, {{100, 10}}, 0},
        {"cut at the region's end", 990, 100, {{990, 10}}, 0},
        {"a length that wraps the address space", 990, ~u64(0) - 100, {{990, 10}}, 0},
        {"empty", 100, 0, {}, 0},
        {"starting past the end", 2000, 10, {}, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answers = dump(DL_CMD_REGION_READ,
                            cat({read_attrs("cr-space", 1), u64_attr(DL_ATTR_REGION_CHUNK_ADDR, c.addr),
                                 u64_attr(DL_ATTR_REGION_CHUNK_LEN, c.len)}),
                            true);
        std::vector<std::pair<u64, size_t>> shape;
        for (auto& [addr, bytes] : chunks(answers))
            shape.push_back({addr, bytes.size()});
        EXPECT_EQ(shape, c.want);
        ASSERT_FALSE(answers.empty());
        // The outcome of a dump is in its last message, so an empty range and a refused one, both
        // without chunks, differ only here.
        EXPECT_EQ(answers.back().error, c.err);
    }
    // Unknown snapshots and regions.
    for (auto attrs : {read_attrs("cr-space", 9), read_attrs("none", 1), str_attr(DL_ATTR_REGION_NAME, "cr-space")}) {
        auto answers = dump(DL_CMD_REGION_READ, attrs, true);
        // The third request has no snapshot id. In each of the three the error arrives without any
        // chunk before it.
        EXPECT_TRUE(replies(answers).empty());
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().error, -EINVAL);
    }
}

TEST_F(RegionTest, ALargeReadResumesAcrossPasses)
{
    // Large enough to need several messages: 20000 bytes are 78 chunks of 256 and one of 32.
    constexpr u64 size = 20000;
    devlink_region* r = region("big", 1, size);
    ASSERT_EQ(devlink_region_snapshot_create(r, data(size, 7), 1, free_data), 0);
    auto answers = dump(DL_CMD_REGION_READ, read_attrs("big", 1), true);
    // If everything fitted in one message, the resuming that this case is about would not take
    // place.
    EXPECT_GT(replies(answers).size(), 1u);
    u64 next = 0;
    for (auto& [addr, bytes] : chunks(answers)) {
        // The byte pattern repeats every 256 bytes, so whole chunks look alike and only the
        // address can show one skipped or sent twice.
        ASSERT_EQ(addr, next) << "no chunk lost or repeated between passes";
        for (size_t i = 0; i < bytes.size(); i++)
            ASSERT_EQ(bytes[i], u8(7 + addr + i));
        next += bytes.size();
    }
    // Catches a read that ends early, which the checks inside the loop would not notice.
    EXPECT_EQ(next, size);
}

TEST_F(RegionTest, DestroyDeletesEverySnapshot)
{
    // Not made through region, since the case destroys it and a queued cleanup would do so again.
    devlink_region* r = devlink_region_create(dl, "tmp", 3, 8);
    ASSERT_FALSE(IS_ERR(r));
    for (u32 id : {1u, 2u, 3u})
        ASSERT_EQ(devlink_region_snapshot_create(r, data(8), id, free_data), 0);
    notes();
    devlink_region_destroy(r);
    EXPECT_EQ(destroyed, 3);
    auto n = notes();
    // One delete notice for each of the three snapshots and one for the region.
    ASSERT_EQ(n.size(), 4u);
    EXPECT_NE(n.back().find(DL_ATTR_REGION_SIZE), nullptr) << "the region's own notice comes last";
    EXPECT_TRUE(list_empty(&dl->region_list));
}

}  // namespace
}  // namespace varnu::nltest
