/* /bin/nlreq: sends one raw netlink request and prints every answer, with the error and the
 * text of an extended acknowledgement.
 *
 *   nlreq [-s] PROTOCOL TYPE FLAGS [HEX-PAYLOAD]
 *
 * PROTOCOL, TYPE and FLAGS are numbers (0x… for hexadecimal); NLM_F_REQUEST and NLM_F_ACK are
 * always set. -s asks for strict checking. Each answer prints as "type T flags F len L", an
 * acknowledgement as "ack error E" with "text: …" and "offset: N" when the kernel gave them,
 * and the end of a dump as "done" ("done error E" when it failed). Exit status 0 when the request was acknowledged without
 * error, 1 otherwise, 2 for a usage or socket error. */
#include <varnu/netlink.h>

#include "usrlib.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int strict = 0;
    if (argc > 1 && !strcmp(argv[1], "-s")) {
        strict = 1;
        argv++;
        argc--;
    }
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: nlreq [-s] PROTOCOL TYPE FLAGS [HEX-PAYLOAD]\n");
        return 2;
    }
    int protocol = (int)strtol(argv[1], NULL, 0);
    unsigned type = (unsigned)strtoul(argv[2], NULL, 0), flags = (unsigned)strtoul(argv[3], NULL, 0);
    const char *hex = argc == 5 ? argv[4] : "";
    size_t hexlen = strlen(hex);
    if (hexlen % 2 || hexlen / 2 > 65536) {
        fprintf(stderr, "nlreq: the payload needs an even number of hexadecimal digits (at most 131072)\n");
        return 2;
    }
    size_t plen = hexlen / 2, total = NLMSG_HDRLEN + plen;
    char *req = calloc(1, NLMSG_ALIGN(total));
    if (!req)
        return 2;
    for (size_t i = 0; i < plen; i++) {
        int hi = usr_hex_digit(hex[2 * i]), lo = usr_hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            fprintf(stderr, "nlreq: not a hexadecimal digit in the payload\n");
            return 2;
        }
        req[NLMSG_HDRLEN + i] = (char)(hi << 4 | lo);
    }
    struct nl_msghdr *h = (struct nl_msghdr *)req;
    h->nlmsg_len = (unsigned)total;
    h->nlmsg_type = (unsigned short)type;
    h->nlmsg_flags = (unsigned short)(flags | NLM_F_REQUEST | NLM_F_ACK);
    h->nlmsg_seq = 1;

    int fd = socket(AF_NETLINK, SOCK_RAW, protocol);
    if (fd < 0) {
        fprintf(stderr, "nlreq: socket: %s\n", strerror(errno));
        return 2;
    }
    int one = 1;
    (void)setsockopt(fd, NL_SOCKET_LEVEL, NLO_EXTENDED_ACKS, &one, sizeof(one));
    if (strict)
        (void)setsockopt(fd, NL_SOCKET_LEVEL, NLO_STRICT_GETS, &one, sizeof(one));
    if (send(fd, req, total, 0) < 0) {
        fprintf(stderr, "nlreq: send: %s\n", strerror(errno));
        return 2;
    }
    static char buf[65536];
    int status = 1;
    for (;;) {
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            fprintf(stderr, "nlreq: recv: %s\n", strerror(errno));
            return 2;
        }
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE) {
                /* The end of a dump: its error, if any, follows the header. */
                int err = 0;
                if (m->nlmsg_len >= NLMSG_HDRLEN + sizeof(int))
                    memcpy(&err, NLMSG_DATA(m), sizeof(err));
                if (err)
                    printf("done error %d\n", err);
                else
                    printf("done\n");
                usr_print_ack_attrs(m, sizeof(int));
                close(fd);
                return err ? 1 : 0;
            }
            if (m->nlmsg_type == NLMSG_ERROR && m->nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) {
                const struct nl_msgerr *e = (const struct nl_msgerr *)NLMSG_DATA(m);
                printf("ack error %d\n", e->error);
                usr_print_ack_attrs(m, (m->nlmsg_flags & NLM_F_ACK_TRIMMED) ? sizeof(*e)
                                                                        : sizeof(e->error) + e->msg.nlmsg_len);
                status = e->error ? 1 : 0;
                close(fd);
                return status;
            }
            printf("type %u flags 0x%x len %u\n", m->nlmsg_type, m->nlmsg_flags, m->nlmsg_len);
        }
    }
}
