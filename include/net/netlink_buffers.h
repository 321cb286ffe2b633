// What other subsystems use of netlink sockets to hand a small buffer to a listening socket
// (POSIX message-queue notification by netlink message). The buffer is the caller's
// allocation of the size it names.
//
// PLACEHOLDER: sockets and netlink are not built yet (net/netlink/af_netlink_placeholder.cpp):
// no file is a netlink socket, so the look-up fails and the other calls are never reached.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct filp;
struct netlink_sock;

// The netlink socket of an open file, referenced, or an error pointer (-ENOTSOCK for a file
// that is no socket).
[[nodiscard]] netlink_sock* netlink_socket_of_file(filp* file);
// Charges the buffer to the socket's receive space, waiting for room: 0, 1 when the socket
// must be looked up again (its reference then dropped), or an error with both released.
[[nodiscard]] int netlink_attach_buffer(netlink_sock* sk, void* buffer, size_t size, long* timeo);
// Queues an attached buffer, wakes the reader and drops the socket reference.
void netlink_deliver_and_put(netlink_sock* sk, void* buffer, size_t size);
// Frees an attached buffer and drops the socket reference.
void netlink_detach_buffer(netlink_sock* sk, void* buffer);

}  // namespace varnu
