// Socket buffers: the record that carries one packet's metadata, the separately allocated head
// whose last SHINFO_RESERVE bytes hold the shared-info block (page fragments, the fragment
// chain, the head's reference counts), and the operations on both.
//
// Ownership: a record is owned by one context at a time; sharing shows only in `refs` (records)
// and `data_refs` (heads). A head is written only while it is not shared with a clone
// (skb_cloned / skb_header_cloned), which is why every writer first unshares.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/rbtree.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct napi_context;
struct sock;
struct scatterlist;
struct pipe;
struct skb_ext;

constexpr unsigned DATA_ALIGN = 32;
constexpr unsigned MAX_FRAGS = 17;
constexpr unsigned RX_HEADROOM_PAD = 64;
constexpr unsigned IP_ALIGN_PAD = 2;
constexpr unsigned NAPI_FREE_BATCH = 64;
constexpr u16 GSO_SIZE_BY_FRAGS = 0xffff;

constexpr unsigned skb_data_align(unsigned n) { return (n + DATA_ALIGN - 1) & ~(DATA_ALIGN - 1); }

// __alloc_skb flags.
constexpr unsigned ALLOC_FCLONE = 0x1;
constexpr unsigned ALLOC_RX = 0x2;

// ip_summed.
constexpr unsigned CSUM_NONE = 0;
constexpr unsigned CSUM_UNNECESSARY = 1;
constexpr unsigned CSUM_COMPLETE = 2;
constexpr unsigned CSUM_PARTIAL = 3;

// pkttype.
constexpr unsigned PKT_HOST = 0;
constexpr unsigned PKT_BROADCAST = 1;
constexpr unsigned PKT_MULTICAST = 2;
constexpr unsigned PKT_OTHERHOST = 3;
constexpr unsigned PKT_OUTGOING = 4;

// fclone_state.
constexpr unsigned FCLONE_UNAVAILABLE = 0;
constexpr unsigned FCLONE_PRIMARY = 1;
constexpr unsigned FCLONE_COMPANION = 2;

// gso_type bits; bit i is device feature bit i + 16.
constexpr u32 GSO_TCPV4 = 0x1;
constexpr u32 GSO_UNTRUSTED = 0x2;
constexpr u32 GSO_FIXED_ID = 0x8;  // every segment keeps the unsegmented packet's IPv4 identification
constexpr u32 GSO_TCPV6 = 0x10;
constexpr u32 GSO_IPIP4 = 0x100;  // IPv4 carried in IPv4
constexpr u32 GSO_IPXIP6 = 0x200;  // IP carried in IPv6
constexpr u32 GSO_PARTIAL = 0x1000;
constexpr u32 GSO_SCTP = 0x4000;
constexpr u32 GSO_UDP_FRAG = 0x10000;  // UDP datagrams cut into IPv4 fragments
constexpr u32 GSO_UDP_L4 = 0x20000;

// txflags of the shared info.
constexpr u8 TXF_HW_TSTAMP = 0x01;
constexpr u8 TXF_SW_TSTAMP = 0x02;
constexpr u8 TXF_IN_PROGRESS = 0x04;
constexpr u8 TXF_DEV_ZEROCOPY = 0x08;
constexpr u8 TXF_WIFI_STATUS = 0x10;
constexpr u8 TXF_SHARED_FRAG = 0x20;
constexpr u8 TXF_SCHED_TSTAMP = 0x40;

// Unset header offsets.
constexpr u16 OFFSET_UNSET = 0xffff;

struct skb_frag {
    page* frag_page;
    u32 frag_size;
    u32 frag_off;
};

struct skbuff;

struct skbuff_shared_info {
    u8 reserved;
    u8 xdp_meta_len;
    u8 nr_frags;
    u8 txflags;
    u16 gso_size;
    u16 gso_segs;
    skbuff* frag_chain;
    u64 hw_stamp;
    u32 gso_type;
    u32 ts_key;
    atomic_t data_refs;  // low 16 bits: all users of the head; high 16: payload-only users
    void* zc_arg;
    skb_frag frags[MAX_FRAGS];
};
// The shared-info block's room at the end of every head, and what a record is charged: both
// rounded up to DATA_ALIGN (256 and 192 bytes on the 32-bit image).
constexpr unsigned SHINFO_RESERVE = skb_data_align(sizeof(skbuff_shared_info));
IMAGE_LAYOUT_ASSERT(SHINFO_RESERVE == 256);
// Small receive buffers come from the heap (a 1024-byte object), large ones (beyond a page)
// too; the sizes between come from page fragments.
constexpr unsigned SMALL_RX_LIMIT = 1024 - SHINFO_RESERVE;
constexpr unsigned PAGE_RX_LIMIT = 4096 - SHINFO_RESERVE;

