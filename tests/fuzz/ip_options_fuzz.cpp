// IPv4 option parsing over option bytes from a peer or a socket. The first input byte picks
// the mode (received packet or socket options) and the rest are the option bytes (at most
// 40). The parser must stay inside them; for a received packet whatever it accepted is then
// turned into reply options and stripped for fragments, which read the option bytes through
// the offsets the parser recorded and must stay inside them as well; socket options are
// undone again after parsing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/ip.h>
#include <net/net_namespace.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>

using namespace varnu;

namespace {

void check_offset(unsigned off, unsigned optlen)
{
    if (off && (off < 20 || off >= 20 + optlen))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 41)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        return true;
    }();
    (void)ready;
    bool socket = data[0] & 1;
    data++, size--;

    if (socket) {
        ipv4_options_holder* h = nullptr;
        if (ip_options_from_buffer(&init_net, &h, data, int(size)) == 0 && h) {
            check_offset(h->opt.srr, h->opt.optlen);
            check_offset(h->opt.rr, h->opt.optlen);
            check_offset(h->opt.ts, h->opt.optlen);
            ip_options_unfill(&h->opt);
            ip_options_holder_free(h);
        }
        rcu_barrier();
        return 0;
    }

    // Options padded to a word, in an exact-size header so a stray read is caught.
    unsigned optlen = unsigned(size + 3) & ~3u;
    skbuff* skb = alloc_skb(20 + optlen, GFP_KERNEL);
    if (!skb)
        return 0;
    u8* h = skb_put(skb, 20 + optlen);
    memset(h, 0, 20 + optlen);
    h[0] = u8(0x40 | ((20 + optlen) / 4));
    memcpy(h + 20, data, size);
    skb_reset_network_header(skb);
    ipv4_options* opt = &ipv4_cb(skb)->opt;
    memset(opt, 0, sizeof(*opt));
    opt->optlen = u8(optlen);
    u32 info = 0;
    if (__ip_options_compile(&init_net, opt, skb, &info) == 0) {
        check_offset(opt->srr, optlen);
        check_offset(opt->rr, optlen);
        check_offset(opt->ts, optlen);
        check_offset(opt->router_alert, optlen);
        check_offset(opt->cipso, optlen);
        ipv4_options_room reply;
        if (ip_options_build_echo(&init_net, &reply.opt, skb, opt) == 0 && reply.opt.optlen > 40)
            abort();
        ip_options_fragment_strip(skb);
    } else if ((be32_to_cpu(info) >> 24) < 20 || (be32_to_cpu(info) >> 24) >= 20 + optlen) {
        abort();  // the problem pointer must name a byte of the options
    }
    kfree_skb(skb);
    return 0;
}
