// The IPv6 control messages of a send, as ip6_datagram_send_ctl takes them from a kernel copy
// of the user's control buffer, in a heap block of exactly its size so that any read past it
// is caught. Whatever the bytes, the parser returns 0 or a negative error, and what it
// accepted stays in range: hop limit and traffic class -1 to 255, don't-fragment -1 to 1, a
// flow word without version bits, and per-send headers that lie inside the buffer with the
// set's lengths the sum of their sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <net/inet_sock.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>

using namespace varnu;

namespace {

struct fuzz_sock {
    inet_sock inet;
    ipv6_sock_info np;
};

int header_size(const u8* h, const u8* buf, size_t len)
{
    if (!h)
        return 0;
    if (h < buf || h + 2 > buf + len)
        abort();
    int size = (int(h[1]) + 1) * 8;
    if (h + size > buf + len)
        abort();
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    u8* buf = static_cast<u8*>(malloc(size ? size : 1));
    memcpy(buf, data, size);
    static fuzz_sock* fs = [] {
        auto* s = static_cast<fuzz_sock*>(calloc(1, sizeof(fuzz_sock)));
        s->inet.sk.sk_net = &init_net;
        s->inet.sk.sk_family = AF_INET6;
        s->inet.ipv6_state = &s->np;
        // A source in the packet information passes without an address lookup.
        s->inet.flags = inet_flag::free_bind;
        return s;
    }();
    msg_header m{};
    m.msg_control = buf;
    m.msg_controllen = size;
    ipv6_flow fl{};
    ipv6_tx_params p;
    ipv6_tx_params_init(&p, &fs->inet.sk);
    ipv6_ext_header_set opt{};
    p.opt = &opt;
    int err = ip6_datagram_send_ctl(&init_net, &fs->inet.sk, &m, &fl, &p);
    if (err > 0)
        abort();
    if (p.hop_limit < -1 || p.hop_limit > 255 || p.traffic_class < -1 || p.traffic_class > 255 ||
        p.dont_frag < -1 || p.dont_frag > 1)
        abort();
    if (fl.flowlabel & cpu_to_be32(0xf0000000u))
        abort();
    if (!err) {
        int nflen = header_size(opt.hopopt, buf, size) + header_size(opt.dst0opt, buf, size);
        if (opt.srcrt || opt.opt_nflen != nflen || opt.opt_flen != header_size(opt.dst1opt, buf, size))
            abort();
    }
    free(buf);
    return 0;
}