// The header block: copied in one piece by skb_copy_meta, so its members stay together and in
// this order. Bit-fields are declared from the most significant bit of each byte, as the
// big-endian image lays them out.
struct skb_header_block {
    u8 pkttype : 3;
    u8 ignore_df : 1;
    u8 nf_traced : 1;
    u8 ip_summed : 2;
    u8 queue_switch_ok : 1;

    u8 hash_l4 : 1;
    u8 hash_sw : 1;
    u8 wifi_ack_valid : 1;
    u8 wifi_acked : 1;
    u8 fcs_in_data : 1;
    u8 encapsulated : 1;
    u8 encap_csum : 1;
    u8 csum_valid : 1;

    u8 vlan_tagged : 1;
    u8 csum_complete_sw : 1;
    u8 csum_level : 2;
    u8 csum_crc32c : 1;
    u8 neigh_confirm : 1;
    u8 nd_node_type : 2;

    u8 ipvs_owned : 1;
    u8 inner_is_ipproto : 1;
    u8 remote_csum : 1;
    u8 tc_flags : 4;  // the four traffic-control bits 0x10..0x02
    u8 skip_gro : 1;

    u16 tc_class;
    union {
        u32 csum;
        struct {
            u16 csum_from;  // offset of the checksummed area from the head
            u16 csum_at;    // offset of the checksum field within that area
        };
    };
    u32 priority;
    s32 iif;
    u32 hash;
    u16 vlan_tpid;
    u16 vlan_tag;
    union {
        u32 napi_id;
        u32 xmit_cpu;
    };
    union {
        u32 mark;
        u32 reserved_tail;
    };
    u16 inner_proto;
    u16 inner_trans_off;
    u16 inner_net_off;
    u16 inner_mac_off;
    u16 proto;
    u16 trans_off;
    u16 net_off;
    u16 mac_off;
};
static_assert(sizeof(skb_header_block) == 52);

struct skbuff {
    skbuff* next;
    skbuff* prev;
    union {
        net_device* dev;
        unsigned long dev_scratch;
    };
    union {
        sock* sk;
        int frag_offset;
    };
    alignas(8) u64 stamp;
    alignas(8) char control[48];
    union {
        struct {
            unsigned long dst_ref;  // bit 0: the reference is not counted
            void (*destructor)(skbuff*);
        };
        // TCP's retransmission queue: the buffer's place in `sent_time_order`. A queued buffer
        // has neither route nor destructor; only its clones and copies are sent.
        list_head tcp_tsorted_link;
    };
    unsigned long ct_ref;  // low 3 bits: tracking state
    u32 len;
    u32 paged_len;
    u16 link_hdr_len;
    u16 clone_hdr_len;
    u16 queue_index;
    u8 is_clone : 1;
    u8 payload_only : 1;
    u8 fclone_state : 2;
    u8 is_peeked : 1;
    u8 head_is_frag : 1;
    u8 from_reserves : 1;
    u8 unused_flag : 1;
    u8 ext_present;
    skb_header_block hdr;
    u8* tail;
    u8* end;
    u8* head;
    u8* data;
    u32 true_size;
    atomic_t refs;
    skb_ext* ext;
};

constexpr unsigned RECORD_CHARGE = skb_data_align(sizeof(skbuff));
IMAGE_LAYOUT_ASSERT(RECORD_CHARGE == 192);

// The fast-clone pair: the companion record lent by the primary one, and a count of the two in use.
struct skbuff_fclone_pair {
    skbuff primary;
    skbuff companion;
    atomic_t pair_refs;
};

// A queue of buffers; the head links like a buffer so that an empty queue points to itself.
// Taking the lock disables interrupts (one processor): there is no lock word.
// A queue head links into its buffers' chain as if it were one, so it is aligned as a buffer
// is wherever it is embedded.
struct alignas(8) skb_list {
    skbuff* next;
    skbuff* prev;
    u32 qlen;
};

