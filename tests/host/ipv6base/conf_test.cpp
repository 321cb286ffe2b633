// The per-device IPv6 settings of "all" and "default": the files in their listed order and
// modes, the stored units, the range and secret rules, the forwarding switch with its netconf
// announcements, and netconf get and dump answers.
#include "ipv6base_fixture.h"

#include <net/rtnetlink.h>
#include <uapi/varnu/if_addr.h>

namespace varnu::ipv6basetest {
namespace {

using ConfTest = Ipv6BaseTest;
using values = std::vector<std::pair<int, s32>>;

// Names are gathered in table order and compared as one list, so a file that is added, dropped or
// moved fails the case even when its mode is right. Both "all" and "default" must show the same
// files.
TEST_F(ConfTest, DirectoriesListTheirFilesInOrderWithTheirModes)
{
    const std::vector<std::string> want = {
        "forwarding", "hop_limit", "mtu", "accept_ra", "accept_redirects", "autoconf", "dad_transmits",
        "router_solicitations", "router_solicitation_interval", "router_solicitation_max_interval",
        "router_solicitation_delay", "force_mld_version", "mldv1_unsolicited_report_interval",
        "mldv2_unsolicited_report_interval", "use_tempaddr", "temp_valid_lft", "temp_prefered_lft",
        "regen_max_retry", "max_desync_factor", "max_addresses", "accept_ra_defrtr", "accept_ra_min_hop_limit",
        "accept_ra_pinfo", "proxy_ndp", "accept_source_route", "mc_forwarding", "disable_ipv6", "accept_dad",
        "force_tllao", "ndisc_notify", "suppress_frag_ndisc", "accept_ra_from_local", "accept_ra_mtu",
        "stable_secret", "use_oif_addrs_only", "ignore_routes_with_linkdown", "drop_unicast_in_l2_multicast",
        "drop_unsolicited_na", "keep_addr_on_down", "seg6_enabled", "enhanced_dad", "addr_gen_mode",
        "disable_policy", "ndisc_tclass"};
    for (const ipv6_dev_settings* c : {all(), dflt()}) {
        std::vector<std::string> names;
        // The table ends at the entry whose procname is null.
        for (const sysctl_table* t = c->sysctl_handle->ctl_table_arg; t->procname; t++) {
            names.push_back(t->procname);
            // mc_forwarding can be read but not written, and stable_secret is open to its owner
            // alone. The other files are writable by the owner and readable by everybody.
            const unsigned mode = names.back() == "mc_forwarding" ? 0444 : names.back() == "stable_secret" ? 0600 : 0644;
            EXPECT_EQ(t->mode, mode) << t->procname;
        }
        EXPECT_EQ(names, want);
    }
}

TEST_F(ConfTest, BuiltInValuesShowInTheirUnits)
{
    struct shown {
        const char* name;
        const char* in_all;
        const char* in_default;
    };
    // Of these settings accept_dad is the one whose built-in value differs between the two
    // records: 0 in "all" and 1 in "default".
    const shown cases[] = {
        {"accept_dad", "0\n", "1\n"},
        {"router_solicitations", "-1\n", "-1\n"},
        {"router_solicitation_interval", "4\n", "4\n"},  // stored in ticks, shown in seconds
        {"router_solicitation_max_interval", "3600\n", "3600\n"},
        {"mldv1_unsolicited_report_interval", "10000\n", "10000\n"},  // shown in milliseconds
        {"mldv2_unsolicited_report_interval", "1000\n", "1000\n"},
        {"hop_limit", "64\n", "64\n"},
        {"mtu", "1280\n", "1280\n"},
        {"temp_valid_lft", "604800\n", "604800\n"},
        {"suppress_frag_ndisc", "1\n", "1\n"},
        {"enhanced_dad", "1\n", "1\n"},
        {"addr_gen_mode", "0\n", "0\n"},
    };
    for (const shown& c : cases) {
        EXPECT_EQ(read_file(all(), c.name), c.in_all) << c.name;
        EXPECT_EQ(read_file(dflt(), c.name), c.in_default) << c.name;
    }
    // The field holds 1000 while the file shows 4, which is 250 ticks to the second. Code that
    // reads the field directly gets ticks, not the number a user wrote.
    EXPECT_EQ(dflt()->router_solicitation_interval, 1000) << "4 s in ticks";
}

TEST_F(ConfTest, RangesRefuseValuesOutsideThem)
{
    struct write_case {
        const char* name;
        const char* text;
        int result;
    };
    // The cases probe the edges: hop_limit refuses 0 and 256 but takes 255, and
    // router_solicitations takes -1 but not -2. For each name the accepted write comes last, so
    // the checks after the loop see that value in the field.
    const write_case cases[] = {
        {"hop_limit", "0", -EINVAL},      {"hop_limit", "256", -EINVAL}, {"hop_limit", "255", 0},
        {"ndisc_tclass", "256", -EINVAL}, {"ndisc_tclass", "184", 0},    {"router_solicitations", "-2", -EINVAL},
        {"router_solicitations", "-1", 0}, {"mtu", "1279", -EINVAL},      {"mtu", "9000", 0},
        {"addr_gen_mode", "4", -EINVAL},  {"addr_gen_mode", "3", 0},
    };
    for (const write_case& c : cases)
        EXPECT_EQ(write_file(dflt(), c.name, c.text), c.result) << c.name << "=" << c.text;
    EXPECT_EQ(dflt()->hop_limit, 255);
    EXPECT_EQ(dflt()->ndisc_tclass, 184);
    EXPECT_EQ(dflt()->mtu, 9000) << "no upper limit without a device";
    EXPECT_EQ(dflt()->addr_gen_mode, 3u);
}

// In "all" the secret can be neither read nor written. In "default" it cannot be read until a
// valid address has been stored, and each of these refusals is -EIO.
TEST_F(ConfTest, StableSecretRules)
{
    EXPECT_EQ(read_file(all(), "stable_secret"), "error " + std::to_string(-EIO)) << "never readable in all";
    EXPECT_EQ(write_file(all(), "stable_secret", "2001:db8::1"), -EIO);
    EXPECT_EQ(read_file(dflt(), "stable_secret"), "error " + std::to_string(-EIO)) << "unset";
    EXPECT_EQ(write_file(dflt(), "stable_secret", "not an address"), -EIO);
    // A text that does not parse must leave the record unset, or a later reader would take a
    // half-stored value for a secret.
    EXPECT_FALSE(dflt()->stable_secret.initialized);
    ASSERT_EQ(write_file(dflt(), "stable_secret", "2001:db8::1:2"), 0);
    EXPECT_TRUE(dflt()->stable_secret.initialized);
    // The file shows the full form, eight groups of four digits, so the short text 2001:db8::1:2
    // does not come back as it was written.
    EXPECT_EQ(read_file(dflt(), "stable_secret"), "2001:0db8:0000:0000:0000:0000:0001:0002\n");
}

// The first heard() throws away what was announced before the case, so that the later counts cover
// the write alone.
TEST_F(ConfTest, ForwardingOfDefaultAnnouncesDefaultOnly)
{
    (void)heard();
    ASSERT_EQ(write_file(dflt(), "forwarding", "1"), 0);
    EXPECT_EQ(dflt()->forwarding, 1);
    EXPECT_EQ(all()->forwarding, 0);
    std::vector<shown_netconf> got = heard();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].values, (values{{NETCONF_ATTR_IFINDEX, NETCONF_INDEX_DEFAULT}, {NETCONF_ATTR_FORWARDING, 1}}));
    // The announcement follows a change between zero and non-zero. Going from 0 to 1 is announced,
    // while going from 1 to 2 leaves forwarding on and sends nothing.
    ASSERT_EQ(write_file(dflt(), "forwarding", "2"), 0);
    EXPECT_TRUE(heard().empty()) << "still non-zero: no change to announce";
}

