// Private helpers of TCP's socket calls (tcp.cpp, tcp_send.cpp, tcp_recv.cpp, tcp_sockopt.cpp).
#pragma once

#include <net/ip.h>
#include <net/sock.h>
#include <varnu/skbuff.h>

namespace varnu {

// Connection-information and defer-accept helpers shared by the options and the tests.
u8 tcp_defer_secs_to_retrans(int seconds);
int tcp_defer_retrans_to_secs(u8 retrans);
// TCP's start-up memory limits from the free buffer pages.
void tcp_memory_defaults(unsigned long free_pages, unsigned long mem[3], int wmem[3], int rmem[3]);
// The FIN-WAIT-2 lifetime of a closing socket, in jiffies.
int tcp_fin_wait2_lifetime(const sock* sk);
// Steps of the send path (tcp_send.cpp): the MSS now and the size goal of one buffer, a new
// buffer queued, the tail pushed, transmit timestamps requested on it, an empty tail dropped.
int tcp_mss_for_send(sock* sk, int* size_goal, unsigned flags);
void tcp_queue_send_buf(sock* sk, skbuff* skb);
void tcp_push_tail(sock* sk, unsigned flags, int mss_now, int nagle, int size_goal);
void tcp_tx_tstamp_request(sock* sk, u16 tsflags);
void tcp_drop_empty_buf(sock* sk, skbuff* skb);

// Receiving (tcp_recv.cpp): the received buffer holding `seq` (consumed ones before it freed)
// with the offset into it, and whether a mapping is a TCP receive mapping.
skbuff* tcp_read_buf_at(sock* sk, u32 seq, u32* off);
struct vm_area_struct;
bool tcp_is_rx_mapping(const vm_area_struct* vma);
// tcp_peek_len of a socket record: the bytes a read could return now.
int tcp_readable_bytes(const sock* sk);

// The window a receive space of `space` bytes allows ("tcp_adv_win_scale").
u32 tcp_win_from_space(const sock* sk, int space);

}  // namespace varnu