inline skbuff_shared_info* skb_shinfo(const skbuff* skb) { return reinterpret_cast<skbuff_shared_info*>(skb->end); }
inline u32 skb_headlen(const skbuff* skb) { return skb->len - skb->paged_len; }
inline u32 skb_headroom(const skbuff* skb) { return u32(skb->data - skb->head); }
inline u32 skb_tailroom(const skbuff* skb) { return skb->paged_len ? 0 : u32(skb->end - skb->tail); }
inline bool skb_is_nonlinear(const skbuff* skb) { return skb->paged_len != 0; }
inline bool skb_shared(const skbuff* skb) { return atomic_read(&skb->refs) != 1; }
inline bool skb_cloned(const skbuff* skb)
{
    return skb->is_clone && (atomic_read(&skb_shinfo(skb)->data_refs) & 0xffff) != 1;
}
inline bool skb_header_cloned(const skbuff* skb)
{
    if (!skb->is_clone)
        return false;
    int d = atomic_read(&skb_shinfo(skb)->data_refs);
    return (d & 0xffff) - (d >> 16) != 1;
}
inline skbuff* skb_get(skbuff* skb)
{
    atomic_inc(&skb->refs);
    return skb;
}
inline u32 skb_frag_size(const skb_frag* f) { return f->frag_size; }
inline void* skb_frag_address(const skb_frag* f) { return static_cast<u8*>(page_address(f->frag_page)) + f->frag_off; }
inline u32 skb_pagelen_frags(const skbuff* skb)
{
    u32 n = 0;
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        n += skb_shinfo(skb)->frags[i].frag_size;
    return n;
}
inline bool skb_has_frag_chain(const skbuff* skb) { return skb_shinfo(skb)->frag_chain != nullptr; }

// Header offsets, from the head.
inline u8* skb_mac_header(const skbuff* skb) { return skb->head + skb->hdr.mac_off; }
inline u8* skb_network_header(const skbuff* skb) { return skb->head + skb->hdr.net_off; }
inline u8* skb_transport_header(const skbuff* skb) { return skb->head + skb->hdr.trans_off; }
inline bool skb_mac_header_was_set(const skbuff* skb) { return skb->hdr.mac_off != OFFSET_UNSET; }
inline bool skb_transport_header_was_set(const skbuff* skb) { return skb->hdr.trans_off != OFFSET_UNSET; }
inline void skb_reset_mac_header(skbuff* skb) { skb->hdr.mac_off = u16(skb->data - skb->head); }
inline void skb_reset_network_header(skbuff* skb) { skb->hdr.net_off = u16(skb->data - skb->head); }
inline void skb_reset_transport_header(skbuff* skb) { skb->hdr.trans_off = u16(skb->data - skb->head); }
inline void skb_set_network_header(skbuff* skb, int off) { skb->hdr.net_off = u16(skb->data - skb->head + off); }
inline void skb_set_transport_header(skbuff* skb, int off) { skb->hdr.trans_off = u16(skb->data - skb->head + off); }
inline int skb_transport_offset(const skbuff* skb) { return int(skb_transport_header(skb) - skb->data); }
inline int skb_network_offset(const skbuff* skb) { return int(skb_network_header(skb) - skb->data); }
inline u32 skb_checksum_start_offset(const skbuff* skb) { return skb->hdr.csum_from - skb_headroom(skb); }
// A received packet needs no software check: verified by the device, or a partial checksum
// that never left this host (looped back before the device would have completed it).
inline bool skb_csum_unnecessary(const skbuff* skb)
{
    return skb->hdr.ip_summed == CSUM_UNNECESSARY || skb->hdr.ip_summed == CSUM_PARTIAL;
}

// The GSO bookkeeping that segmentation keeps 32 bytes into the control area.
struct gso_cb {
    int mac_offset;  // also the data offset of partial segments
    int encap_level;
    u32 csum;
    u16 csum_start;
};
inline gso_cb* skb_gso_cb(skbuff* skb) { return reinterpret_cast<gso_cb*>(skb->control + 32); }
static_assert(32 + sizeof(gso_cb) <= 48);
inline bool skb_is_gso(const skbuff* skb) { return skb_shinfo(skb)->gso_size != 0; }


