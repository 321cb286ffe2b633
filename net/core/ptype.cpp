// The packet-type and offload registries. A handler goes on one of four lists, chosen by
// whether it takes every protocol and whether it is bound to a device; the newest handler of a
// list comes first. Offloads are one list in ascending priority, equal priorities in
// registration order.
//
// Writers take ptype_lock (free on one CPU without preemption, kept for the rule) and use the
// RCU list forms; the data path walks without locks, so a removal waits a grace period before
// the caller may reuse the record (dev_remove_pack), or leaves that wait to the caller
// (__dev_remove_pack).
#include <varnu/byteorder.h>
#include <varnu/lock_guard.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>

namespace varnu {

constinit list_head ptype_all = list_head_init(ptype_all);
#define PTYPE_HEAD(i) {&ptype_base[i], &ptype_base[i]}
constinit list_head ptype_base[16] = {
    PTYPE_HEAD(0),  PTYPE_HEAD(1),  PTYPE_HEAD(2),  PTYPE_HEAD(3),  PTYPE_HEAD(4),  PTYPE_HEAD(5),
    PTYPE_HEAD(6),  PTYPE_HEAD(7),  PTYPE_HEAD(8),  PTYPE_HEAD(9),  PTYPE_HEAD(10), PTYPE_HEAD(11),
    PTYPE_HEAD(12), PTYPE_HEAD(13), PTYPE_HEAD(14), PTYPE_HEAD(15),
};
#undef PTYPE_HEAD

namespace {

constinit spinlock ptype_lock = {0};
constinit list_head offload_base = list_head_init(offload_base);
// One bit per type the offload list holds, by the type's low five bits, so that GRO answers a
// frame of a type without offloads (most of those it sees apart from IP) without the walk. Set
// before a new entry is published, rebuilt after an entry is unlinked: a reader that sees a
// stale bit only walks.
u32 offload_types;

u32 offload_type_bit(u16 type)
{
    return 1u << (type & 31);
}

bool is_tap(const packet_handler* pt) { return pt->type == cpu_to_be16(ETH_TYPE_ALL); }

list_head* ptype_list_of(packet_handler* pt)
{
    if (is_tap(pt))
        return pt->dev ? &pt->dev->all_taps : &ptype_all;
    return pt->dev ? &pt->dev->type_handlers : ptype_head_of(pt->type);
}

}  // namespace

void dev_add_pack(packet_handler* pt)
{
    spin_lock_guard g(&ptype_lock);
    list_push_front_rcu(&pt->list, ptype_list_of(pt));
}

void __dev_remove_pack(packet_handler* pt)
{
    spin_lock_guard g(&ptype_lock);
    list_head* head = ptype_list_of(pt);
    for (packet_handler* p : list_entries(head, &packet_handler::list)) {
        if (p == pt) {
            list_unlink_rcu(&pt->list);
            return;
        }
    }
    pr_warn("dev_remove_pack: %p not found\n", static_cast<void*>(pt));
}

void dev_remove_pack(packet_handler* pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

void dev_add_offload(protocol_offload* po)
{
    spin_lock_guard g(&ptype_lock);
    list_head* before = &offload_base;
    for (protocol_offload* p : list_entries(&offload_base, &protocol_offload::list)) {
        if (p->priority > po->priority) {
            before = &p->list;
            break;
        }
    }
    WRITE_ONCE(offload_types, offload_types | offload_type_bit(po->type));
    // Insert ahead of `before` (the list head itself when none is greater).
    list_push_back_rcu(&po->list, before);
}

void dev_remove_offload(protocol_offload* po)
{
    {
        spin_lock_guard g(&ptype_lock);
        bool found = false;
        for (protocol_offload* p : list_entries(&offload_base, &protocol_offload::list)) {
            if (p == po) {
                list_unlink_rcu(&po->list);
                found = true;
                break;
            }
        }
        u32 types = 0;
        for (protocol_offload* p : list_entries(&offload_base, &protocol_offload::list))
            types |= offload_type_bit(p->type);
        WRITE_ONCE(offload_types, types);
        if (!found)
            pr_warn("dev_remove_offload: %p not found\n", static_cast<void*>(po));
    }
    synchronize_net();
}

namespace {
template <typename Has>
protocol_offload* find_offload(u16 type, Has has)
{
    for (protocol_offload* p : list_entries_rcu(&offload_base, &protocol_offload::list))
        if (p->type == type && has(p))
            return p;
    return nullptr;
}
}  // namespace

protocol_offload* gro_find_receive_by_type(u16 type)
{
    if (!(READ_ONCE(offload_types) & offload_type_bit(type)))
        return nullptr;
    return find_offload(type, [](protocol_offload* p) { return p->gro_receive != nullptr; });
}

protocol_offload* gro_find_complete_by_type(u16 type)
{
    return find_offload(type, [](protocol_offload* p) { return p->gro_complete != nullptr; });
}

protocol_offload* gso_find_segment_by_type(u16 type)
{
    return find_offload(type, [](protocol_offload* p) { return p->gso_segment != nullptr; });
}

void synchronize_net()
{
    synchronize_rcu();
}

}  // namespace varnu
