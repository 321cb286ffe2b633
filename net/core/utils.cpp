// Address texts, the unspecified-address test, the network-message rate limit and the
// incremental checksum updates. The parsers take outside input (user space, boot options,
// configuration files): every path ends within the given length and never writes beyond
// the caller's 4 or 16 bytes.
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

// Turns address text into socket addresses and adjusts packet checksums when a covered value
// changes. Both pton parsers run on one classifier: pton_class gives a character a set of bits,
// and the loop tests them against what may come next. inet_pton_with_scope picks the family and
// goes through pton4 or pton6, which call those parsers and fill the rest of the sockaddr. The
// three inet_proto_csum functions reduce a change to one difference and leave the writing to
// replace_by_sum. The rate-limit state is the only data kept between calls.
ratelimit_state net_ratelimit_state = ratelimit_state_of(5 * int(HZ), 10);

// Nonzero means the caller may print: up to ten messages in five seconds, the interval being in
// jiffies. Callers share the one state, so a burst from one also silences the others.
int net_ratelimit()
{
    return ___ratelimit(&net_ratelimit_state, "net_ratelimit");
}

u32 in_aton(const char* text)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*text) {
            u32 val = 0;
            while (*text >= '0' && *text <= '9') {
                val = val * 10 + u32(*text - '0');
                text++;
            }
            l |= val;
            // Steps over the separator but not over the NUL, so the remaining rounds still see the
            // end and only shift.
            if (*text != '\0')
                text++;
        }
    }
    return cpu_to_be32(l);
}