// Allocation.
[[nodiscard]] skbuff* __alloc_skb(unsigned size, gfp_t gfp, unsigned flags, int node);
[[nodiscard]] inline skbuff* alloc_skb(unsigned size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
[[nodiscard]] inline skbuff* alloc_skb_fclone(unsigned size, gfp_t gfp) { return __alloc_skb(size, gfp, ALLOC_FCLONE, -1); }
[[nodiscard]] skbuff* alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                                           int* errcode, gfp_t gfp);
[[nodiscard]] skbuff* build_skb(void* data, unsigned frag_size);
[[nodiscard]] skbuff* build_skb_around(skbuff* skb, void* data, unsigned frag_size);
[[nodiscard]] skbuff* build_skb_record(void* data, unsigned frag_size);
[[nodiscard]] void* netdev_alloc_frag(unsigned size);
[[nodiscard]] void* napi_alloc_frag(unsigned size);
[[nodiscard]] skbuff* __netdev_alloc_skb(net_device* dev, unsigned len, gfp_t gfp);
[[nodiscard]] skbuff* __netdev_alloc_skb_ip_align(net_device* dev, unsigned len, gfp_t gfp);
[[nodiscard]] skbuff* __napi_alloc_skb(napi_context* napi, unsigned len, gfp_t gfp);
[[nodiscard]] skbuff* alloc_skb_for_msg(skbuff* first);
void skb_add_rx_frag(skbuff* skb, int i, page* p, int off, int size, unsigned true_size);
void skb_coalesce_rx_frag(skbuff* skb, int i, int size, unsigned true_size);
// Number of sockets that may use the emergency reserves (kept by the socket layer).
extern atomic_t memalloc_socks;

// Release.
void kfree_skb(skbuff* skb);
void consume_skb(skbuff* skb);
void kfree_skb_list(skbuff* segs);
void __kfree_skb(skbuff* skb);
void kfree_skb_partial(skbuff* skb, bool head_stolen);
void napi_consume_skb(skbuff* skb, int budget);
void skb_release_state(skbuff* skb);
void skb_free_stateless(skbuff* skb);
void napi_defer_free(skbuff* skb);
// The buffers that NAPI's frees stored for one bulk free (net/core/skbuff.cpp): every NAPI
// round ends with the flush, most with nothing stored, which the caller finds out in line.
extern unsigned napi_deferred_count;
void napi_skb_cache_free_stored();
inline void napi_skb_cache_flush()
{
    if (napi_deferred_count)
        napi_skb_cache_free_stored();
}
inline void skb_scrub_packet(skbuff* skb, bool cross_namespace);  // at the end of this header
// Logs the buffer: its state and up to 304 of its bytes, or (five times a boot, when `full`)
// every byte with the head and tail room and the fragment chain.
void skb_dump(const char* level, const skbuff* skb, bool full);
// The rate-limited warning that a packet merged by large-receive offload on its device cannot
// be forwarded; the caller drops it.
void __skb_warn_lro_forwarding(const skbuff* skb);
// Creates the record caches; run once by the network core's start-up.
void skbuff_caches_init();
// The cache of socket-buffer records (heads), for callers that build buffers around data
// they already hold.
struct kmem_cache;
extern kmem_cache* skbuff_head_cache;

