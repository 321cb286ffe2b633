/* /bin/packetck: packet sockets through the real calls, over the loopback device.
 *
 * The program brings "lo" up (its /sys/class/net flags) and runs each check in a child of
 * its own: /proc/net/packet's header and a line for a new socket; the refused socket types;
 * a raw frame sent on lo read back whole by a raw socket and from its network header by a
 * cooked one, with the link-layer address each reports; the three ring formats set up and
 * mapped, a frame found in the mapping with the header of its format (52- and 68-byte
 * frame headers with their address records) and the ring request's bad sizes refused; rings
 * of 8 KiB and 64 KiB blocks in each format, mapped, with frames read through the mapping
 * from every page of a block and from the next block; rings of 1 GiB and 256 MiB refused
 * with ENOMEM and an ordinary ring taken afterwards; a
 * round-robin fanout group dealing frames in turn and the refused group arguments; a group
 * with the defragment flag dealing an IPv4 datagram's two fragments out as one frame; groups
 * steered by a classic program and by a loaded socket filter; and a
 * socket filter trimming frames, the auxiliary data telling the whole frame's length, then
 * detached twice (the second time refused); a frame sent with software transmit stamps
 * asked for comes back on the sender's error queue with its time and its extended error. It
 * prints
 * one line per failure and "packetck: all N checks passed" and exits with the failures. */
#define _GNU_SOURCE
#include "bpflib.h"
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <varnu/errqueue.h>
#include <varnu/filter.h>
#include <varnu/if_packet.h>
#include <varnu/net_tstamp.h>

#define ETH_TEST 0x88b5
#define SO_ATTACH_FILTER_OPT 26
#define SO_DETACH_FILTER_OPT 27
#define LO_INDEX 1
#define SO_STAMPING_OPT 37

static unsigned short be16(unsigned short x) { return x; /* big-endian target */ }

static int psock(int type, unsigned short proto)
{
    return socket(AF_PACKET, type, be16(proto));
}

static int bind_lo(int fd, unsigned short proto)
{
    struct sockaddr_ll s;
    memset(&s, 0, sizeof s);
    s.sll_family = AF_PACKET;
    s.sll_protocol = be16(proto);
    s.sll_ifindex = LO_INDEX;
    return bind(fd, (struct sockaddr *)&s, sizeof s);
}

/* A frame on lo to the zero address, EtherType ETH_TEST, `len` payload bytes from `seed`. */
static int send_frame(int fd, unsigned len, unsigned char seed)
{
    unsigned char f[1600];
    memset(f, 0, 12);
    f[6] = 0x02;
    f[12] = ETH_TEST >> 8;
    f[13] = ETH_TEST & 0xff;
    for (unsigned i = 0; i < len; i++)
        f[14 + i] = (unsigned char)(seed + i);
    return send(fd, f, 14 + len, 0) == (ssize_t)(14 + len) ? 0 : -1;
}

/* Frames sent on lo come back through the receive softirq: give it a moment. */
static void settle(void) { usleep(50000); }

static int sender(void)
{
    int fd = psock(SOCK_RAW, 0);
    if (fd < 0 || bind_lo(fd, ETH_TEST))
        return -1;
    return fd;
}

static const char *check_proc_header(void)
{
    int fd = psock(SOCK_DGRAM, ETH_TEST);
    if (fd < 0)
        return usr_fail("socket: %s", strerror(errno));
    char buf[4096];
    if (usr_read_text("/proc/net/packet", buf, sizeof buf) < 0)
        return usr_fail("/proc/net/packet: %s", strerror(errno));
    const char *want = "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n";
    if (strncmp(buf, want, strlen(want)))
        return usr_fail("header %.60s", buf);
    /* The new socket: type 2, protocol 88b5, all devices, hooked. */
    if (!strstr(buf, " 2    88b5   0     1 "))
        return usr_fail("no line for the socket: %s", buf + strlen(want));
    close(fd);
    return NULL;
}

static const char *check_types(void)
{
    if (socket(AF_PACKET, SOCK_STREAM, 0) >= 0 || errno != ESOCKTNOSUPPORT)
        return usr_fail("stream socket: %s", strerror(errno));
    int fd = psock(SOCK_RAW, 0);
    struct sockaddr_ll s = {.sll_family = AF_PACKET, .sll_ifindex = 999};
    if (bind(fd, (struct sockaddr *)&s, sizeof s) == 0 || errno != ENODEV)
        return usr_fail("bind to a missing device: %s", strerror(errno));
    if (bind(fd, (struct sockaddr *)&s, 19) == 0 || errno != EINVAL)
        return usr_fail("short address: %s", strerror(errno));
    return NULL;
}

