/* /bin/udpecho: the guest's side of a UDP exchange with a host program: binds PORT on every
 * address, sends each of the next COUNT datagrams back to where it came from, and prints
 * "udpecho: bound PORT", then "udpecho: echoed N" and exits 0; 1 for a failed call (with its
 * error), 2 for a usage error. It needs IPv4 datagram sockets. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: udpecho PORT COUNT\n");
        return 2;
    }
    int port = atoi(argv[1]), count = atoi(argv[2]);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        printf("udpecho: socket: %s\n", strerror(errno));
        return 1;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0) {
        printf("udpecho: bind: %s\n", strerror(errno));
        return 1;
    }
    printf("udpecho: bound %d\n", port);
    fflush(stdout);
    int echoed = 0;
    while (echoed < count) {
        char buf[2048];
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
        if (n < 0) {
            printf("udpecho: recvfrom: %s\n", strerror(errno));
            return 1;
        }
        if (sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&from, flen) != n) {
            printf("udpecho: sendto: %s\n", strerror(errno));
            return 1;
        }
        echoed++;
    }
    printf("udpecho: echoed %d\n", echoed);
    return 0;
}
