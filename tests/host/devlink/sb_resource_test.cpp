// Shared buffers and resources over the family: the index checks that come before the
// driver, the messages and their dumps, and the size checks, validity and dump of the
// resource tree.
#include "dl_fixture.h"

namespace varnu::dltest {
namespace {

// Fixture with one shared buffer and one port on a fresh instance. Pools share one index space,
// ingress first: with 2 and 2, ingress takes 0 and 1 and egress 2 and 3. Traffic classes are
// counted per direction instead, so ingress has classes 0 to 2 and egress 0 and 1. The tests below
// lean on these counts, so changing them moves the limits they check.
struct SbTest : DevlinkTest {
    devlink_port port1{};
    devlink* dl = nullptr;
    void SetUp() override
    {
        DevlinkTest::SetUp();
        dl = instance();
        // 2 ingress and 2 egress pools, 3 ingress and 2 egress classes.
        ASSERT_EQ(devlink_sb_register(dl, 0, 4096, 2, 2, 3, 2), 0);
        // The port gets index 1, which the port pool and binding requests below have to name.
        ASSERT_EQ(devlink_port_register(dl, &port1, 1), 0);
    }
    // Starts a request that already names the instance and buffer 0. The default flag asks for an
    // acknowledgement, for use with ack(); tests that read the reply with data() pass 0 instead.
    rtnltest::request req(u8 cmd, u16 flags = NLM_F_ACK)
    {
        auto r = dl_request(cmd, flags);
        handle(r).word(DL_ATTR_SB_INDEX, 0);
        return r;
    }
};

// Appends a 16-bit attribute, the width used here for pool and class indexes. It returns the
// request so that calls can be nested or chained.
rtnltest::request& half(rtnltest::request& r, u16 type, u16 v) { return r.attr(type, &v, 2); }

TEST_F(SbTest, SecondBufferWithTheSameIndexIsRefused)
{
    // The index alone makes the clash: size and counts differ from those of the buffer made in
    // SetUp.
    EXPECT_EQ(devlink_sb_register(dl, 0, 1, 1, 1, 1, 1), -EEXIST);
    auto r = dl_request(DL_CMD_SB_GET);
    // An index that names no buffer gives -ENODEV, while leaving the index attribute out, as
    // below, gives -EINVAL.
    handle(r).word(DL_ATTR_SB_INDEX, 5);
    EXPECT_EQ(ack(r), -ENODEV);
    auto none = dl_request(DL_CMD_SB_GET);
    handle(none);
    EXPECT_EQ(ack(none), -EINVAL);
}

TEST_F(SbTest, BufferMessage)
{
    auto r = req(DL_CMD_SB_GET, 0);
    auto got = data(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(cmd_of(got[0]), DL_CMD_SB_NEW);
    auto a = got[0].attrs();
    EXPECT_EQ(word(a[DL_ATTR_SB_SIZE]), 4096u);
    EXPECT_EQ(word(a[DL_ATTR_SB_INGRESS_POOLS]), 2u);
    EXPECT_EQ(word(a[DL_ATTR_SB_EGRESS_POOLS]), 2u);
    EXPECT_EQ(word(a[DL_ATTR_SB_INGRESS_TCS]), 3u);
    EXPECT_EQ(word(a[DL_ATTR_SB_EGRESS_TCS]), 2u);
}

// Malformed requests fail before devlink looks for the driver's operation.
TEST_F(SbTest, IndexChecks)
{
    // A field left at -1 or false keeps its attribute out of the request, which is how the
    // missing-attribute cases are made. The limits follow from SetUp: 2 + 2 pools make 3 the last
    // valid index and 4 the first bad one. Class 2 is valid for ingress, which has 3 classes, but
    // not for egress, which has 2, so the pool type has to be known before the class can be
    // checked.
    struct {
        const char* name;
        u8 cmd;
        int pool = -1, tc = -1, pool_type = -1, th_type = -1;
        bool size = false, threshold = false, port = false;
        int err;
    } cases[] = {
        {.name = "pool get without a pool", .cmd = DL_CMD_POOL_GET, .err = -EINVAL},
        {.name = "pool get past the last pool", .cmd = DL_CMD_POOL_GET, .pool = 4, .err = -EINVAL},
        {.name = "pool get of the last (egress) pool", .cmd = DL_CMD_POOL_GET, .pool = 3, .err = 0},
        {.name = "pool set with threshold type 2", .cmd = DL_CMD_POOL_SET, .pool = 0, .th_type = 2, .size = true, .err = -EINVAL},
        {.name = "pool set without a size", .cmd = DL_CMD_POOL_SET, .pool = 0, .th_type = 1, .err = -EINVAL},
        {.name = "pool set", .cmd = DL_CMD_POOL_SET, .pool = 0, .th_type = 1, .size = true, .err = 0},
        {.name = "port pool set without a threshold", .cmd = DL_CMD_PORT_POOL_SET, .pool = 1, .port = true, .err = -EINVAL},
        {.name = "binding get, egress class past the count", .cmd = DL_CMD_TC_BIND_GET, .tc = 2, .pool_type = 1, .port = true,
         .err = -EINVAL},
        {.name = "binding get, pool type 2", .cmd = DL_CMD_TC_BIND_GET, .tc = 0, .pool_type = 2, .port = true, .err = -EINVAL},
        {.name = "binding get, last ingress class", .cmd = DL_CMD_TC_BIND_GET, .tc = 2, .pool_type = 0, .port = true, .err = 0},
        {.name = "binding set without a pool", .cmd = DL_CMD_TC_BIND_SET, .tc = 0, .pool_type = 0, .threshold = true,
         .port = true, .err = -EINVAL},
    };
    for (auto& c : cases) {
        // Adds the case name to a failure message, since the cases share the same expectations.
        SCOPED_TRACE(c.name);
        auto r = req(c.cmd);
        if (c.port)
            r.word(DL_ATTR_PORT_INDEX, 1);
        // Pool and class 0 are valid indexes, so absence is tested with a sign check and not with
        // zero.
        if (c.pool >= 0)
            half(r, DL_ATTR_POOL_INDEX, u16(c.pool));
        if (c.tc >= 0)
            half(r, DL_ATTR_TC_INDEX, u16(c.tc));
        if (c.pool_type >= 0)
            r.byte(DL_ATTR_POOL_TYPE, u8(c.pool_type));
        if (c.th_type >= 0)
            r.byte(DL_ATTR_POOL_THRESHOLD_TYPE, u8(c.th_type));
        if (c.size)
            r.word(DL_ATTR_POOL_SIZE, 100);
        if (c.threshold)
            r.word(DL_ATTR_THRESHOLD, 100);
        // First pass, with the fixture's own driver operations in place: well-formed requests
        // reach them and succeed.
        EXPECT_EQ(ack(r), c.err);
        // The same request to a driver without any shared-buffer operation.
        devlink_driver_ops bare = {};
        const devlink_driver_ops* saved = dl->ops;
        // bare lives only for this pass of the loop, so the saved pointer has to go back before
        // the pass ends. The check in between is an EXPECT, which does not return on failure, so
        // the restore is reached.
        dl->ops = &bare;
        auto again = req(c.cmd);
        // Replaces the fresh request's bytes with those of r, so both passes send the same
        // attributes.
        again.b = r.b;
        // A malformed request has to keep its own error here. If the missing operation were looked
        // at first, the -EINVAL cases would turn into -EOPNOTSUPP. The cases that succeeded above
        // are the ones that now report the missing operation.
        EXPECT_EQ(ack(again), c.err ? c.err : -EOPNOTSUPP);
        dl->ops = saved;
    }
}

TEST_F(SbTest, PoolMessageAndPortPoolOccupancy)
{
    auto r = req(DL_CMD_POOL_GET, 0);
    // Index 3 is the second egress pool, so the reply has to carry the egress type although the
    // request names no type.
    half(r, DL_ATTR_POOL_INDEX, 3);
    auto got = data(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(cmd_of(got[0]), DL_CMD_POOL_NEW);
    auto a = got[0].attrs();
    EXPECT_EQ(word(a[DL_ATTR_POOL_INDEX]), 3u);
    EXPECT_EQ(a[DL_ATTR_POOL_TYPE].at(0), DL_POOL_EGRESS);
    EXPECT_EQ(word(a[DL_ATTR_POOL_SIZE]), 4000u);
    EXPECT_EQ(word(a[DL_ATTR_POOL_CELL_SIZE]), 96u);

    // The same request is sent twice and differs only in whether the driver reports occupancy.
    // Without it both occupancy attributes have to be absent, not present with a zero, so that a
    // reader can tell "unknown" from "empty".
    for (bool occ : {false, true}) {
        SCOPED_TRACE(occ ? "with occupancy" : "without occupancy");
        dls.occupancy = occ;
        auto p = req(DL_CMD_PORT_POOL_GET, 0);
        half(p.word(DL_ATTR_PORT_INDEX, 1), DL_ATTR_POOL_INDEX, 1);
        auto pg = data(p);
        ASSERT_EQ(pg.size(), 1u);
        EXPECT_EQ(cmd_of(pg[0]), DL_CMD_PORT_POOL_NEW);
        auto pa = pg[0].attrs();
        EXPECT_EQ(word(pa[DL_ATTR_THRESHOLD]), 11u);
        EXPECT_EQ(pa.count(DL_ATTR_OCC_CUR), occ ? 1u : 0u);
        EXPECT_EQ(pa.count(DL_ATTR_OCC_MAX), occ ? 1u : 0u);
        if (occ)
            EXPECT_EQ(word(pa[DL_ATTR_OCC_MAX]), 7u);
    }
}

TEST_F(SbTest, PoolDumpPassesOverWhatTheDriverDoesNotSupport)
{
    // The second buffer has 1 + 1 pools, so both buffers have a pool 1 for the driver to refuse.
    ASSERT_EQ(devlink_sb_register(dl, 1, 2048, 1, 1, 1, 1), 0);
    // The driver answers for pool 0 and fails from pool 1 on, in both buffers.
    dls.sb_pool_err_from = 1;
    dls.sb_pool_err = -EOPNOTSUPP;
    auto r = dl_request(DL_CMD_POOL_GET, NLM_F_DUMP);
    std::vector<std::pair<u32, u32>> seen;
    for (reply& m : data(r))
        seen.push_back({word(m.attrs()[DL_ATTR_SB_INDEX]), word(m.attrs()[DL_ATTR_POOL_INDEX])});
    // -EOPNOTSUPP ends the walk of one buffer, not the dump: after pool 1 of buffer 0 is refused,
    // pool 0 of buffer 1 still appears.
    EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{0, 0}, {1, 0}})) << "each buffer's walk ends at pool 1";
}

TEST_F(SbTest, BindingDumpWalksIngressThenEgressClasses)
{
    // No port or buffer is named, so the dump goes over what SetUp registered: one buffer and one
    // port, giving 3 + 2 = 5 bindings.
    auto r = dl_request(DL_CMD_TC_BIND_GET, NLM_F_DUMP);
    std::vector<std::pair<u32, u32>> seen;
    for (reply& m : data(r)) {
        EXPECT_EQ(cmd_of(m), DL_CMD_TC_BIND_NEW);
        seen.push_back({m.attrs()[DL_ATTR_POOL_TYPE].at(0), word(m.attrs()[DL_ATTR_TC_INDEX])});
    }
    // Pairs of pool type and class. The class number starts again at 0 for egress, so the type is
    // needed to tell {0, 1} from {1, 1}.
    EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}));
}

