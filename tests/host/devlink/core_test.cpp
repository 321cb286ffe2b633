// Devlink instances over the family: naming an instance, get and dump (resumed across
// passes), the instance notifications, reload with its failed flag, and the e-switch
// commands.
#include "dl_fixture.h"

#include <varnu/slab.h>

namespace varnu::dltest {
namespace {

// Drives the instance commands from the user's side: requests are built with dl_request, addressed
// with handle, and judged by their acknowledgement, their data messages and what the test driver
// recorded in dls. Cases about the kernel interface call devlink_alloc, devlink_register and
// devlink_free directly and look at the log or the monitor socket. Instances made with instance()
// are released by the fixture's TearDown, while one allocated by hand must be freed by its case.
// The driver operations are handed over as a pointer to the fixture's ops, so a slot cleared in
// the middle of a case takes effect on the next request.
TEST_F(DevlinkTest, FamilyIsResolvedByTheController)
{
    route_socket s(0, &init_net, NL_PROTO_GENERIC);
    genl_header g{GENL_CTRL_GET_FAMILY, 1, 0};
    rtnltest::request r(GENL_CTRL_ID, NLM_F_ACK, &g, sizeof(g));
    r.str(GENL_CTRL_ATTR_NAME, DL_GENL_NAME);
    // Empties the socket before anything is sent, so what the second drain returns belongs to this
    // request.
    std::vector<reply> got = fixup(s.drain());
    ASSERT_GE(s.send(r.done()), 0);
    got = fixup(s.drain());
    // NLM_F_ACK may add an acknowledgement after the reply, hence a lower bound and a look at the
    // first message only.
    ASSERT_GE(got.size(), 1u);
    ASSERT_EQ(got[0].hdr.msg_type, GENL_CTRL_ID);
    auto a = got[0].attrs();
    EXPECT_EQ(text(a[GENL_CTRL_ATTR_NAME]), "devlink");
    // The family id is a 16-bit attribute, so only the low half of the word is compared.
    EXPECT_EQ(word(a[GENL_CTRL_ATTR_ID]) & 0xffff, u32(devlink_nl_family.id));
    EXPECT_EQ(word(a[GENL_CTRL_ATTR_MAXATTR]), 137u);
}

TEST_F(DevlinkTest, NamingAnInstance)
{
    instance("dl0");
    struct {
        const char* name;
        const char* bus;
        const char* dev;
        int err;
    } cases[] = {
        {"both names", "tbus", "dl0", 0},
        {"bus name only", "tbus", nullptr, -EINVAL},
        {"device name only", nullptr, "dl0", -EINVAL},
        {"another bus", "pci", "dl0", -ENODEV},
        {"another device", "tbus", "dl1", -ENODEV},
    };
    // handle leaves out an attribute whose name is null. Half a name is a malformed request
    // (-EINVAL), while a complete pair that matches no instance is -ENODEV, even if one of the two
    // names is right.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = dl_request(DL_CMD_INSTANCE_GET);
        // handle takes the device first and the bus second, the reverse of the table's columns;
        // both are plain strings, so the compiler would not notice a swap.
        handle(r, c.dev, c.bus);
        EXPECT_EQ(ack(r), c.err);
    }
}

TEST_F(DevlinkTest, InstanceInAnotherNamespaceIsNotFound)
{
    instance("dl0");
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    {
        // The inner block closes this socket before put_net gives up the namespace it was opened
        // in.
        route_socket s(0, other, NL_PROTO_GENERIC);
        auto r = dl_request(DL_CMD_INSTANCE_GET);
        handle(r);
        ASSERT_GE(s.send(r.done()), 0);
        auto got = fixup(s.drain());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].error(), -ENODEV);
        auto d = dl_request(DL_CMD_INSTANCE_GET, NLM_F_DUMP);
        ASSERT_GE(s.send(d.done()), 0);
        got = fixup(s.drain());
        ASSERT_EQ(got.size(), 1u) << "a dump of another namespace holds no instance";
        EXPECT_EQ(got[0].hdr.msg_type, NLMSG_DONE);
    }
    put_net(other);
    // Releasing a namespace is finished by deferred work. The cleanup, the RCU callbacks and the
    // queued work are run here so that its memory is gone before the fixture checks for leaks.
    net_cleanup_batch();
    rcu_barrier();
    workqueue_host_run_pending();
}

