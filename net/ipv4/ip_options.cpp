// IPv4 header options: parsing received and socket options, filling record-route and
// timestamp slots, reply options (a reversed source route), writing options into outgoing
// headers, stripping them for fragments, and following received source routes.
//
// Offsets in ipv4_options count from the start of the IPv4 header. Socket options have no
// header: their bytes sit right behind the record and are addressed as if a 20-byte header
// preceded them, so that one set of offsets serves both kinds. An option's pointer byte is
// 1-based from the option's first byte, as RFC 791 counts it.
//
// Everything that reads option bytes of a packet relies on __ip_options_compile having
// checked them: the pointer and length bounds below are the ones it established.
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/ip_output.h>
#include <net/nexthop.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/inet_utils.h>
#include <varnu/math64.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

constexpr u8 OPT_TYPE = 0;
constexpr u8 OPT_LEN = 1;
constexpr u8 OPT_PTR = 2;
constexpr u8 TS_FLAGS = 3;  // overflow count in the high nibble, the kind in the low one

inline u8 ts_kind(const u8* opt) { return opt[TS_FLAGS] & 0x0f; }

void put_addr(u8* at, u32 addr) { memcpy(at, &addr, 4); }
u32 get_addr(const u8* at)
{
    u32 a;
    memcpy(&a, at, 4);
    return a;
}

// The header (or the virtual header of socket options) that offsets count from.
u8* options_base(ipv4_options* opt, skbuff* skb)
{
    if (skb)
        return skb_network_header(skb);
    return ip_options_data(opt) - IPV4_HDR_LEN;
}

bool may_use_raw_options(net_namespace* n) { return ns_capable(n->user_ns, CAP_NET_RAW); }

// A structurally valid CIPSO option: null, or the byte to point the parameter problem at.
const u8* cipso_check(const u8* opt)
{
    unsigned len = opt[OPT_LEN];
    if (len < 8)
        return opt + OPT_LEN;
    if (get_unaligned_be32(opt + 2) == 0)
        return opt + 2;
    const u8* tag = opt + 6;
    unsigned left = len - 6;
    while (left > 0) {
        if (left == 1)
            return tag;
        unsigned tlen = tag[1];
        if (tlen == 0 || tlen > left)
            return tag + 1;
        tag += tlen;
        left -= tlen;
    }
    return nullptr;
}

// The length and pointer bytes of a record-route, timestamp or source-route option: null
// when both reach their least values, else the byte that does not.
const u8* head_error(const u8* p, unsigned len, unsigned min_len, unsigned min_ptr)
{
    if (len < min_len)
        return p + OPT_LEN;
    if (p[OPT_PTR] < min_ptr)
        return p + OPT_PTR;
    return nullptr;
}

// Drops the packet's route reference as the buffer holds it (borrowed or counted).
void drop_route_ref(unsigned long ref)
{
    if (ref && !(ref & 1ul))
        dst_release(reinterpret_cast<dst*>(ref));
}

}  // namespace

u32 inet_current_timestamp()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    s32 rem;
    div_s64_rem(ts.tv_sec, 86400, &rem);
    if (rem < 0)
        rem += 86400;
    u32 ms = u32(rem) * 1000 + u32(ts.tv_nsec) / 1000000;
    return cpu_to_be32(ms);
}

