// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include <net/tcp.h>
#include <varnu/gfp.h>
#include <varnu/rbtree.h>
#include <varnu/skbuff.h>

namespace varnu {

// The send path's allocation without its memory rules: room for the headers, then `size`.
skbuff* tcp_send_buf_alloc(sock*, int size, gfp_t gfp, bool)
{
    skbuff* skb = alloc_skb_fclone(unsigned(size) + MAX_TCP_HEADER_ROOM, gfp);
    if (skb)
        skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
    return skb;
}

void tcp_tx_buf_free(skbuff*) {}
void tcp_pace_after_send(sock*, const skbuff*, u64) {}
bool tcp_pace_wait(sock*) { return false; }
bool tcp_smallq_over_limit(sock*, u32, int) { return false; }
void tcp_rate_on_send(sock*, skbuff*) {}
void tcp_enter_cwr(sock*) {}

// Ordered by the first sequence number, equal keys to the right.
void tcp_rb_insert(rb_root* root, skbuff* skb)
{
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        if (seq_before(TCP_SKB_CB(skb)->seq_start, TCP_SKB_CB(rb_to_skb(parent))->seq_start))
            link = &parent->rb_left;
        else
            link = &parent->rb_right;
    }
    rb_link_node(skb_rbnode(skb), parent, link);
    rb_insert_color(skb_rbnode(skb), root);
}

void tcp_initialize_rcv_mss(sock*) {}
void tcp_retransmit_timer_rearm(sock*) {}
bool tcp_arm_tail_probe(sock*, bool) { return false; }
void tcp_probe_timer_check(sock*) {}
void tcp_xmit_timer_arm(sock*, int, unsigned long, unsigned long) {}
void tcp_purge_send_queues(sock*) {}
void tcp_active_open_done(sock*, skbuff*) {}
bool tcp_fastopen_connect_check(sock*, u16*, tfo_cookie*) { return false; }
u64 tcp_cookie_ts_encode(request_sock*) { return 0; }
tcp_congestion_ops* tcp_cong_lookup_key(u32) { return nullptr; }
// Socket-operations programs are not attached anywhere yet.
int tcp_sock_ops_call(sock*, int) { return TCP_SOCK_OPS_NO_ANSWER; }

}  // namespace varnu
