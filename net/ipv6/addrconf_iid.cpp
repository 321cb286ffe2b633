// Interface identifiers of IPv6 addresses: from the hardware address by device type, from a
// tunnel's IPv4 address, the keyed stable-privacy identifier, the random identifier of
// temporary addresses, and the router-solicitation backoff.
//
// The stable-privacy hash block is one static block (it holds the secret, so it is not left
// on a stack), serialised by its own lock.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/net_namespace.h>

#include <varnu/byteorder.h>
#include <varnu/crypto/sha1.h>
#include <varnu/math64.h>
#include <varnu/random.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// mac[0..2] ff fe mac[3..5]: the 48-bit address widened to 64 bits.
void eui48_to_eui64(u8* eui, const u8* mac)
{
    memcpy(eui, mac, 3);
    eui[3] = 0xff;
    eui[4] = 0xfe;
    memcpy(eui + 5, mac + 3, 3);
}

// Widens a six-byte address and flips bit 0x02 of its first byte: 00:11:22:33:44:55 gives 02 11 22
// ff fe 33 44 55. With a device id of 0x0102 the middle bytes become 01 02 instead, and the first
// byte stays as it was.
int iid_ether(u8* eui, const net_device* dev)
{
    if (dev->addr_len != 6)
        return -1;
    eui48_to_eui64(eui, dev->dev_addr);
    // Devices sharing one MAC tell their identifiers apart by the device id instead of the
    // universal/local bit.
    if (dev->dev_id) {
        eui[3] = u8(dev->dev_id >> 8);
        eui[4] = u8(dev->dev_id);
    } else {
        eui[0] ^= 0x02;
    }
    return 0;
}

// Only the eight-byte form has bit 0x02 flipped here. A six-byte address is widened and its first
// byte left alone, unlike in iid_ether.
int iid_6lowpan(u8* eui, const net_device* dev)
{
    if (dev->addr_len == 6) {
        eui48_to_eui64(eui, dev->dev_addr);
        return 0;
    }
    if (dev->addr_len == 8) {
        memcpy(eui, dev->dev_addr, 8);
        eui[0] ^= 0x02;
        return 0;
    }
    return -1;
}

bool ipv4_private_or_special(u32 a)
{
    return (a >> 24) == 10 || (a >> 24) == 127 || (a & 0xffff0000) == 0xa9fe0000 ||
           (a & 0xfff00000) == 0xac100000 || (a & 0xffffff00) == 0xc0000200 ||
           (a & 0xffffff00) == 0xc0586300 || (a & 0xffff0000) == 0xc0a80000 ||
           (a & 0xfffe0000) == 0xc6120000 || (a & 0xf0000000) == 0xe0000000 || a == 0xffffffff;
}

// fdff:ffff:ffff:ff80 to fdff:ffff:ffff:ffff: the subnet anycast identifiers.
bool subnet_anycast_iid(const u8* iid)
{
    static constexpr u8 prefix[7] = {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return memcmp(iid, prefix, 7) == 0 && (iid[7] & 0x80);
}

// The layout is the hash input: 16 + 8 + 32 + 1 + 7 = 64 bytes, one SHA-1 block. Moving or
// resizing a field changes the identifiers that a given secret produces.
struct stable_hash_block {
    u8 secret[16];
    u8 prefix[8];
    u8 hwaddr[32];
    u8 dad_count;
    u8 zero[7];
};
static_assert(sizeof(stable_hash_block) == SHA_BLOCK_BYTES);

stable_hash_block stable_block;
DEFINE_SPINLOCK(stable_block_lock);

}  // namespace

int addrconf_iid_from_ipv4(u8* eui, const u8* v4)
{
    const u32 a = get_unaligned_be32(v4);
    if (a == 0)
        return -1;
    eui[0] = ipv4_private_or_special(a) ? 0x00 : 0x02;
    eui[1] = 0x00;
    eui[2] = 0x5e;
    eui[3] = 0xfe;
    memcpy(eui + 4, v4, 4);
    return 0;
}

int addrconf_iid_from_hwaddr(u8* eui, const net_device* dev)
{
    switch (dev->type) {
    case HWTYPE_ETHER:
    case HWTYPE_FDDI:
        return iid_ether(eui, dev);
    case HWTYPE_ARCNET:
        if (dev->addr_len != 1)
            return -1;
        memset(eui, 0, 7);
        eui[7] = dev->dev_addr[0];
        return 0;
    case HWTYPE_IEEE1394:
        if (dev->addr_len != 16)
            return -1;
        memcpy(eui, dev->dev_addr, 8);
        eui[0] ^= 0x02;
        return 0;
    case HWTYPE_INFINIBAND:
        if (dev->addr_len != 20)
            return -1;
        // The identifier is the last eight of the twenty bytes. Bit 0x02 is set rather than
        // flipped, so an address that already has it keeps it.
        memcpy(eui, dev->dev_addr + 12, 8);
        eui[0] |= 0x02;
        return 0;
    case HWTYPE_RAWIP:
    case HWTYPE_TUNNEL6:
    case HWTYPE_IP6GRE:
        // These have no link-layer address of their own: the permanent one stands in.
        eui48_to_eui64(eui, dev->permanent_addr);
        eui[0] ^= 0x02;
        return 0;
    case HWTYPE_6LOWPAN:
        return iid_6lowpan(eui, dev);
    case HWTYPE_SIT:
        if (!(dev->private_flags & DEV_PRIV_ISATAP))
            return -1;
        return addrconf_iid_from_ipv4(eui, dev->dev_addr);
    case HWTYPE_TUNNEL:
    case HWTYPE_IPGRE:
        return addrconf_iid_from_ipv4(eui, dev->dev_addr);
    default:
        return -1;
    }
}

