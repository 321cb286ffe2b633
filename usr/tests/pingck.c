/* /bin/pingck: ping and raw ICMP sockets through the real calls, over the loopback device.
 *
 * Expects lo up with 127.0.0.1 and a ping group range that admits the caller (the system case
 * sets both). Each check runs in a child of its own: an echo request sent on a ping socket
 * comes back as the reply with the socket's identifier, the user's sequence and payload; the
 * socket shows in /proc/net/icmp under its identifier; a raw ICMP socket sees the request and
 * the reply with their IPv4 headers, and with echo requests filtered out only the reply; the
 * sends a ping socket refuses (too short, not an echo request); over ::1 an IPv6 ping socket's
 * echo request comes back as the ICMPv6 reply in the same way, the socket shows in
 * /proc/net/icmp6, and an IPv4-mapped destination is refused. It prints one line per failure
 * and "pingck: all N checks passed" and exits with the failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Sends echo requests to the loopback addresses and compares what comes back byte by byte, first
   over IPv4 and then over IPv6. The send helpers build a message with a numbered sequence and a
   lettered payload, and the checks look for the same values in the reply. The identifier belongs
   to the socket, not to the message: it is read back with getsockname after a send, or chosen
   beforehand with bind. Receiving is bounded by a poll, so a lost reply becomes a failure instead
   of a hang. */
#define RAW_LEVEL 255
#define RAW_ICMP_FILTER 1

static struct sockaddr_in loopback(void)
{
    /* The port stays 0, which suits a destination; a caller that binds puts the ICMP identifier
       there, as a ping socket has no real port. */
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    return a;
}

/* The Internet checksum: 16-bit big-endian words added up, carries folded back in, the result
   inverted. Over a message that already contains its correct checksum the sum is 0xffff, so the
   function returns 0; for example the bytes 08 00 f7 ff give 0x0800 + 0xf7ff = 0xffff. */
static unsigned short sum16(const unsigned char *p, size_t n)
{
    unsigned long s = 0;
    /* Writing the bound as i + 1 < n keeps an odd last byte out of the pairs, and an n of 0 does
       not wrap. */
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (unsigned)p[i] << 8 | p[i + 1];
    /* An odd last byte counts as the high half of a word whose low half is 0. */
    if (n & 1)
        s += (unsigned)p[n - 1] << 8;
    /* Adds the carries back until none is left: 0x10001 becomes 0x0001 + 1 = 0x0002. */
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

/* Waits up to two seconds for a datagram: its length, or -1. */
static long recv_within(int fd, unsigned char *buf, size_t size)
{
    struct pollfd p = {fd, POLLIN, 0};
    /* A timeout makes poll return 0, which ends up as -1 just like an error. */
    if (poll(&p, 1, 2000) != 1)
        return -1;
    return recv(fd, buf, size, 0);
}

static int ping_socket(void) { return socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP); }

static long send_echo(int fd, unsigned char type, unsigned short seq, size_t payload)
{
    /* The header takes 8 of these 64 bytes, so payload must not exceed 56. The checksum bytes 2
       and 3 stay 0, since the kernel fills them in for a ping socket. */
    unsigned char m[64];
    memset(m, 0, sizeof m);
    m[0] = type;
    m[4] = 0xff; /* an identifier the kernel replaces */
    m[5] = 0xff;
    m[6] = (unsigned char)(seq >> 8);
    m[7] = (unsigned char)seq;
    for (size_t i = 0; i < payload; i++)
        m[8 + i] = (unsigned char)('a' + i);
    struct sockaddr_in to = loopback();
    return sendto(fd, m, 8 + payload, 0, (struct sockaddr *)&to, sizeof to);
}

/* Returns 0 both when getsockname fails and when the socket has no identifier yet, so one test in
   the caller covers both. */
static unsigned short bound_ident(int fd)
{
    struct sockaddr_in me;
    socklen_t len = sizeof me;
    if (getsockname(fd, (struct sockaddr *)&me, &len))
        return 0;
    return ntohs(me.sin_port);
}

static const char *check_echo_round_trip(void)
{
    int fd = ping_socket();
    if (fd < 0)
        return usr_fail("socket: errno %d", errno);
    if (send_echo(fd, 8, 7, 24) != 32)
        return usr_fail("send: errno %d", errno);
    /* The socket was never bound, so the first send is what gives it an identifier; asking earlier
       would find 0. */
    unsigned short ident = bound_ident(fd);
    if (!ident)
        return usr_fail("no identifier after the first send");
    unsigned char r[128];
    long n = recv_within(fd, r, sizeof r);
    /* 8 header bytes and 24 of payload. A ping socket delivers the ICMP message without the IPv4
       header, so the type is at r[0]. */
    if (n != 32)
        return usr_fail("reply of %ld bytes (errno %d), want 32", n, errno);
    if (r[0] != 0 || r[1] != 0)
        return usr_fail("reply type %u code %u", r[0], r[1]);
    /* The fields are in network order and are put together by hand to compare with the host-order
       ident. The 0xffff that was sent must not come back. */
    if ((r[4] << 8 | r[5]) != ident || (r[6] << 8 | r[7]) != 7)
        return usr_fail("reply identifier %u sequence %u, want %u and 7", r[4] << 8 | r[5], r[6] << 8 | r[7],
                        ident);
    /* The 24 letters run from 'a' at r[8] to 'x' at r[31]; only the two ends are compared. */
    if (r[8] != 'a' || r[31] != 'a' + 23)
        return usr_fail("payload changed");
    if (sum16(r, 32) != 0)
        return usr_fail("reply checksum wrong");
    close(fd);
    return NULL;
}

