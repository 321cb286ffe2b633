// The parser of received TCP options, used by every receive path: the SYN of a new request,
// the handshake's last ACK, and every segment of a connection.
//
// The header comes from the network: every length is checked against the end of the header
// before a byte of the option is read, and nothing malformed is fatal. An option whose
// length byte is below 2 or that would run past the header ends the parse; the options
// before it keep their effect.
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <varnu/byteorder.h>
#include <varnu/inet_utils.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned TCP_HDR_LEN = sizeof(tcp_header);
constexpr unsigned OPTLEN_MSS = 4;
constexpr unsigned OPTLEN_WINDOW = 3;
constexpr unsigned OPTLEN_SACK_PERM = 2;
constexpr unsigned OPTLEN_SACK_BASE = 2;
constexpr unsigned OPTLEN_SACK_BLOCK = 8;
constexpr unsigned OPTLEN_TIMESTAMP = 10;
constexpr unsigned OPTLEN_EXP_FASTOPEN_BASE = 4;

// A Fast Open cookie option's `len` cookie bytes at `cookie`. Only a SYN's cookie counts, and
// only an even length: 0 asks for a cookie, 4 to 16 bytes are a cookie, anything else is
// recorded as invalid.
void parse_fastopen_cookie(unsigned len, const u8* cookie, bool syn, tfo_cookie* foc, bool exp)
{
    if (!foc || !syn || (len & 1))
        return;
    if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
        memcpy(foc->cookie_bytes, cookie, len);
    else if (len != 0)
        len = unsigned(-1);
    foc->cookie_len = s8(len);
    foc->cookie_exp = exp;
}

// The effect of each option the parse acts on, shared by the walk and by the layouts
// recognised whole; `p` is the option's value after its kind and length bytes.
inline void option_mss(const u8* p, bool syn, int estab, tcp_peer_options* opt_rx)
{
    if (!syn || estab)
        return;
    u16 in_mss = get_unaligned_be16(p);
    if (in_mss) {
        if (opt_rx->mss_user && opt_rx->mss_user < in_mss)
            in_mss = opt_rx->mss_user;
        opt_rx->mss_peer_clamp = in_mss;
    }
}

inline void option_window(const net_namespace* net, u8 snd_wscale, bool syn, int estab, tcp_peer_options* opt_rx)
{
    if (!syn || estab || !net->ipv4.sysctl_tcp_window_scaling)
        return;
    opt_rx->wscale_on = 1;
    if (snd_wscale > TCP_MAX_WSCALE) {
        if (net_ratelimit())
            pr_info("TCP: %s: Illegal window scaling value %d > %u received\n", "tcp_parse_options", snd_wscale,
                    TCP_MAX_WSCALE);
        snd_wscale = TCP_MAX_WSCALE;
    }
    opt_rx->wscale_peer = snd_wscale;
}

inline void option_timestamp(const net_namespace* net, const u8* p, int estab, tcp_peer_options* opt_rx)
{
    if ((estab && opt_rx->ts_on) || (!estab && net->ipv4.sysctl_tcp_timestamps)) {
        opt_rx->ts_seen = 1;
        opt_rx->ts_val_in = get_unaligned_be32(p);
        opt_rx->ts_echo_in = get_unaligned_be32(p + 4);
    }
}

inline void option_sack_perm(const net_namespace* net, bool syn, int estab, tcp_peer_options* opt_rx)
{
    if (syn && !estab && net->ipv4.sysctl_tcp_sack) {
        opt_rx->sack_bits = TCP_SACK_SEEN;
        opt_rx->sack_out_count = 0;
        opt_rx->dsack_due = 0;
    }
}

