// Devlink dpipe: the match/action tables a device forwards with, their header formats and
// their entries, written into multi-part replies; user space may switch a table's counters.
// The table list changes under the instance `lock`; devlink_dpipe_table_counter_enabled reads
// it under RCU, so a table is freed only after a grace period.
#include "devl_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The numbers 48, 32 and 128 in these three arrays are the widths in bits of a MAC, an IPv4 and an
// IPv6 address. Each array has one field, so its id 0 is also its index.
constexpr devlink_dpipe_field devlink_dpipe_fields_ethernet[] = {{"destination mac", 0, 48, 0}};
constexpr devlink_dpipe_field devlink_dpipe_fields_ipv4[] = {{"destination ip", 0, 32, 0}};
constexpr devlink_dpipe_field devlink_dpipe_fields_ipv6[] = {{"destination ip", 0, 128, 0}};

}  // namespace

// The three shared headers have distinct ids 0, 1 and 2 and are marked global. The field count of
// 1 must follow the length of the field array, since devlink_dpipe_header_put loops up to it.
const devlink_dpipe_header devlink_dpipe_header_ethernet = {"ethernet", 0, devlink_dpipe_fields_ethernet, 1, true};
const devlink_dpipe_header devlink_dpipe_header_ipv4 = {"ipv4", 1, devlink_dpipe_fields_ipv4, 1, true};
const devlink_dpipe_header devlink_dpipe_header_ipv6 = {"ipv6", 2, devlink_dpipe_fields_ipv6, 1, true};

// Works for both kinds of caller: the register and unregister functions hold `lock`, the counter
// query holds only the RCU read lock. The returned pointer is good only while the caller keeps
// whichever of the two it holds.
devlink_dpipe_table* devlink_dpipe_table_find(list_head* tables, const char* name)
{
    for (devlink_dpipe_table* t : list_entries_rcu(tables, &devlink_dpipe_table::list))
        if (!strcmp(t->name, name))
            return t;
    return nullptr;
}

// Stores the pointer without copying, so the caller must keep the headers alive until they are
// unregistered. A second registration simply replaces the first.
int devlink_dpipe_headers_register(devlink* dl, devlink_dpipe_headers* headers)
{
    mutex_guard g(&dl->lock);
    dl->dpipe_headers = headers;
    return 0;
}

void devlink_dpipe_headers_unregister(devlink* dl)
{
    mutex_guard g(&dl->lock);
    dl->dpipe_headers = nullptr;
}

