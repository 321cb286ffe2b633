// Stands in for the PF_INET family's kernel control sockets until the family's socket part is
// built: no socket can be made, so IGMP's autojoin socket is never there.
#include <net/inet_sock.h>
#include <varnu/errno.h>

namespace varnu {

int inet_ctl_sock_create(sock** result, unsigned short, unsigned short, unsigned char, net_namespace*)
{
    *result = nullptr;
    return -EOPNOTSUPP;
}
// PLACEHOLDER for the PF_INET family's calls that UDP uses until the family's socket part is
// built: each refuses or does nothing. Deleted with the change that builds the family.
#include <net/ip_datagram.h>
#include <varnu/net.h>
const socket_ops inet_dgram_ops = {};
void inet_register_protosw(inet_protosw_entry*) {}
void inet_sock_destruct(sock*) {}
int ip4_datagram_connect(sock*, sockaddr*, int) { return -EOPNOTSUPP; }
void ip4_datagram_release_cb(sock*) {}
int ip_setsockopt(sock*, int, int, char __user*, unsigned) { return -EOPNOTSUPP; }
int ip_getsockopt(sock*, int, int, char __user*, int __user*) { return -EOPNOTSUPP; }
void ip_cmsg_recv_offset(msg_header*, sock*, skbuff*, int, int) {}
int ip_parse_send_cmsgs(sock*, msg_header*, ip_tx_params*, bool) { return -EOPNOTSUPP; }
void ip_prepare_pktinfo(const sock*, skbuff*) {}
void ip_queue_icmp_error(sock*, skbuff*, int, u16, u32, u8*) {}
int ip_read_error_queue(sock*, msg_header*, int, int*) { return -EOPNOTSUPP; }

}  // namespace varnu