static const char *check_raw_and_cooked(void)
{
    int raw = psock(SOCK_RAW, ETH_TEST), cooked = psock(SOCK_DGRAM, ETH_TEST);
    int tx = sender();
    if (raw < 0 || cooked < 0 || tx < 0 || bind_lo(raw, ETH_TEST) || bind_lo(cooked, ETH_TEST))
        return usr_fail("sockets: %s", strerror(errno));
    if (send_frame(tx, 46, 1))
        return usr_fail("send: %s", strerror(errno));
    settle();
    unsigned char buf[2048];
    struct sockaddr_ll from;
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(raw, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
    if (n != 60 || buf[12] != 0x88 || buf[14] != 1)
        return usr_fail("raw read %zd bytes", n);
    if (flen != sizeof from || from.sll_ifindex != LO_INDEX || from.sll_protocol != be16(ETH_TEST) ||
        from.sll_halen != 6 || from.sll_addr[0] != 0x02)
        return usr_fail("raw address: len %u index %d halen %u", (unsigned)flen, from.sll_ifindex, from.sll_halen);
    n = recv(cooked, buf, sizeof buf, MSG_DONTWAIT);
    if (n != 46 || buf[0] != 1)
        return usr_fail("cooked read %zd bytes", n);
    return NULL;
}

struct ring_case {
    int version;
    unsigned hdr_size; /* 24, 32, 48 */
};

static const char *ring_check(int version)
{
    int fd = psock(SOCK_RAW, ETH_TEST), tx = sender();
    if (fd < 0 || tx < 0 || bind_lo(fd, ETH_TEST))
        return usr_fail("sockets: %s", strerror(errno));
    if (setsockopt(fd, SOL_PACKET, PKTOPT_RING_FORMAT, &version, sizeof version))
        return usr_fail("format %d: %s", version, strerror(errno));
    int hsize = version;
    socklen_t hl = sizeof hsize;
    if (getsockopt(fd, SOL_PACKET, PKTOPT_FRAME_HEADER_SIZE, &hsize, &hl) ||
        hsize != (version == 0 ? 24 : version == 1 ? 32 : 48))
        return usr_fail("header size %d", hsize);
    struct pkt_ring_req_v2 req = {4096, 4, 2048, 7, 10, 0, 0};
    socklen_t rlen = version == 2 ? sizeof(struct pkt_ring_req_v2) : sizeof(struct pkt_ring_req);
    if (setsockopt(fd, SOL_PACKET, PKTOPT_RECV_RING, &req, rlen) == 0 || errno != EINVAL)
        return usr_fail("frame count mismatch accepted");
    req.frame_nr = 8;
    if (setsockopt(fd, SOL_PACKET, PKTOPT_RECV_RING, &req, rlen))
        return usr_fail("ring: %s", strerror(errno));
    if (mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED || errno != EINVAL)
        return usr_fail("a short mapping was accepted");
    unsigned char *m = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    if (setsockopt(fd, SOL_PACKET, PKTOPT_RING_FORMAT, &version, sizeof version) == 0 || errno != EBUSY)
        return usr_fail("format change with a ring");
    if (send_frame(tx, 50, 3))
        return usr_fail("send: %s", strerror(errno));
    settle();
    unsigned char *f = m;
    unsigned status, len, snaplen, mac;
    if (version == 2) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return usr_fail("the block was not handed over");
        struct pkt_block_desc *bd = (struct pkt_block_desc *)m;
        if (!(bd->block_status & FRAME_USER) || bd->num_pkts != 1 || bd->seq_num != 1)
            return usr_fail("block status %#x frames %u", bd->block_status, bd->num_pkts);
        struct pkt_frame_hdr_v2 *h = (struct pkt_frame_hdr_v2 *)(m + bd->offset_to_first_pkt);
        f = (unsigned char *)h;
        status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac;
    } else if (version == 1) {
        struct pkt_frame_hdr_v1 *h = (struct pkt_frame_hdr_v1 *)m;
        status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac;
    } else {
        struct pkt_frame_hdr_v0 *h = (struct pkt_frame_hdr_v0 *)m;
        status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac;
    }
    if (!(status & FRAME_USER) || len != 64 || snaplen != 64)
        return usr_fail("frame status %#x len %u snap %u", status, len, snaplen);
    /* Raw: the network header at (frame header + 20 + 16) rounded to 16. */
    unsigned hdrlen = version == 2 ? 68 : 52;
    if (mac + 14 != ((hdrlen + 16 + 15) & ~15u) || f[mac + 14] != 3)
        return usr_fail("link offset %u", mac);
    struct sockaddr_ll *sll = (struct sockaddr_ll *)(f + (version == 2 ? 48 : 32));
    if (sll->sll_family != AF_PACKET || sll->sll_ifindex != LO_INDEX || sll->sll_protocol != be16(ETH_TEST))
        return usr_fail("address record: family %u index %d", sll->sll_family, sll->sll_ifindex);
    munmap(m, 4 * 4096);
    return NULL;
}