// The table keeps the `name`, `ops` and `priv` pointers as given, so all three must outlive the
// registration. Names are unique within an instance; a duplicate gets -EEXIST.
int devlink_dpipe_table_register(devlink* dl, const char* name, const devlink_dpipe_table_ops* ops, void* priv,
                                 bool counter_control_extern)
{
    // devlink_dpipe_table_put calls size_get with no null test, so a table without it is refused
    // here.
    if (WARN_ON(!ops->size_get))
        return -EINVAL;
    mutex_guard g(&dl->lock);
    if (devlink_dpipe_table_find(&dl->dpipe_table_list, name))
        return -EEXIST;
    // Zeroed memory means that a new table starts with its counters off and no resource attached.
    auto* t = static_cast<devlink_dpipe_table*>(kzalloc(sizeof(devlink_dpipe_table), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    t->name = name;
    t->table_ops = ops;
    t->priv = priv;
    t->counter_control_extern = counter_control_extern;
    // Publishing comes last: an RCU reader may find the table from this point on and must see its
    // name and other fields already set.
    list_push_back_rcu(&t->list, &dl->dpipe_table_list);
    return 0;
}

// An unknown name is silently ignored. After the unlink new readers cannot find the table, while a
// reader already on it can still finish its walk, because the memory is released only after a
// grace period.
void devlink_dpipe_table_unregister(devlink* dl, const char* name)
{
    mutex_guard g(&dl->lock);
    devlink_dpipe_table* t = devlink_dpipe_table_find(&dl->dpipe_table_list, name);
    if (!t)
        return;
    list_unlink_rcu(&t->list);
    kfree_rcu_record(t, &devlink_dpipe_table::rcu);
}

bool devlink_dpipe_table_counter_enabled(devlink* dl, const char* name)
{
    rcu_read_lock();
    devlink_dpipe_table* t = devlink_dpipe_table_find(&dl->dpipe_table_list, name);
    // The flag is copied out inside the read section, as the table may be freed once the section
    // ends. An unknown table counts as disabled.
    bool enabled = t && t->counters_enabled;
    rcu_read_unlock();
    return enabled;
}

namespace {

// Shared by matches and actions, which differ only in the nest type and the attribute that carries
// the type. Either the whole nest is written or nothing remains of it.
int devlink_dpipe_ref_put(skbuff* msg, int nest_type, int type_attr, const devlink_dpipe_match* m)
{
    const devlink_dpipe_header* h = m->header;
    nla_header* nest = nla_nest_open_unmarked(msg, nest_type);
    if (!nest)
        return -EMSGSIZE;
    // `field_id` is an index into the header's field array and must be below its count; what is
    // sent is the id stored in that field, which need not equal the index.
    if (nla_put_word(msg, type_attr, m->type) || nla_put_word(msg, DL_ATTR_DPIPE_HEADER_INDEX, m->header_index) ||
        nla_put_word(msg, DL_ATTR_DPIPE_HEADER_ID, h->id) ||
        nla_put_word(msg, DL_ATTR_DPIPE_FIELD_ID, h->fields[m->field_id].id) ||
        nla_put_byte(msg, DL_ATTR_DPIPE_HEADER_GLOBAL, h->global)) {
        nla_nest_drop(msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(msg, nest);
    return 0;
}

// Writes straight into the caller's open nest and undoes nothing on failure, so the caller has to
// drop that nest. The mask, when present, must be as long as the value, since both use
// `value_size`.
int devlink_dpipe_value_put(skbuff* msg, const devlink_dpipe_value* v)
{
    if (nla_put(msg, DL_ATTR_DPIPE_VALUE, int(v->value_size), v->value))
        return -EMSGSIZE;
    if (v->mask && nla_put(msg, DL_ATTR_DPIPE_VALUE_MASK, int(v->value_size), v->mask))
        return -EMSGSIZE;
    if (v->mapping_valid && nla_put_word(msg, DL_ATTR_DPIPE_VALUE_MAPPING, v->mapping_value))
        return -EMSGSIZE;
    return 0;
}

// Writes one list of values, each as a nest holding its reference and then its data. -EMSGSIZE
// means the message ran out of room, while -EINVAL means the entry itself is malformed and a fresh
// message would not help.
int devlink_dpipe_values_put(skbuff* msg, int list_type, int value_type, int ref_type, int type_attr,
                             const devlink_dpipe_value* values, u32 count)
{
    nla_header* list = nla_nest_open_unmarked(msg, list_type);
    if (!list)
        return -EMSGSIZE;
    for (u32 i = 0; i < count; i++) {
        const devlink_dpipe_value* v = &values[i];
        // Action values come through here too, so their reference is also expected in `match`.
        if (!v->match) {
            nla_nest_drop(msg, list);
            return -EINVAL;
        }
        nla_header* nest = nla_nest_open_unmarked(msg, value_type);
        if (!nest || devlink_dpipe_ref_put(msg, ref_type, type_attr, v->match) || devlink_dpipe_value_put(msg, v)) {
            // Dropping the outer list also cuts off the unfinished inner nest, which therefore
            // needs no drop of its own.
            nla_nest_drop(msg, list);
            return -EMSGSIZE;
        }
        nla_nest_close(msg, nest);
    }
    nla_nest_close(msg, list);
    return 0;
}

// Writes one table whole or not at all. Every failure, including one from a driver callback, is
// returned as -EMSGSIZE, so devlink_nl_multi_send tries the table again in a new message and fails
// the command if it is the first item there.
int devlink_dpipe_table_put(skbuff* msg, devlink_dpipe_table* t)
{
    nla_header* nest = nla_nest_open_unmarked(msg, DL_ATTR_DPIPE_TABLE);
    if (!nest)
        return -EMSGSIZE;
    u64 size = t->table_ops->size_get(t->priv);
    bool ok = !nla_put_text(msg, DL_ATTR_DPIPE_TABLE_NAME, t->name) &&
              !nla_put_64bit(msg, DL_ATTR_DPIPE_TABLE_SIZE, sizeof(size), &size, DL_ATTR_PAD) &&
              !nla_put_byte(msg, DL_ATTR_DPIPE_TABLE_COUNTERS, t->counters_enabled);
    if (ok && t->resource_valid)
        ok = !nla_put_64bit(msg, DL_ATTR_DPIPE_TABLE_RESOURCE_ID, 8, &t->resource_id, DL_ATTR_PAD) &&
             !nla_put_64bit(msg, DL_ATTR_DPIPE_TABLE_RESOURCE_UNITS, 8, &t->resource_units, DL_ATTR_PAD);
    // Part 0 lets the driver write the matches and part 1 the actions, each in its own nest. If
    // one fails, `sub` stays open and goes away with the outer nest below.
    for (int part = 0; ok && part < 2; part++) {
        nla_header* sub = nla_nest_open_unmarked(msg, part ? DL_ATTR_DPIPE_TABLE_ACTIONS : DL_ATTR_DPIPE_TABLE_MATCHES);
        ok = sub && !(part ? t->table_ops->actions_dump(t->priv, msg) : t->table_ops->matches_dump(t->priv, msg));
        if (ok)
            nla_nest_close(msg, sub);
    }
    if (!ok) {
        nla_nest_drop(msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(msg, nest);
    return 0;
}

int devlink_dpipe_header_put(skbuff* msg, const devlink_dpipe_header* h)
{
    nla_header* nest = nla_nest_open_unmarked(msg, DL_ATTR_DPIPE_HEADER);
    if (!nest)
        return -EMSGSIZE;
    bool ok = !nla_put_text(msg, DL_ATTR_DPIPE_HEADER_NAME, h->name) &&
              !nla_put_word(msg, DL_ATTR_DPIPE_HEADER_ID, h->id) &&
              !nla_put_byte(msg, DL_ATTR_DPIPE_HEADER_GLOBAL, h->global);
    nla_header* fields = ok ? nla_nest_open_unmarked(msg, DL_ATTR_DPIPE_HEADER_FIELDS) : nullptr;
    // A failed put above leaves `fields` null as well, so this one test covers both the earlier
    // puts and the opening of the nest.
    ok = fields != nullptr;
    for (u32 i = 0; ok && i < h->fields_count; i++) {
        const devlink_dpipe_field* f = &h->fields[i];
        nla_header* fn = nla_nest_open_unmarked(msg, DL_ATTR_DPIPE_FIELD);
        ok = fn && !nla_put_text(msg, DL_ATTR_DPIPE_FIELD_NAME, f->name) &&
             !nla_put_word(msg, DL_ATTR_DPIPE_FIELD_ID, f->id) &&
             !nla_put_word(msg, DL_ATTR_DPIPE_FIELD_BITWIDTH, f->bitwidth) &&
             !nla_put_word(msg, DL_ATTR_DPIPE_FIELD_MAPPING_TYPE, f->mapping_type);
        if (ok)
            nla_nest_close(msg, fn);
    }
    if (!ok) {
        nla_nest_drop(msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(msg, fields);
    nla_nest_close(msg, nest);
    return 0;
}

}  // namespace

int devlink_dpipe_match_put(skbuff* msg, const devlink_dpipe_match* match)
{
    return devlink_dpipe_ref_put(msg, DL_ATTR_DPIPE_MATCH, DL_ATTR_DPIPE_MATCH_TYPE, match);
}

int devlink_dpipe_action_put(skbuff* msg, const devlink_dpipe_action* action)
{
    return devlink_dpipe_ref_put(msg, DL_ATTR_DPIPE_ACTION, DL_ATTR_DPIPE_ACTION_TYPE, action);
}

// Starts a message for entries, first sending the one the context already holds. That message must
// have been closed with devlink_dpipe_entry_ctx_close, because it is sent as it stands. The first
// call finds no message and only allocates.
int devlink_dpipe_entry_ctx_prepare(devlink_dpipe_dump_ctx* ctx)
{
    genl_request_info* info = ctx->info;
    if (ctx->skb) {
        int err = devlink_nl_reply(ctx->skb, info);
        // Cleared before the error test, since the reply has taken the message:
        // devlink_nl_cmd_dpipe_entries_get frees whatever the context still holds when the dump
        // fails.
        ctx->skb = nullptr;
        if (err)
            return err;
    }
    ctx->skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!ctx->skb)
        return -ENOMEM;
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    ctx->hdr = devlink_nl_msg_start(ctx->skb, dl, info->snd_portid, info->snd_seq, NLM_F_MULTI, ctx->cmd);
    ctx->nest = ctx->hdr ? nla_nest_open_unmarked(ctx->skb, DL_ATTR_DPIPE_ENTRIES) : nullptr;
    if (!ctx->nest) {
        kfree_skb(ctx->skb);
        ctx->skb = nullptr;
        return -EMSGSIZE;
    }
    return 0;
}

// Adds one entry or leaves the message as it was. After -EMSGSIZE the entries added before are
// intact, so the message can be closed, a new one prepared and the same entry appended again.
int devlink_dpipe_entry_ctx_append(devlink_dpipe_dump_ctx* ctx, const devlink_dpipe_entry* entry)
{
    skbuff* msg = ctx->skb;
    nla_header* nest = nla_nest_open_unmarked(msg, DL_ATTR_DPIPE_ENTRY);
    if (!nest)
        return -EMSGSIZE;
    // This initial value stands when the index or the counter does not fit; otherwise the value
    // lists decide the result.
    int err = -EMSGSIZE;
    if (!nla_put_64bit(msg, DL_ATTR_DPIPE_ENTRY_INDEX, 8, &entry->index, DL_ATTR_PAD) &&
        !(entry->counter_valid &&
          nla_put_64bit(msg, DL_ATTR_DPIPE_ENTRY_COUNTER, 8, &entry->counter, DL_ATTR_PAD))) {
        err = devlink_dpipe_values_put(msg, DL_ATTR_DPIPE_ENTRY_MATCH_VALUES, DL_ATTR_DPIPE_MATCH_VALUE,
                                       DL_ATTR_DPIPE_MATCH, DL_ATTR_DPIPE_MATCH_TYPE, entry->match_values,
                                       entry->match_values_count);
        if (!err)
            err = devlink_dpipe_values_put(msg, DL_ATTR_DPIPE_ENTRY_ACTION_VALUES, DL_ATTR_DPIPE_ACTION_VALUE,
                                           DL_ATTR_DPIPE_ACTION, DL_ATTR_DPIPE_ACTION_TYPE, entry->action_values,
                                           entry->action_values_count);
    }
    if (err) {
        nla_nest_drop(msg, nest);
        return err;
    }
    nla_nest_close(msg, nest);
    return 0;
}

// Only completes the lengths of the nest and the message. Sending is left to the next prepare or,
// for the last message, to devlink_nl_cmd_dpipe_entries_get.
int devlink_dpipe_entry_ctx_close(devlink_dpipe_dump_ctx* ctx)
{
    nla_nest_close(ctx->skb, ctx->nest);
    genlmsg_end(ctx->skb, ctx->hdr);
    return 0;
}

// Frees the value and mask buffers but neither the arrays nor the entry, which stay with the
// caller. The pointers are not reset, so a second call needs new buffers first. A null array is
// skipped whatever its count.
void devlink_dpipe_entry_clear(devlink_dpipe_entry* entry)
{
    for (u32 i = 0; entry->action_values && i < entry->action_values_count; i++) {
        kfree(entry->action_values[i].value);
        kfree(entry->action_values[i].mask);
    }
    for (u32 i = 0; entry->match_values && i < entry->match_values_count; i++) {
        kfree(entry->match_values[i].value);
        kfree(entry->match_values[i].mask);
    }
}

// ---- commands ----

int devlink_nl_cmd_dpipe_table_get(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    nla_header* want = info->attrs[DL_ATTR_DPIPE_TABLE_NAME];
    size_t n = 0;
    for (devlink_dpipe_table* t : list_entries(&dl->dpipe_table_list, &devlink_dpipe_table::list)) {
        (void)t;
        n++;
    }
    // Item i is found by walking the list afresh, so the list must not change between the count
    // and the last item. With 5 tables of which 3 fit, the first message ends at i = 3 and the
    // second begins with that table.
    return devlink_nl_multi_send(info, dl, DL_CMD_DPIPE_TABLE_GET, DL_ATTR_DPIPE_TABLES, n, [&](skbuff* msg, size_t i) {
        auto* t = devlink_list_nth(&dl->dpipe_table_list, &devlink_dpipe_table::list, i);
        // A table filtered out counts as written, so the walk moves on. A name that matches no
        // table thus yields a reply with an empty nest, not an error.
        if (want && nla_strcmp(want, t->name))
            return 0;
        return devlink_dpipe_table_put(msg, t);
    });
}

int devlink_nl_cmd_dpipe_entries_get(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    nla_header* name = info->attrs[DL_ATTR_DPIPE_TABLE_NAME];
    if (!name)
        return -EINVAL;
    devlink_dpipe_table* t = nullptr;
    for (devlink_dpipe_table* c : list_entries(&dl->dpipe_table_list, &devlink_dpipe_table::list))
        if (!nla_strcmp(name, c->name)) {
            t = c;
            break;
        }
    if (!t || !t->table_ops->entries_dump)
        return -EINVAL;
    devlink_dpipe_dump_ctx ctx = {};
    ctx.info = info;
    ctx.cmd = DL_CMD_DPIPE_ENTRIES_GET;
    // The driver drives the context helpers itself and is told whether counters are on, so that it
    // can fill them in. On success the last message is still in `ctx.skb`, closed but unsent.
    int err = t->table_ops->entries_dump(t->priv, t->counters_enabled, &ctx);
    if (err) {
        // Messages sent by earlier prepare calls are already gone; only the one under construction
        // is released.
        kfree_skb(ctx.skb);
        return err;
    }
    return devlink_nl_multi_done(ctx.skb, info);
}

int devlink_nl_cmd_dpipe_headers_get(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    devlink_dpipe_headers* hs = dl->dpipe_headers;
    if (!hs)
        return -EOPNOTSUPP;
    return devlink_nl_multi_send(info, dl, DL_CMD_DPIPE_HEADERS_GET, DL_ATTR_DPIPE_HEADERS, hs->headers_count,
                                 [&](skbuff* msg, size_t i) { return devlink_dpipe_header_put(msg, hs->headers[i]); });
}

int devlink_nl_cmd_dpipe_table_counters_set(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    nla_header* name = info->attrs[DL_ATTR_DPIPE_TABLE_NAME];
    nla_header* on = info->attrs[DL_ATTR_DPIPE_TABLE_COUNTERS];
    if (!name || !on)
        return -EINVAL;
    devlink_dpipe_table* t = nullptr;
    for (devlink_dpipe_table* c : list_entries(&dl->dpipe_table_list, &devlink_dpipe_table::list))
        if (!nla_strcmp(name, c->name)) {
            t = c;
            break;
        }
    if (!t)
        return -EINVAL;
    // Tested before the value is looked at, so such a table refuses even a request that would
    // change nothing.
    if (t->counter_control_extern)
        return -EOPNOTSUPP;
    // Any nonzero byte means on: 2 becomes true and compares equal to a flag that is already set.
    bool enable = nla_read_u8(on) != 0;
    // Repeating the current state succeeds without calling the driver.
    if (enable == t->counters_enabled)
        return 0;
    // The flag is what devlink_dpipe_table_counter_enabled reports; the driver hook is optional,
    // and without it the flag alone changes.
    t->counters_enabled = enable;
    if (t->table_ops->counters_set_update)
        t->table_ops->counters_set_update(t->priv, enable);
    return 0;
}

}  // namespace varnu
