// Devlink packet traps: the reasons for which a forwarding device drops packets, each with an
// action (drop only, or hand the packet to the kernel too) that user space chooses per trap
// or per group, and counters of what the driver reported. Groups come into being with their
// first trap and go with their last.
//
// Locking: registration, removal and the commands run under the instance's lock. Reports
// come from the driver's packet path without locks and touch only the reporting CPU's
// counters; removal turns every trap to drop and waits a grace period before freeing them.
#include "objects.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

struct generic_trap {
    const char* name;
    u32 type;
};

constexpr generic_trap generic_traps[] = {
    {"source_mac_is_multicast", DL_TRAP_TYPE_DROP},
    {"vlan_tag_mismatch", DL_TRAP_TYPE_DROP},
    {"ingress_vlan_filter", DL_TRAP_TYPE_DROP},
    {"ingress_spanning_tree_filter", DL_TRAP_TYPE_DROP},
    {"port_list_is_empty", DL_TRAP_TYPE_DROP},
    {"port_loopback_filter", DL_TRAP_TYPE_DROP},
    {"blackhole_route", DL_TRAP_TYPE_DROP},
    {"ttl_value_is_too_small", DL_TRAP_TYPE_EXCEPTION},
    {"tail_drop", DL_TRAP_TYPE_DROP},
};
static_assert(sizeof(generic_traps) / sizeof(generic_traps[0]) == DL_TRAP_GENERIC_ID_LAST + 1);

constexpr const char* generic_groups[] = {"l2_drops", "l3_drops", "buffer_drops"};
static_assert(sizeof(generic_groups) / sizeof(generic_groups[0]) == DL_TRAP_GROUP_GENERIC_ID_LAST + 1);

devlink_trap_item* find_trap(devlink* dl, const char* name)
{
    for (devlink_trap_item* t : list_entries(&dl->trap_list, &devlink_trap_item::list))
        if (!strcmp(t->trap->name, name))
            return t;
    return nullptr;
}

devlink_trap_group_item* find_group(devlink* dl, const char* name)
{
    for (devlink_trap_group_item* g : list_entries(&dl->trap_group_list, &devlink_trap_group_item::list))
        if (!strcmp(g->group->name, name))
            return g;
    return nullptr;
}

devlink_trap_item* find_trap(devlink* dl, const nla_header* name)
{
    for (devlink_trap_item* t : list_entries(&dl->trap_list, &devlink_trap_item::list))
        if (!nla_strcmp(name, t->trap->name))
            return t;
    return nullptr;
}

devlink_trap_group_item* find_group(devlink* dl, const nla_header* name)
{
    for (devlink_trap_group_item* g : list_entries(&dl->trap_group_list, &devlink_trap_group_item::list))
        if (!nla_strcmp(name, g->group->name))
            return g;
    return nullptr;
}

int put_stats(skbuff* skb, const devlink_trap_stats* stats)
{
    // One processor: its unit is the sum.
    const devlink_trap_stats* s = per_cpu_ptr(stats, 0);
    nla_header* nest = nla_nest_open(skb, DL_ATTR_STATS);
    if (!nest || nla_put_64bit(skb, DL_STATS_PACKETS, 8, &s->packets, DL_ATTR_PAD) ||
        nla_put_64bit(skb, DL_STATS_BYTES, 8, &s->bytes, DL_ATTR_PAD))
        return -EMSGSIZE;
    nla_nest_close(skb, nest);
    return 0;
}

int put_trap(skbuff* skb, const devlink_trap_item* item)
{
    const devlink_trap* t = item->trap;
    if (nla_put_text(skb, DL_ATTR_TRAP_GROUP_NAME, t->group.name) || nla_put_text(skb, DL_ATTR_TRAP_NAME, t->name) ||
        nla_put_byte(skb, DL_ATTR_TRAP_TYPE, u8(t->type)) || (t->generic && nla_put_empty(skb, DL_ATTR_GENERIC)) ||
        nla_put_byte(skb, DL_ATTR_TRAP_ACTION, u8(item->action)))
        return -EMSGSIZE;
    nla_header* meta = nla_nest_open(skb, DL_ATTR_TRAP_METADATA);
    if (!meta || ((t->metadata_caps & DL_TRAP_META_IN_PORT) && nla_put_empty(skb, DL_TRAP_METADATA_IN_PORT)))
        return -EMSGSIZE;
    nla_nest_close(skb, meta);
    return put_stats(skb, item->stats);
}

