// PLACEHOLDER for the socket-operations programs of BPF (see include/net/tcp.h): no program
// can be attached yet, so no call gets an answer and TCP keeps its own choices.
#include <net/tcp.h>

namespace varnu {

int tcp_sock_ops_call(sock*, int) { return TCP_SOCK_OPS_NO_ANSWER; }

}  // namespace varnu
