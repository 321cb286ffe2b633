// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>

namespace varnu {

void inet_csk_destroy_sock(sock*) {}
bool inet_rcv_saddr_equal(const sock*, const sock*, bool) { return false; }
bool inet_rcv_saddr_is_wildcard(const sock*) { return false; }
void inet_bind_bucket_note_owner(tcp_bind_bucket*, sock*) {}
void tcp_timers_init(sock*) {}
void tcp_cong_assign_default(sock*) {}
unsigned tcp_sync_mss(sock*, u32) { return 0; }

}  // namespace varnu