TEST_F(DevlinkTest, GetRepliesWithTheInstanceMessage)
{
    instance("dl0");
    // Without NLM_F_ACK the reply is the only message. Sequence 7 differs from dl_request's
    // default of 1, so the check below proves that the request's number is echoed.
    auto r = dl_request(DL_CMD_INSTANCE_GET, 0, 7);
    handle(r);
    auto got = data(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(cmd_of(got[0]), DL_CMD_INSTANCE_NEW);
    EXPECT_EQ(got[0].hdr.msg_seq, 7u);
    EXPECT_EQ(got[0].hdr.msg_flags, 0);
    auto a = got[0].attrs();
    EXPECT_EQ(text(a[DL_ATTR_BUS_NAME]), "tbus");
    EXPECT_EQ(a[DL_ATTR_BUS_NAME].size(), 5u) << "with its NUL";
    EXPECT_EQ(text(a[DL_ATTR_DEV_NAME]), "dl0");
    // The flag is a one-byte attribute that is sent even while it is 0; a reader need not treat
    // its absence as "not failed".
    ASSERT_EQ(a[DL_ATTR_RELOAD_FAILED].size(), 1u);
    EXPECT_EQ(a[DL_ATTR_RELOAD_FAILED][0], 0);
}

// More instances than one dump message holds: every one comes exactly once, in
// registration order, over several passes.
TEST_F(DevlinkTest, DumpResumesWhereThePreviousPassStopped)
{
    std::vector<std::string> names;
    // Each name takes 32 bytes as an attribute (4 of header, 26 to 28 of text with the NUL, then
    // padding). With 20 bytes of headers, 12 for the bus name and 8 for the failed flag a message
    // is at least 72 bytes, so 150 instances need at least 10800.
    for (int i = 0; i < 150; i++)
        names.push_back("device-with-a-long-name-" + std::to_string(i));
    for (auto& n : names)
        instance(n.c_str());
    auto r = dl_request(DL_CMD_INSTANCE_GET, NLM_F_DUMP);
    ASSERT_GE(sock->send(r.done()), 0);
    std::vector<size_t> parts;
    auto got = fixup(sock->drain(1 << 17, &parts));
    EXPECT_GE(parts.size(), 2u) << "the dump needed more than one pass";
    std::vector<std::string> seen;
    for (reply& m : got) {
        if (m.hdr.msg_type == NLMSG_DONE)
            break;
        ASSERT_EQ(m.hdr.msg_type, u16(devlink_nl_family.id));
        EXPECT_EQ(m.hdr.msg_flags & NLM_F_MULTI, NLM_F_MULTI);
        EXPECT_EQ(cmd_of(m), DL_CMD_INSTANCE_NEW);
        seen.push_back(text(m.attrs()[DL_ATTR_DEV_NAME]));
    }
    // Comparing the whole lists catches an instance lost, repeated or moved where one pass ends
    // and the next begins.
    EXPECT_EQ(seen, names);
    EXPECT_EQ(got.back().hdr.msg_type, NLMSG_DONE);
}

TEST_F(DevlinkTest, RegistrationAndRemovalAreAnnounced)
{
    devices.emplace_back();
    device* d = &devices.back();
    d->init_name = "dl9";
    d->bus = &test_bus;
    // instance() would allocate and register in one go; here the state between the two steps is
    // examined. The record is not in the fixture's list either, so this case has to unregister and
    // free it.
    devlink* dl = devlink_alloc(&ops, 0);
    ASSERT_NE(dl, nullptr);
    EXPECT_TRUE(note_cmds().empty()) << "an allocated instance is invisible";
    ASSERT_EQ(devlink_register(dl, d), 0);
    // Reading the notifications also removes them, so the check after devlink_unregister sees the
    // removal alone.
    auto n = notes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(cmd_of(n[0]), DL_CMD_INSTANCE_NEW);
    // Port id and sequence are 0 because the message answers no request.
    EXPECT_EQ(n[0].hdr.msg_pid, 0u);
    EXPECT_EQ(n[0].hdr.msg_seq, 0u);
    EXPECT_EQ(text(n[0].attrs()[DL_ATTR_DEV_NAME]), "dl9");
    devlink_unregister(dl);
    EXPECT_EQ(note_cmds(), std::vector<u8>{DL_CMD_INSTANCE_DEL});
    devlink_free(dl);
}

TEST_F(DevlinkTest, AllocWithoutOperationsWarnsAndFails)
{
    EXPECT_EQ(devlink_alloc(nullptr, 0), nullptr);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
}

TEST_F(DevlinkTest, FreeWarnsForObjectsLeftBehind)
{
    devlink* dl = devlink_alloc(&ops, 0);
    ASSERT_NE(dl, nullptr);
    ASSERT_EQ(devlink_sb_register(dl, 0, 100, 1, 1, 1, 1), 0);
    // The pointer to the buffer is taken while the list head still exists; after devlink_free the
    // instance can no longer be used to find it.
    devlink_sb* sb = container_of(dl->sb_list.next, &devlink_sb::list);
    // Drops earlier log text, so a warning found below comes from devlink_free.
    log.clear();
    devlink_free(dl);
    EXPECT_NE(log.find("WARNING"), std::string::npos) << "the shared-buffer list was not empty";
    kfree(sb);  // what the forgetful driver left
}

TEST_F(DevlinkTest, PrivateAreaFollowsTheRecord)
{
    devlink* dl = devlink_alloc(&ops, 24);
    ASSERT_NE(dl, nullptr);
    // The two conversions must be exact inverses, since a driver may hold either pointer and ask
    // for the other.
    void* priv = devlink_priv(dl);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(priv) % 8, 0u);
    EXPECT_EQ(priv_to_devlink(priv), dl);
    memset(priv, 0xa5, 24);  // the whole area is the driver's (the sanitizer checks the bounds)
    devlink_free(dl);
}