// Geometry.
inline void skb_reserve_room(skbuff* skb, unsigned n)
{
    skb->data += n;
    skb->tail += n;
}
u8* skb_put(skbuff* skb, unsigned n);
u8* pskb_put(skbuff* skb, skbuff* tail_buffer, unsigned n);
u8* skb_push(skbuff* skb, unsigned n);
u8* skb_pull(skbuff* skb, unsigned n);
void skb_trim(skbuff* skb, unsigned n);
[[nodiscard]] int ___pskb_trim(skbuff* skb, unsigned n);
inline int pskb_trim(skbuff* skb, unsigned n) { return n < skb->len ? ___pskb_trim(skb, n) : 0; }
void skb_headers_offset_update(skbuff* skb, int delta);
[[nodiscard]] int pskb_expand_head(skbuff* skb, int nhead, int ntail, gfp_t gfp);
[[nodiscard]] skbuff* skb_realloc_headroom(skbuff* skb, unsigned headroom);
[[nodiscard]] skbuff* skb_copy_expand(const skbuff* skb, int newheadroom, int newtailroom, gfp_t gfp);
[[nodiscard]] skbuff* skb_copy(const skbuff* skb, gfp_t gfp);
[[nodiscard]] int __skb_pad(skbuff* skb, int pad, bool free_on_error);
[[nodiscard]] int skb_ensure_writable(skbuff* skb, int write_len);
void skb_pull_frags_into_tailroom(skbuff* skb);
// Makes a buffer writable in place for `tailbits` more bytes at its end (in-place encryption):
// the number of scatterlist entries it now needs, with *trailer its last buffer; or -ENOMEM.
[[nodiscard]] int skb_cow_data(skbuff* skb, int tailbits, skbuff** trailer);
[[nodiscard]] int skb_unshare_for_shift(skbuff* skb);
u8* __pskb_pull_tail(skbuff* skb, int delta);
// Makes the first `len` bytes linear: true when they are (or now are).
inline bool pskb_may_pull(skbuff* skb, unsigned len)
{
    if (len <= skb_headlen(skb))
        return true;
    if (len > skb->len)
        return false;
    return __pskb_pull_tail(skb, int(len - skb_headlen(skb))) != nullptr;
}
inline int skb_linearize(skbuff* skb)
{
    return skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, int(skb->paged_len)) ? -12 : 0;
}

// Copies.
void skb_copy_meta(skbuff* n, const skbuff* old);
void skb_copy_header(skbuff* n, const skbuff* old);
[[nodiscard]] skbuff* skb_clone(skbuff* skb, gfp_t gfp);
skbuff* skb_clone_into(skbuff* n, skbuff* old);
skbuff* skb_morph(skbuff* dst, skbuff* src);
[[nodiscard]] skbuff* __pskb_copy_fclone(skbuff* skb, int headroom, gfp_t gfp, bool fclone);
// A buffer of `to_copy` bytes from `off` with a private head (fragments and chain shared).
[[nodiscard]] skbuff* pskb_extract(skbuff* skb, int off, int to_copy, gfp_t gfp);

// Byte ranges (offsets from `data`; negative ones reach into the headroom).
[[nodiscard]] int skb_copy_bits(const skbuff* skb, int offset, void* to, int len);
[[nodiscard]] int skb_store_bits(skbuff* skb, int offset, const void* from, int len);
struct skb_seq_state {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    skbuff* root_skb;
    skbuff* cur_skb;
    u8* frag_data;
};
void skb_prepare_seq_read(skbuff* skb, u32 from, u32 to, skb_seq_state* st);
unsigned skb_seq_read(unsigned consumed, const u8** data, skb_seq_state* st);
void skb_abort_seq_read(skb_seq_state* st);
struct textsearch_config;
// Offset (from `from`) of the first match of the prepared search in [from, to), or 0xffffffff.
u32 skb_find_text(skbuff* skb, u32 from, u32 to, textsearch_config* config);

// Moving data between buffers.
void skb_split(skbuff* skb, skbuff* skb1, u32 len);
// Moves the first `shiftlen` bytes of `skb`'s fragments to the end of `tgt`'s (the
// retransmission queue merging its entries): `shiftlen`, or 0 when nothing was done.
[[nodiscard]] int skb_shift_frags(skbuff* tgt, skbuff* skb, int shiftlen);
[[nodiscard]] bool skb_try_coalesce(skbuff* to, skbuff* from, bool* fragstolen, int* delta_true_size);
// Hands `len` bytes of `from` to `to` by reference where it can: the first `hlen` bytes are
// copied (hlen as skb_zerocopy_headlen says), the rest shared as fragments.
unsigned skb_zerocopy_headlen(const skbuff* from);
[[nodiscard]] int skb_zerocopy(skbuff* to, skbuff* from, int len, int hlen);
[[nodiscard]] int skb_append_pagefrags(skbuff* skb, page* p, int offset, size_t size);

