// The registries that IPsec modules attach through: key managers (one global list), transform
// types and offload types (slots of the per-family state records), the family records
// themselves, and the resolution of an association's modes and type before it is used.
//
// The system carries none of these: every list and slot starts empty. The key-manager list and
// the record array change under `xfrm_km_lock` / `xfrm_state_afinfo_lock` (bottom halves off)
// and are read under RCU; removals wait for a grace period so that callers may free the record
// afterwards. Type slots are written only from module initialisation and are not locked.
#include <net/xfrm_io.h>

#include <net/ipv4_net_state.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_policy.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/uaccess.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>

namespace varnu {

namespace {

spinlock xfrm_km_lock;
// A head that points at itself is an empty list, so static initialisation is enough and managers
// can register without a set-up call.
list_head xfrm_km_list = {&xfrm_km_list, &xfrm_km_list};

spinlock xfrm_state_afinfo_lock;
xfrm_state_afinfo* xfrm_state_afinfo_table[XFRM_FAMILY_SLOTS];

constexpr unsigned XFRM_USER_POLICY_MAX = 4096;
constexpr unsigned XFRM_MODE_MAX = 5;  // modes 0..4

// The built-in mode table: (mode, family, flags). A mode is supported for a family when its
// entry carries that family.
constexpr xfrm_mode xfrm4_modes[XFRM_MODE_MAX] = {
    {XFRM_MODE_TRANSPORT, AF_INET, 0},
    {XFRM_MODE_TUNNEL, AF_INET, XFRM_MODE_FLAG_TUNNEL},
    {0, 0, 0},
    {0, 0, 0},
    {XFRM_MODE_BEET, AF_INET, XFRM_MODE_FLAG_TUNNEL},
};
// The mode number is the index. A zero row marks a mode that the family lacks: its family of 0
// fails the comparison in mode_entry.
constexpr xfrm_mode xfrm6_modes[XFRM_MODE_MAX] = {
    {XFRM_MODE_TRANSPORT, AF_INET6, 0},
    {XFRM_MODE_TUNNEL, AF_INET6, XFRM_MODE_FLAG_TUNNEL},
    {XFRM_MODE_ROUTEOPTIMIZATION, AF_INET6, 0},
    {0, 0, 0},
    {XFRM_MODE_BEET, AF_INET6, XFRM_MODE_FLAG_TUNNEL},
};

// The slot of a type by its protocol, or null for a protocol no slot takes.
const xfrm_type** type_slot(xfrm_state_afinfo* afinfo, u8 proto)
{
    switch (proto) {
    case IPPROTO_ESP:
        return &afinfo->type_esp;
    case IPPROTO_AH:
        return &afinfo->type_ah;
    case IPPROTO_COMP:
        return &afinfo->type_comp;
    case IPPROTO_IPIP:
        return &afinfo->type_ipip;
    case IPPROTO_IPV6:
        return &afinfo->type_ipip6;
    case IPPROTO_ROUTING:
        return &afinfo->type_routing;
    case IPPROTO_DSTOPTS:
        return &afinfo->type_dstopts;
    default:
        return nullptr;
    }
}

// Registration runs from module initialisation, outside RCU: the record cannot go meanwhile.
xfrm_state_afinfo* afinfo_for_registration(unsigned family)
{
    if (family >= XFRM_FAMILY_SLOTS)
        return nullptr;
    return rcu_dereference_protected(xfrm_state_afinfo_table[family]);
}

// The module reference is taken before the RCU section ends, so the module cannot unload between
// lookup and use. A module that is already going away refuses it, and its type then counts as
// absent. The caller holds the reference that comes with a non-null result.
const xfrm_type* type_get(unsigned family, u8 proto)
{
    rcu_read_lock();
    const xfrm_type* type = nullptr;
    if (xfrm_state_afinfo* afinfo = xfrm_state_afinfo_get_rcu(family)) {
        const xfrm_type** slot = type_slot(afinfo, proto);
        type = slot ? *slot : nullptr;
        if (type && !try_module_get(type->owner))
            type = nullptr;
    }
    rcu_read_unlock();
    return type;
}

const xfrm_type_offload* type_offload_get(unsigned family, u8 proto)
{
    rcu_read_lock();
    const xfrm_type_offload* type = nullptr;
    xfrm_state_afinfo* afinfo = xfrm_state_afinfo_get_rcu(family);
    // Only ESP has an offload slot. Other protocols yield null, which __xfrm_init_state accepts as
    // having no offload.
    if (afinfo && proto == IPPROTO_ESP) {
        type = afinfo->type_offload_esp;
        if (type && !try_module_get(type->owner))
            type = nullptr;
    }
    rcu_read_unlock();
    return type;
}

const xfrm_mode* mode_entry(unsigned family, unsigned mode)
{
    if (mode >= XFRM_MODE_MAX)
        return nullptr;
    const xfrm_mode* m = nullptr;
    if (family == AF_INET)
        m = &xfrm4_modes[mode];
    else if (family == AF_INET6)
        m = &xfrm6_modes[mode];
    // IPv4 with XFRM_MODE_ROUTEOPTIMIZATION meets a zero row and gives null, as does a family
    // without a table, so a non-null result means that the mode is supported.
    return m && m->family == family ? m : nullptr;
}

// Step 2 of the resolution: the inner mode (and the other family's tunnel-like one for an
// association whose selector leaves the family open).
int init_inner_modes(xfrm_state* x)
{
    unsigned mode = x->props.mode;
    unsigned outer = x->props.family;
    if (x->selector.family != AF_UNSPEC) {
        const xfrm_mode* inner = mode_entry(x->selector.family, mode);
        if (!inner)
            return -EPROTONOSUPPORT;
        // A mode that is not tunnel-like keeps the packet's network header, so both families must
        // match. An IPv6 selector on an IPv4 transport association is refused, while the same
        // selector in tunnel mode is accepted.
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && x->selector.family != outer)
            return -EPROTONOSUPPORT;
        x->inner_mode = *inner;
        return 0;
    }
    const xfrm_mode* inner = mode_entry(outer, mode);
    // With an open selector either family may arrive inside, which only a tunnel-like mode can
    // carry. Transport mode therefore needs a selector with a family.
    if (!inner || !(inner->flags & XFRM_MODE_FLAG_TUNNEL))
        return -EPROTONOSUPPORT;
    x->inner_mode = *inner;
    const xfrm_mode* other = mode_entry(outer == AF_INET ? AF_INET6 : AF_INET, mode);
    if (other && (other->flags & XFRM_MODE_FLAG_TUNNEL))
        x->inner_mode_other_family = *other;
    return 0;
}

}  // namespace