namespace {

u32 pton_class(char ch, int delim)
{
    // Unsigned, so that bytes from 0x80 up stay positive and cannot match a delimiter of -1.
    int c = static_cast<unsigned char>(ch);
    if (c == delim || c == '\0')
        return PTON_DELIM;
    if (c == ':')
        return PTON_COLON_MASK;
    if (c == '.')
        return PTON_DOT;
    if (c >= '0' && c <= '9')
        return PTON_XDIGIT | PTON_DIGIT | u32(c - '0');
    if (c >= 'a' && c <= 'f')
        return PTON_XDIGIT | u32(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return PTON_XDIGIT | u32(c - 'A' + 10);
    // With delimiter -1 an unrecognised character ends the address; with a real delimiter it makes
    // the parse fail.
    return delim == -1 ? PTON_DELIM : PTON_UNKNOWN;
}

// Past the given length every character reads as NUL.
char pton_char(const char* s, int left) { return left > 0 ? *s : '\0'; }

}  // namespace

// A colon ends the address just as the delimiter or NUL does. Returns 1 for exactly four octets,
// else 0. If wanted, *end gets the stopping position in both cases, while out4 is written on
// success only.
int in4_pton(const char* text, int length, u8* out4, int delimiter, const char** end)
{
    if (length < 0)
        length = int(strlen(text));
    const char* s = text;
    u8 buf[4];
    int octets = 0, digits = 0, ret = 0;
    u32 w = 0;
    for (;;) {
        u32 c = pton_class(pton_char(s, length), delimiter);
        if (!(c & (PTON_DIGIT | PTON_DOT | PTON_DELIM | PTON_COLON_MASK)))
            break;
        if (c & (PTON_DOT | PTON_DELIM | PTON_COLON_MASK)) {
            // Refuses empty input and empty octets, as in "1..2" or after a trailing dot.
            if (!digits)
                break;
            buf[octets++] = u8(w);
            w = 0;
            digits = 0;
            if (c & (PTON_DELIM | PTON_COLON_MASK)) {
                ret = octets == 4;
                break;
            }
            if (octets == 4)
                break;  // a dot after the fourth octet
        } else {
            w = w * 10 + (c & 0xf);
            digits++;
            // Tested after each digit: w was at most 255 before it, so it reaches 2559 at most and
            // cannot overflow.
            if (w > 255)
                break;
        }
        s++;
        length--;
    }
    if (ret)
        memcpy(out4, buf, 4);
    if (end)
        *end = s;
    return ret;
}

// The state variable holds the kinds of character allowed next; anything else ends the loop with
// ret still 0. PTON_NULL in it means that no group is open, so a colon or the end has nothing to
// store.
int in6_pton(const char* text, int length, u8* out16, int delimiter, const char** end)
{
    if (length < 0)
        length = int(strlen(text));
    const char* s = text;
    const char* group = text;  // where the current group's text starts
    u8 buf[16] = {};
    u8* d = buf;
    u8* gap = nullptr;
    u32 state = PTON_COLON_1_2 | PTON_XDIGIT | PTON_NULL;
    u32 w = 0;
    int digits = 0, ret = 0;
    for (;;) {
        u32 c = pton_class(pton_char(s, length), delimiter);
        if (!(c & state))
            break;
        if (c & (PTON_DELIM | PTON_COLON_MASK)) {
            if (!(state & PTON_NULL)) {
                *d++ = u8(w >> 8);
                *d++ = u8(w);
            }
            w = 0;
            digits = 0;
            if (c & PTON_DELIM) {
                ret = 1;
                break;
            }
            if (state & PTON_COLON_2) {
                gap = d;
                state = (d < buf + 16 ? PTON_XDIGIT | PTON_DELIM : PTON_DELIM) | PTON_NULL;
            } else if ((state & PTON_COLON_1) && (state & PTON_COLON_1_2)) {
                state = PTON_XDIGIT | PTON_COLON_2 | PTON_NULL;
            } else if (state & PTON_COLON_1) {
                state = PTON_XDIGIT | PTON_NULL;
            } else {
                state = PTON_COLON_2 | PTON_NULL;  // a leading colon starts '::' or nothing
            }
            s++;
            length--;
            group = s;
            continue;
        }
        if (c & PTON_DOT) {
            // A dotted IPv4 tail from the current group's start fills the last 4 bytes.
            int left = length + int(s - group);
            // The group's digits were read as hex so far, so in4_pton reads them again as decimal
            // from the group's start.
            ret = in4_pton(group, left, d, delimiter, &s);
            if (ret)
                d += 4;
            break;
        }
        w = (w << 4) | (c & 0xf);
        digits++;
        int rem = int(buf + 16 - d);  // bytes left, this group's included
        state = 0;
        if (digits < 4)
            state |= PTON_XDIGIT;
        // Once there is a gap only a single colon is offered, which refuses a second '::'. A group
        // in the last two bytes cannot be followed by a colon.
        if (rem > 2)
            state |= gap ? PTON_COLON_1 : PTON_COLON_1 | PTON_COLON_1_2;
        if (gap || rem == 2)
            state |= PTON_DELIM;
        // Without a gap the dotted tail has to start at byte 12; after one, it may start wherever
        // at least 4 bytes are left.
        if ((gap && rem > 4) || rem == 4)
            state |= PTON_DOT;
        s++;
        length--;
    }
    if (ret) {
        if (gap) {
            // For "fe80::1" the gap is at offset 2 and d at 4: the bytes 00 01 move to offset 14,
            // then offsets 2 to 13 are cleared. Clearing first would wipe the tail.
            long tail = d - gap;
            memmove(buf + 16 - tail, gap, size_t(tail));
            memset(gap, 0, size_t(buf + 16 - tail - gap));
        }
        memcpy(out16, buf, 16);
    }
    if (end)
        *end = s;
    return ret;
}

namespace {

int pton4(const char* text, size_t len, u16 port, sockaddr* addr)
{
    auto* sin = reinterpret_cast<sockaddr_in*>(addr);
    // The longest dotted address has 15 characters, and a newline may end it. A failed parse
    // leaves addr untouched.
    if (len > 16 || !in4_pton(text, int(len), reinterpret_cast<u8*>(&sin->sin_addr.s_addr), '\n', nullptr))
        return -EINVAL;
    sin->sin_family = AF_INET;
    sin->sin_port = cpu_to_be16(port);
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    return 0;
}

int pton6(net_namespace* n, const char* text, size_t len, u16 port, sockaddr* addr)
{
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(addr);
    const char* end;
    if (len > 48 || !in6_pton(text, int(len), sin6->sin6_addr.s6_addr, '%', &end))
        return -EINVAL;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = cpu_to_be16(port);
    sin6->sin6_flowinfo = 0;
    sin6->sin6_scope_id = 0;
    const u8* a = sin6->sin6_addr.s6_addr;
    // Tests the top ten bits, fe80::/10: febf: matches, fec0: does not. Other addresses keep scope
    // id 0.
    bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    if (link_local && end < text + len && *end == '%') {
        // "fe80::1%eth0" has length 12 and the '%' at 7, so scope_len is 4. The limit of 15 leaves
        // room for the NUL.
        size_t scope_len = size_t(text + len - end - 1);
        if (scope_len > 15)
            return -EINVAL;
        char scope[16];
        memcpy(scope, end + 1, scope_len);
        scope[scope_len] = '\0';
        // The name is tried before the number, so an interface called "3" wins over index 3.
        if (net_device* dev = __dev_get_by_name(n, scope)) {
            sin6->sin6_scope_id = u32(dev->ifindex);
        } else {
            unsigned id;
            if (kstrtouint(scope, 0, &id))
                return -EINVAL;
            sin6->sin6_scope_id = id;
        }
    }
    return 0;
}

}  // namespace

int inet_pton_with_scope(net_namespace* n, unsigned short family, const char* text, const char* port, sockaddr* addr)
{
    u16 port_num = 0;
    if (port && kstrtou16(port, 0, &port_num))
        return -EINVAL;
    size_t len = strlen(text);
    switch (family) {
    case AF_INET:
        return pton4(text, len, port_num, addr);
    case AF_INET6:
        return pton6(n, text, len, port_num, addr);
    case 0:
        if (!pton4(text, len, port_num, addr))
            return 0;
        return pton6(n, text, len, port_num, addr);
    default:
        pr_err("unexpected address family %d\n", family);
        return -EINVAL;
    }
}

bool inet_addr_is_any(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET6) {
        const u8* a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
        for (int i = 0; i < 16; i++)
            if (a[i])
                return false;
        return true;
    }
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr == 0;
    pr_warn("unexpected address family %u\n", addr->sa_family);
    return false;
}

