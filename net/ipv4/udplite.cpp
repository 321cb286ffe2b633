// UDP-Lite over IPv4: UDP with a checksum that may cover only the start of a datagram. The
// socket, send, receive, option, poll and /proc code are UDP's; this file holds the coverage
// rules, the protocol records and the start-up.
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/string.h>

namespace varnu {

// Plugs UDP-Lite into the shared UDP code by passing this table and IPPROTO_UDPLITE to UDP's
// receive and ICMP error handlers. Its sockets are ordinary udp_sock objects, marked by
// lite_flags. On output the length field of the UDP header carries the checksum coverage instead
// of the datagram length, and on input the same field is checked and copied into the packet's
// control block. Start-up fills the table first, since the records registered after it lead to it.
udp_socket_table udplite_table;
EXPORT_SYMBOL(udplite_table);

// Returns 0 to accept the coverage and 1 to refuse the packet; no sum is computed here. With
// skb->len 108, a field of 0 or 108 means full coverage, 20 means partial, and 5 or 200 is
// refused.
int udplite_checksum_init(skbuff* skb, udp_header* uh)
{
    if (!uh->check)
        return 1;  // the checksum is mandatory
    unsigned coverage = be16_to_cpu(uh->len);
    udp_skb_cb* cb = udp_cb(skb);
    if (coverage == 0 || coverage == skb->len)
        return 0;
    if (coverage < unsigned(UDP_HEADER_LEN) || coverage > skb->len)
        return 1;
    cb->partial_coverage = 1;
    cb->csum_coverage = u16(coverage);
    // A CSUM_COMPLETE sum spans the whole packet, so it cannot verify a checksum over just its
    // first part.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.ip_summed = CSUM_NONE;
    skb->hdr.csum_valid = 0;
    return 0;
}

u16 udplite_csum_outgoing(sock* sk, skbuff* skb, u32 saddr, u32 daddr)
{
    int len;
    u32 sum = udplite_coverage_sum(sk, skb, &len);
    u16 check = csum_fold(udp_pseudo_sum(saddr, daddr, u32(len), IPPROTO_UDPLITE, sum));
    // Zero on the wire means no checksum, which udplite_checksum_init refuses, so a computed 0
    // goes out as its ones' complement equal, 0xffff.
    return check ? check : 0xffff;
}

// Writes the header's length field and sums the covered bytes. The full length goes back through
// length for the pseudo-header: 108 bytes with a send coverage of 20 put 20 in the header, sum 20
// bytes and return 108.
u32 udplite_coverage_sum(sock* sk, skbuff* skb, int* length)
{
    udp_sock* up = udp_sk(sk);
    udp_header* uh = udp_hdr(skb);
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    int cscov = len;
    if ((up->lite_flags & UDPLITE_SEND_COVERAGE_SET) && len > up->lite_send_coverage) {
        uh->len = cpu_to_be16(up->lite_send_coverage);
        // A coverage of 0 is sent as 0 but means the whole datagram, so cscov keeps the full
        // length.
        if (up->lite_send_coverage)
            cscov = up->lite_send_coverage;
    } else {
        uh->len = cpu_to_be16(u16(len));
    }
    skb->hdr.ip_summed = CSUM_NONE;
    // The checksum field lies within the summed bytes and must be zero before the sum is taken.
    uh->check = 0;
    *length = len;
    return skb_checksum(skb, offset, cscov, 0);
}

int udplite_input(skbuff* skb) { return udp_input(skb, &udplite_table, IPPROTO_UDPLITE); }

int udplite_icmp_error(skbuff* skb, u32 info) { return udp_icmp_error(skb, info, &udplite_table); }

int udplite_sock_init(sock* sk)
{
    udp_init_sock(sk);
    // Assigned after udp_init_sock, so it replaces whatever that call left in the field.
    udp_sk(sk)->lite_flags = UDPLITE_SOCK;
    return 0;
}

void udplite_close_socket(sock* sk, long) { sk_common_release(sk); }

int udplite_hash_unsupported(sock*)
{
    panic("UDP-Lite: sockets are hashed only by binding\n");
}

proto udplite_prot = {
    .close = udplite_close_socket,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sock_init,
    .destroy = udp_sock_destroy,
    .setsockopt = udp_option_set,
    .getsockopt = udp_option_get,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_receive_message,
    .sendpage = udp_send_page,
    .hash = udplite_hash_unsupported,
    .unhash = udp_lib_unhash,
    .rehash = udp_rehash_for_address,
    .get_port = udp_v4_bind_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_rmem_min)),
    .obj_size = sizeof(udp_sock),
    .h = &udplite_table,
    .name = "UDP-Lite",
};
EXPORT_SYMBOL(udplite_prot);

const inet_protocol udplite_protocol = {
    .early_demux = nullptr,
    .early_demux_handler = nullptr,
    .handler = udplite_input,
    .err_handler = udplite_icmp_error,
    .no_policy = 1,
    .netns_ok = 1,
    .icmp_strict_tag_validation = 0,
};

inet_protosw_entry udplite_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .flags = PROTOSW_PERMANENT,
};

int udplite_proc_net_init(net_namespace* net)
{
    // A namespace without a /proc/net directory still counts as success; the exit function makes
    // the same test.
    if (!net->proc_net)
        return 0;
    if (!proc_create_net_data("udplite", 0444, net->proc_net, &udp_seq_ops, sizeof(udp_iter_state),
                              const_cast<udp_seq_afinfo*>(&udplite4_seq_afinfo)))
        return -ENOMEM;
    return 0;
}

void udplite_proc_net_exit(net_namespace* net)
{
    if (net->proc_net)
        remove_proc_entry("udplite", net->proc_net);
}

namespace {

pernet_ops udplite_pernet_ops = {
    .list = {},
    .init = udplite_proc_net_init,
    .pre_exit = nullptr,
    .exit = udplite_proc_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

// Only a table failure is returned to the caller; later ones are logged and give 0.
__init_text int udplite_start_up()
{
    int err = udp_table_init(&udplite_table, udp_hash_entries_setting(), "UDP-Lite");
    if (err)
        return err;
    if (proto_register(&udplite_prot, 1)) {
        pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
        return 0;
    }
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0) {
        // Undoes proto_register, so no protocol stays registered without its input handler.
        proto_unregister(&udplite_prot);
        pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
        return 0;
    }
    // Comes after the handler is in place, because this entry lets user space create the sockets.
    inet_register_protosw(&udplite_protosw);
    if (register_pernet_subsys(&udplite_pernet_ops))
        pr_err("UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
    return 0;
}

}  // namespace varnu
