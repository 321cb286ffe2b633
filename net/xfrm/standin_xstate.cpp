// Stand-in (deleted when the key-manager registry and the policy database land): the calls of
// theirs that the association database makes. The key-manager list dispatches as the registry
// will, so that tests drive acquires and expiries through a registered manager.
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <varnu/slab.h>
#include <varnu/socket.h>

namespace varnu {

namespace {
// Keeps the registered key managers on one list and fans events out to them in order of
// registration: km_state_expired wraps an expiry in a km_event and sends it through
// km_state_notify. The list links the managers themselves, so each must stay allocated until
// xfrm_unregister_km. The bucket allocators and the selector match do not use the list.
list_head km_list = list_head_init(km_list);
}

int xfrm_register_km(xfrm_key_manager* km)
{
    list_push_back(&km->list, &km_list);
    return 0;
}

int xfrm_unregister_km(xfrm_key_manager* km)
{
    list_unlink(&km->list);
    return 0;
}

void km_state_notify(xfrm_state* x, const km_event* c)
{
    for (xfrm_key_manager* km : list_entries(&km_list, &xfrm_key_manager::list))
        if (km->notify)
            km->notify(x, c);
}

void km_state_expired(xfrm_state* x, int hard, u32 port_id)
{
    km_event c{};
    c.data = u32(hard);
    c.port_id = port_id;
    c.event = XFRM_KM_EXPIRE;
    c.net = x->net;
    km_state_notify(x, &c);
}

// Asks every manager, even after one has accepted, and succeeds if at least one acquire returns 0;
// an empty list gives -EINVAL. Unlike notify and is_alive, acquire is called without a null test,
// so a manager must supply it.
int km_query(xfrm_state* x, xfrm_template* t, xfrm_policy* xp)
{
    int err = -EINVAL;
    for (xfrm_key_manager* km : list_entries(&km_list, &xfrm_key_manager::list))
        if (!km->acquire(x, t, xp))
            err = 0;
    return err;
}

bool km_is_alive(net_namespace* net)
{
    km_event c{};
    c.net = net;
    for (xfrm_key_manager* km : list_entries(&km_list, &xfrm_key_manager::list))
        if (km->is_alive && km->is_alive(&c))
            return true;
    return false;
}

void* ipsec_bucket_alloc(unsigned size) { return kzalloc(size, GFP_KERNEL); }

void ipsec_bucket_free(void* array, unsigned size) { kfree(array); }

bool policy_selector_match(const xfrm_selector* sel, const xfrm_flow* fl, u16 family)
{
    auto prefix = [](const u8* a, const u8* b, unsigned bits) {
        // Bits count from the top of each byte: with bits = 20, the last one compared is i = 19,
        // bit 4 of byte 2.
        for (unsigned i = 0; i < bits; i++)
            if (((a[i / 8] ^ b[i / 8]) >> (7 - i % 8)) & 1)
                return false;
        return true;
    };
    // A port counts only where its mask has bits set, so mask 0 accepts any port. A zero proto or
    // ifindex in the selector also matches anything.
    if (family == AF_INET)
        return prefix(sel->daddr.bytes, reinterpret_cast<const u8*>(&fl->v4.daddr), sel->prefixlen_d) &&
               prefix(sel->saddr.bytes, reinterpret_cast<const u8*>(&fl->v4.saddr), sel->prefixlen_s) &&
               !((fl->v4.dport ^ sel->dport) & sel->dport_mask) && !((fl->v4.sport ^ sel->sport) & sel->sport_mask) &&
               (fl->v4.protocol == sel->proto || !sel->proto) && (fl->v4.oif == sel->ifindex || !sel->ifindex);
    // Every family other than AF_INET is read as IPv6.
    return prefix(sel->daddr.bytes, fl->v6.daddr, sel->prefixlen_d) &&
           prefix(sel->saddr.bytes, fl->v6.saddr, sel->prefixlen_s) &&
           !((fl->v6.dport ^ sel->dport) & sel->dport_mask) && !((fl->v6.sport ^ sel->sport) & sel->sport_mask) &&
           (fl->v6.protocol == sel->proto || !sel->proto) && (fl->v6.oif == sel->ifindex || !sel->ifindex);
}

}  // namespace varnu
