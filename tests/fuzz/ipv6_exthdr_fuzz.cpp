// The IPv6 extension-header walkers and option parsers over packets a peer sent. The first
// input byte picks how much of the packet sits in the buffer's head (the rest in a chain
// member, read through the copy path), the find flags and which receiver parses the first
// extension header; the second the target header of the find (0xff: any upper layer). The
// packet follows, starting with its fixed header. Whatever the bytes, every offset reported
// must lie inside the packet where a header was read there, the walks must end, and a
// receiver either frees the packet or hands it on with its transport header inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "skb_fuzz_common.h"

#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

using namespace varnu;

namespace {

net_device* fuzz_device()
{
    static net_device dev{};
    static bool ready = [] {
        dev.namespace_ = &init_net;
        dev.ifindex = 2;
        dev.mtu = 1500;
        init_net.ipv6.sysctl.max_hbh_opts_number = 8;
        init_net.ipv6.sysctl.max_dst_opts_number = 8;
        init_net.ipv6.sysctl.max_hbh_length = 0x7fffffff;
        init_net.ipv6.sysctl.max_dst_opts_length = 0x7fffffff;
        init_net.ipv6.icmp.ratemask_ptr = init_net.ipv6.icmp.ratemask;
        return true;
    }();
    (void)ready;
    return &dev;
}

void walk(skbuff* skb, const uint8_t* data, size_t size, size_t linear, u8 control, int target)
{
    if (size >= 40) {
        u8 nh = data[6];
        u16 fo;
        int off = ipv6_skip_exthdr(skb, 40, &nh, &fo);
        if (off != -1 && (off < 40 || (ipv6_ext_hdr(nh) && nh != NEXTHDR_FRAGMENT)))
            abort();
        // A later fragment ends the walk at its own header, which was read.
        if (off >= 0 && nh == NEXTHDR_FRAGMENT && size_t(off) + 4 > size)
            abort();
    }
    unsigned offset = 0;
    int flags = control & (IP6_FH_F_AUTH | IP6_FH_F_SKIP_RH);
    u16 frag = 0;
    int found = ipv6_find_hdr(skb, &offset, target, &frag, &flags);
    if (found < 0 && found != -ENOENT && found != -EBADMSG)
        abort();
    if (found >= 0 && ipv6_ext_hdr(u8(found)) && found != NEXTHDR_NONE && size_t(offset) + 2 > size)
        abort();
    // The first header after the fixed one, when it is an options header, scanned for a TLV.
    if (size >= 42) {
        int tlv = ipv6_find_tlv(skb, 40, target < 0 ? IPV6_TLV_JUMBO : target);
        if (tlv != -1 && (tlv < 42 || size_t(tlv) >= linear || size_t(tlv) >= 40 + ((data[41] + 1u) << 3)))
            abort();
    }
}

// One receiver over the first extension header: the hop-by-hop parse as validation calls
// it, or the destination-options or routing receiver as the delivery loop does.
void receive(skbuff* skb, u8 which)
{
    skb->dev = fuzz_device();
    skb->hdr.pkttype = PKT_HOST;
    __builtin_memset(skb->control, 0, sizeof(skb->control));
    inet6_cb(skb)->nexthdr_off = 6;
    skb_set_transport_header(skb, 40);
    int r;
    if (which == 0) {
        r = ipv6_hbh_parse(skb);
    } else {
        // The delivery loop makes the headers before the one it hands over linear.
        if (!pskb_may_pull(skb, 40)) {
            kfree_skb(skb);
            return;
        }
        skb_pull(skb, 40);
        r = which == 1 ? ipv6_dstopts_rcv(skb) : ipv6_routing_hdr_rcv(skb);
    }
    if (r > 0) {
        // Handed on: the next header's offset and the transport header lie inside the packet.
        unsigned end = unsigned(skb->data - skb_network_header(skb)) + skb->len;
        if (inet6_cb(skb)->nexthdr_off >= end || unsigned(skb->hdr.trans_off - skb->hdr.net_off) > end)
            abort();
        kfree_skb(skb);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        return true;
    }();
    (void)ready;
    u8 control = data[0];
    int target = data[1] == 0xff ? -1 : data[1];
    data += 2, size -= 2;
    size_t linear = size * (control >> 4) / 15;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    walk(skb, data, size, linear, control, target);
    u8 which = (control >> 2) & 3;
    if (size >= 48 && which < 3)
        receive(skb, which);
    else
        kfree_skb(skb);
    return 0;
}