// Queues.
void skb_list_init(skb_list* list);
inline bool skb_list_empty(const skb_list* list) { return list->next == reinterpret_cast<const skbuff*>(list); }
// The first and last buffers of a queue and the one after `skb` in it, or null.
inline skbuff* skb_list_first(const skb_list* list) { return skb_list_empty(list) ? nullptr : list->next; }
inline skbuff* skb_list_last(const skb_list* list) { return skb_list_empty(list) ? nullptr : list->prev; }
inline skbuff* skb_list_next(const skbuff* skb, const skb_list* list)
{
    return skb->next == reinterpret_cast<const skbuff*>(list) ? nullptr : skb->next;
}
void skb_queue_head(skb_list* list, skbuff* skb);
void skb_queue_tail(skb_list* list, skbuff* skb);
skbuff* skb_dequeue(skb_list* list);
skbuff* skb_dequeue_tail(skb_list* list);
void skb_unlink(skbuff* skb, skb_list* list);
void skb_append(skbuff* old, skbuff* n, skb_list* list);
void skb_queue_purge(skb_list* list);
// Moves every buffer of `from` to the end of `to`, in order, and leaves `from` empty. The
// caller excludes other users of both queues.
void skb_queue_splice_tail_init(skb_list* from, skb_list* to);
// Buffers in a red-black tree link through their first three words.
inline rb_node* skb_rbnode(skbuff* skb) { return reinterpret_cast<rb_node*>(skb); }
inline skbuff* rb_to_skb(rb_node* node) { return reinterpret_cast<skbuff*>(node); }
unsigned skb_rbtree_free_all(rb_root* root);

// Scatterlists.
[[nodiscard]] int skb_to_sgvec(skbuff* skb, scatterlist* sg, int offset, int len);
[[nodiscard]] int skb_to_sgvec_nomark(skbuff* skb, scatterlist* sg, int offset, int len);

// Splice: hands up to `len` bytes of the buffer from `offset` on to the pipe by page reference
// (a linear part that is not a page of its own is copied into the socket's page fragment
// first). The bytes the pipe took, 0 when nothing was gathered, or the pipe's error (-EAGAIN
// when it is full, -EPIPE without readers). The caller holds the pipe.
[[nodiscard]] int skb_splice_bits(skbuff* skb, sock* sk, unsigned offset, pipe* p, unsigned len,
                                  unsigned flags);

// Checksums.
struct csum_ops {
    u32 (*update)(const void* block, int len, u32 sum);
    u32 (*combine)(u32 sum, u32 sum2, int offset, int len);
};
extern const csum_ops default_csum_ops;
// The CRC32c pair: stub steps until a provider replaces them.
extern const csum_ops* crc32c_csum_ops;
u32 __skb_checksum(const skbuff* skb, int offset, int len, u32 sum, const csum_ops* ops);
u32 skb_checksum(const skbuff* skb, int offset, int len, u32 sum);
u32 skb_copy_and_csum_bits(const skbuff* skb, int offset, u8* to, int len, u32 sum);
void skb_copy_and_csum_dev(const skbuff* skb, u8* to);
u16 __skb_checksum_complete(skbuff* skb);
u16 __skb_checksum_complete_head(skbuff* skb, int len);
[[nodiscard]] bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off);
// Pulls len bytes from the head's front, keeping the receive sum right for what remains: a
// complete sum loses the pulled bytes' sum (the out-of-line step, which also reports a pull
// beyond the head), and a pending sum whose start was pulled is dropped. The common case, a
// header already checked or left to the device, is in line.
u8* skb_pull_rcsum_slow(skbuff* skb, unsigned len);
inline u8* skb_pull_rcsum(skbuff* skb, unsigned len)
{
    if (skb->hdr.ip_summed == CSUM_COMPLETE || len > skb->len || skb->len - len < skb->paged_len)
        return skb_pull_rcsum_slow(skb, len);
    skb->len -= len;
    u8* data = skb->data += len;
    if (skb->hdr.ip_summed == CSUM_PARTIAL && skb->head + skb->hdr.csum_from < data)
        skb->hdr.ip_summed = CSUM_NONE;
    return data;
}
// A header whose sum the device verified (CSUM_UNNECESSARY) uses up one level of that
// verification: the next header's sum counts as verified only while further levels remain.
inline void skb_csum_unnecessary_use_level(skbuff* skb)
{
    if (skb->hdr.csum_level)
        skb->hdr.csum_level--;
    else
        skb->hdr.ip_summed = CSUM_NONE;
}
[[nodiscard]] int pskb_trim_rcsum_slow(skbuff* skb, unsigned len);
// Sets up the partial checksum of an IPv4 or IPv6 TCP or UDP packet from its headers (the
// network header must be set); with `recalculate` the field gets the pseudo-header seed.
[[nodiscard]] int skb_checksum_setup(skbuff* skb, bool recalculate);
// Runs `check` (0 = valid) over exactly `transport_len` bytes from the transport header,
// trimming a longer buffer's clone: the buffer that was verified (this one or the clone), or
// null.
[[nodiscard]] skbuff* skb_checksum_trimmed(skbuff* skb, unsigned transport_len, u16 (*check)(skbuff*));