int put_group(skbuff* skb, const devlink_trap_group_item* item)
{
    if (nla_put_text(skb, DL_ATTR_TRAP_GROUP_NAME, item->group->name) ||
        (item->group->generic && nla_put_empty(skb, DL_ATTR_GENERIC)))
        return -EMSGSIZE;
    return put_stats(skb, item->stats);
}

template <typename Item, typename Put>
int fill(skbuff* skb, devlink* dl, const Item* item, Put put, u8 cmd, u32 portid, u32 seq, int flags)
{
    void* hdr = devlink_nl_msg_start(skb, dl, portid, seq, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    return devlink_obj_msg_close(skb, hdr, put(skb, item));
}

void trap_notify(devlink* dl, const devlink_trap_item* item, u8 cmd)
{
    devlink_nl_notify_with(dl, [&](skbuff* msg) { return fill(msg, dl, item, put_trap, cmd, 0, 0, 0); });
}

void group_notify(devlink* dl, const devlink_trap_group_item* item, u8 cmd)
{
    devlink_nl_notify_with(dl, [&](skbuff* msg) { return fill(msg, dl, item, put_group, cmd, 0, 0, 0); });
}

int check_trap(devlink* dl, const devlink_trap* t)
{
    if (!t->name || !t->group.name)
        return -EINVAL;
    if (t->generic) {
        if (t->id > DL_TRAP_GENERIC_ID_LAST || strcmp(t->name, generic_traps[t->id].name) ||
            t->type != generic_traps[t->id].type)
            return -EINVAL;
    } else {
        if (t->id <= DL_TRAP_GENERIC_ID_LAST)
            return -EINVAL;
        for (const generic_trap& g : generic_traps)
            if (!strcmp(t->name, g.name))
                return -EEXIST;
    }
    return find_trap(dl, t->name) ? -EEXIST : 0;
}

int check_group(const devlink_trap_group* g)
{
    if (g->generic) {
        if (g->id > DL_TRAP_GROUP_GENERIC_ID_LAST || strcmp(g->name, generic_groups[g->id]))
            return -EINVAL;
        return 0;
    }
    if (g->id <= DL_TRAP_GROUP_GENERIC_ID_LAST)
        return -EINVAL;
    for (const char* name : generic_groups)
        if (!strcmp(g->name, name))
            return -EEXIST;
    return 0;
}

void group_put(devlink* dl, devlink_trap_group_item* g)
{
    if (!atomic_dec_and_test(&g->refcount))
        return;
    group_notify(dl, g, DL_CMD_TRAP_GROUP_DEL);
    list_unlink(&g->list);
    free_percpu(g->stats);
    kfree(g);
}

// The group item of a trap being registered: an existing one referenced, or a new one.
int group_get(devlink* dl, const devlink_trap* t, devlink_trap_group_item** out)
{
    devlink_trap_group_item* g = find_group(dl, t->group.name);
    if (g) {
        atomic_inc(&g->refcount);
        *out = g;
        return 0;
    }
    int err = check_group(&t->group);
    if (err)
        return err;
    g = static_cast<devlink_trap_group_item*>(kzalloc(sizeof(devlink_trap_group_item), GFP_KERNEL));
    if (!g)
        return -ENOMEM;
    g->stats = alloc_percpu<devlink_trap_stats>();
    if (!g->stats) {
        kfree(g);
        return -ENOMEM;
    }
    g->group = &t->group;
    atomic_set(&g->refcount, 1);
    if (dl->ops->init_trap_group) {
        err = dl->ops->init_trap_group(dl, &t->group);
        if (err) {
            free_percpu(g->stats);
            kfree(g);
            return err;
        }
    }
    list_push_back(&g->list, &dl->trap_group_list);
    group_notify(dl, g, DL_CMD_TRAP_GROUP_NEW);
    *out = g;
    return 0;
}

void free_item(devlink_trap_item* item)
{
    free_percpu(item->stats);
    kfree(item);
}

int trap_register(devlink* dl, const devlink_trap* t, void* priv)
{
    int err = check_trap(dl, t);
    if (err)
        return err;
    auto* item = static_cast<devlink_trap_item*>(kzalloc(sizeof(devlink_trap_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->stats = alloc_percpu<devlink_trap_stats>();
    if (!item->stats) {
        kfree(item);
        return -ENOMEM;
    }
    item->trap = t;
    item->action = t->initial_action;
    item->priv = priv;
    err = group_get(dl, t, &item->group_item);
    if (err) {
        free_item(item);
        return err;
    }
    err = dl->ops->init_trap(dl, t, item);
    if (err) {
        group_put(dl, item->group_item);
        free_item(item);
        return err;
    }
    list_push_back(&item->list, &dl->trap_list);
    trap_notify(dl, item, DL_CMD_TRAP_NEW);
    return 0;
}

void trap_remove(devlink* dl, devlink_trap_item* item)
{
    trap_notify(dl, item, DL_CMD_TRAP_DEL);
    list_unlink(&item->list);
    if (dl->ops->fini_trap)
        dl->ops->fini_trap(dl, item->trap, item);
    group_put(dl, item->group_item);
    free_item(item);
}

// Applies a requested action to one trap (the action already checked to be 0 or 1).
int apply_action(devlink* dl, devlink_trap_item* item, u32 action, nl_ext_ack* extack)
{
    if (action != item->action && item->trap->type != DL_TRAP_TYPE_DROP) {
        NL_SET_ERR_MSG(extack, "devlink: Cannot change action of non-drop traps. Skipping");
        return 0;
    }
    int err = dl->ops->set_trap_action(dl, item->trap, action);
    if (!err)
        item->action = action;
    return err;
}

// The trap a get or set names, or the error with its message.
int lookup_trap(devlink* dl, genl_request_info* info, devlink_trap_item** out)
{
    if (list_empty(&dl->trap_list))
        return -EOPNOTSUPP;
    const nla_header* name = info->attrs[DL_ATTR_TRAP_NAME];
    *out = name ? find_trap(dl, name) : nullptr;
    if (!*out) {
        NL_SET_ERR_MSG(info->extack, "devlink: Device did not register this trap");
        return -ENOENT;
    }
    return 0;
}

int lookup_group(devlink* dl, genl_request_info* info, devlink_trap_group_item** out)
{
    if (list_empty(&dl->trap_group_list))
        return -EOPNOTSUPP;
    const nla_header* name = info->attrs[DL_ATTR_TRAP_GROUP_NAME];
    *out = name ? find_group(dl, name) : nullptr;
    if (!*out) {
        NL_SET_ERR_MSG(info->extack, "devlink: Device did not register this trap group");
        return -ENOENT;
    }
    return 0;
}

// The action attribute of a set: absent (false), or checked to be 0 or 1.
int requested_action(genl_request_info* info, u32* action, bool* present)
{
    const nla_header* a = info->attrs[DL_ATTR_TRAP_ACTION];
    *present = a != nullptr;
    if (!a)
        return 0;
    *action = nla_read_u8(a);
    if (*action > DL_TRAP_ACTION_TRAP) {
        NL_SET_ERR_MSG(info->extack, "devlink: Invalid trap action");
        return -EINVAL;
    }
    return 0;
}

template <typename Item, typename Put>
int dump_items(skbuff* skb, nl_callback* cb, list_head Item::* link, list_head devlink::* list, Put put, u8 cmd)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        mutex_guard g(&dl->lock);
        for (Item* item : list_entries(&(dl->*list), link)) {
            if (!cur.take())
                continue;
            int err = fill(skb, dl, item, put, cmd, devlink_dump_portid(cb), devlink_dump_seq(cb), NLM_F_MULTI);
            if (err) {
                cur.undo();
                return err;
            }
        }
        return 0;
    });
}

// The get commands: the named item's message to the requester.
template <typename Item, typename Lookup, typename Put>
int get_one(genl_request_info* info, Lookup lookup, Put put, u8 cmd)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    Item* item;
    int err = lookup(dl, info, &item);
    if (err)
        return err;
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return fill(msg, dl, item, put, cmd, portid, seq, 0);
    });
}