static const char *check_ring_v0(void) { return ring_check(0); }
static const char *check_ring_v1(void) { return ring_check(1); }
static const char *check_ring_v2(void) { return ring_check(2); }

/* Waits up to two seconds for the status word at `st` to give the frame or block to us. */
static int owned(volatile unsigned *st)
{
    for (int i = 0; i < 200; i++) {
        if (*st & FRAME_USER)
            return 1;
        usleep(10000);
    }
    return 0;
}

/* Whether the frame at `f` is frame `i` of big_block_ring's: 1000 payload bytes from seed i. */
static int frame_is(const unsigned char *f, unsigned mac, unsigned len, unsigned snaplen, unsigned i)
{
    if (len != 1014 || snaplen != 1014 || f[mac + 12] != ETH_TEST >> 8)
        return 0;
    for (unsigned j = 0; j < 1000; j++)
        if (f[mac + 14 + j] != (unsigned char)(i + j))
            return 0;
    return 1;
}

/* A receive ring of two blocks of `bsize` bytes in `version`, mapped, and enough frames of
 * 1014 bytes sent to it to reach past the first page of a block and into the second block,
 * each read back through the mapping. */
static const char *big_block_ring(int version, unsigned bsize)
{
    int fd = psock(SOCK_RAW, ETH_TEST), tx = sender();
    if (fd < 0 || tx < 0 || bind_lo(fd, ETH_TEST))
        return usr_fail("sockets: %s", strerror(errno));
    if (setsockopt(fd, SOL_PACKET, PKTOPT_RING_FORMAT, &version, sizeof version))
        return usr_fail("format %d: %s", version, strerror(errno));
    struct pkt_ring_req_v2 req = {bsize, 2, 2048, 2 * bsize / 2048, 10, 0, 0};
    socklen_t rlen = version == 2 ? sizeof(struct pkt_ring_req_v2) : sizeof(struct pkt_ring_req);
    if (setsockopt(fd, SOL_PACKET, PKTOPT_RECV_RING, &req, rlen))
        return usr_fail("ring: %s", strerror(errno));
    unsigned char *m = mmap(NULL, 2 * bsize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return usr_fail("mmap of two %u-byte blocks: %s", bsize, strerror(errno));
    /* Formats 0 and 1: frames of 2048 bytes, a block's worth and two more. Format 2: frames
     * of 1096 bytes (82 of header room, then the frame's), seven to an 8 KiB block. */
    unsigned frames = version == 2 ? (bsize == 8192 ? 10 : 20) : bsize / 2048 + 2;
    for (unsigned i = 0; i < frames; i++)
        if (send_frame(tx, 1000, (unsigned char)i))
            return usr_fail("send %u: %s", i, strerror(errno));
    if (version != 2) {
        for (unsigned i = 0; i < frames; i++) {
            unsigned char *f = m + i * 2048;
            struct pkt_frame_hdr_v1 *h = (struct pkt_frame_hdr_v1 *)f; /* formats 0 and 1 agree here */
            if (!owned(&h->status))
                return usr_fail("frame %u (page %u) never came", i, i * 2048 / 4096);
            if (!frame_is(f, h->mac, h->len, h->snaplen, i))
                return usr_fail("frame %u (page %u): len %u snap %u, not the frame sent", i, i * 2048 / 4096,
                                h->len, h->snaplen);
        }
    } else {
        unsigned i = 0;
        for (unsigned b = 0; b < 2 && i < frames; b++) {
            struct pkt_block_desc *bd = (struct pkt_block_desc *)(m + b * bsize);
            if (!owned(&bd->block_status))
                return usr_fail("block %u never came (frame %u of %u)", b, i, frames);
            unsigned char *f = (unsigned char *)bd + bd->offset_to_first_pkt;
            for (unsigned k = 0; k < bd->num_pkts; k++, i++) {
                struct pkt_frame_hdr_v2 *h = (struct pkt_frame_hdr_v2 *)f;
                if (!frame_is(f, h->mac, h->len, h->snaplen, i))
                    return usr_fail("frame %u at %u in block %u: len %u snap %u, not the frame sent", i,
                                    (unsigned)(f - (unsigned char *)bd), b, h->len, h->snaplen);
                f += h->next_offset;
            }
        }
        if (i != frames)
            return usr_fail("%u frames in the blocks, %u sent", i, frames);
    }
    munmap(m, 2 * bsize);
    close(fd);
    close(tx);
    return NULL;
}

static const char *check_big_block_rings(void)
{
    static const unsigned sizes[] = {8192, 65536};
    for (int version = 0; version <= 2; version++) {
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            const char *why = big_block_ring(version, sizes[i]);
            if (why) {
                char text[200];
                snprintf(text, sizeof text, "%s", why); /* usr_fail's own buffer */
                return usr_fail("format %d, %u-byte blocks: %s", version, sizes[i], text);
            }
        }
    }
    return NULL;
}