// Checksum replacement. The field and the values are read in packet byte order, as the
// one's-complement sums see them.

namespace {

void replace_by_sum(u16* field, skbuff* skb, u32 diff, bool pseudo)
{
    u16 check = get_unaligned_be16(field);
    if (skb->hdr.ip_summed != CSUM_PARTIAL) {
        put_unaligned_be16(csum_fold(csum_add(diff, u16(~check))), field);
        // The field is covered by the complete sum but the pseudo-header is not: the sum
        // moves by the field's change, which is the opposite of the value's.
        if (skb->hdr.ip_summed == CSUM_COMPLETE && pseudo)
            skb->hdr.csum = ~csum_add(diff, ~skb->hdr.csum);
    } else if (pseudo) {
        // The field holds the uncomplemented pseudo-header sum the device completes.
        put_unaligned_be16(u16(~csum_fold(csum_add(diff, check))), field);
    }
}

}  // namespace

void inet_proto_csum_replace4(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudo)
{
    // Adding the complement subtracts the old value in one's-complement arithmetic.
    u32 words[2] = {~from, to};
    replace_by_sum(sum, skb, csum_partial(words, sizeof(words), 0), pseudo);
}

void inet_proto_csum_replace16(u16* sum, skbuff* skb, const u32* from, const u32* to, bool pseudo)
{
    u32 words[8];
    for (int i = 0; i < 4; i++) {
        u32 f;
        memcpy(&f, from + i, 4);
        words[i] = ~f;
        memcpy(&words[4 + i], to + i, 4);
    }
    replace_by_sum(sum, skb, csum_partial(words, sizeof(words), 0), pseudo);
}

void inet_proto_csum_replace_by_diff(u16* sum, skbuff* skb, u32 diff, bool pseudo)
{
    replace_by_sum(sum, skb, diff, pseudo);
}

}  // namespace varnu
