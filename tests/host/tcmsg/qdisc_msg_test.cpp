// Qdisc messages: create, replace, change, graft, delete and get with their errors and
// extended-ack texts; the announcement of a change; dumps with options and statistics, resumed
// across small buffers; fq_codel and size tables changed through messages.
#include "tc_fixture.h"

#include <host_kmod.h>
#include <net/codel.h>
#include <net/sch_fq_codel.h>

namespace varnu::tctest {
namespace {

// Sends qdisc requests over real ROUTE sockets to devices made for each case, then checks the
// acknowledged error and its text, what a dump or a listening socket reports, and in places the
// device's own structures. Single-request cases are table rows of steps: `build` turns a step into
// a request, and the fixture's `ack` adds the acknowledgement flag and sends it. The later tests
// chain requests on one device, each relying on the state left by the one before, so their order
// matters.
constexpr u32 ROOT = TC_HANDLE_ROOT;
// Packs the major number into the upper 16 bits and the minor into the lower: H(1, 5) is
// 0x00010005. A discipline's own handle has minor 0, so H(1) is 0x00010000.
constexpr u32 H(u32 maj, u32 min = 0) { return (maj << 16) | min; }

// One request without its device index, because the table is written before the row's device
// exists; `build` supplies the index.
struct step {
    u16 type;
    u16 flags;
    u32 handle;
    u32 parent;
    // Null leaves TCA_KIND out of the message, as the deletes, the gets and some changes do.
    const char* kind;
    int attr = 0;               // one more attribute, 0 for none
    std::vector<u8> attr_data;  // its payload
};

// Leaves the request open, without calling done(): `ack` still has to patch NLM_F_ACK into the
// header bytes before it finishes the message.
request build(const step& st, int ifindex)
{
    request r = tc_request(st.type, st.flags, ifindex, st.handle, st.parent);
    if (st.kind)
        r.str(TCA_KIND, st.kind);
    // Type 0 marks the absence of an attribute, so a step cannot send an attribute numbered 0. The
    // length comes from the vector, which lets a row send a payload of two bytes as easily as a
    // word.
    if (st.attr)
        r.attr(u16(st.attr), st.attr_data.data(), st.attr_data.size());
    return r;
}

// Copies the word in host byte order, so word_bytes(5) is a four-byte payload holding 5 as this
// machine stores it.
std::vector<u8> word_bytes(u32 v)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

using QdiscMsgTest = TcTest;

// Each row starts from a fresh device whose root is the default fq_codel (handle 0).
TEST_F(QdiscMsgTest, RequestTable)
{
    // The usual setup step. CREATE alone is enough here because the root it displaces is the
    // default one with handle 0; once H(1) sits there, a request for H(2) also needs REPLACE, or
    // it gets -EEXIST and pfifo stays.
    const step pfifo1 = {RTM_NEWQDISC, NLM_F_CREATE, H(1), ROOT, "pfifo"};
    struct row {
        const char* name;
        std::vector<step> setup;
        // The only step whose error may be non-zero. With parent 0 it names a discipline by handle
        // alone: a change of H(1) works that way, handle 0 is then refused with -EINVAL, and a
        // delete is refused even with a good handle because it needs the parent.
        step req;
        int err;
        // The empty string demands that no text came back, so a success, or an error without an
        // explanation, must not carry a stray message.
        const char* text;
        // Checked after failures as well as successes: a refused request has to leave both kind
        // and handle of the old root as they were.
        const char* root_kind;  // afterwards
        // 0 stands for the default root. 0x80010000 is the first automatic handle, which the row
        // gets by asking for handle 0.
        u32 root_handle;
    } rows[] = {
        {"pfifo root with an automatic handle", {}, {RTM_NEWQDISC, NLM_F_CREATE, 0, ROOT, "pfifo"}, 0, "", "pfifo",
         0x80010000},
        {"no create flag", {}, {RTM_NEWQDISC, 0, 0, ROOT, "pfifo"}, -ENOENT,
         "Qdisc not found. To create specify NLM_F_CREATE flag", "fq_codel", 0},
        {"minor handle", {}, {RTM_NEWQDISC, NLM_F_CREATE, H(1, 5), ROOT, "pfifo"}, -EINVAL, "Invalid minor handle",
         "fq_codel", 0},
        {"unknown kind", {}, {RTM_NEWQDISC, NLM_F_CREATE, H(1), ROOT, "nosuch"}, -ENOENT,
         "Specified qdisc kind is unknown", "fq_codel", 0},
        {"other handle without replace", {pfifo1}, {RTM_NEWQDISC, NLM_F_CREATE, H(2), ROOT, "bfifo"}, -EEXIST,
         "NLM_F_REPLACE needed to override", "pfifo", H(1)},
        {"replace the root", {pfifo1}, {RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, H(2), ROOT, "bfifo"}, 0, "",
         "bfifo", H(2)},
        {"exclusive on an existing root", {pfifo1}, {RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, H(1), ROOT, "pfifo"},
         -EEXIST, "Exclusivity flag on, cannot modify", "pfifo", H(1)},
        {"kind differs on change", {pfifo1}, {RTM_NEWQDISC, 0, H(1), ROOT, "bfifo"}, -EINVAL, "Invalid qdisc name",
         "pfifo", H(1)},
        {"change of the root by handle", {pfifo1}, {RTM_NEWQDISC, 0, H(1), 0, "pfifo", TCA_OPTIONS, word_bytes(7)},
         0, "", "pfifo", H(1)},
        {"zero handle without parent", {}, {RTM_NEWQDISC, 0, 0, 0, "pfifo"}, -EINVAL, "Handle cannot be zero",
         "fq_codel", 0},
        {"change of a missing handle", {}, {RTM_NEWQDISC, 0, H(7), 0, nullptr}, -ENOENT, "Specified qdisc not found",
         "fq_codel", 0},
        {"missing parent", {}, {RTM_NEWQDISC, NLM_F_CREATE, 0, H(5, 1), "pfifo"}, -ENOENT,
         "Failed to find specified qdisc", "fq_codel", 0},
        {"graft under a classless parent", {pfifo1}, {RTM_NEWQDISC, NLM_F_CREATE, H(2), H(1, 1), "pfifo"},
         -EOPNOTSUPP, "", "pfifo", H(1)},
        {"parent is the discipline itself", {pfifo1},
         {RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, H(1), H(1, 1), "pfifo"}, -ELOOP,
         "Qdisc parent/child loop detected", "pfifo", H(1)},
        {"change not supported", {{RTM_NEWQDISC, NLM_F_CREATE, H(1), ROOT, "blackhole"}},
         {RTM_NEWQDISC, 0, H(1), ROOT, nullptr, TCA_OPTIONS, word_bytes(1)}, -EINVAL,
         "Change operation not supported by specified qdisc", "blackhole", H(1)},
        {"ingress block index 0", {}, {RTM_NEWQDISC, NLM_F_CREATE, H(1), ROOT, "pfifo", TCA_INGRESS_BLOCK, word_bytes(0)},
         -EINVAL, "Ingress block index cannot be 0", "fq_codel", 0},
        {"ingress block sharing", {}, {RTM_NEWQDISC, NLM_F_CREATE, H(1), ROOT, "pfifo", TCA_INGRESS_BLOCK, word_bytes(5)},
         -EOPNOTSUPP, "Ingress block sharing is not supported", "fq_codel", 0},
        {"egress block sharing", {}, {RTM_NEWQDISC, NLM_F_CREATE, H(1), ROOT, "pfifo", TCA_EGRESS_BLOCK, word_bytes(5)},
         -EOPNOTSUPP, "Egress block sharing is not supported", "fq_codel", 0},
        {"bad rate parameters", {}, {RTM_NEWQDISC, NLM_F_CREATE, H(1), ROOT, "pfifo", TCA_RATE, {4, 1}}, -EINVAL,
         "Failed to generate new estimator", "fq_codel", 0},
        {"delete the root", {pfifo1}, {RTM_DELQDISC, 0, 0, ROOT, nullptr}, 0, "", "fq_codel", 0},
        {"delete the default root", {}, {RTM_DELQDISC, 0, 0, ROOT, nullptr}, -ENOENT,
         "Cannot delete qdisc with handle of zero", "fq_codel", 0},
        {"delete without a parent", {pfifo1}, {RTM_DELQDISC, 0, H(1), 0, nullptr}, -EINVAL, "Classid cannot be zero",
         "pfifo", H(1)},
        {"delete with another kind", {pfifo1}, {RTM_DELQDISC, 0, H(1), ROOT, "bfifo"}, -EINVAL, "Invalid qdisc name",
         "pfifo", H(1)},
        {"get with another handle", {pfifo1}, {RTM_GETQDISC, 0, H(2), ROOT, nullptr}, -EINVAL, "Invalid handle",
         "pfifo", H(1)},
        {"get of a missing handle", {}, {RTM_GETQDISC, 0, H(9), 0, nullptr}, -ENOENT,
         "Failed to find qdisc with specified handle", "fq_codel", 0},
        {"get under a missing parent", {}, {RTM_GETQDISC, 0, 0, H(9, 1), nullptr}, -ENOENT,
         "Failed to find qdisc with specified classid", "fq_codel", 0},
    };
    tc_socket s;
    // Gives each row its own device name: tq0, tq1 and so on.
    int n = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // SetUp resets the automatic handles once per test, not once per row. Resetting here keeps
        // the expected 0x80010000 independent of where a row stands in the table.
        tc_autohandle_reset_for_test();
        std::string name = "tq" + std::to_string(n++);
        net_device* dev = up_simeth(s, name.c_str());
        ASSERT_NE(dev, nullptr);
        // A setup step that fails ends the whole test, since the rest of the row would mean
        // nothing. The EXPECTs below let the following rows run.
        for (const step& st : c.setup)
            ASSERT_EQ(ack(s, build(st, dev->ifindex)), 0);
        std::string text;
        EXPECT_EQ(ack(s, build(c.req, dev->ifindex), &text), c.err);
        EXPECT_EQ(text, c.text);
        // Reads the root back through a dump instead of dev->qdisc, so the row also proves that
        // the reported state matches.
        std::optional<reply> root = root_of(s, dev->ifindex);
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(reply::text(tc_attrs(*root)[TCA_KIND]), c.root_kind);
        EXPECT_EQ(header_of(*root).tcm_handle, c.root_handle);
        // The next row builds its own pair. If an ASSERT leaves the loop early, the fixture's
        // TearDown makes this call instead.
        delete_links();
    }
}

// Requests that fail before any discipline is looked at.
TEST_F(QdiscMsgTest, HeaderDeviceAndPermission)
{
    tc_socket s;
    for (u16 type : {RTM_NEWQDISC, RTM_DELQDISC, RTM_GETQDISC}) {
        SCOPED_TRACE(type);
        std::string text;
        rtnl_link_header short_hdr{};  // 16 bytes: shorter than a tcmsg
        // Calls ack_of directly, with the flag already set, because tc_request would always build
        // a full tcmsg.
        EXPECT_EQ(s.ack_of(request(type, NLM_F_ACK, &short_hdr, sizeof(short_hdr)).done(), &text), -EINVAL);
        EXPECT_EQ(text, "Invalid header length");
        // Runs while the capabilities are still in place, so the missing device is the only thing
        // wrong with the request.
        EXPECT_EQ(ack(s, tc_request(type, 0, 999, H(1), ROOT)), -ENODEV);
        // Lives inside the loop body, so it ends with each pass and the next type's length and
        // device checks do not run under the emptied set.
        host::cred_scope creds;
        creds.playing.cap_effective = __cap_empty_set;
        // Index 1 has to be a device that exists although this test makes none: an unknown index
        // would give -ENODEV, and the get is expected to succeed.
        int err = ack(s, tc_request(type, 0, 1, 0, ROOT));
        if (type == RTM_GETQDISC)
            EXPECT_EQ(err, 0) << "anyone may ask";
        else
            EXPECT_EQ(err, -EPERM);
    }
}

// Replacing the default root sends one notification holding the old root's removal and the
// new root, flagged as a replacement; a get goes to the group too, and to the requester when
// it asks for an echo.
TEST_F(QdiscMsgTest, ChangesAreAnnouncedToTheTcGroup)
{
    tc_socket s;
    // Group numbers count from 1 while the mask's bits count from 0, hence the subtraction.
    route_socket monitor(1u << (RTGROUP_TC - 1));
    net_device* dev = up_simeth(s, "ann0");
    // Throws away whatever bringing up the pair announced, so that the count of two below covers
    // the replacement alone.
    monitor.drain();
    ASSERT_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_CREATE, dev->ifindex, 0, ROOT).str(TCA_KIND, "pfifo")), 0);
    std::vector<reply> heard = monitor.drain();
    // Has to be an ASSERT: the lines below index both entries.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].hdr.msg_type, RTM_DELQDISC);
    EXPECT_EQ(heard[0].hdr.msg_flags, 0);
    EXPECT_EQ(reply::text(tc_attrs(heard[0])[TCA_KIND]), "fq_codel");
    EXPECT_EQ(heard[1].hdr.msg_type, RTM_NEWQDISC);
    // The request carried CREATE but not REPLACE. The flag on the announcement reflects that an
    // old root was displaced, not what the sender asked for.
    EXPECT_EQ(heard[1].hdr.msg_flags, NLM_F_REPLACE);
    EXPECT_EQ(header_of(heard[1]).tcm_handle, 0x80010000u);
    EXPECT_EQ(header_of(heard[1]).tcm_parent, ROOT);
    EXPECT_EQ(header_of(heard[1]).tcm_ifindex, dev->ifindex);

    // Sent without `ack`, so no acknowledgement is requested and the echoed answer is the single
    // message the socket receives.
    ASSERT_GE(s.send(tc_request(RTM_GETQDISC, NLM_F_ECHO, dev->ifindex, 0, ROOT).done()), 0);
    std::vector<reply> got = s.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.msg_type, RTM_NEWQDISC);
    EXPECT_EQ(reply::text(tc_attrs(got[0])[TCA_KIND]), "pfifo");
    // The pfifo was created without options, so its limit comes from the device's transmit queue
    // length.
    EXPECT_EQ(record_of<tc_fifo_options>(tc_attrs(got[0])[TCA_OPTIONS]).limit, dev->tx_queue_len);
    // Exactly one: the get's own announcement, since the earlier messages were drained above.
    EXPECT_EQ(monitor.drain().size(), 1u);
}

