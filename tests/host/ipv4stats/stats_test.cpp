// The statistics files' texts: "snmp" (Ip with forwarding and TTL, Icmp, the IcmpMsg runs of
// sixteen, Tcp with its signed MaxConn, Udp, UdpLite), "netstat" (TcpExt in its print order,
// IpExt) and "sockstat", over the initial namespace with chosen counters.
#include "../netpath/netpath_fixture.h"

#include <sstream>
#include <string>
#include <vector>

#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ipv4_proc.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <varnu/seq_file.h>

namespace varnu::ipv4statstest {
namespace {

using Show = int (*)(seq_file*, void*);

// getline() drops the newline and gives no extra entry for text that ends in one, so a missing
// final newline cannot be seen in the result. The cases that care check text.back() for it.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// The value under `name` in a group's pair of lines (names line at `at`).
std::string value_of(const std::vector<std::string>& lines, size_t at, const std::string& name)
{
    // Names and values pair up by position, with the group's prefix as word 0 of both lines; the
    // search starts at 1 to step over it. at() throws if the pair is not there.
    std::vector<std::string> n = words(lines.at(at)), v = words(lines.at(at + 1));
    EXPECT_EQ(n.size(), v.size()) << lines[at];
    EXPECT_EQ(n[0], v[0]);
    for (size_t i = 1; i < n.size() && i < v.size(); i++)
        if (n[i] == name)
            return v[i];
    ADD_FAILURE() << name << " not in " << lines[at];
    return "";
}

// Points init_net at counter blocks held in the fixture and clears the namespace's counter arrays,
// so a case sees only what it sets. show() then runs a file's show function over that state.
class StatsFiles : public nettest::NetpathTest {
protected:
    icmp_counters icmp{};
    ipv4_conf_values all{};
    icmp_counters* saved_icmp = nullptr;
    ipv4_conf_values* saved_all = nullptr;
    int saved_ttl = 0;

    void SetUp() override
    {
        NetpathTest::SetUp();
        ipv4_net_state& v4 = init_net.ipv4;
        saved_icmp = v4.icmp_stats;
        saved_all = v4.conf_all;
        saved_ttl = v4.sysctl_ip_default_ttl;
        v4.icmp_stats = &icmp;
        v4.conf_all = &all;
        v4.sysctl_ip_default_ttl = 64;
        memset(v4.ip_counters, 0, sizeof(v4.ip_counters));
        memset(v4.ext_counters, 0, sizeof(v4.ext_counters));
        memset(v4.tcp_counters, 0, sizeof(v4.tcp_counters));
        memset(v4.udp_counters, 0, sizeof(v4.udp_counters));
        memset(v4.udplite_counters, 0, sizeof(v4.udplite_counters));
    }

    void TearDown() override
    {
        ipv4_net_state& v4 = init_net.ipv4;
        // icmp and all die with the fixture while init_net lives on, so the pointers must go back
        // to the saved blocks here.
        v4.icmp_stats = saved_icmp;
        v4.conf_all = saved_all;
        v4.sysctl_ip_default_ttl = saved_ttl;
        memset(v4.ip_counters, 0, sizeof(v4.ip_counters));
        memset(v4.ext_counters, 0, sizeof(v4.ext_counters));
        memset(v4.tcp_counters, 0, sizeof(v4.tcp_counters));
        NetpathTest::TearDown();
    }

