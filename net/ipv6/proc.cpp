// IPv6's statistics files: /proc/net/snmp6 of a namespace and /proc/net/dev_snmp6/<device>
// of every device with an IPv6 record. Which counter is shown under which name, in which
// order and format.
//
// Readers take no lock: each single counter is read whole while the protocols go on counting.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv4_proc.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <uapi/varnu/icmpv6.h>
#include <varnu/errno.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

// The IPv6 counters in the order of the file; the positions are those of the IP block.
const snmp_counter_name ipv6_counter_names[] = {
    {"Ip6InReceives", IP_CNT_IN_RECEIVES},
    {"Ip6InHdrErrors", IP_CNT_IN_HDR_ERRORS},
    {"Ip6InTooBigErrors", IP_CNT_IN_TOO_BIG_ERRORS},
    {"Ip6InNoRoutes", IP_CNT_IN_NO_ROUTES},
    {"Ip6InAddrErrors", IP_CNT_IN_ADDR_ERRORS},
    {"Ip6InUnknownProtos", IP_CNT_IN_UNKNOWN_PROTOS},
    {"Ip6InTruncatedPkts", IP_CNT_IN_TRUNCATED_PKTS},
    {"Ip6InDiscards", IP_CNT_IN_DISCARDS},
    {"Ip6InDelivers", IP_CNT_IN_DELIVERS},
    {"Ip6OutForwDatagrams", IP_CNT_FORW_DATAGRAMS},
    {"Ip6OutRequests", IP_CNT_OUT_REQUESTS},
    {"Ip6OutDiscards", IP_CNT_OUT_DISCARDS},
    {"Ip6OutNoRoutes", IP_CNT_OUT_NO_ROUTES},
    {"Ip6ReasmTimeout", IP_CNT_REASM_TIMEOUT},
    {"Ip6ReasmReqds", IP_CNT_REASM_REQDS},
    {"Ip6ReasmOKs", IP_CNT_REASM_OKS},
    {"Ip6ReasmFails", IP_CNT_REASM_FAILS},
    {"Ip6FragOKs", IP_CNT_FRAG_OKS},
    {"Ip6FragFails", IP_CNT_FRAG_FAILS},
    {"Ip6FragCreates", IP_CNT_FRAG_CREATES},
    {"Ip6InMcastPkts", IP_CNT_IN_MCAST_PKTS},
    {"Ip6OutMcastPkts", IP_CNT_OUT_MCAST_PKTS},
    {"Ip6InOctets", IP_CNT_IN_OCTETS},
    {"Ip6OutOctets", IP_CNT_OUT_OCTETS},
    {"Ip6InMcastOctets", IP_CNT_IN_MCAST_OCTETS},
    {"Ip6OutMcastOctets", IP_CNT_OUT_MCAST_OCTETS},
    {"Ip6InBcastOctets", IP_CNT_IN_BCAST_OCTETS},
    {"Ip6OutBcastOctets", IP_CNT_OUT_BCAST_OCTETS},
    {"Ip6InNoECTPkts", IP_CNT_IN_NO_ECT_PKTS},
    {"Ip6InECT1Pkts", IP_CNT_IN_ECT1_PKTS},
    {"Ip6InECT0Pkts", IP_CNT_IN_ECT0_PKTS},
    {"Ip6InCEPkts", IP_CNT_IN_CE_PKTS},
    {nullptr, 0},
};

// The names here are complete, since icmp6_block_show prints them as they stand. The type table
// below leaves out prefix and direction, which icmp6_msg_block_show puts in. The entry with a null
// name ends each walk, so a new row goes before it.
const snmp_counter_name icmp6_counter_names[] = {
    {"Icmp6InMsgs", ICMP6_CNT_IN_MSGS},
    {"Icmp6InErrors", ICMP6_CNT_IN_ERRORS},
    {"Icmp6OutMsgs", ICMP6_CNT_OUT_MSGS},
    {"Icmp6OutErrors", ICMP6_CNT_OUT_ERRORS},
    {"Icmp6InCsumErrors", ICMP6_CNT_IN_CSUM_ERRORS},
    {nullptr, 0},
};