// simeth's root is fq_codel with its options; a root reports its counters in the statistics
// nest and in the flat compatibility records.
TEST_F(QdiscMsgTest, DumpShowsRootsWithOptionsAndStatistics)
{
    tc_socket s;
    net_device* dev = up_simeth(s, "dmp0");
    Qdisc* root = dev->qdisc;
    // The counters are written straight into the live discipline so that the dump has known values
    // to show. This one needs more than 32 bits; cut to 32 it would read 3197704724, so a narrowed
    // field fails the test.
    root->bstats.bytes = 123456789012ull;
    root->bstats.packets = 5;
    root->qstats.drops = 3;
    root->qstats.overlimits = 2;

    std::optional<reply> r = root_of(s, dev->ifindex);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.msg_flags & NLM_F_MULTI, NLM_F_MULTI);
    // Indexing these maps inserts an empty vector for a missing attribute, so an absent one shows
    // up as a failed comparison or size check. Where absence itself is expected, count() is used
    // instead.
    auto a = tc_attrs(*r);
    EXPECT_EQ(reply::text(a[TCA_KIND]), "fq_codel");
    EXPECT_EQ(a[TCA_HW_OFFLOAD], std::vector<u8>{0});
    auto opt = reply::attrs_in(a[TCA_OPTIONS].data(), a[TCA_OPTIONS].size());
    // Target and interval lose a little because CoDel keeps time in units of 1024 ns: 5000 us is
    // 5000000 ns, or 4882 whole units, which is 4999168 ns and reads back as 4999 us. In the same
    // way 100000 us comes back as 99999.
    const std::map<int, u32> want_opts = {
        {TCA_FQ_CODEL_TARGET, 4999},  {TCA_FQ_CODEL_LIMIT, 10240},          {TCA_FQ_CODEL_INTERVAL, 99999},
        {TCA_FQ_CODEL_ECN, 1},        {TCA_FQ_CODEL_QUANTUM, 1514},         {TCA_FQ_CODEL_DROP_BATCH_SIZE, 64},
        {TCA_FQ_CODEL_MEMORY_LIMIT, 4u << 20}, {TCA_FQ_CODEL_FLOWS, 1024},
    };
    std::map<int, u32> got_opts;
    for (auto& [type, v] : opt)
        got_opts[type] = reply::word(v);
    // Comparing whole maps also catches an option that should not be there, which looking up each
    // expected one would miss.
    EXPECT_EQ(got_opts, want_opts) << "no CE threshold while it is off";

    auto st = reply::attrs_in(a[TCA_STATS2].data(), a[TCA_STATS2].size());
    auto basic = record_of<tc_basic_counters>(st[TCA_STATS_BASIC]);
    EXPECT_EQ(basic.bytes, 123456789012ull);
    EXPECT_EQ(basic.packets, 5u);
    auto queue = record_of<tc_queue_counters>(st[TCA_STATS_QUEUE]);
    EXPECT_EQ(queue.drops, 3u);
    EXPECT_EQ(queue.overlimits, 2u);
    EXPECT_EQ(st.count(TCA_STATS_RATE_EST), 0u) << "no estimator, no rate";
    auto app = record_of<tc_fq_codel_app_stats>(st[TCA_STATS_APP]);
    EXPECT_EQ(app.type, u32(TC_FQ_CODEL_STATS_QDISC));
    auto compat = record_of<tc_compat_stats>(a[TCA_STATS]);
    EXPECT_EQ(compat.bytes, 123456789012ull);
    EXPECT_EQ(compat.packets, 5u);
    EXPECT_EQ(compat.drops, 3u);
    EXPECT_EQ(compat.overlimits, 2u);
    EXPECT_EQ(a[TCA_XSTATS], st[TCA_STATS_APP]) << "the compatibility copy of the application statistics";
}

