// /proc/net/arp: the namespace's entries of arp_tbl (all but those only in the no-ARP state),
// then its proxy entries, one line each under a heading, through the neighbour tables' walk.
#include <net/arp.h>

#include <net/net_namespace.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>

#include "arp_internal.h"

namespace varnu {

namespace {

neigh_seq_state* walk_of(seq_file* m) { return static_cast<neigh_seq_state*>(m->private_); }

// The address text: AX.25 call signs for the AX.25 and NET/ROM types, else hex pairs.
void hw_address_text(char* out, size_t size, const u8* a, unsigned len, u16 type)
{
    if (type == ARP_HW_AX25 || type == ARP_HW_NETROM) {
        size_t k = 0;
        for (unsigned i = 0; i < 6 && i < len; i++) {
            char c = char((a[i] >> 1) & 0x7f);
            if (c != ' ')
                out[k++] = c;
        }
        unsigned ssid = len > 6 ? (a[6] >> 1) & 15 : 0;
        out[k++] = '-';
        if (ssid > 9) {
            out[k++] = '1';
            ssid -= 10;
        }
        out[k++] = char('0' + ssid);
        out[k] = '\0';
        if (out[0] == '-')
            (void)snprintf(out, size, "*");
        return;
    }
    size_t k = 0;
    out[0] = '\0';
    for (unsigned i = 0; i < len && i < 9; i++)
        k += size_t(snprintf(out + k, size - k, i ? ":%02x" : "%02x", a[i]));
}

void dotted(char* out, size_t size, const u8* key)
{
    (void)snprintf(out, size, "%u.%u.%u.%u", key[0], key[1], key[2], key[3]);
}

}  // namespace

void* arp_seq_begin(seq_file* m, s64* pos) { return neigh_seq_start(m, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP); }

int arp_seq_show_entry(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    char ip[16];
    if (walk_of(m)->flags & NEIGH_SEQ_IS_PNEIGH) {
        auto* pn = static_cast<proxy_neighbour*>(v);
        dotted(ip, sizeof(ip), pn->key);
        seq_printf(m, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, pn->netdev ? unsigned(pn->netdev->type) : 0u,
                   0xcu, "00:00:00:00:00:00", pn->netdev ? pn->netdev->name : "*");
        return 0;
    }
    auto* n = static_cast<neighbour*>(v);
    net_device* dev = n->netdev;
    u8 ha[MAX_ADDR_LEN_DEV];
    neigh_ha_snapshot(ha, n, dev);
    char text[3 * MAX_ADDR_LEN_DEV];
    hw_address_text(text, sizeof(text), ha, dev->addr_len, dev->type);
    dotted(ip, sizeof(ip), n->key);
    seq_printf(m, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", ip, unsigned(dev->type),
               unsigned(arp_state_flags(READ_ONCE(n->state))), text, dev->name);
    return 0;
}

const seq_operations arp_proc_seq_ops = {
    .start = arp_seq_begin,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show_entry,
};

int arp_proc_net_init(net_namespace* net)
{
    // A namespace made before the proc file system has no "net" directory to hold the file.
    if (!net->proc_net)
        return 0;
    if (!proc_create_net_data("arp", 0444, net->proc_net, &arp_proc_seq_ops, sizeof(neigh_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}

void arp_proc_net_exit(net_namespace* net)
{
    if (net->proc_net)
        remove_proc_entry("arp", net->proc_net);
}

pernet_ops arp_pernet_ops = {
    .list = {},
    .init = arp_proc_net_init,
    .pre_exit = nullptr,
    .exit = arp_proc_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace varnu
