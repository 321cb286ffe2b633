// PLACEHOLDER for netlink sockets (include/net/netlink_buffers.h): there are no sockets yet,
// so no open file is one; the calls that need a socket in hand cannot be reached.
#include <net/netlink_buffers.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu {

netlink_sock* netlink_socket_of_file(filp* file) { return ERR_PTR<netlink_sock>(-ENOTSOCK); }

int netlink_attach_buffer(netlink_sock* sk, void* buffer, size_t size, long* timeo)
{
    WARN_ON_ONCE(1);
    kfree(buffer);
    return -ENOTSOCK;
}

void netlink_deliver_and_put(netlink_sock* sk, void* buffer, size_t size)
{
    WARN_ON_ONCE(1);
    kfree(buffer);
}

void netlink_detach_buffer(netlink_sock* sk, void* buffer)
{
    WARN_ON_ONCE(1);
    kfree(buffer);
}

}  // namespace varnu
