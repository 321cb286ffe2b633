// /proc/net/sockstat, /proc/net/snmp and /proc/net/netstat of a namespace: which counter of
// which block is shown under which name, in which order and format.
//
// Readers take no lock: every value is read while the protocols go on counting, so one
// file's values need not agree with each other; each single counter is read whole.
#include <net/ipv4_proc.h>
// First: the IPv4 socket header's constants before the protocol-number header's macros.
#include <net/udp.h>
#include <net/tcp.h>

#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/raw.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/net.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

namespace varnu {


// Renders a namespace's protocol counters as text for three read-only proc files, and adds and
// removes those files with the namespace. A table pairs a printed name with a position in a
// counter block; put_names walks it for the heading line and a second loop walks it for the value
// line, so a column stays under its name while both use the same table. In the snmp file a group
// starts with the newline that ends the group before it and leaves its own last line open, so the
// groups depend on their order and snmp_file_show writes the closing newline.
const snmp_counter_name ip_counter_names[] = {
    {"InReceives", IP_CNT_IN_RECEIVES},
    {"InHdrErrors", IP_CNT_IN_HDR_ERRORS},
    {"InAddrErrors", IP_CNT_IN_ADDR_ERRORS},
    {"ForwDatagrams", IP_CNT_FORW_DATAGRAMS},
    {"InUnknownProtos", IP_CNT_IN_UNKNOWN_PROTOS},
    {"InDiscards", IP_CNT_IN_DISCARDS},
    {"InDelivers", IP_CNT_IN_DELIVERS},
    {"OutRequests", IP_CNT_OUT_REQUESTS},
    {"OutDiscards", IP_CNT_OUT_DISCARDS},
    {"OutNoRoutes", IP_CNT_OUT_NO_ROUTES},
    {"ReasmTimeout", IP_CNT_REASM_TIMEOUT},
    {"ReasmReqds", IP_CNT_REASM_REQDS},
    {"ReasmOKs", IP_CNT_REASM_OKS},
    {"ReasmFails", IP_CNT_REASM_FAILS},
    {"FragOKs", IP_CNT_FRAG_OKS},
    {"FragFails", IP_CNT_FRAG_FAILS},
    {"FragCreates", IP_CNT_FRAG_CREATES},
    {nullptr, 0},
};

// These positions index the same ip_counters block as ip_counter_names; the split only decides
// which file shows a counter. This list goes to the "IpExt:" lines of netstat, the other to the
// "Ip:" lines of snmp.
const snmp_counter_name ip_ext_counter_names[] = {
    {"InNoRoutes", IP_CNT_IN_NO_ROUTES},
    {"InTruncatedPkts", IP_CNT_IN_TRUNCATED_PKTS},
    {"InMcastPkts", IP_CNT_IN_MCAST_PKTS},
    {"OutMcastPkts", IP_CNT_OUT_MCAST_PKTS},
    {"InBcastPkts", IP_CNT_IN_BCAST_PKTS},
    {"OutBcastPkts", IP_CNT_OUT_BCAST_PKTS},
    {"InOctets", IP_CNT_IN_OCTETS},
    {"OutOctets", IP_CNT_OUT_OCTETS},
    {"InMcastOctets", IP_CNT_IN_MCAST_OCTETS},
    {"OutMcastOctets", IP_CNT_OUT_MCAST_OCTETS},
    {"InBcastOctets", IP_CNT_IN_BCAST_OCTETS},
    {"OutBcastOctets", IP_CNT_OUT_BCAST_OCTETS},
    {"InCsumErrors", IP_CNT_IN_CSUM_ERRORS},
    {"InNoECTPkts", IP_CNT_IN_NO_ECT_PKTS},
    {"InECT1Pkts", IP_CNT_IN_ECT1_PKTS},
    {"InECT0Pkts", IP_CNT_IN_ECT0_PKTS},
    {"InCEPkts", IP_CNT_IN_CE_PKTS},
    {"ReasmOverlaps", IP_CNT_REASM_OVERLAPS},
    {nullptr, 0},
};

// The positions are ICMP type numbers, not places in a block of their own. icmp_group_show uses
// the list for both directions: a plain position reads the received count, position + 0x100 the
// sent one. Type 0 is a real type (echo reply), so a loop has to stop at the null name and not at
// a zero position.
const snmp_counter_name icmp_type_names[] = {
    {"DestUnreachs", ICMP_MSG_UNREACHABLE},
    {"TimeExcds", ICMP_MSG_TIME_EXCEEDED},
    {"ParmProbs", ICMP_MSG_PARAM_PROBLEM},
    {"SrcQuenchs", ICMP_MSG_SOURCE_QUENCH},
    {"Redirects", ICMP_MSG_REDIRECT},
    {"Echos", ICMP_MSG_ECHO_REQUEST},
    {"EchoReps", ICMP_MSG_ECHO_REPLY},
    {"Timestamps", ICMP_MSG_TIMESTAMP},
    {"TimestampReps", ICMP_MSG_TIMESTAMP_REPLY},
    {"AddrMasks", ICMP_MSG_MASK_REQUEST},
    {"AddrMaskReps", ICMP_MSG_MASK_REPLY},
    {nullptr, 0},
};

// The value loop in snmp_file_show treats the MaxConn position as signed and the others as
// unsigned.
const snmp_counter_name tcp_counter_names[] = {
    {"RtoAlgorithm", TCP_CNT_RTO_ALGORITHM},
    {"RtoMin", TCP_CNT_RTO_MIN},
    {"RtoMax", TCP_CNT_RTO_MAX},
    {"MaxConn", TCP_CNT_MAX_CONN},
    {"ActiveOpens", TCP_CNT_ACTIVE_OPENS},
    {"PassiveOpens", TCP_CNT_PASSIVE_OPENS},
    {"AttemptFails", TCP_CNT_ATTEMPT_FAILS},
    {"EstabResets", TCP_CNT_ESTAB_RESETS},
    {"CurrEstab", TCP_CNT_CURR_ESTAB},
    {"InSegs", TCP_CNT_IN_SEGS},
    {"OutSegs", TCP_CNT_OUT_SEGS},
    {"RetransSegs", TCP_CNT_RETRANS_SEGS},
    {"InErrs", TCP_CNT_IN_ERRS},
    {"OutRsts", TCP_CNT_OUT_RSTS},
    {"InCsumErrors", TCP_CNT_IN_CSUM_ERRORS},
    {nullptr, 0},
};

// Shared by the "Udp:" and "UdpLite:" lines, so a row added here appears in both and needs its
// position to be valid in both counter blocks.
const snmp_counter_name udp_counter_names[] = {
    {"InDatagrams", UDP_CNT_IN_DATAGRAMS},
    {"NoPorts", UDP_CNT_NO_PORTS},
    {"InErrors", UDP_CNT_IN_ERRORS},
    {"OutDatagrams", UDP_CNT_OUT_DATAGRAMS},
    {"RcvbufErrors", UDP_CNT_RCVBUF_ERRORS},
    {"SndbufErrors", UDP_CNT_SNDBUF_ERRORS},
    {"InCsumErrors", UDP_CNT_IN_CSUM_ERRORS},
    {"IgnoredMulti", UDP_CNT_IGNORED_MULTI},
    {nullptr, 0},
};

// Positions 1 to 119 in order, except that the backlog coalescing counter (78) follows the
// receive-collapse counter (45).
const snmp_counter_name tcp_ext_counter_names[] = {
    {"SyncookiesSent", 1},
    {"SyncookiesRecv", 2},
    {"SyncookiesFailed", 3},
    {"EmbryonicRsts", 4},
    {"PruneCalled", 5},
    {"RcvPruned", 6},
    {"OfoPruned", 7},
    {"OutOfWindowIcmps", 8},
    {"LockDroppedIcmps", 9},
    {"ArpFilter", EXT_CNT_ARP_FILTER},
    {"TW", 11},
    {"TWRecycled", 12},
    {"TWKilled", 13},
    {"PAWSActive", 14},
    {"PAWSEstab", 15},
    {"DelayedACKs", 16},
    {"DelayedACKLocked", 17},
    {"DelayedACKLost", 18},
    {"ListenOverflows", 19},
    {"ListenDrops", 20},
    {"TCPHPHits", 21},
    {"TCPPureAcks", 22},
    {"TCPHPAcks", 23},
    {"TCPRenoRecovery", 24},
    {"TCPSackRecovery", 25},
    {"TCPSACKReneging", 26},
    {"TCPSACKReorder", 27},
    {"TCPRenoReorder", 28},
    {"TCPTSReorder", 29},
    {"TCPFullUndo", 30},
    {"TCPPartialUndo", 31},
    {"TCPDSACKUndo", 32},
    {"TCPLossUndo", 33},
    {"TCPLostRetransmit", 34},
    {"TCPRenoFailures", 35},
    {"TCPSackFailures", 36},
    {"TCPLossFailures", 37},
    {"TCPFastRetrans", 38},
    {"TCPSlowStartRetrans", 39},
    {"TCPTimeouts", 40},
    {"TCPLossProbes", 41},
    {"TCPLossProbeRecovery", 42},
    {"TCPRenoRecoveryFail", 43},
    {"TCPSackRecoveryFail", 44},
    {"TCPRcvCollapsed", 45},
    {"TCPBacklogCoalesce", 78},
    {"TCPDSACKOldSent", 46},
    {"TCPDSACKOfoSent", 47},
    {"TCPDSACKRecv", 48},
    {"TCPDSACKOfoRecv", 49},
    {"TCPAbortOnData", 50},
    {"TCPAbortOnClose", 51},
    {"TCPAbortOnMemory", 52},
    {"TCPAbortOnTimeout", 53},
    {"TCPAbortOnLinger", 54},
    {"TCPAbortFailed", 55},
    {"TCPMemoryPressures", 56},
    {"TCPMemoryPressuresChrono", 57},
    {"TCPSACKDiscard", 58},
    {"TCPDSACKIgnoredOld", 59},
    {"TCPDSACKIgnoredNoUndo", 60},
    {"TCPSpuriousRTOs", 61},
    {"TCPMD5NotFound", 62},
    {"TCPMD5Unexpected", 63},
    {"TCPMD5Failure", 64},
    {"TCPSackShifted", 65},
    {"TCPSackMerged", 66},
    {"TCPSackShiftFallback", 67},
    {"TCPBacklogDrop", 68},
    {"PFMemallocDrop", 69},
    {"TCPMinTTLDrop", 70},
    {"TCPDeferAcceptDrop", 71},
    {"IPReversePathFilter", EXT_CNT_IP_REVERSE_PATH_FILTER},
    {"TCPTimeWaitOverflow", 73},
    {"TCPReqQFullDoCookies", 74},
    {"TCPReqQFullDrop", 75},
    {"TCPRetransFail", 76},
    {"TCPRcvCoalesce", 77},
    {"TCPOFOQueue", 79},
    {"TCPOFODrop", 80},
    {"TCPOFOMerge", 81},
    {"TCPChallengeACK", 82},
    {"TCPSYNChallenge", 83},
    {"TCPFastOpenActive", 84},
    {"TCPFastOpenActiveFail", 85},
    {"TCPFastOpenPassive", 86},
    {"TCPFastOpenPassiveFail", 87},
    {"TCPFastOpenListenOverflow", 88},
    {"TCPFastOpenCookieReqd", 89},
    {"TCPFastOpenBlackhole", 90},
    {"TCPSpuriousRtxHostQueues", 91},
    {"BusyPollRxPackets", 92},
    {"TCPAutoCorking", 93},
    {"TCPFromZeroWindowAdv", 94},
    {"TCPToZeroWindowAdv", 95},
    {"TCPWantZeroWindowAdv", 96},
    {"TCPSynRetrans", 97},
    {"TCPOrigDataSent", 98},
    {"TCPHystartTrainDetect", 99},
    {"TCPHystartTrainCwnd", 100},
    {"TCPHystartDelayDetect", 101},
    {"TCPHystartDelayCwnd", 102},
    {"TCPACKSkippedSynRecv", 103},
    {"TCPACKSkippedPAWS", 104},
    {"TCPACKSkippedSeq", 105},
    {"TCPACKSkippedFinWait2", 106},
    {"TCPACKSkippedTimeWait", 107},
    {"TCPACKSkippedChallenge", 108},
    {"TCPWinProbe", 109},
    {"TCPKeepAlive", 110},
    {"TCPMTUPFail", 111},
    {"TCPMTUPSuccess", 112},
    {"TCPDelivered", 113},
    {"TCPDeliveredCE", 114},
    {"TCPAckCompressed", 115},
    {"TCPZeroWindowDrop", 116},
    {"TCPRcvQDrop", 117},
    {"TCPWqueueTooBig", 118},
    {"TCPFastOpenPassiveAltKey", 119},
    {nullptr, 0},
};
// The array length includes the null row, which takes the place of the unlisted position 0: 119
// names and the end marker make 120. A counter added to the enumeration without a row here, or the
// reverse, stops the build. Only the number of rows is checked, so a position listed twice in
// place of another would still compile.
static_assert(sizeof(tcp_ext_counter_names) / sizeof(tcp_ext_counter_names[0]) == EXT_CNT_COUNT);

namespace {

// Bit 0x100 of an index selects the direction and the low eight bits the type, so 0 to 0x1ff
// covers both sets of 256 types.
constexpr unsigned ICMP_MSG_SLOTS = 512;  // received types, then 0x100 + sent types
constexpr int ICMPMSG_RUN = 16;           // entries per pair of "IcmpMsg:" lines

// The space goes before each name, so the caller writes the group label without one and no blank
// trails the line. The prefix lands between the space and the name: "In" with "Echos" gives "
// InEchos".
void put_names(seq_file* seq, const snmp_counter_name* list, const char* prefix = "")
{
    for (; list->name; list++)
        seq_printf(seq, " %s%s", prefix, list->name);
}

// The message counter at `index` of the namespace's ICMP counters (null: none counted).
unsigned long icmp_msg_value(const icmp_counters* c, unsigned index)
{
    // A namespace without ICMP counters shows zeros in the "Icmp:" lines and gets no "IcmpMsg:"
    // lines, as those skip zero counts.
    if (!c)
        return 0;
    // Index 0x103 reads out_type[3], index 3 reads in_type[3]. The received side is not masked, so
    // the index has to stay below ICMP_MSG_SLOTS.
    return (unsigned long)(index & 0x100 ? READ_ONCE(c->out_type[index & 0xff]) : READ_ONCE(c->in_type[index]));
}

// The member pointer lets one null check serve all the totals of the block.
unsigned long icmp_field(const icmp_counters* c, u64 icmp_counters::*field)
{
    return c ? (unsigned long)READ_ONCE(c->*field) : 0;
}

void icmp_group_show(seq_file* seq, net_namespace* net)
{
    const icmp_counters* c = net->ipv4.icmp_stats;
    // The values below must follow this order by hand: three received totals, the received types,
    // two sent totals, the sent types. A heading moved here without its value shifts the columns
    // after it.
    seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
    put_names(seq, icmp_type_names, "In");
    seq_puts(seq, " OutMsgs OutErrors");
    put_names(seq, icmp_type_names, "Out");
    seq_printf(seq, "\nIcmp: %lu %lu %lu", icmp_field(c, &icmp_counters::in_msgs),
               icmp_field(c, &icmp_counters::in_errors), icmp_field(c, &icmp_counters::in_csum_errors));
    for (const snmp_counter_name* t = icmp_type_names; t->name; t++)
        seq_printf(seq, " %lu", icmp_msg_value(c, unsigned(t->position)));
    seq_printf(seq, " %lu %lu", icmp_field(c, &icmp_counters::out_msgs), icmp_field(c, &icmp_counters::out_errors));
    // Adding 0x100 turns the same type positions into indexes of the sent counters.
    for (const snmp_counter_name* t = icmp_type_names; t->name; t++)
        seq_printf(seq, " %lu", icmp_msg_value(c, 0x100 + unsigned(t->position)));
}

// Collects the nonzero message counters, received types first, and prints them in runs of up to
// ICMPMSG_RUN. With 20 nonzero counters the output is one pair of lines with 16 columns and a
// second pair with 4.
void icmpmsg_group_show(seq_file* seq, net_namespace* net)
{
    const icmp_counters* c = net->ipv4.icmp_stats;
    unsigned long values[ICMPMSG_RUN];
    u16 types[ICMPMSG_RUN];
    int count = 0;
    for (unsigned i = 0; i < ICMP_MSG_SLOTS; i++) {
        // The counter is read once and kept, because it can change meanwhile: the value tested
        // against zero is the value printed.
        unsigned long v = icmp_msg_value(c, i);
        if (!v)
            continue;
        types[count] = u16(i);
        values[count] = v;
        // Both arrays hold ICMPMSG_RUN entries, so a full run is printed and the count reset
        // before the next store could pass their end.
        if (++count == ICMPMSG_RUN) {
            icmpmsg_group_line_show(seq, values, types, count);
            count = 0;
        }
    }
    // Prints the remainder. If the nonzero counters fill the last run exactly, or there are none,
    // the count is 0 and the call prints nothing.
    icmpmsg_group_line_show(seq, values, types, count);
}

// `block` is indexed by the positions of udp_counter_names. The label is written twice because the
// heading and value lines each start with it.
void udp_group_show(seq_file* seq, const char* group, const u32* block)
{
    seq_printf(seq, "\n%s:", group);
    put_names(seq, udp_counter_names);
    seq_printf(seq, "\n%s:", group);
    for (const snmp_counter_name* n = udp_counter_names; n->name; n++)
        seq_printf(seq, " %lu", (unsigned long)READ_ONCE(block[n->position]));
}

}  // namespace

// Prints one pair of lines for the first `count` entries; types[i] and values[i] belong together.
// The types use the index form of icmp_msg_value: 0x103 is shown as "OutType3", 8 as "InType8".
void icmpmsg_group_line_show(seq_file* seq, const unsigned long* values, const u16* types, int count)
{
    // Without this check an empty run would leave two bare "IcmpMsg:" labels in the file.
    if (!count)
        return;
    seq_puts(seq, "\nIcmpMsg:");
    for (int i = 0; i < count; i++)
        seq_printf(seq, " %sType%u", types[i] & 0x100 ? "Out" : "In", unsigned(types[i] & 0xff));
    seq_puts(seq, "\nIcmpMsg:");
    for (int i = 0; i < count; i++)
        seq_printf(seq, " %lu", values[i]);
}

// The first group of the snmp file, hence no newline before its label. Its value line stays open
// for the next group to end.
void snmp_ip_group_show(seq_file* seq)
{
    net_namespace* net = seq_file_single_net(seq);
    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    put_names(seq, ip_counter_names);
    const ipv4_conf_values* all = net->ipv4.conf_all;
    // A namespace whose conf_all is null is reported as not forwarding.
    bool forwarding = all && ipv4_conf_get(all, IPV4_CONF_FORWARDING);
    // The Forwarding column follows the SNMP convention, in which 1 means forwarding and 2 not
    // forwarding; a plain 0 or 1 would be misread. These two columns are settings, not counters,
    // so they are written ahead of the table's values.
    seq_printf(seq, "\nIp: %d %d", forwarding ? 1 : 2, READ_ONCE(net->ipv4.sysctl_ip_default_ttl));
    for (const snmp_counter_name* n = ip_counter_names; n->name; n++)
        seq_printf(seq, " %llu", (unsigned long long)READ_ONCE(net->ipv4.ip_counters[n->position]));
}

int snmp_file_show(seq_file* seq, void*)
{
    net_namespace* net = seq_file_single_net(seq);
    snmp_ip_group_show(seq);
    icmp_group_show(seq, net);
    icmpmsg_group_show(seq, net);

    seq_puts(seq, "\nTcp:");
    put_names(seq, tcp_counter_names);
    seq_puts(seq, "\nTcp:");
    for (const snmp_counter_name* n = tcp_counter_names; n->name; n++) {
        u32 v = READ_ONCE(net->ipv4.tcp_counters[n->position]);
        // MaxConn may be negative: the stored 0xffffffff has to appear as -1. Going through s32
        // first extends the sign; widening the u32 directly would print 4294967295.
        if (n->position == TCP_CNT_MAX_CONN)
            seq_printf(seq, " %ld", long(s32(v)));
        else
            seq_printf(seq, " %lu", (unsigned long)v);
    }
    udp_group_show(seq, "Udp", net->ipv4.udp_counters);
    udp_group_show(seq, "UdpLite", net->ipv4.udplite_counters);
    seq_putc(seq, '\n');
    return 0;
}

int netstat_file_show(seq_file* seq, void*)
{
    net_namespace* net = seq_file_single_net(seq);
    seq_puts(seq, "TcpExt:");
    put_names(seq, tcp_ext_counter_names);
    seq_puts(seq, "\nTcpExt:");
    for (const snmp_counter_name* n = tcp_ext_counter_names; n->name; n++)
        seq_printf(seq, " %lu", (unsigned long)READ_ONCE(net->ipv4.ext_counters[n->position]));
    // Ends the "TcpExt:" value line and starts the second group, whose values come from the IP
    // block and are printed as 64-bit numbers.
    seq_puts(seq, "\nIpExt:");
    put_names(seq, ip_ext_counter_names);
    seq_puts(seq, "\nIpExt:");
    for (const snmp_counter_name* n = ip_ext_counter_names; n->name; n++)
        seq_printf(seq, " %llu", (unsigned long long)READ_ONCE(net->ipv4.ip_counters[n->position]));
    seq_putc(seq, '\n');
    return 0;
}

// The TCP counts beside the namespace's own are system-wide: orphans, allocated sockets and
// memory in pages.
int sockstat_file_show(seq_file* seq, void*)
{
    net_namespace* net = seq_file_single_net(seq);
    // Writes its part first, so its output stands above the protocol lines.
    socket_seq_show(seq, net);
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
               int(READ_ONCE(tcp_orphan_count)), int(atomic_read(&net->ipv4.tcp_death_row.tw_count)),
               int(READ_ONCE(tcp_sockets_allocated)), long(atomic_read(&tcp_memory_allocated)));
    // The in-use count belongs to this namespace, while the memory figure is read from a variable
    // shared by the whole system.
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
               READ_ONCE(udp_memory_allocated.counter));
    seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
    seq_printf(seq, "FRAG: inuse %u memory %lu\n", ipv4_frag_queue_count(net), ipv4_frag_mem_used(net));
    return 0;
}