// The ICMPv6 types that have a name; positions are the message types.
const snmp_counter_name icmp6_type_names[] = {
    {"DestUnreachs", ICMP6_MSG_DEST_UNREACH},
    {"PktTooBigs", ICMP6_MSG_PKT_TOOBIG},
    {"TimeExcds", ICMP6_MSG_TIME_EXCEED},
    {"ParmProblems", ICMP6_MSG_PARAMPROB},
    {"Echos", ICMP6_MSG_ECHO_REQUEST},
    {"EchoReplies", ICMP6_MSG_ECHO_REPLY},
    {"GroupMembQueries", ICMP6_MSG_MLD_QUERY},
    {"GroupMembResponses", ICMP6_MSG_MLD_REPORT},
    {"GroupMembReductions", ICMP6_MSG_MLD_DONE},
    {"RouterSolicits", ICMP6_MSG_ROUTER_SOLICIT},
    {"RouterAdvertisements", ICMP6_MSG_ROUTER_ADVERT},
    {"NeighborSolicits", ICMP6_MSG_NEIGHBOUR_SOLICIT},
    {"NeighborAdvertisements", ICMP6_MSG_NEIGHBOUR_ADVERT},
    {"Redirects", ICMP6_MSG_REDIRECT},
    {"MLDv2Reports", ICMP6_MSG_MLD2_REPORT},
    {nullptr, 0},
};

// Without a protocol prefix, because snmp6_file_show prints this one table twice, for "Udp6" and
// for "UdpLite6".
const snmp_counter_name udp6_counter_names[] = {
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

// A null block prints every line with 0 instead of leaving it out, so the set and order of lines
// do not depend on the block being there. The counters are 64 bits wide, hence %llu.
void ipv6_block_show(seq_file* seq, const ipv6_stats_block* b)
{
    for (const snmp_counter_name* n = ipv6_counter_names; n->name; n++)
        seq_printf(seq, "%-32s\t%llu\n", n->name, (unsigned long long)(b ? READ_ONCE(b->counters[n->position]) : 0));
}

// A null block gives zeros here too; these counters are unsigned long, hence %lu.
void icmp6_block_show(seq_file* seq, const icmp6_stats_block* b)
{
    for (const snmp_counter_name* n = icmp6_counter_names; n->name; n++)
        seq_printf(seq, "%-32s\t%lu\n", n->name, b ? READ_ONCE(b->counters[n->position]) : 0ul);
}

// Every named type in both directions, even when zero; then every counted slot by number.
void icmp6_msg_block_show(seq_file* seq, const icmp6_msg_stats_block* b)
{
    // No block, no lines at all: here, unlike in the other block printers, a reader cannot count
    // on the named lines.
    if (!b)
        return;
    // The block holds 256 slots for received types, then 256 for sent ones. An echo reply, type
    // 129, is counted at 129 when received and at 256 + 129 = 385 when sent.
    for (unsigned out = 0; out < 2; out++)
        for (const snmp_counter_name* n = icmp6_type_names; n->name; n++) {
            // The longest name made here, "Icmp6OutNeighborAdvertisements", has 30 characters and
            // fits with its terminator. A longer entry in icmp6_type_names would be cut by
            // snprintf and needs a larger buffer.
            char name[32];
            snprintf(name, sizeof(name), "Icmp6%s%s", out ? "Out" : "In", n->name);
            seq_printf(seq, "%-32s\t%lu\n", name, READ_ONCE(b->counters[out * 256 + unsigned(n->position)]));
        }
    // A named type with a count thus shows up a second time. Slot 385 has bit 0x100 set and 129 in
    // its low byte, so it prints as "Icmp6OutType129".
    for (unsigned slot = 0; slot < ICMP6_MSG_STATS_COUNT; slot++) {
        // Read once into a local, so that the value tested against zero is the value printed even
        // while the counter moves on.
        unsigned long v = READ_ONCE(b->counters[slot]);
        if (!v)
            continue;
        char name[32];
        snprintf(name, sizeof(name), "Icmp6%sType%u", slot & 0x100 ? "Out" : "In", slot & 0xff);
        seq_printf(seq, "%-32s\t%lu\n", name, v);
    }
}

// The block comes as a bare array of 32-bit counters indexed by the table's positions; null prints
// zeros. The caller's prefix is joined to each name in a 32-byte buffer, which bounds its length:
// "UdpLite6" with the longest suffix takes 20 characters.
void udp6_block_show(seq_file* seq, const char* prefix, const u32* block)
{
    for (const snmp_counter_name* n = udp6_counter_names; n->name; n++) {
        char name[32];
        snprintf(name, sizeof(name), "%s%s", prefix, n->name);
        seq_printf(seq, "%-32s\t%lu\n", name, (unsigned long)(block ? READ_ONCE(block[n->position]) : 0));
    }
}

}  // namespace

