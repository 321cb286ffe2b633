// TCP congestion-control algorithms as other subsystems see them: the registry and its names
// and keys (a route metric names an algorithm and the route keeps its key), each namespace's
// default and the allowed set behind the three "tcp_*congestion_control" settings.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct tcp_congestion_ops;

constexpr unsigned TCP_CA_NAME_MAX = 16;
constexpr unsigned TCP_CA_BUF_MAX = 2048;  // room of the name-list settings

// The key of the registered algorithm called `name` (0 when none is), with whether it needs
// ECN in *ecn_ca (left alone when none is).
u32 tcp_ca_get_key_by_name(net_namespace* n, const char* name, bool* ecn_ca);
// Copies the name of the algorithm with `key` into buffer (16 bytes); null when none has it.
char* tcp_ca_get_name_by_key(u32 key, char* buffer);

[[nodiscard]] int tcp_congestion_set_default(net_namespace* net, const char* name);
void tcp_cong_default_name(net_namespace* net, char* buffer);
void tcp_cong_list_available(char* buffer, size_t length);
void tcp_cong_list_allowed(char* buffer, size_t length);
[[nodiscard]] int tcp_cong_set_allowed(const char* text);

// A namespace's default at creation (the initial namespace's when its module can be held,
// else Reno) and its release.
void tcp_cong_net_init(net_namespace* net);
void tcp_cong_net_exit(net_namespace* net);

}  // namespace varnu
