// TCP's record in the IPv4 offload table (protocol 6); the handlers are declared in net/tcp.h.
#pragma once

namespace varnu {

struct inet_offload;

extern const inet_offload tcpv4_offload;
// Installs the record in the IPv4 offload table: 0, or -1 when the slot is taken.
[[nodiscard]] int tcpv4_offload_init();

}  // namespace varnu