int __ip_options_compile(net_namespace* n, ipv4_options* opt, skbuff* skb, u32* info)
{
    u8* base = options_base(opt, skb);
    u8* p = base + IPV4_HDR_LEN;
    ipv4_route* rt = skb ? skb_route(skb) : nullptr;
    const u8* bad = nullptr;
    u32 reply_src = 0;
    bool have_reply_src = false;
    // The address this host records: asked of the forwarding table once per packet.
    auto reply_source = [&]() {
        if (!have_reply_src) {
            reply_src = fib_reply_source_addr(skb);
            have_reply_src = true;
        }
        return reply_src;
    };

    int left = opt->optlen;
    while (left > 0) {
        if (p[OPT_TYPE] == IPOPT_END) {
            // Whatever follows the end of the list must be zero on the wire.
            for (p++, left--; left > 0; p++, left--) {
                if (*p) {
                    *p = 0;
                    opt->is_changed = 1;
                }
            }
            break;
        }
        if (p[OPT_TYPE] == IPOPT_NOOP) {
            p++;
            left--;
            continue;
        }
        if (left < 2) {
            bad = p;
            break;
        }
        unsigned len = p[OPT_LEN];
        if (len < 2 || int(len) > left) {
            bad = p;
            break;
        }
        switch (p[OPT_TYPE]) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            bad = head_error(p, len, 3, 4);
            if (!bad && opt->srr)
                bad = p;
            if (bad)
                break;
            if (!skb) {
                // A socket's route: the first hop leaves the option for faddr.
                if (p[OPT_PTR] != 4 || len < 7 || ((len - 3) & 3)) {
                    bad = p + OPT_LEN;
                    break;
                }
                opt->faddr = get_addr(p + 3);
                if (len > 7)
                    memmove(p + 3, p + 7, len - 7);
            }
            opt->is_strictroute = p[OPT_TYPE] == IPOPT_SSRR;
            opt->srr = u8(p - base);
            break;
        case IPOPT_RR:
            bad = opt->rr ? p : head_error(p, len, 3, 4);
            if (bad)
                break;
            if (p[OPT_PTR] <= len) {
                if (p[OPT_PTR] + 3u > len) {
                    bad = p + OPT_PTR;
                    break;
                }
                if (rt) {
                    put_addr(p + p[OPT_PTR] - 1, reply_source());
                    opt->is_changed = 1;
                }
                p[OPT_PTR] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = u8(p - base);
            break;
        case IPOPT_TIMESTAMP: {
            bad = opt->ts ? p : head_error(p, len, 4, 5);
            if (bad)
                break;
            if (p[OPT_PTR] <= len) {
                u8* time_at = nullptr;
                // Every kind needs a time slot; the two with addresses need the address too.
                bool with_addr = ts_kind(p) == IPOPT_TS_TSANDADDR || ts_kind(p) == IPOPT_TS_PRESPEC;
                if (p[OPT_PTR] + (with_addr ? 7u : 3u) > len) {
                    bad = p + OPT_PTR;
                    break;
                }
                switch (ts_kind(p)) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        time_at = p + p[OPT_PTR] - 1;
                    opt->ts_needtime = 1;
                    p[OPT_PTR] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (rt) {
                        put_addr(p + p[OPT_PTR] - 1, reply_source());
                        time_at = p + p[OPT_PTR] + 3;
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    p[OPT_PTR] += 8;
                    break;
                case IPOPT_TS_PRESPEC:
                    // Only the host named in the slot stamps it.
                    if (inet_addr_type(n, get_addr(p + p[OPT_PTR] - 1)) == RTN_UNICAST)
                        break;
                    if (skb)
                        time_at = p + p[OPT_PTR] + 3;
                    opt->ts_needtime = 1;
                    p[OPT_PTR] += 8;
                    break;
                default:
                    if (!skb && !may_use_raw_options(n))
                        bad = p + TS_FLAGS;
                    break;
                }
                if (bad)
                    break;
                if (time_at) {
                    put_addr(time_at, inet_current_timestamp());
                    opt->is_changed = 1;
                }
            } else if (ts_kind(p) != IPOPT_TS_PRESPEC) {
                // Full: count the hosts that could not stamp.
                unsigned overflow = p[TS_FLAGS] >> 4;
                if (overflow == 15) {
                    bad = p + TS_FLAGS;
                    break;
                }
                if (skb) {
                    p[TS_FLAGS] = u8((p[TS_FLAGS] & 0x0f) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            opt->ts = u8(p - base);
            break;
        }
        case IPOPT_RA:
            if (len < 4) {
                bad = p + OPT_LEN;
                break;
            }
            if (p[2] == 0 && p[3] == 0)
                opt->router_alert = u8(p - base);
            break;
        case IPOPT_CIPSO:
            if ((!skb && !may_use_raw_options(n)) || opt->cipso) {
                bad = p;
                break;
            }
            // Recorded only once it is sound: a parameter problem echoes what was recorded.
            bad = cipso_check(p);
            if (!bad)
                opt->cipso = u8(p - base);
            break;
        default:
            if (!skb && !may_use_raw_options(n))
                bad = p;
            break;
        }
        if (bad)
            break;
        left -= len;
        p += len;
    }
    if (!bad)
        return 0;
    if (info)
        *info = cpu_to_be32(u32(bad - base) << 24);
    return -EINVAL;
}
EXPORT_SYMBOL(__ip_options_compile);

int ip_options_compile(net_namespace* n, ipv4_options* opt, skbuff* skb)
{
    u32 info = 0;
    int err = __ip_options_compile(n, opt, skb, &info);
    if (err && skb)
        __icmp_send(skb, ICMP_MSG_PARAM_PROBLEM, 0, be32_to_cpu(info), &ipv4_cb(skb)->opt);
    return err;
}
EXPORT_SYMBOL(ip_options_compile);

int ip_options_build_echo(net_namespace* n, ipv4_options* reply, skbuff* skb, const ipv4_options* sopt)
{
    memset(reply, 0, sizeof(*reply));
    if (sopt->optlen == 0)
        return 0;
    const u8* src = skb_network_header(skb);
    u8* out = ip_options_data(reply);

    // Copies a received option whole to the end of the reply; `at` receives its offset.
    auto copy_option = [&](u8* at, u8 from) {
        const u8* o = src + from;
        unsigned len = o[OPT_LEN];
        u8* copy = out;
        *at = u8(reply->optlen + IPV4_HDR_LEN);
        memcpy(copy, o, len);
        out += len;
        reply->optlen = u8(reply->optlen + len);
        return copy;
    };

    if (sopt->rr) {
        u8* c = copy_option(&reply->rr, sopt->rr);
        unsigned len = c[OPT_LEN], ptr = c[OPT_PTR];
        if (sopt->rr_needaddr && ptr <= len) {
            if (ptr + 3 > len)
                return -EINVAL;
            c[OPT_PTR] = u8(ptr + 4);
            reply->rr_needaddr = 1;
        }
    }
    if (sopt->ts) {
        u8* c = copy_option(&reply->ts, sopt->ts);
        unsigned len = c[OPT_LEN], ptr = c[OPT_PTR];
        if (ptr <= len) {
            if (sopt->ts_needaddr) {
                if (ptr + 3 > len)
                    return -EINVAL;
                reply->ts_needaddr = 1;
                ptr += 4;
            }
            if (sopt->ts_needtime) {
                if (ptr + 3 > len)
                    return -EINVAL;
                if (ts_kind(c) != IPOPT_TS_PRESPEC) {
                    reply->ts_needtime = 1;
                    ptr += 4;
                } else if (ptr + 7 <= len && inet_addr_type(n, get_addr(c + ptr - 1)) != RTN_UNICAST) {
                    reply->ts_needtime = 1;
                    ptr += 8;
                }
            }
            c[OPT_PTR] = u8(ptr);
        }
    }
    if (sopt->srr) {
        // The hops recorded so far, last first: the last becomes the first hop of the reply.
        const u8* o = src + sopt->srr;
        unsigned len = o[OPT_LEN];
        unsigned ptr = o[OPT_PTR];
        if (ptr > len)
            ptr = len + 1;
        int slot = int(ptr) - 5;  // the last recorded hop, from the option's first byte
        unsigned hops = 0;
        u32 first = 0;
        if (slot >= 3) {
            first = get_addr(o + slot);
            u32 earliest = first;
            for (slot -= 4; slot >= 3; slot -= 4) {
                earliest = get_addr(o + slot);
                put_addr(out + 3 + 4 * hops++, earliest);
            }
            // A route back through the sender itself is illegal (RFC 1812): leave it out.
            if (hops && earliest == ip_hdr(skb)->saddr)
                hops--;
        }
        if (hops) {
            reply->faddr = first;
            out[OPT_TYPE] = o[OPT_TYPE];
            out[OPT_LEN] = u8(3 + 4 * hops);
            out[OPT_PTR] = 4;
            reply->srr = u8(reply->optlen + IPV4_HDR_LEN);
            reply->is_strictroute = sopt->is_strictroute;
            out += 3 + 4 * hops;
            reply->optlen = u8(reply->optlen + 3 + 4 * hops);
        }
    }
    if (sopt->cipso)
        copy_option(&reply->cipso, sopt->cipso);
    while (reply->optlen & 3) {
        *out++ = IPOPT_END;
        reply->optlen++;
    }
    return 0;
}

void ip_options_fragment_strip(skbuff* skb)
{
    u8* p = skb_network_header(skb) + IPV4_HDR_LEN;
    ipv4_options* opt = &ipv4_cb(skb)->opt;
    int left = opt->optlen;
    while (left > 0) {
        if (p[OPT_TYPE] == IPOPT_END)
            break;
        if (p[OPT_TYPE] == IPOPT_NOOP) {
            p++;
            left--;
            continue;
        }
        if (left < 2)
            break;
        unsigned len = p[OPT_LEN];
        if (len < 2 || int(len) > left)
            break;
        if (!(p[OPT_TYPE] & IPOPT_COPY))
            memset(p, IPOPT_NOOP, len);
        left -= len;
        p += len;
    }
    // Cleared however the walk ended: record route and timestamp never reach later
    // fragments, and nothing may fill slots that are no-operations now.
    opt->rr = 0;
    opt->ts = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

void ip_option_source_addr(u8* out4, skbuff* skb, ipv4_route* rt)
{
    u32 src;
    if (!rt->is_input) {
        src = ip_hdr(skb)->saddr;
    } else {
        const ipv4_hdr* iph = ip_hdr(skb);
        net_device* dev = rt->dst.netdev;
        ipv4_flow fl = {};
        fl.daddr = iph->daddr;
        fl.saddr = iph->saddr;
        fl.tos = iph->tos & IPTOS_TOS_MASK;
        fl.oif = dev->ifindex;
        fl.iif = skb->dev->ifindex;
        fl.mark = skb->hdr.mark;
        fib_result res;
        rcu_read_lock();
        net_namespace* n = netdev_namespace(dev);
        if (fib_route_lookup(n, &fl, &res, 0) == 0 && res.fi)
            src = fib_result_source_addr(n, &res);
        else
            src = inet_select_addr(dev, rt->uses_gateway ? route_gateway4(rt) : iph->daddr, RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    put_addr(out4, src);
}

void ip_options_write(skbuff* skb, const ipv4_options* src, u32 daddr, ipv4_route* rt, bool is_frag)
{
    u8* iph = skb_network_header(skb);
    ipv4_options* opt = &ipv4_cb(skb)->opt;
    memcpy(opt, src, sizeof(*opt));
    memcpy(iph + IPV4_HDR_LEN, ip_options_data(src), src->optlen);

    if (opt->srr)
        put_addr(iph + opt->srr + iph[opt->srr + OPT_LEN] - 4, daddr);

    if (!is_frag) {
        if (opt->rr_needaddr)
            ip_option_source_addr(iph + opt->rr + iph[opt->rr + OPT_PTR] - 5, skb, rt);
        if (opt->ts_needaddr)
            ip_option_source_addr(iph + opt->ts + iph[opt->ts + OPT_PTR] - 9, skb, rt);
        if (opt->ts_needtime)
            put_addr(iph + opt->ts + iph[opt->ts + OPT_PTR] - 5, inet_current_timestamp());
        return;
    }
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + OPT_LEN]);
        opt->rr = 0;
        opt->rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + OPT_LEN]);
        opt->ts = 0;
        opt->ts_needaddr = 0;
        opt->ts_needtime = 0;
    }
}

void ip_options_unfill(ipv4_options* opt)
{
    u8* base = ip_options_data(opt) - IPV4_HDR_LEN;
    if (opt->srr) {
        u8* p = base + opt->srr;
        memmove(p + 7, p + 3, p[OPT_LEN] - 7);
        put_addr(p + 3, opt->faddr);
    }
    if (opt->rr_needaddr) {
        u8* p = base + opt->rr;
        p[OPT_PTR] -= 4;
        memset(p + p[OPT_PTR] - 1, 0, 4);
    }
    if (opt->ts) {
        u8* p = base + opt->ts;
        if (opt->ts_needtime) {
            p[OPT_PTR] -= 4;
            memset(p + p[OPT_PTR] - 1, 0, 4);
            if (ts_kind(p) == IPOPT_TS_PRESPEC)
                p[OPT_PTR] -= 4;
        }
        if (opt->ts_needaddr) {
            p[OPT_PTR] -= 4;
            memset(p + p[OPT_PTR] - 1, 0, 4);
        }
    }
}

void ip_options_holder_free(ipv4_options_holder* h)
{
    if (h)
        kfree_rcu(h, rcu);
}

void ip_tx_options_free(ipv4_options* opt)
{
    if (opt)
        kfree(container_of(opt, &ipv4_options_holder::opt));
}

namespace {

ipv4_options_holder* holder_alloc(int optlen)
{
    return static_cast<ipv4_options_holder*>(
        kzalloc(sizeof(ipv4_options_holder) + ((unsigned(optlen) + 3) & ~3u), GFP_KERNEL));
}

// Pads the copied bytes, parses them as a socket's options and installs the holder.
int holder_finish(net_namespace* n, ipv4_options_holder** optp, ipv4_options_holder* h, int optlen)
{
    u8* data = ip_options_data(&h->opt);
    while (optlen & 3)
        data[optlen++] = IPOPT_END;
    h->opt.optlen = u8(optlen);
    if (optlen && __ip_options_compile(n, &h->opt, nullptr, nullptr)) {
        kfree(h);
        return -EINVAL;
    }
    ip_options_holder_free(*optp);
    *optp = h;
    return 0;
}

}  // namespace

int ip_options_from_user(net_namespace* n, ipv4_options_holder** optp, const u8 __user* data, int optlen)
{
    if (optlen < 0 || optlen > int(IPOPT_MAX_LEN))
        return -EINVAL;
    ipv4_options_holder* h = holder_alloc(optlen);
    if (!h)
        return -ENOMEM;
    if (optlen && user_copy_in(ip_options_data(&h->opt), data, unsigned(optlen))) {
        kfree(h);
        return -EFAULT;
    }
    return holder_finish(n, optp, h, optlen);
}

int ip_options_from_buffer(net_namespace* n, ipv4_options_holder** optp, const u8* data, int optlen)
{
    if (optlen < 0 || optlen > int(IPOPT_MAX_LEN))
        return -EINVAL;
    ipv4_options_holder* h = holder_alloc(optlen);
    if (!h)
        return -ENOMEM;
    if (optlen)
        memcpy(ip_options_data(&h->opt), data, unsigned(optlen));
    return holder_finish(n, optp, h, optlen);
}

void ip_forward_options(skbuff* skb)
{
    ipv4_options* opt = &ipv4_cb(skb)->opt;
    ipv4_route* rt = skb_route(skb);
    u8* raw = skb_network_header(skb);

    if (opt->rr_needaddr) {
        u8* p = raw + opt->rr;
        ip_option_source_addr(p + p[OPT_PTR] - 5, skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        u8* p = raw + opt->srr;
        unsigned space = p[OPT_LEN];
        unsigned at = p[OPT_PTR];
        for (; at <= space && at + 3 <= space; at += 4) {
            if (get_addr(p + at - 1) == opt->nexthop)
                break;
        }
        if (at + 3 <= space) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            ip_option_source_addr(p + at - 1, skb, rt);
            p[OPT_PTR] = u8(at + 4);
        } else if (net_ratelimit()) {
            pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt->ts_needaddr) {
            p = raw + opt->ts;
            ip_option_source_addr(p + p[OPT_PTR] - 9, skb, rt);
            opt->is_changed = 1;
        }
    }
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(raw);
    }
}