static const char *check_proc_listing(void)
{
    int fd = ping_socket();
    if (fd < 0)
        return usr_fail("socket: errno %d", errno);
    struct sockaddr_in me = loopback();
    /* Binding to a fixed identifier makes the line in the listing predictable; the socket must
       stay open until the file has been read. */
    me.sin_port = htons(0x4321);
    if (bind(fd, (struct sockaddr *)&me, sizeof me))
        return usr_fail("bind: errno %d", errno);
    static char text[8192];
    if (usr_read_text("/proc/net/icmp", text, sizeof text) < 0)
        return usr_fail("/proc/net/icmp: errno %d", errno);
    static const char heading[] = "  sl  local_address rem_address   st tx_queue";
    /* The - 1 leaves out the terminating NUL, so the file's heading only has to begin with this
       text. */
    if (strncmp(text, heading, sizeof heading - 1))
        return usr_fail("heading %.40s", text);
    if (!strstr(text, "7F000001:4321 00000000:0000 07"))
        return usr_fail("no line for 127.0.0.1 (7F000001) identifier 0x4321");
    close(fd);
    return NULL;
}

static const char *check_raw_sees_both(void)
{
    /* Opened before the ping is sent, because a raw socket gets no copies of packets that arrived
       before it existed. */
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw < 0)
        return usr_fail("raw socket: errno %d", errno);
    int fd = ping_socket();
    if (fd < 0 || send_echo(fd, 8, 1, 4) != 12)
        return usr_fail("ping send: errno %d", errno);
    unsigned char r[128];
    int types = 0;
    for (int i = 0; i < 2; i++) {
        long n = recv_within(raw, r, sizeof r);
        /* A raw socket also delivers the IPv4 header: 20 bytes, then 8 of ICMP header and 4 of
           payload. */
        if (n != 20 + 12)
            return usr_fail("raw read %d: %ld bytes, want 32", i, n);
        /* 0x45 is version 4 with a header of 5 words, which is 20 bytes; byte 9 is the protocol, 1
           for ICMP. */
        if (r[0] != 0x45 || r[9] != 1)
            return usr_fail("raw read %d does not start with the IPv4 header", i);
        /* Collects the types as bits, so the order of arrival does not matter. Request and reply
           give 0x100 and 0x001, together 0x101; the same type twice would leave a bit missing. */
        types |= 1 << r[20];
    }
    if (types != (1 << 0 | 1 << 8))
        return usr_fail("raw socket saw types %#x, want request and reply", types);
    /* A set bit in the filter drops that type, so bit 8 hides echo requests and lets replies
       through. */
    unsigned filter = 1u << 8;
    if (setsockopt(raw, RAW_LEVEL, RAW_ICMP_FILTER, &filter, sizeof filter))
        return usr_fail("filter: errno %d", errno);
    if (send_echo(fd, 8, 2, 4) != 12)
        return usr_fail("second send: errno %d", errno);
    /* The loop above took both messages of the first ping, so what arrives now belongs to the
       second. */
    long n = recv_within(raw, r, sizeof r);
    /* The message prints 255 as the type when the read was too short to contain one. */
    if (n != 32 || r[20] != 0)
        return usr_fail("filtered raw socket read %ld bytes of type %u, want the reply", n, n > 20 ? r[20] : 255);
    /* Here the timeout is the success, so a passing run waits the full two seconds. */
    if (recv_within(raw, r, sizeof r) >= 0)
        return usr_fail("the filtered request arrived too");
    close(fd);
    close(raw);
    return NULL;
}

static const char *check_refused_sends(void)
{
    int fd = ping_socket();
    if (fd < 0)
        return usr_fail("socket: errno %d", errno);
    struct sockaddr_in to = loopback();
    /* Type 8 is right and the rest is 0; sending 7 of the 8 bytes makes the length the only fault. */
    unsigned char m[8] = {8};
    if (sendto(fd, m, 7, 0, (struct sockaddr *)&to, sizeof to) >= 0 || errno != EINVAL)
        return usr_fail("7 bytes: errno %d, want EINVAL", errno);
    /* With no payload this is still a complete 8-byte header, so it must be type 0 that is
       refused. */
    if (send_echo(fd, 0, 1, 0) >= 0 || errno != EINVAL)
        return usr_fail("an echo reply: errno %d, want EINVAL", errno);
    close(fd);
    return NULL;
}

