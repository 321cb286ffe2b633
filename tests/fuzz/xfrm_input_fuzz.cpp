// IPsec input over packets a peer sent: a valid IPv4 header to this host (protocol ESP) and
// the input bytes behind it, for the null transform's associations of every mode (SPIs 1 to 4:
// transport, tunnel, BEET, transport with UDP encapsulation). The first input byte picks how
// often the same packet arrives (so that replays meet the window), the encapsulation type and
// how many of the bytes sit in the head. Whatever the bytes, input must not read outside the
// buffer, must consume every packet, and must leave the route's and the device's reference
// counts as it found them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/in.h>

#include "../kernel/net/xfrm_null.h"
#include "ipv4_receive_fuzz_common.h"

using namespace varnu;

namespace {

fuzz_ipv4_host here;
xfrm_state_afinfo afinfo4;
xfrm_state* states[4];
xfrm_encap_tmpl encap = {2, 0, 0, {}};

int extract_input4(xfrm_state*, skbuff* skb)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    m->id = iph->id;
    m->frag_off = iph->frag_off;
    m->ihl = u8(iph->ihl() * 4);
    m->tos = iph->tos;
    m->ttl = iph->ttl;
    m->optlen = u8(iph->ihl() * 4 - IPV4_HDR_LEN);
    return 0;
}

int transport_finish4(skbuff* skb, int async)
{
    if (!async)
        kfree_skb(skb);
    return 0;
}

bool set_up()
{
    if (!fuzz_ipv4_host_init(here) || ipsec_input_init() || xfrm_state_init(&init_net))
        return false;
    // Decapsulated packets go to the GRO cells of a device that is down: dropped there.
    here.dev->flags &= ~IFACE_UP;
    afinfo4.family = AF_INET;
    afinfo4.proto = IPPROTO_IPIP;
    afinfo4.extract_input = extract_input4;
    afinfo4.transport_finish = transport_finish4;
    if (xfrm_state_register_afinfo(&afinfo4) || xfrm_register_type(&xfrm_null_type, AF_INET))
        return false;
    const u8 modes[4] = {XFRM_MODE_TRANSPORT, XFRM_MODE_TUNNEL, XFRM_MODE_BEET, XFRM_MODE_TRANSPORT};
    for (unsigned i = 0; i < 4; i++) {
        xfrm_state* x = xfrm_state_alloc(&init_net);
        if (!x)
            return false;
        x->id.daddr.a4 = cpu_to_be32(0x0a000001);
        x->id.spi = cpu_to_be32(i + 1);
        x->id.proto = IPPROTO_ESP;
        x->props.family = AF_INET;
        x->props.mode = modes[i];
        x->props.replay_window = 32;
        x->selector.family = AF_INET;
        x->selector.daddr.a4 = cpu_to_be32(0xc0a80101);
        x->selector.saddr.a4 = cpu_to_be32(0xc0a80201);
        if (i == 3)
            x->encap = &encap;
        if (xfrm_init_state(x) || xfrm_state_add(x))
            return false;
        states[i] = x;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static bool ready = set_up();
    if (!ready)
        abort();
    u8 control = data[0];
    data++, size--;
    unsigned copies = 1 + (control & 3);
    int encap_type = (control & 4) ? 2 : 0;
    for (xfrm_state* x : states) {
        x->replay = {};
        x->walk.state = XFRM_STATE_VALID;
        x->curlft = {};
    }
    int route_refs = atomic_read(&here.local_route.dst.refcnt);
    int dev_refs = netdev_refcnt_read(here.dev);

    static uint8_t packet[20 + 2048];
    size_t len = fuzz_ipv4_packet(packet, IPPROTO_ESP, data, size);
    ip_send_check(packet);
    size_t linear = 20 + (size * ((control >> 3) & 7)) / 7;
    for (unsigned n = 0; n < copies; n++) {
        skbuff* skb = fuzz_skb_split(packet, len, linear, 64);
        if (!skb)
            break;
        skb_reset_network_header(skb);
        skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        skb->dev = here.dev;
        skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
        skb->dst_ref = reinterpret_cast<unsigned long>(&here.local_route.dst) | 1ul;
        xfrm_input_cb* cb = XFRM_INPUT_CB(skb);
        cb->tunnel = XFRM_TUNNEL_NONE;
        cb->family = AF_INET;
        cb->daddroff = offsetof(ipv4_hdr, daddr);
        xfrm_input(skb, IPPROTO_ESP, 0, encap_type);
    }
    if (atomic_read(&here.local_route.dst.refcnt) != route_refs || netdev_refcnt_read(here.dev) != dev_refs)
        abort();
    return 0;
}
