// What a networking program may learn or set beside the packet bytes: the tunnel key and
// options of the buffer's metadata route, one IPsec state of its security path, and the
// control groups of its socket.
//
// Setting a tunnel key points the buffer at one shared per-CPU metadata route and rewrites
// that route's tunnel information: a program runs on one processor with preemption off, so
// the record is its own until the buffer leaves (a tunnel device transmits from it at once).
// The route is created when a program type first offers the setting helpers, and lives for
// ever (its first reference is never dropped).
//
// The helpers run inside programs under RCU and never sleep; they write program memory
// whole, and zero it on failure.
#include <net/dst.h>
#include <net/filter_tunnel.h>
#include <net/ip_tunnels.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <varnu/atomic.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/byteorder.h>
#include <varnu/cgroup.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/kernfs.h>
#include <varnu/percpu.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u64 GET_KEY_FLAGS = TUNNEL_KEY_F_IPV6;
constexpr u64 SET_KEY_FLAGS =
    TUNNEL_KEY_F_IPV6 | TUNNEL_KEY_F_ZERO_CSUM_TX | TUNNEL_KEY_F_DONT_FRAGMENT | TUNNEL_KEY_F_SEQ_NUMBER;
constexpr u32 LABEL_MASK = 0xfffff;
// The prefixes of the key record a program may pass: through the TTL, through the reserved
// word, and the id with an IPv4 address.
constexpr u32 KEY_SIZE_TO_TTL = offsetof(::tunnel_key_record, tunnel_reserved);
constexpr u32 KEY_SIZE_TO_RESERVED = offsetof(::tunnel_key_record, tunnel_label);
constexpr u32 KEY_SIZE_IPV4_ONLY = 8;
static_assert(KEY_SIZE_TO_TTL == 22 && KEY_SIZE_TO_RESERVED == 24);

skbuff* arg_skb(u64 v) { return reinterpret_cast<skbuff*>(uintptr_t(v)); }
template <typename T>
T* arg_ptr(u64 v) { return reinterpret_cast<T*>(uintptr_t(v)); }
u64 int_result(int v) { return u64(s64(v)); }

constexpr bpf_func_proto record(bpf_helper_fn entry, bpf_arg_kind a1, bpf_arg_kind a2 = ARG_NONE,
                                bpf_arg_kind a3 = ARG_NONE, bpf_arg_kind a4 = ARG_NONE, bpf_arg_kind a5 = ARG_NONE)
{
    return bpf_func_proto{entry, false, RET_INT, {a1, a2, a3, a4, a5}};
}

// The shared route: the per-CPU set, installed once.
metadata_entry* tunnel_route_set;

metadata_entry* this_cpu_route()
{
    metadata_entry* set = READ_ONCE(tunnel_route_set);
    return set ? this_cpu_ptr(set) : nullptr;
}

bool key_size_ok(u64 size, bool ipv6)
{
    switch (size) {
    case TUNNEL_KEY_RECORD_SIZE:
    case KEY_SIZE_TO_TTL:
    case KEY_SIZE_TO_RESERVED: return true;
    case KEY_SIZE_IPV4_ONLY: return !ipv6;
    default: return false;
    }
}

// A tunnel key's address words (network order) to or from the record's (host order).
void words_from_net(u32* to, const u8* from, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        to[i] = get_unaligned_be32(from + 4 * i);
}
void words_to_net(u8* to, const u32* from, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        put_unaligned_be32(from[i], to + 4 * i);
}

u64 fail_zeroed(void* to, u64 size, int err)
{
    memset(to, 0, size_t(size));
    return int_result(err);
}

}  // namespace

metadata_entry* bpf_tunnel_metadata_route() { return READ_ONCE(tunnel_route_set); }

namespace {

// Creates the shared route on the first ask; a racing loser frees its own copy.
bool tunnel_route_ready()
{
    if (READ_ONCE(tunnel_route_set))
        return true;
    metadata_entry* fresh = metadata_dst_alloc_percpu(TUNNEL_OPTIONS_MAX, METADATA_IP_TUNNEL, GFP_KERNEL);
    if (!fresh)
        return false;
    if (cmpxchg(&tunnel_route_set, static_cast<metadata_entry*>(nullptr), fresh) != nullptr)
        metadata_dst_free_percpu(fresh);
    return true;
}

}  // namespace

// ---- tunnel key ----