// ---- resources ----

struct ResourceTest : DevlinkTest {
    devlink* dl = nullptr;
    void SetUp() override
    {
        DevlinkTest::SetUp();
        dl = instance();
    }
    // Sends a size change for one resource and returns the acknowledged error. If text is given,
    // it receives the message that came with the acknowledgement. The id and the size both travel
    // as 64-bit attributes.
    int set(u64 id, u64 size, std::string* text = nullptr)
    {
        auto r = dl_request(DL_CMD_RESOURCE_SET);
        handle(r).attr(DL_ATTR_RESOURCE_ID, &id, 8).attr(DL_ATTR_RESOURCE_SIZE, &size, 8);
        return ack(r, text);
    }
    // The dump's top-level resources, each as its attribute map.
    std::vector<std::map<int, std::vector<u8>>> dump()
    {
        auto r = dl_request(DL_CMD_RESOURCE_DUMP, 0);
        handle(r);
        std::vector<std::map<int, std::vector<u8>>> out;
        // A long dump is split over several messages, each with a resource list of its own.
        // Joining the lists in arrival order hides the split from the tests.
        for (reply& m : data(r)) {
            EXPECT_EQ(cmd_of(m), DL_CMD_RESOURCE_DUMP);
            auto list = m.attrs()[DL_ATTR_RESOURCE_LIST];
            size_t at = 0;
            // Walks the attributes packed in the list. attr_len counts the 4-byte header, so the
            // payload is attr_len - 4 bytes, and the step to the next entry is rounded up to the
            // alignment. For example, a length of 21 means 17 payload bytes and a step of 24. An
            // empty list adds nothing.
            while (at + 4 <= list.size()) {
                nla_header h;
                // The bytes are copied out because a byte vector's data need not be viewed as a
                // header in place.
                memcpy(&h, &list[at], 4);
                out.push_back(reply::attrs_in(&list[at + 4], h.attr_len - 4u));
                at += size_t(nla_round(h.attr_len));
            }
        }
        return out;
    }
};

