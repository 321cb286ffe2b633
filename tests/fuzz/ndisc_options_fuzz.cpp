// The neighbour-discovery option scanner over an option area of exactly the input's length (a
// read past it is caught), on an Ethernet or an InfiniBand device chosen by the first byte.
// An accepted area must give slots that point at whole options inside the area, of the slot's
// type, and walks over the repeated options that stay inside it and end; the link-layer
// address of an accepted source or target option must lie inside that option.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <net/ndisc.h>
#include <uapi/varnu/if_arp.h>
#include <varnu/netdevice.h>

using namespace varnu;

namespace {

void check_inside(const u8* area, size_t size, const nd_opt_hdr* o)
{
    const u8* p = reinterpret_cast<const u8*>(o);
    if (p < area || p + 2 > area + size || o->len == 0 || p + o->len * 8u > area + size)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    net_device dev{};
    if (data[0] & 1) {
        dev.type = ARP_HW_INFINIBAND;
        dev.addr_len = 20;
    } else {
        dev.type = ARP_HW_ETHER;
        dev.addr_len = 6;
    }
    size--;
    u8* area = static_cast<u8*>(malloc(size ? size : 1));
    memcpy(area, data + 1, size);

    ndisc_option_table t;
    if (ndisc_collect_options(&dev, area, int(size), &t) == &t) {
        for (unsigned i = 0; i < NDISC_SLOT_COUNT; i++) {
            const nd_opt_hdr* o = t.slot[i];
            if (!o)
                continue;
            check_inside(area, size, o);
            if (i >= 1 && i <= NDISC_SLOT_TYPE_MAX && o->type != i)
                abort();
        }
        if ((t.prefix_first() == nullptr) != (t.prefix_last() == nullptr))
            abort();
        unsigned steps = 0;
        for (const nd_opt_hdr* p = t.prefix_first(); p; p = ndisc_next_prefix_option(p, t.prefix_last())) {
            check_inside(area, size, p);
            if (p->type != NDISC_OPT_PREFIX_INFO || ++steps > size / 8)
                abort();
        }
        steps = 0;
        for (const nd_opt_hdr* p = t.user_first(); p; p = ndisc_next_user_option(&dev, p, t.user_last())) {
            check_inside(area, size, p);
            if (++steps > size / 8)
                abort();
        }
        for (const nd_opt_hdr* o : {t.source_lladdr(), t.target_lladdr()}) {
            const u8* ll = ndisc_option_lladdr(o, &dev);
            if (ll && (ll < reinterpret_cast<const u8*>(o) || ll + dev.addr_len > reinterpret_cast<const u8*>(o) + o->len * 8u))
                abort();
        }
        (void)ndisc_option_nonce(t.nonce());
    }
    free(area);
    return 0;
}
