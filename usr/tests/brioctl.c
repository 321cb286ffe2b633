/* /bin/brioctl: the bridge's legacy ioctls for the guest tests, one request per call.
 *
 *   brioctl version                  the device-less interface version
 *   brioctl BRIDGE set SUB [A1 [A2]] a per-bridge sub-command with its two arguments
 *   brioctl BRIDGE info              the bridge information record
 *   brioctl BRIDGE port N            the information record of port number N
 *
 * "set" and "version" print "ok R" with the request's result, or "error E"; "info" prints
 * "root PPPP.AAAAAAAAAAAA id PPPP.AAAAAAAAAAAA cost C rootport N stp S tc T tcd D fd F hello H
 * maxage M" (times in hundredths of a second); "port" prints "id XXXX state S designated
 * PPPP.AAAAAAAAAAAA dport XXXX cost C dcost C". Exit status 0 on success, 1 for a refused
 * request, 2 for a usage or socket error. */
#include <varnu/if_bridge.h>

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static void print_id(const char *label, const unsigned char *id)
{
    printf("%s %02x%02x.%02x%02x%02x%02x%02x%02x", label, id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
}

static int usage(void)
{
    fprintf(stderr, "usage: brioctl version | BRIDGE set SUB [A1 [A2]] | BRIDGE info | BRIDGE port N\n");
    return 2;
}

static int request(int s, const char *bridge, unsigned long args[4])
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, bridge, IFNAMSIZ - 1);
    ifr.ifr_data = (char *)args;
    return ioctl(s, NETIOC_BRIDGE_LEGACY_DEV, &ifr);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("socket");
        return 2;
    }
    if (!strcmp(argv[1], "version")) {
        unsigned long args[3] = {BR_IOC_GET_VERSION, 0, 0};
        int r = ioctl(s, NETIOC_BRIDGE_LEGACY_GET, args);
        if (r < 0) {
            printf("error %d\n", errno);
            return 1;
        }
        printf("ok %d\n", r);
        return 0;
    }
    if (argc < 3)
        return usage();
    const char *bridge = argv[1];
    if (!strcmp(argv[2], "set") && argc >= 4) {
        unsigned long args[4] = {strtoul(argv[3], NULL, 0), argc > 4 ? strtoul(argv[4], NULL, 0) : 0,
                                 argc > 5 ? strtoul(argv[5], NULL, 0) : 0, 0};
        int r = request(s, bridge, args);
        if (r < 0) {
            printf("error %d\n", errno);
            return 1;
        }
        printf("ok %d\n", r);
        return 0;
    }
    if (!strcmp(argv[2], "info")) {
        struct br_bridge_info b;
        unsigned long args[4] = {BR_IOC_GET_BRIDGE_INFO, (unsigned long)&b, 0, 0};
        if (request(s, bridge, args) < 0) {
            printf("error %d\n", errno);
            return 1;
        }
        print_id("root", b.designated_root);
        print_id(" id", b.bridge_id);
        printf(" cost %u rootport %u stp %u tc %u tcd %u fd %u hello %u maxage %u\n", b.root_path_cost,
               b.root_port, b.stp_enabled, b.topology_change, b.topology_change_detected, b.forward_delay,
               b.hello_time, b.max_age);
        return 0;
    }
    if (!strcmp(argv[2], "port") && argc == 4) {
        struct br_port_info p;
        unsigned long args[4] = {BR_IOC_GET_PORT_INFO, (unsigned long)&p, strtoul(argv[3], NULL, 0), 0};
        if (request(s, bridge, args) < 0) {
            printf("error %d\n", errno);
            return 1;
        }
        printf("id %04x state %u", p.port_id, p.state);
        print_id(" designated", p.designated_bridge);
        printf(" dport %04x cost %u dcost %u\n", p.designated_port, p.path_cost, p.designated_cost);
        return 0;
    }
    return usage();
}
