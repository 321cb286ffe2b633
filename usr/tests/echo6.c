/* /bin/echo6: ICMPv6 echo over a raw socket, for the cases that need to know whether one host
 * reaches another before the toolbox's ping speaks IPv6.
 *
 * echo6 ADDRESS [COUNT]
 *
 * Sends COUNT (3) echo requests a second apart (the kernel fills in the checksum of a raw
 * ICMPv6 socket) and waits up to three seconds for each reply with the request's identifier
 * and sequence number. Prints "echo6: N of M answered" and exits 0 when all were answered,
 * else 1. */
#include "usrlib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define ECHO_REQUEST 128
#define ECHO_REPLY 129

/* Waits up to `ms` for a reply to (id, seq); 1 when it came. */
static int await_reply(int fd, unsigned id, unsigned seq, int ms)
{
    for (int waited = 0; waited < ms; waited += 100) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        unsigned char buf[1500];
        long n = recv(fd, buf, sizeof buf, 0);
        /* A raw ICMPv6 socket hands over the message without the IPv6 header. */
        if (n >= 8 && buf[0] == ECHO_REPLY && (unsigned)(buf[4] << 8 | buf[5]) == id &&
            (unsigned)(buf[6] << 8 | buf[7]) == seq)
            return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: echo6 ADDRESS [COUNT]\n");
        return 1;
    }
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, argv[1], &to.sin6_addr) != 1) {
        fprintf(stderr, "echo6: bad address %s\n", argv[1]);
        return 1;
    }
    const int count = argc > 2 ? atoi(argv[2]) : 3;
    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (fd < 0) {
        perror("echo6: socket");
        return 1;
    }
    const unsigned id = (unsigned)getpid() & 0xffff;
    int answered = 0;
    for (int seq = 1; seq <= count; seq++) {
        unsigned char m[24];
        memset(m, 0, sizeof m);
        m[0] = ECHO_REQUEST;
        m[4] = (unsigned char)(id >> 8);
        m[5] = (unsigned char)id;
        m[6] = (unsigned char)(seq >> 8);
        m[7] = (unsigned char)seq;
        memcpy(m + 8, "echo6 payload...", 16);
        if (sendto(fd, m, sizeof m, 0, (struct sockaddr *)&to, sizeof to) != (long)sizeof m) {
            perror("echo6: sendto");
        } else {
            answered += await_reply(fd, id, (unsigned)seq, 3000);
        }
        if (seq < count)
            sleep(1);
    }
    printf("echo6: %d of %d answered\n", answered, count);
    close(fd);
    return answered == count ? 0 : 1;
}