TEST_F(ConfTest, ForwardingOfAllReachesDefaultAndAnnouncesBoth)
{
    (void)heard();
    // A successful change through "all" answers 1 here, where the same write to "default" answers
    // 0. A caller that takes any non-zero result for a failure would be wrong, as the stored
    // fields below show.
    EXPECT_EQ(write_file(all(), "forwarding", "1"), 1);
    EXPECT_EQ(all()->forwarding, 1);
    EXPECT_EQ(dflt()->forwarding, 1);
    std::vector<shown_netconf> got = heard();
    ASSERT_EQ(got.size(), 2u);
    // "default" is announced before "all", so a listener hears of the copied value first.
    EXPECT_EQ(got[0].index(), NETCONF_INDEX_DEFAULT);
    EXPECT_EQ(got[1].values, (values{{NETCONF_ATTR_IFINDEX, NETCONF_INDEX_ALL}, {NETCONF_ATTR_FORWARDING, 1}}));
}

TEST_F(ConfTest, LinkdownOfAllReachesDefault)
{
    (void)heard();
    // This switch works as forwarding does: the result is 1, the value is copied to "default", and
    // two messages go out with "default" first.
    EXPECT_EQ(write_file(all(), "ignore_routes_with_linkdown", "1"), 1);
    EXPECT_EQ(dflt()->ignore_routes_with_linkdown, 1);
    std::vector<shown_netconf> got = heard();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].values,
              (values{{NETCONF_ATTR_IFINDEX, NETCONF_INDEX_DEFAULT}, {NETCONF_ATTR_IGNORE_LINKDOWN, 1}}));
    EXPECT_EQ(got[1].index(), NETCONF_INDEX_ALL);
    // proxy_ndp is the contrast: the write answers 0 and just one message is sent, the one for
    // "all".
    ASSERT_EQ(write_file(all(), "proxy_ndp", "1"), 0);
    got = heard();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].values, (values{{NETCONF_ATTR_IFINDEX, NETCONF_INDEX_ALL}, {NETCONF_ATTR_PROXY_NEIGH, 1}}));
}