// The option-by-option walk, for every other layout. Out of line: its loop keeps many values
// in saved registers, which the recognised layouts do not need.
__noinline void walk_options(const net_namespace* net, const u8* th, unsigned th_len, bool syn, u8* sack_offset,
                             tcp_peer_options* opt_rx, int estab, tfo_cookie* foc)
{
    unsigned pos = TCP_HDR_LEN;

    while (pos < th_len) {
        u8 kind = th[pos];
        if (kind == TCPOPT_EOL)
            return;
        if (kind == TCPOPT_NOP) {
            pos++;
            continue;
        }
        // A kind without its length byte, a length below 2, or one that runs past the
        // header: nothing after it can be trusted.
        if (pos + 1 >= th_len)
            return;
        unsigned opsize = th[pos + 1];
        if (opsize < 2 || opsize > th_len - pos)
            return;
        const u8* p = th + pos + 2;

        switch (kind) {
        case TCPOPT_MSS:
            if (opsize == OPTLEN_MSS)
                option_mss(p, syn, estab, opt_rx);
            break;
        case TCPOPT_WINDOW:
            if (opsize == OPTLEN_WINDOW)
                option_window(net, *p, syn, estab, opt_rx);
            break;
        case TCPOPT_TIMESTAMP:
            if (opsize == OPTLEN_TIMESTAMP)
                option_timestamp(net, p, estab, opt_rx);
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == OPTLEN_SACK_PERM)
                option_sack_perm(net, syn, estab, opt_rx);
            break;
        case TCPOPT_SACK:
            if (opsize >= OPTLEN_SACK_BASE + OPTLEN_SACK_BLOCK &&
                (opsize - OPTLEN_SACK_BASE) % OPTLEN_SACK_BLOCK == 0 && (opt_rx->sack_bits & TCP_SACK_SEEN))
                *sack_offset = u8(pos);
            break;
        case TCPOPT_FASTOPEN:
            parse_fastopen_cookie(opsize - 2, p, syn, foc, false);
            break;
        case TCPOPT_EXP:
            // Fast Open in the experimental form: the magic, then the cookie.
            if (opsize >= OPTLEN_EXP_FASTOPEN_BASE && get_unaligned_be16(p) == TCPOPT_FASTOPEN_MAGIC)
                parse_fastopen_cookie(opsize - OPTLEN_EXP_FASTOPEN_BASE, p + 2, syn, foc, true);
            break;
        default:
            break;
        }
        pos += opsize;
    }
}

}  // namespace

void tcp_parse_option_bytes(const net_namespace* net, const u8* th, unsigned th_len, u8* sack_offset,
                            tcp_peer_options* opt_rx, int estab, tfo_cookie* foc)
{
    opt_rx->ts_seen = 0;
    *sack_offset = 0;
    if (th_len <= TCP_HDR_LEN)
        return;
    const bool syn = (reinterpret_cast<const tcp_header*>(th)->flags & TCPHDR_SYN) != 0;

    // The two layouts that nearly every handshake and timestamped segment carries, told by
    // whole words within the header's length: a handshake's maximum segment size, selective
    // acknowledgement permitted with a timestamp, a no-op and the window scale; and two
    // no-ops before a timestamp. Their effects are the walk's, in the walk's order.
    const u8* o = th + TCP_HDR_LEN;
    if (th_len == TCP_HDR_LEN + 20 && get_unaligned_be16(o) == 0x0204 && get_unaligned_be32(o + 4) == 0x0402080Au &&
        (get_unaligned_be32(o + 16) >> 8) == 0x010303u) {
        option_mss(o + 2, syn, estab, opt_rx);
        option_sack_perm(net, syn, estab, opt_rx);
        option_timestamp(net, o + 8, estab, opt_rx);
        option_window(net, o[19], syn, estab, opt_rx);
        return;
    }
    if (th_len == TCP_HDR_LEN + 12 && get_unaligned_be32(o) == 0x0101080Au) {
        option_timestamp(net, o + 4, estab, opt_rx);
        return;
    }

    walk_options(net, th, th_len, syn, sack_offset, opt_rx, estab, foc);
}

void tcp_parse_options(const net_namespace* net, skbuff* skb, tcp_peer_options* opt_rx, int estab,
                       tfo_cookie* foc)
{
    const u8* th = skb_transport_header(skb);
    // The receive path checked the data offset against the packet; never trust that here.
    unsigned avail = skb->tail > th ? unsigned(skb->tail - th) : 0;
    unsigned th_len = avail >= TCP_HDR_LEN ? tcp_hdr_len(reinterpret_cast<const tcp_header*>(th)) : 0;
    if (th_len > avail)
        th_len = avail;
    tcp_parse_option_bytes(net, th, th_len, &TCP_SKB_CB(skb)->sack_tags, opt_rx, estab, foc);
}

u16 tcp_syn_mss_option(const tcp_header* header, u16 user_mss)
{
    const u8* th = reinterpret_cast<const u8*>(header);
    unsigned th_len = tcp_hdr_len(header);
    unsigned pos = TCP_HDR_LEN;
    while (pos < th_len) {
        u8 kind = th[pos];
        if (kind == TCPOPT_EOL)
            return 0;
        if (kind == TCPOPT_NOP) {
            pos++;
            continue;
        }
        if (pos + 1 >= th_len)
            return 0;
        unsigned opsize = th[pos + 1];
        if (opsize < 2 || opsize > th_len - pos)
            return 0;
        if (kind == TCPOPT_MSS && opsize == OPTLEN_MSS) {
            u16 mss = get_unaligned_be16(th + pos + 2);
            if (user_mss && user_mss < mss)
                mss = user_mss;
            return mss;
        }
        pos += opsize;
    }
    return 0;
}

}  // namespace varnu