// A dump read in small pieces continues at the same device and discipline: the same messages,
// in the same order, none twice.
TEST_F(QdiscMsgTest, DumpResumesAcrossSmallReads)
{
    tc_socket s;
    for (const char* name : {"res0", "res1", "res2", "res3", "res4"}) {
        net_device* dev = up_simeth(s, name);
        // A child table entry as well: an ingress discipline beside the root.
        ASSERT_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_CREATE, dev->ifindex, 0, TC_HANDLE_INGRESS)
                             .str(TCA_KIND, "pfifo")),
                  0);
    }
    // Reduces each message to what identifies it. The default roots share handle 0 and parent
    // ROOT, so the device index is what tells them apart; comparing vectors then checks order and
    // duplicates too.
    auto key = [](const std::vector<reply>& rs) {
        std::vector<std::tuple<int, u32, u32>> k;
        for (const reply& r : rs)
            k.emplace_back(header_of(r).tcm_ifindex, header_of(r).tcm_handle, header_of(r).tcm_parent);
        return k;
    };
    // A socket that never reads more than 3840 bytes gets dump buffers of that size.
    tc_socket small_reader;
    std::vector<size_t> whole_parts, small_parts;
    auto small = key(dump_qdiscs(small_reader, 3840, &small_parts));
    // Nothing changes between the two dumps, so a difference in the keys can only come from how
    // the dump was split and resumed.
    auto whole = key(dump_qdiscs(s, 1 << 17, &whole_parts));
    // Three per device name: the root of each end of the pair and the ingress discipline, so 5 * 3
    // = 15.
    EXPECT_EQ(whole.size(), 15u) << "five pairs and five ingress disciplines (lo is down here)";
    EXPECT_EQ(small, whole);
    // Proves that the small dump really was split further; without this, equal keys could mean
    // that resuming was never exercised.
    EXPECT_GT(small_parts.size(), whole_parts.size());
    int ingress = 0;
    for (auto& [index, handle, parent] : whole)
        ingress += parent == TC_HANDLE_INGRESS && handle == 0xffff0000u;
    EXPECT_EQ(ingress, 5);
}