u64 bpf_skb_get_tunnel_key(u64 ctx, u64 to_arg, u64 size, u64 flags, u64)
{
    void* to = arg_ptr<void>(to_arg);
    if (flags & ~GET_KEY_FLAGS)
        return fail_zeroed(to, size, -EINVAL);
    const iptunnel_info_record* info = skb_tunnel_info(arg_skb(ctx));
    if (!info)
        return fail_zeroed(to, size, -EINVAL);
    const bool ipv6 = info->mode & IP_TUNNEL_INFO_IPV6;
    if (ipv6 != bool(flags & TUNNEL_KEY_F_IPV6))
        return fail_zeroed(to, size, -EPROTO);
    if (!key_size_ok(size, ipv6))
        return fail_zeroed(to, size, -EINVAL);
    const ip_tunnel_key* key = tunnel_key(info);
    // The remote end: where a transmit record sends to, where a received packet came from.
    const bool tx = info->mode & IP_TUNNEL_INFO_TX;
    ::tunnel_key_record rec = {};
    rec.tunnel_id = u32(be64_to_cpu(key->tun_id));
    rec.tunnel_tos = key->tos;
    rec.tunnel_ttl = key->ttl;
    if (ipv6) {
        words_from_net(rec.remote_ipv6, tx ? key->u.ipv6.dst : key->u.ipv6.src, 4);
        rec.tunnel_label = be32_to_cpu(key->label);
    } else {
        rec.remote_ipv4 = be32_to_cpu(tx ? key->u.ipv4.dst : key->u.ipv4.src);
    }
    memcpy(to, &rec, size_t(size));
    return 0;
}

u64 bpf_skb_set_tunnel_key(u64 ctx, u64 from_arg, u64 size, u64 flags, u64)
{
    skbuff* skb = arg_skb(ctx);
    const bool ipv6 = flags & TUNNEL_KEY_F_IPV6;
    if ((flags & ~SET_KEY_FLAGS) || !key_size_ok(size, ipv6))
        return int_result(-EINVAL);
    // A short record is the prefix of the whole one, the rest zero.
    ::tunnel_key_record rec = {};
    memcpy(&rec, arg_ptr<const void>(from_arg), size_t(size));
    if (rec.tunnel_reserved || (!ipv6 && rec.tunnel_label))
        return int_result(-EINVAL);
    metadata_entry* md = this_cpu_route();
    if (!md)
        return int_result(-EINVAL);  // not offered before the route exists

    skb_dst_drop(skb);
    dst_hold(&md->dst);
    skb->dst_ref = reinterpret_cast<unsigned long>(&md->dst);

    iptunnel_info_record* info = &md->u.tun_info;
    ip_tunnel_key* key = tunnel_key(info);
    memset(key, 0, sizeof(*key));
    info->options_len = 0;
    info->mode = IP_TUNNEL_INFO_TX | (ipv6 ? IP_TUNNEL_INFO_IPV6 : 0);
    u16 tun_flags = TUNNEL_FLAG_KEY | TUNNEL_FLAG_CSUM | TUNNEL_FLAG_NOCACHE;
    if (flags & TUNNEL_KEY_F_ZERO_CSUM_TX)
        tun_flags &= u16(~TUNNEL_FLAG_CSUM);
    if (flags & TUNNEL_KEY_F_DONT_FRAGMENT)
        tun_flags |= TUNNEL_FLAG_DONT_FRAGMENT;
    if (flags & TUNNEL_KEY_F_SEQ_NUMBER)
        tun_flags |= TUNNEL_FLAG_SEQ;
    key->tun_flags = cpu_to_be16(tun_flags);
    key->tun_id = cpu_to_be64(u64(rec.tunnel_id));
    key->tos = rec.tunnel_tos;
    key->ttl = rec.tunnel_ttl;
    if (ipv6) {
        words_to_net(key->u.ipv6.dst, rec.remote_ipv6, 4);
        key->label = cpu_to_be32(rec.tunnel_label & LABEL_MASK);
    } else {
        key->u.ipv4.dst = cpu_to_be32(rec.remote_ipv4);
    }
    return 0;
}

// ---- tunnel options ----

u64 bpf_skb_get_tunnel_opt(u64 ctx, u64 to_arg, u64 size, u64, u64)
{
    u8* to = arg_ptr<u8>(to_arg);
    const iptunnel_info_record* info = skb_tunnel_info(arg_skb(ctx));
    if (!info || !(be16_to_cpu(tunnel_key(info)->tun_flags) & TUNNEL_FLAGS_OPTIONS))
        return fail_zeroed(to, size, -ENOENT);
    const u32 len = info->options_len;
    if (len > size)
        return fail_zeroed(to, size, -ENOMEM);
    memcpy(to, ip_tunnel_info_opts(info), len);
    memset(to + len, 0, size_t(size - len));
    return len;
}

