// IPv4's statistics files in every namespace's /proc/net: "sockstat", "netstat" and "snmp"
// (net/ipv4/ipv4_proc.cpp). Each read recomputes the text from the live counters.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct pernet_ops;
struct seq_file;

// A counter's name and its position in its block; a list ends with a null name and prints in
// its own order.
struct snmp_counter_name {
    const char* name;
    int position;
};

extern const snmp_counter_name ip_counter_names[];      // "Ip", IP block
extern const snmp_counter_name ip_ext_counter_names[];  // "IpExt", IP block
extern const snmp_counter_name icmp_type_names[];       // "Icmp": positions are message types
extern const snmp_counter_name tcp_counter_names[];     // "Tcp"
extern const snmp_counter_name udp_counter_names[];     // "Udp" and "UdpLite"
extern const snmp_counter_name tcp_ext_counter_names[];  // "TcpExt", extended block

int sockstat_file_show(seq_file* seq, void* v);
int netstat_file_show(seq_file* seq, void* v);
int snmp_file_show(seq_file* seq, void* v);
void snmp_ip_group_show(seq_file* seq);
// One pair of "IcmpMsg:" lines for `count` entries (nothing for none): each type is an index
// of the message counters (0x100 set: sent).
void icmpmsg_group_line_show(seq_file* seq, const unsigned long* values, const u16* types, int count);

// The namespace's three files: 0 or -ENOMEM (nothing left behind on failure).
[[nodiscard]] int ipv4_proc_files_init(net_namespace* net);
void ipv4_proc_files_exit(net_namespace* net);
// The two as per-namespace operations; IPv4 start-up registers them after the other IPv4
// /proc operations.
extern pernet_ops ipv4_proc_pernet_ops;

}  // namespace varnu
