/* /bin/vlansniff DEV COUNT: what a packet socket on DEV receives, for the VLAN case.
 *
 * Binds a raw packet socket for every protocol to DEV, asks for the auxiliary data, prints
 * "vlansniff: ready" and then one line for each of the first COUNT frames that carry a tag:
 * "frame tpid=XXXX tci=XXXX type=XXXX" (the tag as the receive path reports it, then the
 * type that follows it). Untagged frames are passed over. Ends with "vlansniff: done" after
 * COUNT tagged frames, or with "vlansniff: timeout" when 20 s of the guest's clock pass
 * without one. */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <varnu/if_packet.h>

#define ALL_PROTOCOLS 0x0003 /* big-endian target: network order as is */

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vlansniff DEV COUNT\n");
        return 2;
    }
    int count = atoi(argv[2]);
    int fd = socket(AF_PACKET, SOCK_RAW, ALL_PROTOCOLS);
    if (fd < 0) {
        printf("vlansniff: socket: %s\n", strerror(errno));
        return 1;
    }
    struct sockaddr_ll s = {.sll_family = AF_PACKET, .sll_protocol = ALL_PROTOCOLS,
                            .sll_ifindex = (int)if_nametoindex(argv[1])};
    int on = 1;
    if (!s.sll_ifindex || bind(fd, (struct sockaddr *)&s, sizeof s) ||
        setsockopt(fd, SOL_PACKET, PKTOPT_AUX_INFO, &on, sizeof on)) {
        printf("vlansniff: bind %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("vlansniff: ready\n");
    fflush(stdout);
    while (count > 0) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (poll(&p, 1, 20000) <= 0) {
            printf("vlansniff: timeout\n");
            return 1;
        }
        unsigned char buf[2048];
        union {
            struct cmsghdr c;
            char room[CMSG_SPACE(sizeof(struct pkt_auxdata))];
        } control;
        struct iovec iov = {buf, sizeof buf};
        struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control,
                            .msg_controllen = sizeof control};
        ssize_t n = recvmsg(fd, &mh, 0);
        if (n < 14)
            continue;
        unsigned tpid = 0, tci = 0, type = (unsigned)buf[12] << 8 | buf[13];
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        if (c && c->cmsg_level == SOL_PACKET && c->cmsg_type == PKT_AUXDATA_TYPE) {
            struct pkt_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if (aux.status & FRAME_VLAN_PRESENT) {
                tpid = aux.vlan_tpid;
                tci = aux.vlan_tci;
            }
        }
        if (!tpid && (type == 0x8100 || type == 0x88a8) && n >= 18) {
            /* A tag still in the data. */
            tpid = type;
            tci = (unsigned)buf[14] << 8 | buf[15];
            type = (unsigned)buf[16] << 8 | buf[17];
        }
        if (!tpid)
            continue;
        printf("frame tpid=%04x tci=%04x type=%04x\n", tpid, tci, type);
        fflush(stdout);
        count--;
    }
    printf("vlansniff: done\n");
    return 0;
}
