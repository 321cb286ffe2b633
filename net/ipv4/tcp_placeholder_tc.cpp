// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include <net/inet_hashtables.h>
#include <net/tcp.h>

namespace varnu {

// Socket lookup tables.
bool inet_ehash_add(sock*, sock*) { return false; }
tcp_bind_bucket* inet_bind_bucket_new(kmem_cache*, net_namespace*, hlist_head*, u16, int) { return nullptr; }
void inet_bind_bucket_attach(sock*, tcp_bind_bucket*, u16) {}
u32 inet_bhashfn(const net_namespace*, u16, u32) { return 0; }

// Minisockets.
void tcp_openreq_init_rwin(request_sock*, const sock*, const dst*) {}

// Receive window selection.
void tcp_select_initial_window(const sock*, int, u32, u32* rcv_wnd, u32*, int, u8* rcv_wscale, u32)
{
    *rcv_wnd = 0;
    *rcv_wscale = 0;
}

// Metrics cache.
bool tcpm_peer_rtt_known(const request_sock*, const dst*) { return false; }
void tcpm_fastopen_get(sock*, u16*, tfo_cookie*) {}

// Connection states on receive.
void tcp_transfer_start(sock*, int) {}
void tcp_fin(sock*) {}

// Control segments.
void tcp_force_mem_charge(sock*, int) {}

// IPv4 request operations.
request_sock_methods tcp_request_ops = {};

}  // namespace varnu
