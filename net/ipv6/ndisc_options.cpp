// Neighbour-discovery options: the scanner every receive handler runs over a message's option
// area, the walk over repeated options, the link-layer address option's size and validity, the
// nonce, and the mapping of IPv6 multicast groups to link-layer addresses.
//
// Whatever is scanned here comes from the wire: every length is checked against what is left
// before it is used, and a malformed area yields null, never a partial table.
#include <net/ndisc.h>

#include <uapi/varnu/if_arp.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>

namespace varnu {

namespace {

const ndisc_device_hooks* hooks_of(const net_device* dev)
{
    return dev ? static_cast<const ndisc_device_hooks*>(dev->ndisc_ops) : nullptr;
}

bool is_user_option(const net_device* dev, u8 type)
{
    if (type == NDISC_OPT_RDNSS || type == NDISC_OPT_DNSSL || type == NDISC_OPT_CAPTIVE_PORTAL)
        return true;
    const ndisc_device_hooks* h = hooks_of(dev);
    return h && h->is_user_option && h->is_user_option(type);
}

inline unsigned option_bytes(const nd_opt_hdr* opt)
{
    return unsigned(opt->len) * 8;
}

}  // namespace

ndisc_option_table* ndisc_collect_options(const net_device* dev, const u8* opt, int len, ndisc_option_table* table)
{
    if (!opt || len < 0 || !table)
        return nullptr;
    memset(table, 0, sizeof(*table));
    const ndisc_device_hooks* h = hooks_of(dev);
    unsigned left = unsigned(len);
    while (left) {
        if (left < sizeof(nd_opt_hdr))
            return nullptr;
        const auto* o = reinterpret_cast<const nd_opt_hdr*>(opt);
        unsigned size = option_bytes(o);
        if (size == 0 || size > left)
            return nullptr;
        if (!(h && h->consume_option && h->consume_option(dev, o, table))) {
            switch (o->type) {
            case NDISC_OPT_SOURCE_LLADDR:
            case NDISC_OPT_TARGET_LLADDR:
            case NDISC_OPT_REDIRECT_HDR:
            case NDISC_OPT_MTU:
            case NDISC_OPT_NONCE:
                // The first one counts; a repeat is ignored.
                if (!table->slot[o->type])
                    table->slot[o->type] = o;
                break;
            case NDISC_OPT_PREFIX_INFO:
                table->slot[NDISC_SLOT_PREFIX_LAST] = o;
                if (!table->slot[NDISC_OPT_PREFIX_INFO])
                    table->slot[NDISC_OPT_PREFIX_INFO] = o;
                break;
            default:
                if (is_user_option(dev, o->type)) {
                    table->slot[NDISC_SLOT_USER_LAST] = o;
                    if (!table->slot[NDISC_SLOT_USER_FIRST])
                        table->slot[NDISC_SLOT_USER_FIRST] = o;
                }
                break;
            }
        }
        left -= size;
        opt += size;
    }
    return table;
}

// The walks run over an area the scanner accepted: every step up to `end` lands on an option.
const nd_opt_hdr* ndisc_next_prefix_option(const nd_opt_hdr* cur, const nd_opt_hdr* end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    do {
        cur = reinterpret_cast<const nd_opt_hdr*>(reinterpret_cast<const u8*>(cur) + option_bytes(cur));
    } while (cur < end && cur->type != NDISC_OPT_PREFIX_INFO);
    return cur <= end && cur->type == NDISC_OPT_PREFIX_INFO ? cur : nullptr;
}

const nd_opt_hdr* ndisc_next_user_option(const net_device* dev, const nd_opt_hdr* cur, const nd_opt_hdr* end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    do {
        cur = reinterpret_cast<const nd_opt_hdr*>(reinterpret_cast<const u8*>(cur) + option_bytes(cur));
    } while (cur < end && !is_user_option(dev, cur->type));
    return cur <= end && is_user_option(dev, cur->type) ? cur : nullptr;
}

unsigned ndisc_lladdr_pad(const net_device* dev)
{
    return dev->type == ARP_HW_INFINIBAND ? 2 : 0;
}

unsigned ndisc_lladdr_option_len(const net_device* dev)
{
    return (unsigned(dev->addr_len) + ndisc_lladdr_pad(dev) + 2 + 7) & ~7u;
}

unsigned ndisc_lladdr_option_size(const net_device* dev, u8 icmp6_type)
{
    unsigned size = ndisc_lladdr_option_len(dev);
    const ndisc_device_hooks* h = hooks_of(dev);
    if (h && h->extra_option_space) {
        u8* data = nullptr;
        int extra = h->extra_option_space(dev, icmp6_type, nullptr, nullptr, &data);
        if (extra > 0)
            size += unsigned(extra);
    }
    return size;
}

const u8* ndisc_option_lladdr(const nd_opt_hdr* opt, const net_device* dev)
{
    if (!opt || option_bytes(opt) != ndisc_lladdr_option_len(dev))
        return nullptr;
    return reinterpret_cast<const u8*>(opt) + 2 + ndisc_lladdr_pad(dev);
}

u64 ndisc_option_nonce(const nd_opt_hdr* opt)
{
    if (!opt || opt->len != 1)
        return 0;
    const u8* p = reinterpret_cast<const u8*>(opt) + 2;
    u64 nonce = 0;
    for (unsigned i = 0; i < 6; i++)
        nonce = nonce << 8 | p[i];
    return nonce << 16;
}

int ndisc_mc_map(const in6_addr* addr, u8* buf, const net_device* dev, int dir)
{
    const u8* a = addr->s6_addr;
    switch (dev->type) {
    case ARP_HW_ETHER:
    case ARP_HW_IEEE802:
    case ARP_HW_FDDI:
        buf[0] = 0x33;
        buf[1] = 0x33;
        memcpy(buf + 2, a + 12, 4);
        return 0;
    case ARP_HW_ARCNET:
        buf[0] = 0x00;
        return 0;
    case ARP_HW_INFINIBAND: {
        const u8* bc = dev->broadcast;
        const u8 head[10] = {0x00, 0xff, 0xff, 0xff, 0xff, u8(0x10 | (bc[5] & 0x0f)), 0x60, 0x1b, bc[8], bc[9]};
        memcpy(buf, head, sizeof(head));
        memcpy(buf + 10, a + 6, 10);
        return 0;
    }
    case ARP_HW_IPGRE: {
        const u8* bc = dev->broadcast;
        if (bc[0] | bc[1] | bc[2] | bc[3]) {
            memcpy(buf, bc, 4);
            return 0;
        }
        static constexpr u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(a, mapped_prefix, sizeof(mapped_prefix)) == 0) {
            memcpy(buf, a + 12, 4);
            return 0;
        }
        return -EINVAL;
    }
    default:
        if (dir) {
            memcpy(buf, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

}  // namespace varnu