    static std::string show(Show fn)
    {
        std::vector<char> buf(16384, '\0');
        seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        // The namespace reaches the show function through private_.
        m.private_ = &init_net;
        EXPECT_EQ(fn(&m, nullptr), 0);
        // A completely full buffer also counts as text that did not fit, hence the strict
        // comparison.
        EXPECT_LT(m.count, m.size) << "the text did not fit";
        return std::string(buf.data(), m.count);
    }
};

TEST_F(StatsFiles, SnmpGroupsInOrderWithTheirValues)
{
    ipv4_net_state& v4 = init_net.ipv4;
    v4.ip_counters[IP_CNT_IN_RECEIVES] = 7;
    v4.ip_counters[IP_CNT_FRAG_CREATES] = 5000000000ull;  // beyond 32 bits
    v4.ip_counters[8] = 99;                                // position without a name
    icmp.in_msgs = 3;
    icmp.in_csum_errors = 2;
    icmp.out_errors = 4;
    // A per-type count shows up twice: type 8 received gives InEchos in the Icmp group and InType8
    // in IcmpMsg, and type 0 sent gives OutEchoReps and OutType0.
    icmp.in_type[ICMP_MSG_ECHO_REQUEST] = 11;
    icmp.out_type[ICMP_MSG_ECHO_REPLY] = 12;
    // MaxConn and InCsumErrors hold the same 32 bits here; the first prints signed as -1, the
    // second unsigned as 4294967295.
    v4.tcp_counters[TCP_CNT_MAX_CONN] = u32(-1);
    v4.tcp_counters[TCP_CNT_IN_CSUM_ERRORS] = 0xffffffffu;
    // Udp and UdpLite share their positions but count in separate arrays, so the 6 must appear
    // only in the Udp line and the 8 only in UdpLite's.
    v4.udp_counters[UDP_CNT_NO_PORTS] = 6;
    v4.udplite_counters[UDP_CNT_IGNORED_MULTI] = 8;

    std::string text = show(snmp_file_show);
    ASSERT_EQ(text.back(), '\n');
    ASSERT_NE(text.substr(text.size() - 2), "\n\n");
    std::vector<std::string> l = split_lines(text);
    // Six groups, each a names line and a values line. IcmpMsg is there only because per-type
    // counts were set; without them there would be ten lines.
    ASSERT_EQ(l.size(), 12u) << text;
    EXPECT_EQ(l[0],
              "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos "
              "InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs "
              "ReasmFails FragOKs FragFails FragCreates");
    // Forwarding reads 2 because the setting is 0. The 99 put at position 8 must not appear, and
    // FragCreates keeps its full 64-bit value.
    EXPECT_EQ(l[1], "Ip: 2 64 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5000000000");
    EXPECT_EQ(l[2],
              "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs "
              "InRedirects InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs "
              "OutErrors OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos "
              "OutEchoReps OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps");
    EXPECT_EQ(l[3], "Icmp: 3 0 2 0 0 0 0 0 11 0 0 0 0 0 0 4 0 0 0 0 0 0 12 0 0 0 0");
    EXPECT_EQ(l[4], "IcmpMsg: InType8 OutType0");
    EXPECT_EQ(l[5], "IcmpMsg: 11 12");
    EXPECT_EQ(l[6],
              "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
              "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors");
    EXPECT_EQ(l[7], "Tcp: 0 0 0 -1 0 0 0 0 0 0 0 0 0 0 4294967295");
    EXPECT_EQ(l[8], "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
                    "IgnoredMulti");
    EXPECT_EQ(l[9], "Udp: 0 6 0 0 0 0 0 0");
    EXPECT_EQ(l[10], "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors "
                     "InCsumErrors IgnoredMulti");
    EXPECT_EQ(l[11], "UdpLite: 0 0 0 0 0 0 0 8");
}

TEST_F(StatsFiles, ForwardingAndTtlOpenTheIpValues)
{
    // Forwarding prints as 2 for off and 1 for on, so a stored 5 must also come out as 1.
    struct {
        int forwarding, ttl;
        const char* start;
    } cases[] = {{0, 64, "Ip: 2 64 "}, {1, 64, "Ip: 1 64 "}, {5, 200, "Ip: 1 200 "}};
    for (const auto& c : cases) {
        ipv4_conf_set(&all, IPV4_CONF_FORWARDING, c.forwarding);
        init_net.ipv4.sysctl_ip_default_ttl = c.ttl;
        std::vector<std::string> l = split_lines(show(snmp_file_show));
        // rfind() with position 0 matches only at the start of the line.
        EXPECT_EQ(l.at(1).rfind(c.start, 0), 0u) << l[1];
    }
}

TEST_F(StatsFiles, IcmpMsgRunsOfSixteen)
{
    struct {
        // A pair of lines holds at most sixteen counts, so 17 of them split into 16 and 1, and
        // zero counts give no IcmpMsg lines at all.
        unsigned counted;
        std::vector<size_t> runs;
    } cases[] = {{0, {}}, {16, {16}}, {17, {16, 1}}, {40, {16, 16, 8}}};
    for (const auto& c : cases) {
        icmp = {};
        // Received types first, then sent ones from 0x100 on: the walk's order.
        for (unsigned i = 0; i < c.counted; i++) {
            // Each count gets its own value, i + 1, so a swapped or missing entry shows. Received
            // types are spaced by three to leave zero counts between them, which must be skipped:
            // i = 19 sets InType57 to 20, and i = 20 sets OutType0 to 21.
            if (i < 20)
                icmp.in_type[i * 3] = i + 1;
            else
                icmp.out_type[i - 20] = i + 1;
        }
        std::vector<std::string> l = split_lines(show(snmp_file_show));
        std::vector<size_t> runs;
        unsigned seen = 0;
        // The Ip and Icmp pairs take the first four entries, so the runs start at index 4. seen
        // keeps counting across runs: with 40 counts, the second run must go from InType48 to
        // InType57 and on from OutType0 to OutType11.
        for (size_t i = 4; i + 1 < l.size() && l[i].rfind("IcmpMsg:", 0) == 0; i += 2) {
            std::vector<std::string> names = words(l[i]), values = words(l[i + 1]);
            ASSERT_EQ(names.size(), values.size());
            for (size_t k = 1; k < names.size(); k++, seen++) {
                std::string want = seen < 20 ? "InType" + std::to_string(seen * 3)
                                             : "OutType" + std::to_string(seen - 20);
                EXPECT_EQ(names[k], want);
                EXPECT_EQ(values[k], std::to_string(seen + 1));
            }
            runs.push_back(names.size() - 1);
        }
        EXPECT_EQ(runs, c.runs) << c.counted;
        // The Tcp group follows the last run (or the Icmp values) directly.
        EXPECT_EQ(l.at(4 + 2 * c.runs.size()).rfind("Tcp: RtoAlgorithm", 0), 0u);
    }
}

TEST_F(StatsFiles, NetstatPrintsTcpExtThenIpExt)
{
    ipv4_net_state& v4 = init_net.ipv4;
    v4.ext_counters[EXT_CNT_ARP_FILTER] = 3;
    // The place in the array is not the place in print: position 78 prints as the 46th name,
    // TCPBacklogCoalesce, and position 46 prints right after it as TCPDSACKOldSent.
    v4.ext_counters[78] = 9;
    v4.ext_counters[46] = 10;
    v4.ext_counters[119] = 0xfffffffeu;
    v4.ip_counters[IP_CNT_IN_OCTETS] = 1ull << 40;
    v4.ip_counters[IP_CNT_REASM_OVERLAPS] = 2;
    std::string text = show(netstat_file_show);
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> l = split_lines(text);
    ASSERT_EQ(l.size(), 4u);
    std::vector<std::string> names = words(l[0]), values = words(l[1]);
    // The prefix and 119 names.
    ASSERT_EQ(names.size(), 120u);
    ASSERT_EQ(values.size(), 120u);
    EXPECT_EQ(names[0], "TcpExt:");
    EXPECT_EQ(names[1], "SyncookiesSent");
    EXPECT_EQ(names[45], "TCPRcvCollapsed");
    EXPECT_EQ(names[46], "TCPBacklogCoalesce");
    EXPECT_EQ(names[47], "TCPDSACKOldSent");
    EXPECT_EQ(names[119], "TCPFastOpenPassiveAltKey");
    EXPECT_EQ(value_of(l, 0, "ArpFilter"), "3");
    EXPECT_EQ(value_of(l, 0, "TCPBacklogCoalesce"), "9");
    EXPECT_EQ(value_of(l, 0, "TCPDSACKOldSent"), "10");
    EXPECT_EQ(value_of(l, 0, "TCPFastOpenPassiveAltKey"), "4294967294");
    EXPECT_EQ(value_of(l, 0, "TCPOFOQueue"), "0");
    EXPECT_EQ(l[2],
              "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts InOctets "
              "OutOctets InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets InCsumErrors InNoECTPkts "
              "InECT1Pkts InECT0Pkts InCEPkts ReasmOverlaps");
    // InOctets shows 1 << 40 in full, so IpExt prints 64-bit values. They come from the same
    // ip_counters array as the Ip group of "snmp".
    EXPECT_EQ(l[3], "IpExt: 0 0 0 0 0 0 1099511627776 0 0 0 0 0 0 0 0 0 0 2");
}

TEST_F(StatsFiles, SockstatLines)
{
    std::vector<std::string> l = split_lines(show(sockstat_file_show));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[0].rfind("sockets: used ", 0), 0u);
    EXPECT_EQ(l[1], "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0");
    // From here on only the start of each line is compared, which leaves the numbers open; the TCP
    // line above is compared whole.
    EXPECT_EQ(l[2].rfind("UDP: inuse ", 0), 0u);
    EXPECT_EQ(l[3].rfind("UDPLITE: inuse ", 0), 0u);
    EXPECT_EQ(l[4].rfind("RAW: inuse ", 0), 0u);
    EXPECT_EQ(l[5].rfind("FRAG: inuse ", 0), 0u);
}

}  // namespace
}  // namespace varnu::ipv4statstest