// One step of the reload sequence: load_err is the answer of the driver's load, err the result the
// request must give, and failed_after the flag it must leave. Steps share one instance, so each
// starts from the flag of the step before.
struct reload_case {
    const char* name;
    bool has_ops;
    bool enabled;
    int load_err;
    int err;
    u8 failed_after;
    bool notified;
};

TEST_F(DevlinkTest, ReloadAndItsFailedFlag)
{
    devlink* dl = instance();
    // Discards the announcement of the registration, which would otherwise be counted in the first
    // step.
    note_cmds();
    auto reload = [&] {
        auto r = dl_request(DL_CMD_RELOAD);
        handle(r);
        return ack(r);
    };
    // Without the operations or with reload disabled nothing runs.
    EXPECT_EQ(reload(), -EOPNOTSUPP) << "reload not enabled";
    EXPECT_TRUE(dls.calls.empty());
    devlink_reload_enable(dl);
    // The order matters, as a notification goes out only when the flag changes: 0 to 1 notifies, 1
    // to 1 is quiet, 1 to 0 notifies, 0 to 0 is quiet.
    reload_case steps[] = {
        {"a failing load sets the flag and notifies", true, true, -EIO, -EIO, 1, true},
        {"a second failure notifies no more", true, true, -EIO, -EIO, 1, false},
        {"a good reload clears the flag and notifies", true, true, 0, 0, 0, true},
        {"a good reload after a good one is quiet", true, true, 0, 0, 0, false},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        dls.calls.clear();
        dls.load_err = s.load_err;
        EXPECT_EQ(reload(), s.err);
        // Both operations run in this order even when the load is going to fail; the failure is
        // known only after the unload.
        EXPECT_EQ(dls.calls, (std::vector<std::string>{"unload", "load"}));
        EXPECT_EQ(devlink_is_reload_failed(dl), s.failed_after != 0);
        auto n = notes();
        ASSERT_EQ(n.size(), s.notified ? 1u : 0u);
        if (s.notified) {
            EXPECT_EQ(cmd_of(n[0]), DL_CMD_INSTANCE_NEW);
            EXPECT_EQ(n[0].attrs()[DL_ATTR_RELOAD_FAILED].at(0), s.failed_after);
        }
    }
    // Reload needs both operations. The missing load is noticed before the unload runs, so the
    // driver is not taken down without a way to come back.
    ops.load_after_reload = nullptr;
    dls.calls.clear();
    EXPECT_EQ(reload(), -EOPNOTSUPP) << "the driver cannot load again";
    EXPECT_TRUE(dls.calls.empty());
}