// fq_codel's options change through a message and read back through the dump; a bad option
// changes nothing.
TEST_F(QdiscMsgTest, FqCodelChangeThroughAMessage)
{
    tc_socket s;
    net_device* dev = up_simeth(s, "fqc0");
    auto create = tc_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, H(1), ROOT);
    create.str(TCA_KIND, "fq_codel").open(TCA_OPTIONS).word(TCA_FQ_CODEL_LIMIT, 500).close();
    ASSERT_EQ(ack(s, create), 0);

    // Without CREATE and without a kind, this changes the discipline already at H(1). The limit is
    // not mentioned and has to stay at 500.
    auto change = tc_request(RTM_NEWQDISC, 0, dev->ifindex, H(1), ROOT);
    change.open(TCA_OPTIONS).word(TCA_FQ_CODEL_TARGET, 2000).word(TCA_FQ_CODEL_CE_THRESHOLD, 1000).close();
    ASSERT_EQ(ack(s, change), 0);

    std::string text;
    auto bad_quantum = tc_request(RTM_NEWQDISC, 0, dev->ifindex, H(1), ROOT);
    // The quantum is one above the largest accepted value, 1048576. The limit of 9 beside it is
    // valid, so reading back 500 later shows that the options are checked before one of them is
    // applied.
    bad_quantum.open(TCA_OPTIONS).word(TCA_FQ_CODEL_QUANTUM, (1u << 20) + 1).word(TCA_FQ_CODEL_LIMIT, 9).close();
    EXPECT_EQ(ack(s, bad_quantum, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid quantum");
    // Parent 0 finds the discipline by handle alone. Its flow count was fixed when it was created,
    // so even a reasonable number is refused.
    auto flows = tc_request(RTM_NEWQDISC, 0, dev->ifindex, H(1), 0);
    flows.open(TCA_OPTIONS).word(TCA_FQ_CODEL_FLOWS, 16).close();
    EXPECT_EQ(ack(s, flows), -EINVAL) << "flows only at creation";

    // Read after both refusals, so one dump shows that the accepted change took effect and the
    // refused ones left no trace.
    std::optional<reply> r = root_of(s, dev->ifindex);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(header_of(*r).tcm_handle, H(1));
    auto a = tc_attrs(*r);
    auto opt = reply::attrs_in(a[TCA_OPTIONS].data(), a[TCA_OPTIONS].size());
    EXPECT_EQ(reply::word(opt[TCA_FQ_CODEL_LIMIT]), 500u);
    // The expected value goes through the same rounding as the stored one: 2000 us becomes 1953
    // units and reads back as 1999, and the 1000 us threshold below reads back as 999.
    EXPECT_EQ(reply::word(opt[TCA_FQ_CODEL_TARGET]), codel_time_to_us(us_to_codel_time(2000)));
    EXPECT_EQ(reply::word(opt[TCA_FQ_CODEL_CE_THRESHOLD]), codel_time_to_us(us_to_codel_time(1000)));
    EXPECT_EQ(reply::word(opt[TCA_FQ_CODEL_FLOWS]), 1024u);
}

// A size table given at creation is dumped (its base only); a change without one removes it,
// and a bad one is refused before anything is replaced.
TEST_F(QdiscMsgTest, SizeTableFollowsEachChange)
{
    tc_socket s;
    net_device* dev = up_simeth(s, "stb0");
    tc_sizespec spec{};
    spec.overhead = 24;
    // Handle, parent and kind stay the same; the flags decide the meaning. CREATE makes the
    // discipline, and 0 changes the one that is there.
    auto with_stab = [&](u16 flags, const tc_sizespec& sp) {
        auto r = tc_request(RTM_NEWQDISC, flags, dev->ifindex, H(1), ROOT);
        r.str(TCA_KIND, "pfifo").open(TCA_STAB).attr(TCA_STAB_BASE, &sp, sizeof(sp)).close();
        return r;
    };
    ASSERT_EQ(ack(s, with_stab(NLM_F_CREATE, spec)), 0);
    ASSERT_NE(dev->qdisc->stab, nullptr);
    EXPECT_EQ(dev->qdisc->stab->szopts.overhead, 24);
    std::optional<reply> r = root_of(s, dev->ifindex);
    ASSERT_TRUE(r.has_value());
    auto a = tc_attrs(*r);
    auto nest = reply::attrs_in(a[TCA_STAB].data(), a[TCA_STAB].size());
    EXPECT_EQ(record_of<tc_sizespec>(nest[TCA_STAB_BASE]).overhead, 24);
    // The table size in the spec is 0, so there are no entries to report beyond the base.
    EXPECT_EQ(nest.count(TCA_STAB_DATA), 0u);

    tc_sizespec bad = spec;
    // Announces four entries while with_stab sends only the base, which makes the table
    // incomplete.
    bad.tsize = 4;  // and no data
    std::string text;
    EXPECT_EQ(ack(s, with_stab(0, bad), &text), -EINVAL);
    EXPECT_EQ(text, "Size table data attribute is missing");
    ASSERT_NE(dev->qdisc->stab, nullptr) << "the old table stays";

    // Carries no attributes at all, and still counts as a change: leaving out the size table is
    // what removes it.
    ASSERT_EQ(ack(s, tc_request(RTM_NEWQDISC, 0, dev->ifindex, H(1), ROOT)), 0);
    EXPECT_EQ(dev->qdisc->stab, nullptr);
}

// A rate estimator given at creation shows in the dump's nest; a change replaces it, and a
// change whose rate the estimator refuses keeps the one running.
TEST_F(QdiscMsgTest, EstimatorFromCreationAndChange)
{
    tc_socket s;
    net_device* dev = up_simeth(s, "est0");
    // The first byte selects the interval and is stored plus 2: 0 gives intvl_log 2 and 1 gives 3,
    // each step doubling the interval. 9 is out of range.
    const u8 every_second[2] = {0, 1}, every_2s[2] = {1, 2}, bad[2] = {9, 1};
    auto with_rate = [&](u16 flags, const u8* rate) {
        auto r = tc_request(RTM_NEWQDISC, flags, dev->ifindex, H(1), ROOT);
        r.str(TCA_KIND, "pfifo").attr(TCA_RATE, rate, 2);
        return r;
    };
    ASSERT_EQ(ack(s, with_rate(NLM_F_CREATE, every_second)), 0);
    ASSERT_NE(dev->qdisc->rate_est, nullptr);
    EXPECT_EQ(dev->qdisc->rate_est->intvl_log, 2);
    std::optional<reply> r = root_of(s, dev->ifindex);
    ASSERT_TRUE(r.has_value());
    auto a = tc_attrs(*r);
    auto st = reply::attrs_in(a[TCA_STATS2].data(), a[TCA_STATS2].size());
    EXPECT_EQ(st[TCA_STATS_RATE_EST].size(), sizeof(tc_rate_est));
    EXPECT_EQ(st.count(TCA_STATS_RATE_EST64), 0u);

    // Set by hand to 256000, because without traffic the average would be zero and a carried-over
    // value could not be told from a fresh start.
    dev->qdisc->rate_est->avbps = 1000ull << 8;
    ASSERT_EQ(ack(s, with_rate(0, every_2s)), 0);
    ASSERT_NE(dev->qdisc->rate_est, nullptr);
    EXPECT_EQ(dev->qdisc->rate_est->intvl_log, 3);
    EXPECT_EQ(dev->qdisc->rate_est->avbps, 1000ull << 8) << "the replacement keeps the averages";
    // Differs from creation, where a refused rate fails the whole request, as the table's row for
    // bad rate parameters shows.
    EXPECT_EQ(ack(s, with_rate(0, bad)), 0) << "the estimator's refusal is not the change's";
    ASSERT_NE(dev->qdisc->rate_est, nullptr);
    EXPECT_EQ(dev->qdisc->rate_est->intvl_log, 3);
}

// A new ingress discipline takes the place of the one the ingress queue had: that one is
// announced as removed and released (the fixture's leak check sees it otherwise).
TEST_F(QdiscMsgTest, ReplacedIngressDisciplineIsReleased)
{
    tc_socket s;
    net_device* dev = up_simeth(s, "ing0");
    // Asks for H(3), but the ingress discipline gets 0xffff0000 regardless, so both requests
    // concern the same handle and differ only in kind.
    auto ingress = [&](const char* kind) {
        return tc_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, H(3), TC_HANDLE_INGRESS)
            .str(TCA_KIND, kind);
    };
    ASSERT_EQ(ack(s, ingress("pfifo")), 0);
    ASSERT_NE(dev->ingress_queue, nullptr);
    EXPECT_EQ(dev->ingress_queue->qdisc_saved->ops, &pfifo_qdisc_ops);
    EXPECT_EQ(dev->ingress_queue->qdisc_saved->handle, 0xffff0000u);
    // Opened after the first ingress discipline was created, so it hears only the replacement and
    // needs no drain beforehand.
    tc_socket monitor(1u << (RTGROUP_TC - 1));
    ASSERT_EQ(ack(s, ingress("bfifo")), 0);
    EXPECT_EQ(dev->ingress_queue->qdisc_saved->ops, &bfifo_qdisc_ops);
    // One reference, the queue's own: an extra one taken while grafting and not given back would
    // show here.
    EXPECT_EQ(refcount_read(&dev->ingress_queue->qdisc_saved->refcnt), 1);
    std::vector<reply> heard = monitor.drain();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].hdr.msg_type, RTM_DELQDISC);
    EXPECT_EQ(reply::text(tc_attrs(heard[0])[TCA_KIND]), "pfifo");
    EXPECT_EQ(heard[1].hdr.msg_type, RTM_NEWQDISC);
    EXPECT_EQ(heard[1].hdr.msg_flags, NLM_F_REPLACE);
}

// An unknown kind of a plausible length asks for the module "sch_KIND" with the lock dropped;
// a name too long for a kind asks for nothing.
TEST_F(QdiscMsgTest, UnknownKindAsksForItsModule)
{
    tc_socket s;
    net_device* dev = up_simeth(s, "mod0");
    // The counter is shared by the whole process, and another test that asks for an unknown kind
    // may have raised it already.
    host::module_requests = 0;
    EXPECT_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_CREATE, dev->ifindex, H(1), ROOT).str(TCA_KIND, "nosuch")),
              -ENOENT);
    EXPECT_EQ(host::module_requests, 1);
    EXPECT_STREQ(host::last_module_request, "sch_nosuch");
    EXPECT_FALSE(rtnl_is_locked()) << "taken again after the request and released with the request";
    // The name has 25 characters. The error is the same as before, so only the counter below tells
    // the two paths apart.
    EXPECT_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_CREATE, dev->ifindex, H(1), ROOT)
                         .str(TCA_KIND, "a_kind_of_sixteen_or_more")),
              -ENOENT);
    // Not reset since the first request, so 1 means that the second added nothing.
    EXPECT_EQ(host::module_requests, 1);
}

}  // namespace
}  // namespace varnu::tctest
