/* /bin/etsecck: the device-settings and MII requests of an Ethernet interface from user space,
 * one request (or a set followed by a get) per call, for the eTSEC cases of the test image.
 *
 *   etsecck stats IF                  every counter of the statistics set: "stat NAME VALUE"
 *   etsecck rings IF [RX TX]          sets the ring sizes first when given, then prints
 *                                     "rings max RX TX now RX TX"
 *   etsecck coalesce IF [RXUS RXFRAMES TXUS TXFRAMES]
 *                                     sets the coalescing first when given, then prints
 *                                     "coalesce rx US FRAMES tx US FRAMES"
 *   etsecck mii IF REG [VALUE]        NETIOC_GET_MII_PHY, then writes VALUE to REG when given
 *                                     (NETIOC_SET_MII_REG) and reads REG back
 *                                     (NETIOC_GET_MII_REG): "mii phy N reg R = 0xVALUE"
 *
 * A refused set prints "set: error E" and a refused get "get: error E" (E the errno value);
 * exit status 0 when every request was taken, 1 when one was refused, 2 for a usage or
 * socket error. */
#include <varnu/ethtool.h>
#include <varnu/sockios.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int sock;
static const char *ifname;

static void usage(void)
{
    fprintf(stderr, "usage: etsecck stats|rings|coalesce|mii IF ... (see the source)\n");
    exit(2);
}

static int request(unsigned cmd, struct netif_request *r)
{
    memset(r->name, 0, sizeof(r->name));
    strncpy(r->name, ifname, sizeof(r->name) - 1);
    return ioctl(sock, cmd, r) < 0 ? errno : 0;
}

static int settings(void *rec)
{
    struct netif_request r;
    memset(&r, 0, sizeof(r));
    r.u.data = rec;
    return request(NETIOC_ETHTOOL, &r);
}

static int stats(void)
{
    struct {
        struct ethtool_string_sets_rec h;
        unsigned int count;
    } sets = {{ETHTOOL_STRING_SET_INFO, 0, 1ull << ETHTOOL_SS_STATS}, 0};
    int e = settings(&sets);
    if (e) {
        printf("get: error %d\n", e);
        return 1;
    }
    unsigned n = sets.count;
    struct ethtool_strings_rec *names = calloc(1, sizeof(*names) + (size_t)n * ETHTOOL_STRING_LEN);
    struct ethtool_stats_rec *values = calloc(1, sizeof(*values) + (size_t)n * 8);
    if (!names || !values)
        return 2;
    names->cmd = ETHTOOL_GET_STRINGS;
    names->set_id = ETHTOOL_SS_STATS;
    names->len = n;
    values->cmd = ETHTOOL_GET_STATS;
    values->value_count = n;
    if ((e = settings(names)) || (e = settings(values))) {
        printf("get: error %d\n", e);
        return 1;
    }
    const char *text = (const char *)(names + 1);
    const unsigned long long *v = (const unsigned long long *)(values + 1);
    printf("stats %u\n", n);
    for (unsigned i = 0; i < n; i++)
        printf("stat %.32s %llu\n", text + (size_t)i * ETHTOOL_STRING_LEN, v[i]);
    return 0;
}

static int rings(int argc, char **argv)
{
    struct ethtool_rings_rec rec;
    int status = 0;
    if (argc == 2) {
        memset(&rec, 0, sizeof(rec));
        rec.cmd = ETHTOOL_GET_RINGS;
        int e = settings(&rec);
        if (!e) {
            rec.cmd = ETHTOOL_SET_RINGS;
            rec.rx = (unsigned)strtoul(argv[0], NULL, 0);
            rec.tx = (unsigned)strtoul(argv[1], NULL, 0);
            e = settings(&rec);
        }
        if (e) {
            printf("set: error %d\n", e);
            status = 1;
        }
    } else if (argc) {
        usage();
    }
    memset(&rec, 0, sizeof(rec));
    rec.cmd = ETHTOOL_GET_RINGS;
    int e = settings(&rec);
    if (e) {
        printf("get: error %d\n", e);
        return 1;
    }
    printf("rings max %u %u now %u %u\n", rec.rx_max, rec.tx_max, rec.rx, rec.tx);
    return status;
}

static int coalesce(int argc, char **argv)
{
    struct ethtool_coalesce_rec rec;
    int status = 0;
    if (argc == 4) {
        memset(&rec, 0, sizeof(rec));
        rec.cmd = ETHTOOL_SET_COALESCING;
        rec.params[0] = (unsigned)strtoul(argv[0], NULL, 0);
        rec.params[1] = (unsigned)strtoul(argv[1], NULL, 0);
        rec.params[4] = (unsigned)strtoul(argv[2], NULL, 0);
        rec.params[5] = (unsigned)strtoul(argv[3], NULL, 0);
        int e = settings(&rec);
        if (e) {
            printf("set: error %d\n", e);
            status = 1;
        }
    } else if (argc) {
        usage();
    }
    memset(&rec, 0, sizeof(rec));
    rec.cmd = ETHTOOL_GET_COALESCING;
    int e = settings(&rec);
    if (e) {
        printf("get: error %d\n", e);
        return 1;
    }
    printf("coalesce rx %u %u tx %u %u\n", rec.params[0], rec.params[1], rec.params[4], rec.params[5]);
    return status;
}

static int mii(int argc, char **argv)
{
    if (argc != 1 && argc != 2)
        usage();
    struct netif_request r;
    struct netif_mii_data *m = (struct netif_mii_data *)&r.u;
    memset(&r, 0, sizeof(r));
    int e = request(NETIOC_GET_MII_PHY, &r);
    if (e) {
        printf("get: error %d\n", e);
        return 1;
    }
    unsigned short phy = m->phy_id;
    int status = 0;
    if (argc == 2) {
        memset(&r, 0, sizeof(r));
        m->phy_id = phy;
        m->reg_num = (unsigned short)strtoul(argv[0], NULL, 0);
        m->val_in = (unsigned short)strtoul(argv[1], NULL, 0);
        if ((e = request(NETIOC_SET_MII_REG, &r))) {
            printf("set: error %d\n", e);
            status = 1;
        }
    }
    memset(&r, 0, sizeof(r));
    m->phy_id = phy;
    m->reg_num = (unsigned short)strtoul(argv[0], NULL, 0);
    if ((e = request(NETIOC_GET_MII_REG, &r))) {
        printf("get: error %d\n", e);
        return 1;
    }
    printf("mii phy %u reg %u = 0x%04x\n", phy, m->reg_num, m->val_out);
    return status;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        usage();
    ifname = argv[2];
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("etsecck: socket");
        return 2;
    }
    if (!strcmp(argv[1], "stats") && argc == 3)
        return stats();
    if (!strcmp(argv[1], "rings"))
        return rings(argc - 3, argv + 3);
    if (!strcmp(argv[1], "coalesce"))
        return coalesce(argc - 3, argv + 3);
    if (!strcmp(argv[1], "mii"))
        return mii(argc - 3, argv + 3);
    usage();
    return 2;
}