TEST_F(ResourceTest, RegistrationRefusals)
{
    // The first three values are the minimum, the maximum and the granularity. In the calls below,
    // the arguments after the name are size, id and parent id, where parent 0 puts the resource at
    // the top level.
    devlink_resource_size_params p = {0, 100, 1, 0};
    ASSERT_EQ(devlink_resource_register(dl, "a", 10, 1, 0, &p), 0);
    EXPECT_EQ(devlink_resource_register(dl, "b", 10, 1, 0, &p), -EINVAL) << "the id is used";
    EXPECT_EQ(devlink_resource_register(dl, "c", 10, 2, 9, &p), -EINVAL) << "no parent 9";
    u64 size;
    // Id 2 was refused just above for its missing parent, and a refused registration must leave no
    // entry behind.
    EXPECT_EQ(devlink_resource_size_get(dl, 2, &size), -EINVAL) << "nothing was registered";
    devlink_resource_size_params zero = {0, 100, 0, 0};
    EXPECT_EQ(devlink_resource_register(dl, "d", 10, 3, 0, &zero), -EINVAL)
        << "a granularity of 0 cannot be checked against";
}

TEST_F(ResourceTest, SizeChecksAndTheirTexts)
{
    devlink_resource_size_params p = {256, 1000, 128, 0};
    ASSERT_EQ(devlink_resource_register(dl, "r", 512, 1, 0, &p), 0);
    // The limits are 256 to 1000 in steps of 128. 1024 is 8 * 128, so only the maximum refuses it,
    // and 128 is one whole step, so only the minimum does. 300 lies in range but leaves 44 over,
    // and 768 is 6 * 128 and passes.
    struct {
        u64 size;
        int err;
        const char* text;
    } cases[] = {
        {1100, -EINVAL, "devlink: Wrong granularity"},  // also above the maximum: the later text wins
        {1024, -EINVAL, "devlink: Size larger than maximum"},
        {128, -EINVAL, "devlink: Size smaller than minimum"},
        {300, -EINVAL, "devlink: Wrong granularity"},
        {768, 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string text;
        EXPECT_EQ(set(1, c.size, &text), c.err);
        // Success has to leave the text empty.
        EXPECT_EQ(text, c.text);
    }
    // 256 would pass the size checks of resource 1, so the refusal comes from the unknown id.
    EXPECT_EQ(set(7, 256), -EINVAL) << "no such resource";
    auto r = dl_request(DL_CMD_RESOURCE_SET);
    handle(r);
    EXPECT_EQ(ack(r), -EINVAL) << "no id or size";
}

TEST_F(ResourceTest, ChildLargerThanItsParentInvalidatesTheParent)
{
    devlink_resource_size_params p = {0, 1000, 1, 0};
    ASSERT_EQ(devlink_resource_register(dl, "top", 100, 1, 0, &p), 0);
    ASSERT_EQ(devlink_resource_register(dl, "left", 40, 2, 1, &p), 0);
    ASSERT_EQ(devlink_resource_register(dl, "right", 40, 3, 1, &p), 0);
    // 40 + 40 = 80 fits into the parent's 100.
    EXPECT_EQ(devlink_resources_validate(dl), 0);
    // The change itself is accepted, since 70 is within the child's own limits. That the children
    // no longer fit shows up only in validation and in the dump's validity flag.
    EXPECT_EQ(set(2, 70), 0);
    EXPECT_EQ(devlink_resources_validate(dl), -EINVAL) << "70 + 40 > 100";
    auto d = dump();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0][DL_ATTR_RESOURCE_SIZE_VALID].at(0), 0);
    // 70 + 30 = 100 fills the parent exactly, which still counts as valid. No size has been
    // fetched by the driver yet, so validation works on the requested sizes.
    EXPECT_EQ(set(3, 30), 0);
    EXPECT_EQ(devlink_resources_validate(dl), 0) << "the sibling's change revalidates the parent";
    // Growing the parent keeps it valid too: the children need 100 of 200.
    EXPECT_EQ(set(1, 200), 0);
    EXPECT_EQ(devlink_resources_validate(dl), 0);
}