/* Rings the board's 256 MiB cannot hold: refused with ENOMEM, in pages and in 1 MiB blocks,
 * receive and transmit, and the socket takes an ordinary ring afterwards. */
static const char *check_rings_larger_than_memory(void)
{
    static const struct {
        int version, opt;
        unsigned bsize, blocks;
    } cases[] = {
        {1, PKTOPT_RECV_RING, 4096, 262144}, {1, PKTOPT_RECV_RING, 4096, 65536},
        {2, PKTOPT_RECV_RING, 1 << 20, 1024}, {2, PKTOPT_RECV_RING, 1 << 20, 256},
        {1, PKTOPT_SEND_RING, 4096, 65536},  {0, PKTOPT_SEND_RING, 1 << 20, 1024},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int fd = psock(SOCK_RAW, ETH_TEST);
        int version = cases[i].version;
        if (fd < 0 || setsockopt(fd, SOL_PACKET, PKTOPT_RING_FORMAT, &version, sizeof version))
            return usr_fail("socket: %s", strerror(errno));
        struct pkt_ring_req_v2 req = {cases[i].bsize, cases[i].blocks, 4096, cases[i].bsize / 4096 * cases[i].blocks,
                                      0, 0, 0};
        socklen_t rlen = version == 2 ? sizeof(struct pkt_ring_req_v2) : sizeof(struct pkt_ring_req);
        unsigned mib = (unsigned)((unsigned long long)cases[i].bsize * cases[i].blocks >> 20);
        if (setsockopt(fd, SOL_PACKET, cases[i].opt, &req, rlen) == 0 || errno != ENOMEM)
            return usr_fail("a ring of %u MiB in %u-byte blocks: %s", mib, cases[i].bsize,
                            errno ? strerror(errno) : "accepted");
        req.block_nr = 4;
        req.frame_nr = cases[i].bsize / 4096 * 4;
        if (setsockopt(fd, SOL_PACKET, cases[i].opt, &req, rlen))
            return usr_fail("an ordinary ring after the %u MiB one: %s", mib, strerror(errno));
        close(fd);
    }
    return NULL;
}

