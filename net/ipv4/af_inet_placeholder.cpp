// Stands in for the PF_INET family's kernel control sockets until the family's socket part is
// built: no socket can be made, so IGMP's autojoin socket is never there.
#include <net/inet_sock.h>
// PLACEHOLDER for the PF_INET socket family's calls that datagram building, raw and ping sockets
// use until the family is built: error queue, control messages, datagram connect and the IPv4
// socket options. Each refuses or does nothing. Deleted with the change that builds the family.
#include <net/ip_datagram.h>
#include <net/raw.h>
#include <varnu/errno.h>

namespace varnu {

int inet_ctl_sock_create(sock** result, unsigned short, unsigned short, unsigned char, net_namespace*)
{
    *result = nullptr;
    return -EOPNOTSUPP;
}

void ip_queue_local_error(sock*, int, u32, u16, u32) {}
void ip_queue_icmp_error(sock*, skbuff*, int, u16, u32, u8*) {}
int ip_read_error_queue(sock*, msg_header*, int, int*) { return -EOPNOTSUPP; }
void ip_cmsg_recv_offset(msg_header*, sock*, skbuff*, int, int) {}
int ip_parse_send_cmsgs(sock*, msg_header*, ip_tx_params*, bool) { return -EOPNOTSUPP; }
void ip_prepare_pktinfo(const sock*, skbuff*) {}
int inet_recv_error_queue(sock*, msg_header*, int, int*) { return -EOPNOTSUPP; }

int ip4_datagram_connect(sock*, sockaddr*, int) { return -EOPNOTSUPP; }
void ip4_datagram_release_cb(sock*) {}
int ip_setsockopt(sock*, int, int, char __user*, unsigned) { return -EOPNOTSUPP; }
int ip_getsockopt(sock*, int, int, char __user*, int __user*) { return -EOPNOTSUPP; }
int ip_router_alert_control(sock*, bool, void (*)(sock*)) { return -EOPNOTSUPP; }

// No range is known: the caller sees the empty range that admits nobody.
void inet_get_ping_group_range(net_namespace*, kgid_t* low, kgid_t* high)
{
    *low = kgid_t{1};
    *high = kgid_t{0};
}

}  // namespace varnu