TEST_F(DevlinkTest, ReloadRefusedWhileResourcesDoNotFit)
{
    devlink* dl = instance();
    devlink_reload_enable(dl);
    devlink_resource_size_params p = {0, 1000, 1, 0};
    ASSERT_EQ(devlink_resource_register(dl, "parent", 100, 1, 0, &p), 0);
    ASSERT_EQ(devlink_resource_register(dl, "child", 50, 2, 1, &p), 0);
    auto set = dl_request(DL_CMD_RESOURCE_SET);
    handle(set);
    // Resource 2 is the child of resource 1. Its new size of 200 exceeds the parent's 100, yet the
    // set request succeeds: the sizes are compared across the tree only when a reload is asked
    // for.
    u64 id = 2, size = 200;
    set.attr(DL_ATTR_RESOURCE_ID, &id, 8).attr(DL_ATTR_RESOURCE_SIZE, &size, 8);
    ASSERT_EQ(ack(set), 0);
    auto r = dl_request(DL_CMD_RELOAD);
    handle(r);
    std::string msg;
    EXPECT_EQ(ack(r, &msg), -EINVAL);
    EXPECT_EQ(msg, "devlink: resources size validation failed");
    EXPECT_TRUE(dls.calls.empty()) << "the driver was not unloaded";
}

TEST_F(DevlinkTest, EswitchGetAndSet)
{
    instance();
    dls.eswitch_mode = 1;
    dls.inline_mode = 2;
    auto g = dl_request(DL_CMD_ESWITCH_GET, 0);
    handle(g);
    auto got = data(g);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(cmd_of(got[0]), DL_CMD_ESWITCH_GET);
    // a.count is used for the encapsulation attribute because operator[] would create the missing
    // entry.
    auto a = got[0].attrs();
    EXPECT_EQ(word(a[DL_ATTR_ESWITCH_MODE]), 1u);
    EXPECT_EQ(a[DL_ATTR_ESWITCH_INLINE_MODE].at(0), 2);
    EXPECT_EQ(a.count(DL_ATTR_ESWITCH_ENCAP_MODE), 0u) << "the driver has no encapsulation getter";

    // The mode is applied, then the missing inline setter stops the request.
    auto s = dl_request(DL_CMD_ESWITCH_SET);
    handle(s);
    u16 mode = 3;
    s.attr(DL_ATTR_ESWITCH_MODE, &mode, 2).byte(DL_ATTR_ESWITCH_INLINE_MODE, 1);
    EXPECT_EQ(ack(s), -EOPNOTSUPP);
    // The request is not undone as a whole: the mode stays at 3 although the caller got an error.
    EXPECT_EQ(dls.eswitch_mode, 3);

    auto none = dl_request(DL_CMD_ESWITCH_SET);
    handle(none);
    // Forgets the mode change recorded above. A set request without any attribute then succeeds
    // and must leave the record empty.
    dls.calls.clear();
    EXPECT_EQ(ack(none), 0);
    EXPECT_TRUE(dls.calls.empty());
}

TEST_F(DevlinkTest, AdminCommandsNeedThePermission)
{
    instance();
    host::cred_scope scope;
    // The socket was opened in SetUp with full rights, so the refusal shows that this alone is not
    // enough. Reload is also not enabled on this instance, and -EPERM instead of -EOPNOTSUPP shows
    // that the permission is checked first.
    scope.unprivileged();
    auto r = dl_request(DL_CMD_RELOAD);
    handle(r);
    EXPECT_EQ(ack(r), -EPERM);
    auto g = dl_request(DL_CMD_INSTANCE_GET);
    handle(g);
    EXPECT_EQ(ack(g), 0) << "reading is open to everyone";
}

}  // namespace
}  // namespace varnu::dltest
