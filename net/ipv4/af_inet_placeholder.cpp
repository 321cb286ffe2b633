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

}  // namespace varnu