u64 bpf_skb_set_tunnel_opt(u64 ctx, u64 from_arg, u64 size, u64, u64)
{
    iptunnel_info_record* info = skb_tunnel_info(arg_skb(ctx));
    metadata_entry* md = this_cpu_route();
    // Options go only into the record a program's own key set made: any other route is shared
    // with the device or the receive path that made it.
    if (!md || info != &md->u.tun_info || size % 4)
        return int_result(-EINVAL);
    if (size > TUNNEL_OPTIONS_MAX)
        return int_result(-ENOMEM);
    memcpy(md->options, arg_ptr<const void>(from_arg), size_t(size));
    info->options_len = u8(size);
    ip_tunnel_key* key = tunnel_key(info);
    key->tun_flags = cpu_to_be16(u16(be16_to_cpu(key->tun_flags) | TUNNEL_FLAGS_OPTIONS));
    return 0;
}

const bpf_func_proto* bpf_set_tunnel_key_helper()
{
    static const bpf_func_proto proto = record(bpf_skb_set_tunnel_key, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY);
    return tunnel_route_ready() ? &proto : nullptr;
}

const bpf_func_proto* bpf_set_tunnel_opt_helper()
{
    static const bpf_func_proto proto = record(bpf_skb_set_tunnel_opt, ARG_CTX, ARG_MEM, ARG_SIZE);
    return tunnel_route_ready() ? &proto : nullptr;
}

// ---- IPsec state ----

u64 bpf_skb_get_xfrm_state(u64 ctx, u64 index, u64 to_arg, u64 size, u64 flags)
{
    void* to = arg_ptr<void>(to_arg);
    const xfrm_security_path* sp = skb_sec_path(arg_skb(ctx));
    if (flags || size != XFRM_STATE_RECORD_SIZE || !sp || index >= sp->len || index >= ARRAY_SIZE(sp->xvec))
        return fail_zeroed(to, size, -EINVAL);
    const xfrm_state* x = sp->xvec[index];
    ::xfrm_state_record rec = {};
    rec.reqid = x->props.reqid;
    rec.spi = x->id.spi;
    rec.family = x->props.family;
    if (x->props.family == AF_INET6)
        memcpy(rec.remote_ipv6, x->id.daddr.bytes, 16);
    else
        rec.remote_ipv4 = x->id.daddr.a4;
    memcpy(to, &rec, sizeof(rec));
    return 0;
}

// ---- control groups ----

namespace {

// The group of the buffer's full socket, or null.
const cgroup* skb_sock_cgroup(const skbuff* skb)
{
    const sock* sk = skb->sk;
    if (!sk || !sk_fullsock(sk))
        return nullptr;
    return sock_cgroup_ptr(sk->sk_cgrp_data);
}

u64 cgroup_id_of(const cgroup* cgrp)
{
    return cgrp && cgrp->kn ? kernfs_node_id(cgrp->kn) : 0;
}

}  // namespace

u64 bpf_skb_cgroup_id(u64 ctx, u64, u64, u64, u64)
{
    return cgroup_id_of(skb_sock_cgroup(arg_skb(ctx)));
}

u64 bpf_skb_ancestor_cgroup_id(u64 ctx, u64 level, u64, u64, u64)
{
    const cgroup* cgrp = skb_sock_cgroup(arg_skb(ctx));
    if (!cgrp || level > u64(cgrp->level))
        return 0;
    while (cgrp && u64(cgrp->level) > level)
        cgrp = cgroup_parent(cgrp);
    return cgroup_id_of(cgrp);
}

u64 bpf_skb_under_cgroup(u64 ctx, u64 map_arg, u64 index, u64, u64)
{
    const skbuff* skb = arg_skb(ctx);
    if (!skb->sk || !sk_fullsock(skb->sk))
        return int_result(-ENOENT);
    bpf_map* map = arg_ptr<bpf_map>(map_arg);
    if (index >= map->max_entries)
        return int_result(-E2BIG);
    const bpf_array* array = container_of(map, &bpf_array::map);
    const auto* slot = static_cast<const cgroup*>(READ_ONCE(array->ptrs[index]));
    if (!slot)
        return int_result(-EAGAIN);
    const cgroup* own = skb_sock_cgroup(skb);
    return own && cgroup_is_descendant(own, slot) ? 1 : 0;
}

// ---- records ----

const bpf_func_proto bpf_skb_get_tunnel_key_proto =
    record(bpf_skb_get_tunnel_key, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY);
const bpf_func_proto bpf_skb_get_tunnel_opt_proto = record(bpf_skb_get_tunnel_opt, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE);
const bpf_func_proto bpf_skb_get_xfrm_state_proto =
    record(bpf_skb_get_xfrm_state, ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY);
const bpf_func_proto bpf_skb_cgroup_id_proto = record(bpf_skb_cgroup_id, ARG_CTX);
const bpf_func_proto bpf_skb_ancestor_cgroup_id_proto = record(bpf_skb_ancestor_cgroup_id, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_skb_under_cgroup_proto = record(bpf_skb_under_cgroup, ARG_CTX, ARG_MAP_PTR, ARG_ANY);

}  // namespace varnu