int ip_options_rcv_srr(skbuff* skb, net_device* dev)
{
    ipv4_options* opt = &ipv4_cb(skb)->opt;
    ipv4_route* rt = skb_route(skb);
    if (!rt)
        return 0;
    if (skb->hdr.pkttype != PKT_HOST)
        return -EINVAL;
    if (rt->route_type == RTN_UNICAST) {
        if (!opt->is_strictroute)
            return 0;
        __icmp_send(skb, ICMP_MSG_PARAM_PROBLEM, 0, 16u << 24, opt);
        return -EINVAL;
    }
    if (rt->route_type != RTN_LOCAL)
        return -EINVAL;

    ipv4_hdr* iph = ip_hdr(skb);
    u8* p = skb_network_header(skb) + opt->srr;
    unsigned space = p[OPT_LEN];
    unsigned at = p[OPT_PTR];
    u32 nexthop = 0;
    for (; at <= space; at += 4) {
        if (at + 3 > space) {
            __icmp_send(skb, ICMP_MSG_PARAM_PROBLEM, 0, u32(opt->srr + 2) << 24, opt);
            return -EINVAL;
        }
        nexthop = get_addr(p + at - 1);
        unsigned long old = skb->dst_ref;
        skb->dst_ref = 0;
        int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, dev);
        ipv4_route* next = skb_route(skb);
        if (err || !next || (next->route_type != RTN_UNICAST && next->route_type != RTN_LOCAL)) {
            drop_route_ref(skb->dst_ref);
            skb->dst_ref = old;
            return -EINVAL;
        }
        drop_route_ref(old);
        if (next->route_type != RTN_LOCAL)
            break;
        // The next hop is ours too: take it here and look at the one after.
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    if (at <= space) {
        opt->srr_is_hit = 1;
        opt->nexthop = nexthop;
        opt->is_changed = 1;
    }
    return 0;
}
EXPORT_SYMBOL(ip_options_rcv_srr);

}  // namespace varnu