static int ping6_socket(void) { return socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6); }

static struct sockaddr_in6 loopback6(void)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return a;
}

/* Takes the destination from the caller, unlike send_echo, so that a mapped address can be tried
   too. The payload limit is again 56. */
static long send_echo6(int fd, const struct sockaddr_in6 *to, unsigned short seq, size_t payload)
{
    unsigned char m[64];
    memset(m, 0, sizeof m);
    /* ICMPv6 numbers its echo messages differently: 128 is the request and 129 the reply. */
    m[0] = 128;
    m[6] = (unsigned char)(seq >> 8);
    m[7] = (unsigned char)seq;
    for (size_t i = 0; i < payload; i++)
        m[8 + i] = (unsigned char)('a' + i);
    return sendto(fd, m, 8 + payload, 0, (const struct sockaddr *)to, sizeof *to);
}

static const char *check_echo6_round_trip(void)
{
    int fd = ping6_socket();
    if (fd < 0)
        return usr_fail("socket: errno %d", errno);
    struct sockaddr_in6 to = loopback6();
    if (send_echo6(fd, &to, 9, 24) != 32)
        return usr_fail("send: errno %d", errno);
    struct sockaddr_in6 me;
    socklen_t len = sizeof me;
    if (getsockname(fd, (struct sockaddr *)&me, &len) || !me.sin6_port)
        return usr_fail("no identifier after the first send");
    unsigned short ident = ntohs(me.sin6_port);
    unsigned char r[128];
    struct sockaddr_in6 from;
    socklen_t fl = sizeof from;
    struct pollfd p = {fd, POLLIN, 0};
    /* Uses recvfrom instead of recv_within because the source address is checked below; fl must
       hold the size of from before the call. */
    long n = poll(&p, 1, 2000) == 1 ? recvfrom(fd, r, sizeof r, 0, (struct sockaddr *)&from, &fl) : -1;
    if (n != 32)
        return usr_fail("reply of %ld bytes (errno %d), want 32", n, errno);
    if (r[0] != 129 || r[1] != 0)
        return usr_fail("reply type %u code %u, want 129 0", r[0], r[1]);
    if ((r[4] << 8 | r[5]) != ident || (r[6] << 8 | r[7]) != 9)
        return usr_fail("reply identifier %u sequence %u, want %u and 9", r[4] << 8 | r[5], r[6] << 8 | r[7],
                        ident);
    /* The checksum is not compared here: the ICMPv6 one also covers the addresses, so sum16 over
       the message alone would not give 0. */
    if (r[8] != 'a' || r[31] != 'a' + 23)
        return usr_fail("payload changed");
    if (from.sin6_family != AF_INET6 || memcmp(&from.sin6_addr, &in6addr_loopback, 16))
        return usr_fail("the reply's source is not ::1");
    close(fd);
    return NULL;
}

static const char *check_proc6_and_refusals(void)
{
    int fd = ping6_socket();
    if (fd < 0)
        return usr_fail("socket: errno %d", errno);
    struct sockaddr_in6 me = loopback6();
    me.sin6_port = htons(0x4322);
    if (bind(fd, (struct sockaddr *)&me, sizeof me))
        return usr_fail("bind: errno %d", errno);
    static char text[8192];
    if (usr_read_text("/proc/net/icmp6", text, sizeof text) < 0)
        return usr_fail("/proc/net/icmp6: errno %d", errno);
    /* Addresses appear as 32 hex digits without colons, and the remote side of an unconnected
       socket is all zeros. */
    if (!strstr(text, "00000000000000000000000000000001:4322 00000000000000000000000000000000:0000 07"))
        return usr_fail("no line for ::1 identifier 0x4322");
    struct sockaddr_in6 mapped = loopback6();
    memset(&mapped.sin6_addr, 0, 16);
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    mapped.sin6_addr.s6_addr[12] = 127;
    mapped.sin6_addr.s6_addr[15] = 1;
    /* The message is a complete echo request, so EINVAL has to come from the destination. */
    if (send_echo6(fd, &mapped, 1, 0) >= 0 || errno != EINVAL)
        return usr_fail("an IPv4-mapped destination: errno %d, want EINVAL", errno);
    close(fd);
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"echo round trip", check_echo_round_trip},
        {"/proc/net/icmp", check_proc_listing},
        {"a raw ICMP socket sees request and reply", check_raw_sees_both},
        {"refused sends", check_refused_sends},
        {"echo round trip over ::1", check_echo6_round_trip},
        {"/proc/net/icmp6 and refused IPv6 sends", check_proc6_and_refusals},
    };
    /* The exit status is 0 or 1, whatever nonzero value the runner returns. */
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "pingck") ? 1 : 0;
}
