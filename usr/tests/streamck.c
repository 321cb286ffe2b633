/* /bin/streamck: one TCP stream with a peer, checked by length and CRC-32 on both sides.
 *
 *   streamck send ADDR PORT LEN   connects, sends "LEN CRC\n" and LEN bytes of a fixed
 *                                 pseudo-random sequence, and compares the peer's answer
 *   streamck recv PORT            accepts one connection on PORT, reads the header and the
 *                                 bytes, and answers "ok LEN CRC\n" with what it counted
 *                                 ("bad ..." when that differs from the header)
 *   streamck serve PORT LEN       accepts one connection on PORT and sends on it as send
 *                                 does
 *   streamck queue PORT BACKLOG N FILE
 *                                 listens on PORT with BACKLOG and accepts nothing until
 *                                 FILE exists (polled each 10 ms); then accepts N
 *                                 connections one after another and echoes each one's first
 *                                 line back to it
 *
 * An address with a colon is an IPv6 one; with -6 first, recv, serve and queue listen on IPv6 (a
 * dual-stack socket, so IPv4 peers reach it too).
 *
 * The stream's header says where it ends, so neither side needs the other's close. Prints
 * "streamck: sent N bytes, the peer's count agrees" or "streamck: received N bytes, the
 * counts agree" and exits 0; otherwise says what differed and exits 1. With -t first, a
 * second line gives the stream's time on the monotonic clock ("streamck: N bytes in U us"):
 * from the connection to the peer's answer for send, from the header to the last byte for
 * recv. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int timed;
static int listen6;

/* The peer's address, IPv4 or (with a colon) IPv6; its length, or 0 when it does not parse. */
static socklen_t peer_addr(const char *addr, int port, struct sockaddr_storage *ss)
{
    memset(ss, 0, sizeof(*ss));
    if (strchr(addr, ':')) {
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)ss;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((unsigned short)port);
        return inet_pton(AF_INET6, addr, &a6->sin6_addr) == 1 ? sizeof(*a6) : 0;
    }
    struct sockaddr_in *a = (struct sockaddr_in *)ss;
    a->sin_family = AF_INET;
    a->sin_port = htons((unsigned short)port);
    return inet_pton(AF_INET, addr, &a->sin_addr) == 1 ? sizeof(*a) : 0;
}

/* A listening socket on PORT of every address of the family -6 chose; -1 on failure. */
static int listen_on(int port, int backlog)
{
    struct sockaddr_storage ss;
    socklen_t len;
    memset(&ss, 0, sizeof(ss));
    if (listen6) {
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&ss;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((unsigned short)port);
        len = sizeof(*a6);
    } else {
        struct sockaddr_in *a = (struct sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons((unsigned short)port);
        len = sizeof(*a);
    }
    int one = 1, l = socket(ss.ss_family, SOCK_STREAM, 0);
    if (l < 0 || setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) ||
        bind(l, (struct sockaddr *)&ss, len) || listen(l, backlog))
        return -1;
    return l;
}

static unsigned long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000u + (unsigned long long)ts.tv_nsec / 1000u;
}

static uint32_t crc_table[256];