int snmp6_file_show(seq_file* seq, void*)
{
    // The file carries no private data; the namespace is found from the open file itself.
    net_namespace* n = seq_file_single_net(seq);
    ipv6_block_show(seq, n->ipv6.ipv6_stats);
    icmp6_block_show(seq, n->ipv6.icmp6_stats);
    icmp6_msg_block_show(seq, n->ipv6.icmp6_msg_stats);
    udp6_block_show(seq, "Udp6", n->ipv6.udp6_stats);
    udp6_block_show(seq, "UdpLite6", n->ipv6.udplite6_stats);
    return 0;
}

// The private pointer is the inet6_dev given by snmp6_proc_register_dev. It is used here without a
// null check or a reference taken, so the entry has to be removed before the record goes away.
int dev_snmp6_file_show(seq_file* seq, void*)
{
    const inet6_dev* idev = static_cast<const inet6_dev*>(seq->private_);
    seq_printf(seq, "%-32s\t%u\n", "ifIndex", unsigned(idev->net_dev->ifindex));
    ipv6_block_show(seq, idev->stats);
    icmp6_block_show(seq, idev->icmp6_stats);
    icmp6_msg_block_show(seq, idev->icmp6_msg);
    return 0;
}

namespace {

// Makes the namespace's file and then the directory for its devices. A failure leaves neither
// behind.
int ipv6_proc_net_init(net_namespace* n)
{
    if (!proc_create_net_single("snmp6", 0444, n->proc_net, snmp6_file_show, nullptr))
        return -ENOMEM;
    n->ipv6.proc_dev_snmp6 = proc_mkdir("dev_snmp6", n->proc_net);
    // Undo the file made above, since this function reports failure as a whole.
    if (!n->ipv6.proc_dev_snmp6) {
        remove_proc_entry("snmp6", n->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void ipv6_proc_net_exit(net_namespace* n)
{
    proc_remove(n->ipv6.proc_dev_snmp6);
    // Cleared so that snmp6_proc_register_dev answers -ENOENT from now on instead of using a
    // removed directory.
    n->ipv6.proc_dev_snmp6 = nullptr;
    remove_proc_entry("snmp6", n->proc_net);
}

pernet_ops ipv6_proc_pernet_ops = {
    .init = ipv6_proc_net_init,
    .exit = ipv6_proc_net_exit,
};

}  // namespace

// Makes the device's file under its present name and remembers the entry in the record for the
// later removal. Without a record or device the answer is -EINVAL, and on every failure
// snmp6_entry stays as it was.
int snmp6_proc_register_dev(inet6_dev* idev)
{
    if (!idev || !idev->net_dev)
        return -EINVAL;
    net_namespace* n = netdev_namespace(idev->net_dev);
    // No directory means that the namespace's init has not run or its exit already has.
    if (!n->ipv6.proc_dev_snmp6)
        return -ENOENT;
    proc_dir_entry* entry =
        proc_create_single_data(idev->net_dev->name, 0444, n->ipv6.proc_dev_snmp6, dev_snmp6_file_show, idev);
    if (!entry)
        return -ENOMEM;
    idev->snmp6_entry = entry;
    return 0;
}

// By the entry itself, not by name: the device may have been renamed since the entry was made.
void snmp6_proc_unregister_dev(inet6_dev* idev)
{
    // A record whose registration failed may come here as well. Clearing the pointer makes a
    // second call do nothing.
    if (idev->snmp6_entry) {
        proc_remove(idev->snmp6_entry);
        idev->snmp6_entry = nullptr;
    }
}

// Registers the pair of namespace hooks; the per-device files are added separately through
// snmp6_proc_register_dev.
int ipv6_proc_init() { return register_pernet_subsys(&ipv6_proc_pernet_ops); }
void ipv6_proc_exit() { unregister_pernet_subsys(&ipv6_proc_pernet_ops); }

}  // namespace varnu