// The set commands: `apply`(dl, item, action) for a request that names an item and brings
// a valid action; without an action nothing changes.
template <typename Item, typename Lookup, typename Apply>
int set_one(genl_request_info* info, Lookup lookup, Apply apply)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    Item* item;
    int err = lookup(dl, info, &item);
    if (err)
        return err;
    u32 action;
    bool present;
    err = requested_action(info, &action, &present);
    if (err || !present)
        return err;
    return apply(dl, item, action);
}

}  // namespace

int devlink_traps_register(devlink* dl, const devlink_trap* traps, size_t count, void* priv)
{
    if (!dl->ops->init_trap || !dl->ops->set_trap_action)
        return -EINVAL;
    mutex_guard g(&dl->lock);
    for (size_t i = 0; i < count; i++) {
        int err = trap_register(dl, &traps[i], priv);
        if (!err)
            continue;
        while (i-- > 0) {
            devlink_trap_item* item = find_trap(dl, traps[i].name);
            if (item)
                trap_remove(dl, item);
        }
        return err;
    }
    return 0;
}

void devlink_traps_unregister(devlink* dl, const devlink_trap* traps, size_t count)
{
    mutex_guard g(&dl->lock);
    for (size_t i = count; i-- > 0;) {
        devlink_trap_item* item = find_trap(dl, traps[i].name);
        if (WARN_ON(!item))
            continue;
        (void)dl->ops->set_trap_action(dl, item->trap, DL_TRAP_ACTION_DROP);
        item->action = DL_TRAP_ACTION_DROP;
    }
    // A packet path may still be counting into an item it looked up before the change.
    synchronize_rcu();
    for (size_t i = count; i-- > 0;) {
        devlink_trap_item* item = find_trap(dl, traps[i].name);
        if (item)
            trap_remove(dl, item);
    }
}

