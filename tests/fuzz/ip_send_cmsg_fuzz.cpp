// The IPv4 control messages of a send, as ip_parse_send_cmsgs takes them from a kernel copy of
// the user's control buffer. The input's first byte says whether IPv6 packet information is
// allowed; the rest is the control buffer, in a heap block of exactly its size so that any
// read past it is caught. Whatever the bytes, the parser returns 0 or a negative error, and
// what it stores stays in range: a TTL of 1 to 255, a TOS of 0 to 255 with its priority, an
// options record no longer than 40 bytes. A buffer of IP-level packet-info, TTL and TOS
// messages only is checked against a reference of the length and range rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

using namespace varnu;

namespace {

// The rules for a buffer holding only well-placed IP-level messages of types 1, 2 and 8, or
// nothing when some other message is in it (returns false).
bool reference(const u8* buf, size_t len, int* want)
{
    *want = 0;
    size_t at = 0;
    while (len >= 12 && at <= len - 12) {
        user_cmsg_header h;
        memcpy(&h, buf + at, sizeof(h));
        if (h.len < 12 || h.len > len - at) {
            *want = -EINVAL;
            return true;
        }
        if (h.level != 0 || (h.type != 1 && h.type != 2 && h.type != 8))
            return false;
        const u8* d = buf + at + 12;
        int v = 0;
        if (h.type == 8 && h.len != 24) {
            *want = -EINVAL;
            return true;
        }
        if (h.type == 2) {
            if (h.len != 16) {
                *want = -EINVAL;
                return true;
            }
            memcpy(&v, d, 4);
            if (v < 1 || v > 255) {
                *want = -EINVAL;
                return true;
            }
        }
        if (h.type == 1) {
            if (h.len == 16)
                memcpy(&v, d, 4);
            else if (h.len == 13)
                v = d[0];
            else {
                *want = -EINVAL;
                return true;
            }
            if (v < 0 || v > 255) {
                *want = -EINVAL;
                return true;
            }
        }
        size_t step = (size_t(h.len) + 3) & ~size_t(3);
        if (at + step < at)
            break;
        at += step;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool allow_ipv6 = data[0] & 1;
    const size_t len = size - 1;
    u8* buf = static_cast<u8*>(malloc(len ? len : 1));
    memcpy(buf, data + 1, len);

    static inet_sock* inet = [] {
        auto* i = static_cast<inet_sock*>(calloc(1, sizeof(inet_sock)));
        i->sk.sk_net = &init_net;
        i->sk.sk_family = AF_INET;
        return i;
    }();
    msg_header m{};
    m.msg_control = buf;
    m.msg_controllen = len;
    ip_tx_params p{};
    p.tos = -1;
    int err = ip_parse_send_cmsgs(&inet->sk, &m, &p, allow_ipv6);
    if (err > 0)
        abort();
    if (p.tos != -1 && (p.tos < 0 || p.tos > 255 || p.priority != ip_tos2prio[(p.tos & 0x1E) >> 1]))
        abort();
    if (p.options) {
        if (p.options->optlen > IPOPT_MAX_LEN)
            abort();
        kfree(container_of(p.options, &ipv4_options_holder::opt));
    }
    int want;
    if (reference(buf, len, &want) && want != err)
        abort();
    free(buf);
    return 0;
}