TEST_F(ResourceTest, DumpShowsTheNewSizeUntilTheDriverTakesIt)
{
    auto r = dl_request(DL_CMD_RESOURCE_DUMP);
    handle(r);
    EXPECT_EQ(ack(r), -EOPNOTSUPP) << "no resources";
    devlink_resource_size_params p = {0, 1000, 10, 0};
    ASSERT_EQ(devlink_resource_register(dl, "kvd", 500, 1, 0, &p), 0);
    ASSERT_EQ(devlink_resource_register(dl, "leaf", 100, 2, 1, &p), 0);
    // The getter receives the pointer registered with it and reads the count through it. The test
    // owns that allocation and frees it at the end.
    devlink_resource_occ_get_register(dl, 1, [](void* priv) -> u64 { return *static_cast<u64*>(priv); },
                                      new u64(42));
    auto d = dump();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(text(d[0][DL_ATTR_RESOURCE_NAME]), "kvd");
    EXPECT_EQ(dword(d[0][DL_ATTR_RESOURCE_SIZE]), 500u);
    EXPECT_EQ(dword(d[0][DL_ATTR_RESOURCE_OCC]), 42u);
    // Presence is tested with count(), because operator[] on a map would insert an empty entry for
    // a missing attribute.
    EXPECT_EQ(d[0].count(DL_ATTR_RESOURCE_SIZE_NEW), 0u);
    EXPECT_EQ(dword(d[0][DL_ATTR_RESOURCE_SIZE_GRAN]), 10u);
    EXPECT_EQ(d[0][DL_ATTR_RESOURCE_SIZE_VALID].at(0), 1);
    EXPECT_EQ(d[0].count(DL_ATTR_RESOURCE_LIST), 1u) << "its children";
    // 600 is within the maximum of 1000 and a multiple of 10. It is still pending after this call,
    // so the next dump lists it as the new size.
    EXPECT_EQ(set(1, 600), 0);
    d = dump();
    EXPECT_EQ(dword(d.at(0)[DL_ATTR_RESOURCE_SIZE_NEW]), 600u);
    u64 size = 0;
    // Reading the size is how the driver takes it over: the call returns the pending 600 and makes
    // it the current size, so the dump that follows has no new-size attribute.
    ASSERT_EQ(devlink_resource_size_get(dl, 1, &size), 0);
    EXPECT_EQ(size, 600u);
    d = dump();
    EXPECT_EQ(d.at(0).count(DL_ATTR_RESOURCE_SIZE_NEW), 0u);
    EXPECT_EQ(dword(d.at(0)[DL_ATTR_RESOURCE_SIZE]), 600u);
    // "kvd" is the sole top-level resource, so the first list entry is the right one. Its saved
    // pointer is freed while the registration still holds it, and no dump may run between the
    // delete and the unregister, as the getter would read freed memory.
    devlink_resource* kvd = container_of(dl->resource_list.next, &devlink_resource::list);
    delete static_cast<u64*>(kvd->occ_get_priv);
    devlink_resource_occ_get_unregister(dl, 1);
}