void devlink_trap_report(devlink*, skbuff* skb, void* trap_ctx, devlink_port*)
{
    auto* item = static_cast<devlink_trap_item*>(trap_ctx);
    devlink_trap_stats* stats[] = {this_cpu_ptr(item->stats), this_cpu_ptr(item->group_item->stats)};
    for (devlink_trap_stats* s : stats) {
        s->bytes += skb->len;
        s->packets++;
    }
}

void* devlink_trap_ctx_priv(void* trap_ctx) { return static_cast<devlink_trap_item*>(trap_ctx)->priv; }

int devlink_nl_cmd_trap_get_doit(skbuff*, genl_request_info* info)
{
    return get_one<devlink_trap_item>(info, lookup_trap, put_trap, DL_CMD_TRAP_NEW);
}

int devlink_nl_cmd_trap_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return dump_items(skb, cb, &devlink_trap_item::list, &devlink::trap_list, put_trap, DL_CMD_TRAP_NEW);
}

int devlink_nl_cmd_trap_set_doit(skbuff*, genl_request_info* info)
{
    return set_one<devlink_trap_item>(info, lookup_trap, [&](devlink* dl, devlink_trap_item* item, u32 action) {
        return apply_action(dl, item, action, info->extack);
    });
}

int devlink_nl_cmd_trap_group_get_doit(skbuff*, genl_request_info* info)
{
    return get_one<devlink_trap_group_item>(info, lookup_group, put_group, DL_CMD_TRAP_GROUP_NEW);
}

int devlink_nl_cmd_trap_group_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return dump_items(skb, cb, &devlink_trap_group_item::list, &devlink::trap_group_list, put_group,
                      DL_CMD_TRAP_GROUP_NEW);
}

int devlink_nl_cmd_trap_group_set_doit(skbuff*, genl_request_info* info)
{
    return set_one<devlink_trap_group_item>(info, lookup_group, [&](devlink* dl, devlink_trap_group_item* group,
                                                                     u32 action) {
        for (devlink_trap_item* item : list_entries(&dl->trap_list, &devlink_trap_item::list)) {
            if (strcmp(item->trap->group.name, group->group->name))
                continue;
            int err = apply_action(dl, item, action, info->extack);
            if (err)
                return err;
        }
        return 0;
    });
}

}  // namespace varnu