static void crc_init(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t n)
{
    crc = ~crc;
    while (n--)
        crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

/* The bytes sent: a xorshift sequence, the same on every run. */
static void fill(unsigned char *buf, size_t n, uint32_t *state)
{
    for (size_t i = 0; i < n; i++) {
        uint32_t x = *state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        *state = x;
        buf[i] = (unsigned char)x;
    }
}

static int write_all(int fd, const void *buf, size_t n)
{
    const char *p = buf;
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* One line of at most size - 1 bytes, read a byte at a time so that nothing after it is
 * taken. */
static int read_line(int fd, char *line, size_t size)
{
    size_t n = 0;
    while (n + 1 < size) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        if (c == '\n') {
            line[n] = 0;
            return 0;
        }
        line[n++] = c;
    }
    return -1;
}

static unsigned char buf[65536];

static uint32_t stream_crc(unsigned long len)
{
    uint32_t state = 2463534242u, crc = 0;
    for (unsigned long left = len; left;) {
        size_t n = left < sizeof(buf) ? left : sizeof(buf);
        fill(buf, n, &state);
        crc = crc_update(crc, buf, n);
        left -= n;
    }
    return crc;
}

/* Sends the stream of LEN bytes (whose CRC-32 is crc) on the connection s, made at `start`,
 * and compares the peer's answer. */
static int send_stream(int s, unsigned long len, uint32_t crc, unsigned long long start)
{
    uint32_t state;
    char line[64];
    snprintf(line, sizeof(line), "%lu %08x\n", len, crc);
    if (write_all(s, line, strlen(line))) {
        printf("streamck: sending the header: %s\n", strerror(errno));
        return 1;
    }
    state = 2463534242u;
    for (unsigned long left = len; left;) {
        size_t n = left < sizeof(buf) ? left : sizeof(buf);
        fill(buf, n, &state);
        if (write_all(s, buf, n)) {
            printf("streamck: sending after %lu bytes: %s\n", len - left, strerror(errno));
            return 1;
        }
        left -= n;
    }
    char want[64];
    snprintf(want, sizeof(want), "ok %lu %08x", len, crc);
    if (read_line(s, line, sizeof(line))) {
        printf("streamck: no answer: %s\n", strerror(errno));
        return 1;
    }
    if (strcmp(line, want)) {
        printf("streamck: the peer answered \"%s\", not \"%s\"\n", line, want);
        return 1;
    }
    unsigned long long stop = now_us();
    close(s);
    printf("streamck: sent %lu bytes, the peer's count agrees\n", len);
    if (timed)
        printf("streamck: %lu bytes in %llu us\n", len, stop - start);
    return 0;
}

static int do_send(const char *addr, int port, unsigned long len)
{
    struct sockaddr_storage a;
    socklen_t alen = peer_addr(addr, port, &a);
    if (!alen) {
        printf("streamck: bad address %s\n", addr);
        return 1;
    }
    uint32_t crc = stream_crc(len);
    unsigned long long start = now_us();
    int s = socket(a.ss_family, SOCK_STREAM, 0);
    if (s < 0 || connect(s, (struct sockaddr *)&a, alen)) {
        printf("streamck: connect to %s:%d: %s\n", addr, port, strerror(errno));
        return 1;
    }
    return send_stream(s, len, crc, start);
}

static int do_recv(int port)
{
    int l = listen_on(port, 1);
    if (l < 0) {
        printf("streamck: listening on %d: %s\n", port, strerror(errno));
        return 1;
    }
    printf("streamck: listening on %d\n", port);
    fflush(stdout);
    int c = accept(l, NULL, NULL);
    if (c < 0) {
        printf("streamck: accept: %s\n", strerror(errno));
        return 1;
    }
    char line[64];
    unsigned long len;
    unsigned crc_said;
    if (read_line(c, line, sizeof(line)) || sscanf(line, "%lu %x", &len, &crc_said) != 2) {
        printf("streamck: no header\n");
        return 1;
    }
    unsigned long long start = now_us();
    uint32_t crc = 0;
    unsigned long got = 0;
    while (got < len) {
        size_t want = len - got < sizeof(buf) ? len - got : sizeof(buf);
        ssize_t r = read(c, buf, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            printf("streamck: the stream ended after %lu of %lu bytes\n", got, len);
            return 1;
        }
        crc = crc_update(crc, buf, (size_t)r);
        got += (unsigned long)r;
    }
    unsigned long long stop = now_us();
    int same = crc == crc_said;
    snprintf(line, sizeof(line), "%s %lu %08x\n", same ? "ok" : "bad", got, crc);
    if (write_all(c, line, strlen(line))) {
        printf("streamck: answering: %s\n", strerror(errno));
        return 1;
    }
    /* The answer goes before the connection does. */
    shutdown(c, SHUT_WR);
    while (read(c, buf, sizeof(buf)) > 0)
        ;
    close(c);
    if (!same) {
        printf("streamck: received %lu bytes with CRC %08x, the header said %08x\n", got, crc, crc_said);
        return 1;
    }
    printf("streamck: received %lu bytes, the counts agree\n", got);
    if (timed)
        printf("streamck: %lu bytes in %llu us\n", got, stop - start);
    return 0;
}

static int do_serve(int port, unsigned long len)
{
    uint32_t crc = stream_crc(len);
    int l = listen_on(port, 1);
    if (l < 0) {
        printf("streamck: listening on %d: %s\n", port, strerror(errno));
        return 1;
    }
    printf("streamck: listening on %d\n", port);
    fflush(stdout);
    int c = accept(l, NULL, NULL);
    if (c < 0) {
        printf("streamck: accept: %s\n", strerror(errno));
        return 1;
    }
    close(l);
    return send_stream(c, len, crc, now_us());
}

/* Connections that queue up while nobody accepts: the handshakes wait on the listener's
 * queues, and each must still be accepted and carry its line once the program takes them. */
static int do_queue(int port, int backlog, int n, const char *go)
{
    int l = listen_on(port, backlog);
    if (l < 0) {
        printf("streamck: listening on %d: %s\n", port, strerror(errno));
        return 1;
    }
    printf("streamck: listening on %d with backlog %d\n", port, backlog);
    fflush(stdout);
    while (access(go, F_OK)) {
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, NULL);
    }
    for (int i = 0; i < n; i++) {
        int c = accept(l, NULL, NULL);
        if (c < 0) {
            printf("streamck: accept %d: %s\n", i + 1, strerror(errno));
            return 1;
        }
        char line[128];
        if (read_line(c, line, sizeof(line) - 1)) {
            printf("streamck: connection %d: no line: %s\n", i + 1, strerror(errno));
            return 1;
        }
        strcat(line, "\n");
        if (write_all(c, line, strlen(line))) {
            printf("streamck: connection %d: answering: %s\n", i + 1, strerror(errno));
            return 1;
        }
        close(c);
    }
    printf("streamck: echoed %d connections\n", n);
    return 0;
}

int main(int argc, char **argv)
{
    crc_init();
    for (; argc > 1 && (!strcmp(argv[1], "-t") || !strcmp(argv[1], "-6")); argv++, argc--) {
        if (argv[1][1] == 't')
            timed = 1;
        else
            listen6 = 1;
    }
    if (argc == 5 && !strcmp(argv[1], "send"))
        return do_send(argv[2], atoi(argv[3]), strtoul(argv[4], NULL, 0));
    if (argc == 3 && !strcmp(argv[1], "recv"))
        return do_recv(atoi(argv[2]));
    if (argc == 4 && !strcmp(argv[1], "serve"))
        return do_serve(atoi(argv[2]), strtoul(argv[3], NULL, 0));
    if (argc == 6 && !strcmp(argv[1], "queue"))
        return do_queue(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5]);
    printf("usage: streamck [-t] send ADDR PORT LEN | streamck [-t] [-6] recv PORT | "
           "streamck [-t] [-6] serve PORT LEN | streamck [-6] queue PORT BACKLOG N FILE\n");
    return 2;
}