TEST_F(ResourceTest, ManyTopLevelResourcesSpanSeveralMessages)
{
    devlink_resource_size_params p = {0, 1000, 1, 0};
    std::vector<std::string> names;
    // The names are complete before the first registration, so no later push_back can move a
    // string whose c_str() has already been passed on.
    for (int i = 0; i < 200; i++)
        names.push_back("resource-number-" + std::to_string(i));
    // Ids start at 1 because 0 stands for "no parent".
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(devlink_resource_register(dl, names[size_t(i)].c_str(), 1, u64(i + 1), 0, &p), 0);
    auto r = dl_request(DL_CMD_RESOURCE_DUMP, 0);
    handle(r);
    // exchange() is used here because the closing NLMSG_DONE has to be seen as well. The request
    // carries no dump flag, yet the answer comes in several parts.
    auto all = exchange(r);
    ASSERT_GE(all.size(), 3u) << "at least two parts and NLMSG_DONE";
    EXPECT_EQ(all.back().hdr.msg_type, NLMSG_DONE);
    EXPECT_EQ(all.back().hdr.msg_flags & NLM_F_MULTI, NLM_F_MULTI);
    auto d = dump();
    // The exact count and the order of the names show that no resource is lost or repeated where
    // one message ends and the next begins.
    ASSERT_EQ(d.size(), 200u);
    for (size_t i = 0; i < 200; i++)
        EXPECT_EQ(text(d[i][DL_ATTR_RESOURCE_NAME]), names[i]);
}

}  // namespace
}  // namespace varnu::dltest