// ---- key managers ----

int xfrm_register_km(xfrm_key_manager* km)
{
    spin_lock_bh_guard g(&xfrm_km_lock);
    list_push_back_rcu(&km->list, &xfrm_km_list);
    return 0;
}

int xfrm_unregister_km(xfrm_key_manager* km)
{
    {
        spin_lock_bh_guard g(&xfrm_km_lock);
        list_unlink_rcu(&km->list);
    }
    // This stands outside the guard's block because synchronize_rcu may sleep, which is not
    // allowed with the spinlock held.
    synchronize_rcu();
    return 0;
}

// Managers are called inside the RCU read section, so their notify functions must not sleep. The
// function is optional, and a manager without it is passed over.
void km_state_notify(xfrm_state* x, const km_event* c)
{
    rcu_read_lock();
    for (xfrm_key_manager* km : list_entries_rcu(&xfrm_km_list, &xfrm_key_manager::list))
        if (km->notify)
            km->notify(x, c);
    rcu_read_unlock();
}

// The event is on the stack, so its address is good only until this call returns. It is zeroed
// first, so fields not set here reach the managers as 0; `data` carries the hard flag.
void km_state_expired(xfrm_state* x, int hard, u32 port_id)
{
    km_event c = {};
    c.data = u32(hard);
    c.port_id = port_id;
    c.event = XFRM_KM_EXPIRE;
    c.net = x->net;
    km_state_notify(x, &c);
}

void km_policy_notify(xfrm_policy* xp, int dir, const km_event* c)
{
    rcu_read_lock();
    for (xfrm_key_manager* km : list_entries_rcu(&xfrm_km_list, &xfrm_key_manager::list))
        if (km->notify_policy)
            km->notify_policy(xp, dir, c);
    rcu_read_unlock();
}

void km_policy_expired(xfrm_policy* xp, int dir, int hard, u32 port_id)
{
    km_event c = {};
    c.data = u32(hard);
    c.port_id = port_id;
    c.event = XFRM_KM_POLEXPIRE;
    c.net = xp->net;
    km_policy_notify(xp, dir, &c);
}

int km_query(xfrm_state* x, xfrm_template* t, xfrm_policy* xp)
{
    // Every manager is asked, even after one accepted: each may negotiate on its own.
    int err = -EINVAL;
    rcu_read_lock();
    // acquire is called without a null test, so each manager has to supply it, unlike notify. With
    // no managers, or when all refuse, the result is -EINVAL.
    for (xfrm_key_manager* km : list_entries_rcu(&xfrm_km_list, &xfrm_key_manager::list))
        if (km->acquire(x, t, xp) == 0)
            err = 0;
    rcu_read_unlock();
    return err;
}