static const char *check_fanout(void)
{
    int fds[3], tx = sender();
    for (int i = 0; i < 3; i++) {
        fds[i] = psock(SOCK_RAW, ETH_TEST);
        if (fds[i] < 0 || bind_lo(fds[i], ETH_TEST))
            return usr_fail("socket: %s", strerror(errno));
        int v = 42 | (PKT_GROUP_LB << 16);
        if (setsockopt(fds[i], SOL_PACKET, PKTOPT_GROUP, &v, sizeof v))
            return usr_fail("join: %s", strerror(errno));
    }
    int bad = 42 | (PKT_GROUP_HASH << 16);
    int extra = psock(SOCK_RAW, ETH_TEST);
    if (bind_lo(extra, ETH_TEST) || setsockopt(extra, SOL_PACKET, PKTOPT_GROUP, &bad, sizeof bad) == 0 ||
        errno != EINVAL)
        return usr_fail("join with another mode: %s", strerror(errno));
    int roll = 43 | ((PKT_GROUP_ROLLOVER | PKT_GROUP_FLAG_ROLLOVER) << 16);
    if (setsockopt(extra, SOL_PACKET, PKTOPT_GROUP, &roll, sizeof roll) == 0 || errno != EINVAL)
        return usr_fail("rollover mode with the rollover flag");
    for (int i = 0; i < 9; i++)
        if (send_frame(tx, 20, (unsigned char)i))
            return usr_fail("send: %s", strerror(errno));
    settle();
    for (int i = 0; i < 3; i++) {
        unsigned char buf[128];
        int got = 0;
        while (recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0)
            got++;
        if (got != 3)
            return usr_fail("member %d got %d frames", i, got);
    }
    int v = 0;
    socklen_t l = sizeof v;
    if (getsockopt(fds[0], SOL_PACKET, PKTOPT_GROUP, &v, &l) || v != (42 | (PKT_GROUP_LB << 16)))
        return usr_fail("group read back %#x", v);
    return NULL;
}

/* A group of the classic-program mode deals each frame to the member its program names:
 * the low bit of the first payload byte, so even seeds reach member 0 and odd ones member 1. */