// Creates the three files in the namespace's proc_net directory, which must exist by then. Either
// all three are there on return, or none and the result is -ENOMEM.
int ipv4_proc_files_init(net_namespace* net)
{
    if (!proc_create_net_single("sockstat", 0444, net->proc_net, sockstat_file_show, nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("netstat", 0444, net->proc_net, netstat_file_show, nullptr))
        goto out_sockstat;
    if (!proc_create_net_single("snmp", 0444, net->proc_net, snmp_file_show, nullptr))
        goto out_netstat;
    return 0;

// The labels undo in reverse order and fall through: a failure at "snmp" removes "netstat" and
// then "sockstat", a failure at "netstat" only "sockstat". A file added to the sequence needs its
// own label above these.
out_netstat:
    remove_proc_entry("netstat", net->proc_net);
out_sockstat:
    remove_proc_entry("sockstat", net->proc_net);
    return -ENOMEM;
}

// Assumes a successful init, after which all three files exist; a file added there must be removed
// here as well.
void ipv4_proc_files_exit(net_namespace* net)
{
    remove_proc_entry("snmp", net->proc_net);
    remove_proc_entry("netstat", net->proc_net);
    remove_proc_entry("sockstat", net->proc_net);
}

// Ties the files to the life of a namespace: init runs when one is set up, exit when it is torn
// down.
pernet_ops ipv4_proc_pernet_ops = {
    .init = ipv4_proc_files_init,
    .exit = ipv4_proc_files_exit,
};

}  // namespace varnu