int km_new_mapping(xfrm_state* x, xfrm_address* ipaddr, u16 sport)
{
    int err = -EINVAL;
    rcu_read_lock();
    // Unlike km_query, the walk ends at the first manager that succeeds. If none does, the result
    // is the error of the last one asked, or -EINVAL if no manager has new_mapping.
    for (xfrm_key_manager* km : list_entries_rcu(&xfrm_km_list, &xfrm_key_manager::list)) {
        if (!km->new_mapping)
            continue;
        err = km->new_mapping(x, ipaddr, sport);
        if (!err)
            break;
    }
    rcu_read_unlock();
    return err;
}

int km_report(net_namespace* net, u8 proto, xfrm_selector* sel, xfrm_address* addr)
{
    int err = -EINVAL;
    rcu_read_lock();
    // Each manager that has a report function is asked, and one success is enough for 0. The
    // managers' own error codes are discarded, so failure is reported as -EINVAL.
    for (xfrm_key_manager* km : list_entries_rcu(&xfrm_km_list, &xfrm_key_manager::list))
        if (km->report && km->report(net, proto, sel, addr) == 0)
            err = 0;
    rcu_read_unlock();
    return err;
}

bool km_is_alive(net_namespace* net)
{
    km_event c = {};
    c.net = net;
    bool alive = false;
    rcu_read_lock();
    for (xfrm_key_manager* km : list_entries_rcu(&xfrm_km_list, &xfrm_key_manager::list)) {
        if (km->is_alive && km->is_alive(&c)) {
            alive = true;
            break;
        }
    }
    rcu_read_unlock();
    return alive;
}

