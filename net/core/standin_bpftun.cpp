// Stands in for the socket lookup and release records of net/core/filter_sock_lookup.cpp
// until they are built: empty records, which the verifier refuses as a misconfiguration.
#include <net/filter_sock.h>

namespace varnu {

const bpf_func_proto bpf_sk_lookup_tcp_proto = {};
const bpf_func_proto bpf_sk_lookup_udp_proto = {};
const bpf_func_proto bpf_skc_lookup_tcp_proto = {};
const bpf_func_proto bpf_sk_release_proto = {};

}  // namespace varnu