static const char *check_fanout_program(void)
{
    int fds[2], tx = sender();
    for (int i = 0; i < 2; i++) {
        fds[i] = psock(SOCK_RAW, ETH_TEST);
        int v = 45 | (PKT_GROUP_CLASSIC_PROG << 16);
        if (fds[i] < 0 || bind_lo(fds[i], ETH_TEST) || setsockopt(fds[i], SOL_PACKET, PKTOPT_GROUP, &v, sizeof v))
            return usr_fail("member %d: %s", i, strerror(errno));
    }
    struct classic_insn prog[] = {{CL_LD_B_ABS, 0, 0, 14}, {CL_AND_K, 0, 0, 1}, {CL_RET_A, 0, 0, 0}};
    struct classic_prog_desc d = {3, prog};
    if (setsockopt(fds[1], SOL_PACKET, PKTOPT_GROUP_PROGRAM, &d, sizeof d))
        return usr_fail("program: %s", strerror(errno));
    if (tx < 0)
        return usr_fail("sender: %s", strerror(errno));
    for (int i = 0; i < 6; i++)
        if (send_frame(tx, 20, (unsigned char)i))
            return usr_fail("send: %s", strerror(errno));
    settle();
    for (int i = 0; i < 2; i++) {
        unsigned char buf[128];
        int got = 0;
        ssize_t n;
        while ((n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            if (n < 15 || (buf[14] & 1) != i)
                return usr_fail("member %d got seed %d", i, n < 15 ? -1 : buf[14]);
            got++;
        }
        if (got != 3)
            return usr_fail("member %d got %d frames", i, got);
    }
    return NULL;
}

/* A group steered by a loaded socket filter: the program's result picks the member (here
 * always 1), its data is a 4-byte descriptor, and other values are refused. */
static const char *check_fanout_loaded_program(void)
{
    int fds[2], tx = sender();
    for (int i = 0; i < 2; i++) {
        fds[i] = psock(SOCK_RAW, ETH_TEST);
        int v = 46 | (PKT_GROUP_PROG << 16);
        if (fds[i] < 0 || bind_lo(fds[i], ETH_TEST) || setsockopt(fds[i], SOL_PACKET, PKTOPT_GROUP, &v, sizeof v))
            return usr_fail("member %d: %s", i, strerror(errno));
    }
    struct bpf_user_insn text[] = {
        {0xb7, BPF_USER_INSN_REGS(0, 0), 0, 1}, /* r0 = 1 */
        {0x95, 0, 0, 0},                        /* exit */
    };
    long prog = bpf_prog_make(BPF_PROGTYPE_SOCKET_FILTER, text, 2, NULL, NULL, 0, 0);
    if (prog < 0)
        return usr_fail("load: %ld", prog);
    int bad = -1, pfd = (int)prog;
    struct classic_prog_desc d = {0, NULL};
    if (setsockopt(fds[0], SOL_PACKET, PKTOPT_GROUP_PROGRAM, &d, sizeof d) == 0 || errno != EINVAL)
        return usr_fail("a classic description in a loaded-program group: %s", strerror(errno));
    if (setsockopt(fds[0], SOL_PACKET, PKTOPT_GROUP_PROGRAM, &bad, sizeof bad) == 0 || errno != EBADF)
        return usr_fail("a closed descriptor: %s", strerror(errno));
    if (setsockopt(fds[1], SOL_PACKET, PKTOPT_GROUP_PROGRAM, &pfd, sizeof pfd))
        return usr_fail("program: %s", strerror(errno));
    close(pfd); /* the group holds the program */
    if (tx < 0)
        return usr_fail("sender: %s", strerror(errno));
    for (int i = 0; i < 4; i++)
        if (send_frame(tx, 20, (unsigned char)i))
            return usr_fail("send: %s", strerror(errno));
    settle();
    for (int i = 0; i < 2; i++) {
        unsigned char buf[128];
        int got = 0;
        while (recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0)
            got++;
        if (got != (i == 1 ? 4 : 0))
            return usr_fail("member %d got %d frames", i, got);
    }
    return NULL;
}

/* An IPv4 fragment on lo, 127.0.0.1 to itself, protocol 253, identification 0x5151: `len`
 * payload bytes at byte offset `off` of the datagram, with more-fragments when `more`. */
static int send_fragment(int fd, unsigned off, unsigned len, int more)
{
    unsigned char f[1600];
    memset(f, 0, sizeof f);
    f[6] = 0x02;
    f[12] = 0x08;
    unsigned char *ip = f + 14;
    ip[0] = 0x45;
    ip[2] = (unsigned char)((20 + len) >> 8);
    ip[3] = (unsigned char)(20 + len);
    ip[4] = 0x51;
    ip[5] = 0x51;
    unsigned frag = off / 8 | (more ? 0x2000 : 0);
    ip[6] = (unsigned char)(frag >> 8);
    ip[7] = (unsigned char)frag;
    ip[8] = 64;
    ip[9] = 253;
    ip[12] = ip[16] = 127;
    ip[15] = ip[19] = 1;
    unsigned sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (unsigned)ip[i] << 8 | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = (unsigned char)(~sum >> 8);
    ip[11] = (unsigned char)~sum;
    for (unsigned i = 0; i < len; i++)
        ip[20 + i] = (unsigned char)(off + i);
    return send(fd, f, 14 + 20 + len, 0) == (ssize_t)(14 + 20 + len) ? 0 : -1;
}

/* A group with the defragment flag deals out an IPv4 datagram whole: its two fragments
 * reach one member as one frame, and no member sees a fragment. */
static const char *check_fanout_defrag(void)
{
    int fds[2], tx = sender();
    for (int i = 0; i < 2; i++) {
        fds[i] = psock(SOCK_RAW, 0x0800);
        int v = 44 | ((PKT_GROUP_LB | PKT_GROUP_FLAG_DEFRAG) << 16);
        if (fds[i] < 0 || bind_lo(fds[i], 0x0800) || setsockopt(fds[i], SOL_PACKET, PKTOPT_GROUP, &v, sizeof v))
            return usr_fail("member %d: %s", i, strerror(errno));
    }
    if (tx < 0 || send_fragment(tx, 0, 1000, 1) || send_fragment(tx, 1000, 600, 0))
        return usr_fail("send: %s", strerror(errno));
    settle();
    int whole = 0;
    for (int i = 0; i < 2; i++) {
        unsigned char buf[2048];
        ssize_t n;
        while ((n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            if (n < 14 + 20 || buf[14 + 9] != 253)
                continue; /* an answer of the stack's own, not the test datagram */
            if ((buf[14 + 6] & 0x3f) | buf[14 + 7])
                return usr_fail("member %d saw a fragment of %zd bytes", i, n);
            if (n != 14 + 20 + 1600)
                return usr_fail("member %d got %zd bytes", i, n);
            whole++;
        }
    }
    if (whole != 1)
        return usr_fail("%d whole datagrams dealt out, not 1", whole);
    return NULL;
}

static const char *check_filter(void)
{
    int fd = psock(SOCK_RAW, ETH_TEST), tx = sender();
    if (fd < 0 || tx < 0 || bind_lo(fd, ETH_TEST))
        return usr_fail("sockets: %s", strerror(errno));
    struct classic_insn keep[] = {{CL_RET_K, 0, 0, 10}};
    struct classic_prog_desc d = {1, keep};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER_OPT, &d, sizeof d))
        return usr_fail("attach: %s", strerror(errno));
    int on = 1;
    if (setsockopt(fd, SOL_PACKET, PKTOPT_AUX_INFO, &on, sizeof on))
        return usr_fail("aux: %s", strerror(errno));
    if (send_frame(tx, 80, 0))
        return usr_fail("send: %s", strerror(errno));
    settle();
    unsigned char buf[256];
    union {
        struct cmsghdr c;
        char room[CMSG_SPACE(sizeof(struct pkt_auxdata))];
    } control;
    struct iovec iov = {buf, sizeof buf};
    struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control, .msg_controllen = sizeof control};
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n != 10)
        return usr_fail("trimmed read %zd", n);
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    if (!c || c->cmsg_level != SOL_PACKET || c->cmsg_type != PKT_AUXDATA_TYPE)
        return usr_fail("no auxiliary data");
    struct pkt_auxdata aux;
    memcpy(&aux, CMSG_DATA(c), sizeof aux);
    if (aux.frame_len != 94 || aux.snap_len != 10 || aux.net_off != 14 || !(aux.status & FRAME_USER))
        return usr_fail("auxiliary data: len %u snap %u net %u", aux.frame_len, aux.snap_len, aux.net_off);
    int zero = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER_OPT, &zero, sizeof zero))
        return usr_fail("detach: %s", strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER_OPT, &zero, sizeof zero) == 0 || errno != ENOENT)
        return usr_fail("second detach: %s", strerror(errno));
    return NULL;
}