TEST_F(ConfTest, NetconfGetAndDump)
{
    // One setting is made non-zero first, so that the answer below is seen to carry the record's
    // present values and not simply zeros.
    ASSERT_EQ(write_file(dflt(), "proxy_ndp", "1"), 0);
    netconf_msg m{};
    m.family = 10;
    request get(RTM_NETCONF_GET, 0, &m, sizeof(m));
    s32 index = NETCONF_INDEX_DEFAULT;
    get.attr(NETCONF_ATTR_IFINDEX, &index, sizeof(index));
    ASSERT_GE(s().send(get.done()), 0);
    std::vector<shown_netconf> got = netconfs_in(s().drain());
    ASSERT_EQ(got.size(), 1u);
    // The request names the index and no particular setting, and the answer then holds the index
    // followed by all four values in this fixed order.
    EXPECT_EQ(got[0].values, (values{{NETCONF_ATTR_IFINDEX, NETCONF_INDEX_DEFAULT},
                                     {NETCONF_ATTR_FORWARDING, 0},
                                     {NETCONF_ATTR_MC_FORWARDING, 0},
                                     {NETCONF_ATTR_PROXY_NEIGH, 1},
                                     {NETCONF_ATTR_IGNORE_LINKDOWN, 0}}));

    struct bad_get {
        const char* name;
        s32 index;
        bool with_index;
    };
    // An absent index and an index without a device get the same error. The acknowledgement is
    // requested so that the error can be read with ack_of().
    for (const bad_get& c : {bad_get{"no index", 0, false}, bad_get{"no such device", 4242, true}}) {
        request r(RTM_NETCONF_GET, NLM_F_ACK, &m, sizeof(m));
        if (c.with_index)
            r.attr(NETCONF_ATTR_IFINDEX, &c.index, sizeof(c.index));
        EXPECT_EQ(s().ack_of(r.done()), -EINVAL) << c.name;
    }

    ASSERT_GE(s().send(request(RTM_NETCONF_GET, NLM_F_DUMP, &m, sizeof(m)).done()), 0);
    std::vector<shown_netconf> dumped = netconfs_in(s().drain());
    // The lower bound leaves room for entries of real devices, whose number the case does not fix.
    // What it does fix is the end of the dump, where "all" is followed by "default".
    ASSERT_GE(dumped.size(), 2u);
    EXPECT_EQ(dumped[dumped.size() - 2].index(), NETCONF_INDEX_ALL);
    EXPECT_EQ(dumped.back().index(), NETCONF_INDEX_DEFAULT);

    // The option stays on for the rest of the case and makes the header checks strict. A dump may
    // then carry nothing after its header, not even the index attribute that a single get needs.
    s().option(NLO_STRICT_GETS, 1);
    request strict(RTM_NETCONF_GET, NLM_F_DUMP, &m, sizeof(m));
    strict.attr(NETCONF_ATTR_IFINDEX, &index, sizeof(index));
    std::string text;
    EXPECT_EQ(s().ack_of(strict.done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv6: Invalid data after header in netconf dump request");
    // For a single get under the same option the index is allowed, but NETCONF_ATTR_FORWARDING is
    // a value for answers and is refused in a question. The message text tells this -EINVAL from
    // the one before.
    request extra(RTM_NETCONF_GET, NLM_F_ACK, &m, sizeof(m));
    extra.attr(NETCONF_ATTR_IFINDEX, &index, sizeof(index));
    s32 one = 1;
    extra.attr(NETCONF_ATTR_FORWARDING, &one, sizeof(one));
    EXPECT_EQ(s().ack_of(extra.done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv6: Unsupported attribute in netconf get request");
}

}  // namespace
}  // namespace varnu::ipv6basetest