bool addrconf_iid_reserved(const u8* iid)
{
    static constexpr u8 zero[8] = {};
    static constexpr u8 ethernet_anycast[5] = {0x02, 0x00, 0x5e, 0xff, 0xfe};
    return memcmp(iid, zero, 8) == 0 || memcmp(iid, ethernet_anycast, 5) == 0 || subnet_anycast_iid(iid);
}

void addrconf_stable_digest(u8* iid, const u8* secret, const u8* prefix, const net_device* dev, u8 dad_count)
{
    u32 digest[SHA_DIGEST_WORDS];
    u32 scratch[SHA_WORKSPACE_WORDS];
    {
        spin_lock_guard g(&stable_block_lock);
        // A hardware address shorter than 32 bytes must leave zeros behind it, so that equal
        // inputs hash to the same identifier each time.
        memset(&stable_block, 0, sizeof(stable_block));
        memcpy(stable_block.secret, secret, 16);
        memcpy(stable_block.prefix, prefix, 8);
        memcpy(stable_block.hwaddr, dev->permanent_addr,
               dev->addr_len < sizeof(stable_block.hwaddr) ? dev->addr_len : sizeof(stable_block.hwaddr));
        stable_block.dad_count = dad_count;
        sha_init(digest);
        // One bare transform, with no SHA-1 padding or length added: the result is not the
        // standard SHA-1 of these 64 bytes.
        sha_transform(digest, reinterpret_cast<const u8*>(&stable_block), scratch);
        // The secret is wiped before the lock is released; scratch, filled from the same block, is
        // cleared right after.
        memset(&stable_block, 0, sizeof(stable_block));
    }
    memset(scratch, 0, sizeof(scratch));
    put_unaligned_be32(digest[0], iid);
    put_unaligned_be32(digest[1], iid + 4);
}

// The counter is tested only after a reserved result, so the attempt at `dad_count` itself is made
// whatever the limit. With dad_count 0 and idgen_retries 3 the counters 0, 1, 2 and 3 are tried,
// then -1 is returned with the last reserved value still in `iid`.
int addrconf_stable_iid_pick(u8* iid, const u8* secret, const u8* prefix, const net_device* dev, u8 dad_count,
                             int idgen_retries)
{
    for (u8 k = dad_count;; k = u8(k + 1)) {
        addrconf_stable_digest(iid, secret, prefix, dev, k);
        if (!addrconf_iid_reserved(iid))
            return 0;
        if (int(u8(k + 1)) > idgen_retries)
            return -1;
    }
}

bool addrconf_random_iid_unusable(const u8* iid)
{
    static constexpr u8 zero6[6] = {};
    if (subnet_anycast_iid(iid))
        return true;
    if (iid[0] == 0 && iid[1] == 0)
        return (iid[2] == 0x5e && iid[3] == 0xfe) || memcmp(iid + 2, zero6, 6) == 0;
    return false;
}

void addrconf_random_iid_draw(u8* iid)
{
    do {
        get_random_bytes(iid, 8);
        // Cleared before the test because the test reads this byte: a drawn 0x02 becomes 0x00 and
        // may then match one of the patterns that start with zeros.
        iid[0] &= u8(~0x02);
    } while (addrconf_random_iid_unusable(iid));
}

// Needs hi >= lo and a range narrower than the full 32 bits, or the modulus becomes zero. The
// product is 64 bits wide because with r at 2100000 a value above 2045 would overflow 32.
u32 addrconf_rs_scale(u32 value, u32 lo, u32 hi)
{
    const u32 r = lo + get_random_u32() % (hi - lo + 1);
    return u32(div_u64(u64(value) * r, 1000000));
}

u32 addrconf_rs_backoff_first(u32 irt)
{
    return addrconf_rs_scale(irt, 900000, 1100000);
}

// Roughly doubles the interval, with 5% of jitter either way: 1000 becomes 1900 to 2100. Past
// `mrt` it is drawn anew around the limit, so with mrt 1500 the answer lies between 1350 and 1650
// and may exceed mrt by a tenth.
u32 addrconf_rs_backoff_next(u32 rt, s32 mrt)
{
    const u32 next = addrconf_rs_scale(rt, 1900000, 2100000);
    if (s32(next) > mrt)
        return addrconf_rs_scale(u32(mrt), 900000, 1100000);
    return next;
}

int addrconf_stable_iid(in6_addr* addr, u8 dad_count, const inet6_dev* idev)
{
    net_namespace* n = netdev_namespace(idev->net_dev);
    const ipv6_dev_settings* dflt = n->ipv6.conf_default;
    const in6_addr* secret;
    if (idev->conf.stable_secret.initialized)
        secret = &idev->conf.stable_secret.secret;
    else if (dflt && dflt->stable_secret.initialized)
        secret = &dflt->stable_secret.secret;
    else
        return -1;
    // Built apart from `addr`, whose first eight bytes are the hashed prefix; on failure the
    // caller's address stays unchanged.
    u8 iid[8];
    if (addrconf_stable_iid_pick(iid, secret->s6_addr, addr->s6_addr, idev->net_dev, dad_count,
                                 n->ipv6.sysctl.idgen_retries) < 0)
        return -1;
    memcpy(addr->s6_addr + 8, iid, 8);
    return 0;
}

void addrconf_random_iid_refresh(inet6_dev* idev)
{
    addrconf_random_iid_draw(idev->random_iid);
}

}  // namespace varnu