/* The stamp of a sent frame: read with MSG_ERRQUEUE, the frame itself, a software time at
 * level 1 and the extended error (no message, transmit status) at level 263, type 16. */
static const char *check_tx_stamp(void)
{
    int tx = sender();
    if (tx < 0)
        return usr_fail("socket: %s", strerror(errno));
    int flags = SO_STAMP_TX_SOFTWARE | SO_STAMP_SOFTWARE;
    if (setsockopt(tx, SOL_SOCKET, SO_STAMPING_OPT, &flags, sizeof flags))
        return usr_fail("stamping option: %s", strerror(errno));
    if (send_frame(tx, 46, 7))
        return usr_fail("send: %s", strerror(errno));
    settle();
    unsigned char buf[256];
    union {
        char bytes[256];
        struct cmsghdr align;
    } control;
    struct iovec iov = {buf, sizeof buf};
    struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.bytes,
                        .msg_controllen = sizeof control.bytes};
    ssize_t n = recvmsg(tx, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n != 60 || buf[14] != 7)
        return usr_fail("error queue read %zd bytes: %s", n, n < 0 ? strerror(errno) : "");
    if (!(mh.msg_flags & MSG_ERRQUEUE))
        return usr_fail("no MSG_ERRQUEUE in the flags %#x", mh.msg_flags);
    int have_time = 0, have_ee = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_STAMPING_OPT) {
            int t[6];
            memcpy(t, CMSG_DATA(c), sizeof t);
            have_time = t[0] != 0 || t[1] != 0;
        } else if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PKTOPT_SEND_STAMP) {
            struct sock_error_info ee;
            memcpy(&ee, CMSG_DATA(c), sizeof ee);
            if (ee.err_errno != ENOMSG || ee.err_origin != EXTERR_ORIGIN_TXSTATUS || ee.err_info != TSTAMP_KIND_SENT)
                return usr_fail("extended error %u origin %u info %u", ee.err_errno, ee.err_origin, ee.err_info);
            have_ee = 1;
        }
    }
    if (!have_time || !have_ee)
        return usr_fail("control messages: time %d, extended error %d", have_time, have_ee);
    if (recvmsg(tx, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0 || errno != EAGAIN)
        return usr_fail("a second report");
    close(tx);
    return NULL;
}

int main(void)
{
    if (usr_lo_up())
        fprintf(stderr, "packetck: lo: %s\n", strerror(errno));
    static const struct usr_check checks[] = {
        {"proc header", check_proc_header}, {"types", check_types},   {"raw and cooked", check_raw_and_cooked},
        {"ring v0", check_ring_v0},         {"ring v1", check_ring_v1}, {"ring v2", check_ring_v2},
        {"rings of blocks larger than a page", check_big_block_rings},
        {"rings larger than memory", check_rings_larger_than_memory},
        {"fanout", check_fanout},           {"fanout defragments", check_fanout_defrag}, {"fanout program", check_fanout_program},
        {"fanout loaded program", check_fanout_loaded_program},
        {"filter", check_filter},           {"transmit stamp", check_tx_stamp},
    };
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "packetck");
}