int xfrm_user_policy(sock* sk, int optname, const void __user* optval, int optlen)
{
    if (!optval && !optlen) {
        // Setting a slot to none cannot fail.
        (void)sk_policy_set(sk, XFRM_POLICY_IN, nullptr);
        (void)sk_policy_set(sk, XFRM_POLICY_OUT, nullptr);
        // The socket's cached route may have been built under the old policies, so it is dropped
        // and the next use looks it up again.
        sk_dst_reset(sk);
        return 0;
    }
    // The length is checked before it sizes an allocation. The first test rules out negative
    // values, so the cast in the second one keeps the number.
    if (optlen <= 0 || unsigned(optlen) > XFRM_USER_POLICY_MAX)
        return -EMSGSIZE;
    auto* data = static_cast<u8*>(kmalloc(unsigned(optlen), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    // The data is copied before the RCU section begins, because both the GFP_KERNEL allocation and
    // a copy from user space may sleep.
    if (user_copy_in(data, optval, unsigned(optlen))) {
        kfree(data);
        return -EFAULT;
    }
    int err = -EINVAL;
    xfrm_policy* pol = nullptr;
    rcu_read_lock();
    // compile_policy answers through err. A negative value sends the walk on to the next manager;
    // a non-negative one is the direction, so XFRM_POLICY_OUT puts the policy into the outgoing
    // slot. With no managers err stays -EINVAL. After success it is reset to 0, so the direction
    // does not reach the caller.
    for (xfrm_key_manager* km : list_entries_rcu(&xfrm_km_list, &xfrm_key_manager::list)) {
        pol = km->compile_policy(sk, optname, data, optlen, &err);
        if (err >= 0)
            break;
    }
    rcu_read_unlock();
    if (err >= 0) {
        (void)sk_policy_set(sk, err, pol);
        xfrm_policy_put(pol);
        sk_dst_reset(sk);
        err = 0;
    }
    kfree(data);
    return err;
}

// ---- transform types ----

int xfrm_register_type(const xfrm_type* type, unsigned short family)
{
    xfrm_state_afinfo* afinfo = afinfo_for_registration(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    const xfrm_type** slot = type_slot(afinfo, type->proto);
    if (!slot) {
        WARN_ON(1);
        return -EPROTONOSUPPORT;
    }
    WARN_ON(*slot);
    *slot = type;
    return 0;
}

void xfrm_unregister_type(const xfrm_type* type, unsigned short family)
{
    xfrm_state_afinfo* afinfo = afinfo_for_registration(family);
    if (WARN_ON(!afinfo))
        return;
    const xfrm_type** slot = type_slot(afinfo, type->proto);
    if (WARN_ON(!slot))
        return;
    WARN_ON(*slot != type);
    *slot = nullptr;
}

int xfrm_register_type_offload(const xfrm_type_offload* type, unsigned short family)
{
    xfrm_state_afinfo* afinfo = afinfo_for_registration(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    if (type->proto != IPPROTO_ESP) {
        WARN_ON(1);
        return -EPROTONOSUPPORT;
    }
    WARN_ON(afinfo->type_offload_esp);
    afinfo->type_offload_esp = type;
    return 0;
}

void xfrm_unregister_type_offload(const xfrm_type_offload* type, unsigned short family)
{
    xfrm_state_afinfo* afinfo = afinfo_for_registration(family);
    if (WARN_ON(!afinfo) || WARN_ON(type->proto != IPPROTO_ESP))
        return;
    WARN_ON(afinfo->type_offload_esp != type);
    afinfo->type_offload_esp = nullptr;
}

// ---- family records ----

int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo)
{
    if (WARN_ON(afinfo->family >= XFRM_FAMILY_SLOTS))
        return -EAFNOSUPPORT;
    spin_lock_bh_guard g(&xfrm_state_afinfo_lock);
    if (xfrm_state_afinfo_table[afinfo->family])
        return -EEXIST;
    rcu_assign_pointer(xfrm_state_afinfo_table[afinfo->family], afinfo);
    return 0;
}

int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo)
{
    if (WARN_ON(afinfo->family >= XFRM_FAMILY_SLOTS))
        return -EAFNOSUPPORT;
    int err = 0;
    {
        spin_lock_bh_guard g(&xfrm_state_afinfo_lock);
        // Removing from an empty slot is a success, so a repeated call does no harm. If another
        // record holds the slot, it stays in place and the caller gets -EINVAL.
        xfrm_state_afinfo* cur = xfrm_state_afinfo_table[afinfo->family];
        if (cur == afinfo)
            rcu_assign_pointer(xfrm_state_afinfo_table[afinfo->family], static_cast<xfrm_state_afinfo*>(nullptr));
        else if (cur)
            err = -EINVAL;
    }
    synchronize_rcu();
    return err;
}

// The caller must be in an RCU read section and stay there until it is done with the record,
// because unregistering waits only for such readers.
xfrm_state_afinfo* xfrm_state_afinfo_get_rcu(unsigned family)
{
    if (family >= XFRM_FAMILY_SLOTS)
        return nullptr;
    return rcu_dereference(xfrm_state_afinfo_table[family]);
}

// ---- resolving an association ----

int __xfrm_init_state(xfrm_state* x, bool init_replay, bool offload)
{
    unsigned family = x->props.family;
    if (family == AF_INET && x->net->ipv4.sysctl_ip_no_pmtu_disc)
        x->props.flags |= XFRM_STATE_NOPMTUDISC;

    // The inner modes come first, so an unsupported combination of family and mode fails before
    // any module is requested.
    int err = init_inner_modes(x);
    if (err)
        return err;

    // This only tests that a record is present and does not follow the pointer, so no RCU section
    // is needed. type_get looks the record up again under RCU.
    if (family >= XFRM_FAMILY_SLOTS || !READ_ONCE(xfrm_state_afinfo_table[family]))
        return -EPROTONOSUPPORT;
    const xfrm_type* type = type_get(family, x->id.proto);
    if (!type) {
        // The module may register the type when it loads; one request, then look again.
        request_module("xfrm-type-%d-%d", int(family), int(x->id.proto));
        type = type_get(family, x->id.proto);
    }
    x->type = type;
    if (!type)
        return -EPROTONOSUPPORT;

    const xfrm_type_offload* type_offload = type_offload_get(family, x->id.proto);
    // A missing offload type is not an error. A module is requested for it only when the caller
    // asked for offload; otherwise a null pointer is stored.
    if (!type_offload && offload) {
        request_module("xfrm-offload-%d-%d", int(family), int(x->id.proto));
        type_offload = type_offload_get(family, x->id.proto);
    }
    x->type_offload = type_offload;

    // The type's init_state runs with the inner modes and both type pointers in place, but before
    // outer_mode is filled in, so it has to take the mode from props.
    err = type->init_state(x);
    if (err)
        return err;

    const xfrm_mode* outer = mode_entry(family, x->props.mode);
    if (!outer)
        return -EPROTONOSUPPORT;
    x->outer_mode = *outer;

    if (init_replay)
        return xfrm_init_replay(x);
    return 0;
}

int xfrm_init_state(xfrm_state* x)
{
    // The association becomes valid only after all steps have succeeded, and xfrm_input drops
    // packets for one in any other state. Callers of __xfrm_init_state have to set the state
    // themselves.
    int err = __xfrm_init_state(x, true, false);
    if (!err)
        x->walk.state = XFRM_STATE_VALID;
    return err;
}

}  // namespace varnu