// Segmentation and GRO. skb_segment expects `data` at the payload after the headers it
// replicates (link header onwards) and leaves those headers pushed back onto the head.
[[nodiscard]] skbuff* skb_segment(skbuff* head, u64 features);
unsigned skb_gso_seglen(const skbuff* skb);
bool skb_gso_validate_network_len(const skbuff* skb, unsigned mtu);
bool skb_gso_validate_mac_len(const skbuff* skb, unsigned len);
[[nodiscard]] int skb_gro_receive(skbuff* held, skbuff* skb);

// VLAN.
[[nodiscard]] int skb_vlan_push(skbuff* skb, u16 tpid, u16 tci);
// The accelerated tag written into the frame behind the two addresses (data at the link
// header); the buffer is then untagged. 0, -EINVAL (data elsewhere) or -ENOMEM.
[[nodiscard]] int skb_vlan_tag_to_frame(skbuff* skb);
[[nodiscard]] int __skb_vlan_pop(skbuff* skb, u16* tci);
[[nodiscard]] int skb_vlan_pop(skbuff* skb);
// Receive path without tag offload: the in-packet tag after the link header becomes the
// accelerated one. The buffer to go on with, or null (the buffer was freed).
[[nodiscard]] skbuff* skb_vlan_untag(skbuff* skb);

// MPLS (entries and protocols in network order; `data` at the link header).
[[nodiscard]] int skb_mpls_push(skbuff* skb, u32 lse, u16 proto, int mac_len, bool ethernet);
[[nodiscard]] int skb_mpls_pop(skbuff* skb, u16 next_proto, int mac_len, bool ethernet);
[[nodiscard]] int skb_mpls_update_lse(skbuff* skb, u32 lse);
[[nodiscard]] int skb_mpls_dec_ttl(skbuff* skb);

// Extensions.
constexpr unsigned SKB_EXT_BRIDGE_NF = 0;
constexpr unsigned SKB_EXT_SEC_PATH = 1;
constexpr unsigned SKB_EXT_NUM = 2;
struct xfrm_state;
// What an offloading device recorded about the packet's last transform.
struct xfrm_offload {
    u32 seq_low;
    u32 seq_high;
    u32 flags;   // CRYPTO_DONE, XFRM_GRO (net/xfrm_io.h)
    u32 status;  // CRYPTO_SUCCESS or failure bits
    u8 proto;
};
// The IPsec states a packet went through (outermost first), kept in its extension block; each
// entry holds a reference.
struct xfrm_security_path {
    u32 len;    // states in use
    u32 olen;   // offload entries in use
    xfrm_state* xvec[6];
    xfrm_offload ovec[1];
};
IMAGE_LAYOUT_ASSERT(sizeof(xfrm_security_path) <= 7 * 8);
struct skb_ext {
    atomic_t refcnt;
    u8 offset[SKB_EXT_NUM];  // in 8-byte chunks from the block's start; 0 = absent
    u8 chunks;               // chunks of the block in use
    alignas(8) char data[];
};
void* skb_ext_add(skbuff* skb, unsigned id);
void __skb_ext_del(skbuff* skb, unsigned id);
void __skb_ext_put(skb_ext* ext);
inline void* skb_ext_find(const skbuff* skb, unsigned id)
{
    if (!(skb->ext_present & (1u << id)))
        return nullptr;
    return reinterpret_cast<char*>(skb->ext) + skb->ext->offset[id] * 8;
}

// A frame's crossing to another device: the fields in a call with no stack frame of its own,
// and the route, the extensions and the connection tracking only when it carries any.
[[nodiscard]] unsigned long skb_scrub_fields(skbuff* skb, bool cross_namespace);
void skb_scrub_state(skbuff* skb);
inline void skb_scrub_packet(skbuff* skb, bool cross_namespace)
{
    if (skb_scrub_fields(skb, cross_namespace))
        skb_scrub_state(skb);
}

}  // namespace varnu
