// Flow rules, block callback records and the indirect block-callback registry.
//
// The registry: one hash table of per-device records (each with its callbacks, newest first)
// and the global list of entries that hear of callbacks coming and going. Registration runs
// under RTNL, which also guards the table's creation on first use; the entry list has its own
// mutex, held while the entries run.
#include <net/flow_offload.h>

#include <stddef.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/lock_guard.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>

namespace varnu {

// ---- flow rules ----

namespace {
// No classifier builds a rule of more than a few pages; beyond this the count is garbage.
constexpr u64 FLOW_RULE_MAX_BYTES = 1u << 22;
}  // namespace

// Bytes for a rule with n action entries behind its header, or 0 when that would pass
// FLOW_RULE_MAX_BYTES. An n of 0 is valid and gives the bare header size, so a 0 result can only
// mean too large.
size_t flow_action_size(unsigned n)
{
    // 64-bit arithmetic: on the 32-bit board n entries pass 4 GiB and would wrap; no rule
    // needs more than the largest allocation.
    const u64 bytes = u64(sizeof(flow_rule)) + u64(n) * u64(sizeof(flow_action_entry));
    return bytes > u64(FLOW_RULE_MAX_BYTES) ? 0 : size_t(bytes);
}

// Returns a zeroed rule, or null both for an oversized count and for failed memory; callers cannot
// tell the two apart.
flow_rule* flow_rule_alloc(unsigned num_actions)
{
    const size_t size = flow_action_size(num_actions);
    // The refusal must be caught before allocating: a zero-byte request would not give room for
    // even the rule header.
    if (!size)
        return nullptr;
    auto* rule = static_cast<flow_rule*>(kzalloc(size, GFP_KERNEL));
    if (!rule)
        return nullptr;
    // The entries themselves stay zero for the caller to fill; the count already covers all of
    // them.
    rule->action.num_entries = num_actions;
    return rule;
}

namespace {

// Points out->key and out->mask into the rule's own storage, copying nothing, so the result lives
// only as long as the rule. One offset serves both, because key and mask share the dissector's
// layout. Whether the dissector carries the key is not checked here: the caller must know it does
// before asking.
template <typename Key>
void match_of(const flow_rule* rule, flow_key_id id, flow_match_of<Key>* out)
{
    const unsigned off = rule->match.dissector->offset[unsigned(id)];
    out->key = reinterpret_cast<Key*>(static_cast<u8*>(rule->match.key) + off);
    out->mask = reinterpret_cast<Key*>(static_cast<u8*>(rule->match.mask) + off);
}

}  // namespace

void flow_rule_match_control(const flow_rule* r, flow_match_control* o) { match_of(r, flow_key_id::control, o); }
void flow_rule_match_basic(const flow_rule* r, flow_match_basic* o) { match_of(r, flow_key_id::basic, o); }
void flow_rule_match_ipv4_addrs(const flow_rule* r, flow_match_ipv4_addrs* o)
{
    match_of(r, flow_key_id::ipv4_addrs, o);
}
void flow_rule_match_ipv6_addrs(const flow_rule* r, flow_match_ipv6_addrs* o)
{
    match_of(r, flow_key_id::ipv6_addrs, o);
}
void flow_rule_match_ports(const flow_rule* r, flow_match_ports* o) { match_of(r, flow_key_id::ports, o); }
void flow_rule_match_icmp(const flow_rule* r, flow_match_icmp* o) { match_of(r, flow_key_id::icmp, o); }
void flow_rule_match_eth_addrs(const flow_rule* r, flow_match_eth_addrs* o)
{
    match_of(r, flow_key_id::eth_addrs, o);
}
void flow_rule_match_vlan(const flow_rule* r, flow_match_vlan* o) { match_of(r, flow_key_id::vlan, o); }
void flow_rule_match_enc_keyid(const flow_rule* r, flow_match_enc_keyid* o)
{
    match_of(r, flow_key_id::tunnel_keyid, o);
}
// The tunnel variants reuse the plain match types and differ only in the key id, so outer and
// inner addresses of one rule sit at separate offsets.
void flow_rule_match_enc_ipv4_addrs(const flow_rule* r, flow_match_ipv4_addrs* o)
{
    match_of(r, flow_key_id::tunnel_ipv4_addrs, o);
}
void flow_rule_match_enc_ipv6_addrs(const flow_rule* r, flow_match_ipv6_addrs* o)
{
    match_of(r, flow_key_id::tunnel_ipv6_addrs, o);
}
void flow_rule_match_enc_control(const flow_rule* r, flow_match_control* o)
{
    match_of(r, flow_key_id::tunnel_control, o);
}
void flow_rule_match_enc_ports(const flow_rule* r, flow_match_ports* o) { match_of(r, flow_key_id::tunnel_ports, o); }
void flow_rule_match_mpls(const flow_rule* r, flow_match_mpls* o) { match_of(r, flow_key_id::mpls, o); }
void flow_rule_match_tcp(const flow_rule* r, flow_match_tcp* o) { match_of(r, flow_key_id::tcp, o); }
void flow_rule_match_ip(const flow_rule* r, flow_match_ip* o) { match_of(r, flow_key_id::ip, o); }
// Same type as the outer tag's match, read from the inner tag's slot.
void flow_rule_match_cvlan(const flow_rule* r, flow_match_vlan* o) { match_of(r, flow_key_id::inner_vlan, o); }
void flow_rule_match_enc_ip(const flow_rule* r, flow_match_ip* o) { match_of(r, flow_key_id::tunnel_ip, o); }
void flow_rule_match_enc_opts(const flow_rule* r, flow_match_enc_opts* o) { match_of(r, flow_key_id::tunnel_opts, o); }
void flow_rule_match_meta(const flow_rule* r, flow_match_meta* o) { match_of(r, flow_key_id::meta, o); }

// ---- block callbacks ----

flow_block_cb* flow_block_cb_alloc(flow_setup_cb_t cb, void* ident, void* priv, void (*release)(void* priv))
{
    auto* block_cb = static_cast<flow_block_cb*>(kzalloc(sizeof(flow_block_cb), GFP_KERNEL));
    if (!block_cb)
        return static_cast<flow_block_cb*>(ERR_PTR(-ENOMEM));
    // Both links start out pointing at themselves, so a record that was never put on a list can
    // still be unlinked without harm.
    list_init(&block_cb->driver_link);
    list_init(&block_cb->block_link);
    block_cb->cb = cb;
    block_cb->ident = ident;
    block_cb->priv = priv;
    block_cb->release = release;
    return block_cb;
}

// Unhooks only the driver link; the caller must already have taken the record off whatever list
// its block_link is on, or that list would keep a freed node.
void flow_block_cb_free(flow_block_cb* block_cb)
{
    // A record freed after a failed bind may still be on its driver's list.
    list_unlink_init(&block_cb->driver_link);
    if (block_cb->release)
        block_cb->release(block_cb->priv);
    kfree(block_cb);
}

// A callback is identified by the pair of function and ident: one function may serve several
// idents on the same block. Walks block_link, whereas flow_block_cb_is_busy checks the same pair
// along driver_link.
flow_block_cb* flow_block_cb_lookup(list_head* block, flow_setup_cb_t cb, void* ident)
{
    for (flow_block_cb* b : list_entries(block, &flow_block_cb::block_link)) {
        if (b->cb == cb && b->ident == ident)
            return b;
    }
    return nullptr;
}

void* flow_block_cb_priv(flow_block_cb* block_cb) { return block_cb->priv; }
// A plain count without locking that starts at 0, so the first incref returns 1. Dropping it back
// to 0 frees nothing; the caller acts on the returned value.
unsigned flow_block_cb_incref(flow_block_cb* block_cb) { return ++block_cb->refcnt; }
unsigned flow_block_cb_decref(flow_block_cb* block_cb) { return --block_cb->refcnt; }

bool flow_block_cb_is_busy(flow_setup_cb_t cb, void* ident, list_head* driver_list)
{
    for (flow_block_cb* b : list_entries(driver_list, &flow_block_cb::driver_link)) {
        if (b->cb == cb && b->ident == ident)
            return true;
    }
    return false;
}

// Handles bind and unbind for a driver with a single callback. Records are handed over through
// f->result_list: bind puts a new one there, unbind moves the old one there, and neither frees
// anything on this path.
int flow_block_cb_setup_simple(flow_block_offload* f, list_head* driver_list, flow_setup_cb_t cb,
                               void* ident, void* priv, bool ingress_only)
{
    if (ingress_only && f->binder_type != BLOCK_BINDER_INGRESS)
        return -EOPNOTSUPP;
    f->driver_list = driver_list;
    switch (f->command) {
    case BLOCK_CMD_BIND: {
        // Refuses a second bind of the same pair while the first is still on the driver's list.
        if (flow_block_cb_is_busy(cb, ident, driver_list))
            return -EBUSY;
        // No release function is passed, so freeing the record leaves priv alone and the driver
        // keeps ownership of it.
        flow_block_cb* block_cb = flow_block_cb_alloc(cb, ident, priv, nullptr);
        if (IS_ERR(block_cb))
            return int(PTR_ERR(block_cb));
        list_push_back(&block_cb->block_link, &f->result_list);
        list_push_back(&block_cb->driver_link, driver_list);
        return 0;
    }
    case BLOCK_CMD_UNBIND: {
        flow_block_cb* block_cb = flow_block_cb_lookup(f->block, cb, ident);
        if (!block_cb)
            return -ENOENT;
        list_move_front(&block_cb->block_link, &f->result_list);
        // The link is reset as well as removed, because flow_block_cb_free unlinks it once more
        // when the record is finally freed.
        list_unlink_init(&block_cb->driver_link);
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

// ---- indirect block callbacks ----

namespace {

// The key is the device pointer itself, not anything inside the device: two records match when
// their dev fields hold the same address.
const rht_params indr_params = {
    .nelem_hint = 0,
    .key_len = sizeof(net_device*),
    .key_offset = offsetof(flow_indr_dev, dev),
    .head_offset = offsetof(flow_indr_dev, ht_node),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

rhashtable indr_table;
bool indr_table_ready;  // set once at start-up

constinit list_head indr_entries = list_head_init(indr_entries);
DEFINE_MUTEX(indr_entries_lock);

int indr_table_get() { return indr_table_ready ? 0 : -ENOMEM; }

flow_indr_cb* indr_cb_find(flow_indr_dev* d, flow_indr_setup_fn cb, void* ident)
{
    for (flow_indr_cb* c : list_entries(&d->callbacks, &flow_indr_cb::list)) {
        if (c->cb == cb && c->ident == ident)
            return c;
    }
    return nullptr;
}

// Drops one reference; the last one takes the record out of the table before freeing it, so
// lookups no longer find it.
void indr_dev_put(flow_indr_dev* d)
{
    if (--d->refcnt)
        return;
    (void)rhashtable_remove_fast(&indr_table, &d->ht_node, indr_params);
    kfree(d);
}

// Tells every entry about one callback. The mutex is held across the calls, so an entry must not
// add or remove entries from inside its callback: it would deadlock.
void indr_notify(net_device* dev, flow_indr_setup_fn cb, void* priv, u32 command)
{
    mutex_guard g(&indr_entries_lock);
    for (flow_indr_entry* e : list_entries(&indr_entries, &flow_indr_entry::list))
        e->cb(dev, cb, priv, command);
}

}  // namespace

int flow_indr_table_start()
{
    // A repeated call keeps the existing table and its records instead of initialising over them.
    if (indr_table_ready)
        return 0;
    int err = rhashtable_init(&indr_table, &indr_params);
    if (!err)
        indr_table_ready = true;
    return err;
}
subsys_initcall(flow_indr_table_start);

flow_indr_dev* flow_indr_dev_find(net_device* dev)
{
    if (!indr_table_ready)
        return nullptr;
    // The address of the local pointer is passed because the table compares the pointer's bytes as
    // the key.
    return static_cast<flow_indr_dev*>(rhashtable_lookup_fast(&indr_table, &dev, indr_params));
}

// Links the caller's own entry, which must stay alive until removed. It hears only of later
// changes; callbacks already registered are not replayed.
void flow_indr_add_block_cb(flow_indr_entry* entry)
{
    mutex_guard g(&indr_entries_lock);
    list_push_back(&entry->list, &indr_entries);
}

// Waits for a notification in progress, so once this returns indr_notify no longer uses the entry.
void flow_indr_del_block_cb(flow_indr_entry* entry)
{
    mutex_guard g(&indr_entries_lock);
    list_unlink(&entry->list);
}

// Each registered callback holds one reference on its device's record, and the record is created
// with the first. The caller holds RTNL.
int __flow_indr_block_cb_register(net_device* dev, void* priv, flow_indr_setup_fn cb, void* ident)
{
    int err = indr_table_get();
    if (err)
        return -ENOMEM;
    flow_indr_dev* d = flow_indr_dev_find(dev);
    if (!d) {
        d = static_cast<flow_indr_dev*>(kzalloc(sizeof(flow_indr_dev), GFP_KERNEL));
        if (!d)
            return -ENOMEM;
        d->dev = dev;
        list_init(&d->callbacks);
        if (rhashtable_insert_fast(&indr_table, &d->ht_node, indr_params)) {
            // Freed directly, not through indr_dev_put: the record never entered the table and its
            // count is still 0.
            kfree(d);
            return -ENOMEM;
        }
    }
    // Taken before the outcome is known, so each failure below is undone by one put. With two
    // callbacks present, a duplicate takes the count from 2 to 3 and back to 2; a fresh record
    // whose callback allocation fails goes from 1 to 0 and is removed.
    d->refcnt++;
    if (indr_cb_find(d, cb, ident)) {
        err = -EEXIST;
    } else {
        auto* c = static_cast<flow_indr_cb*>(kzalloc(sizeof(flow_indr_cb), GFP_KERNEL));
        if (!c) {
            err = -ENOMEM;
        } else {
            c->priv = priv;
            c->cb = cb;
            c->ident = ident;
            list_push_front(&c->list, &d->callbacks);
        }
    }
    if (err) {
        indr_dev_put(d);
        return err;
    }
    // Sent only once the callback is on the list, so failed registrations are never announced.
    indr_notify(dev, cb, priv, BLOCK_CMD_BIND);
    return 0;
}

// For callers without RTNL; one that already holds it must use the double-underscore form, as the
// lock does not nest.
int flow_indr_block_cb_register(net_device* dev, void* priv, flow_indr_setup_fn cb, void* ident)
{
    rtnl_lock();
    int err = __flow_indr_block_cb_register(dev, priv, cb, ident);
    rtnl_unlock();
    return err;
}

void __flow_indr_block_cb_unregister(net_device* dev, flow_indr_setup_fn cb, void* ident)
{
    flow_indr_dev* d = flow_indr_dev_find(dev);
    if (!d)
        return;
    flow_indr_cb* c = indr_cb_find(d, cb, ident);
    if (!c)
        return;
    // Entries are told while the callback record still exists, since its cb and priv are passed
    // on; only then is it unlinked, freed and its reference dropped.
    indr_notify(dev, c->cb, c->priv, BLOCK_CMD_UNBIND);
    list_unlink(&c->list);
    kfree(c);
    indr_dev_put(d);
}

void flow_indr_block_cb_unregister(net_device* dev, flow_indr_setup_fn cb, void* ident)
{
    rtnl_lock();
    __flow_indr_block_cb_unregister(dev, cb, ident);
    rtnl_unlock();
}

// Runs the device's callbacks newest first, as registration pushes to the front. A device with no
// record is silently skipped, and callback results are not reported back.
void flow_indr_block_call(net_device* dev, flow_block_offload* f, u32 command)
{
    flow_indr_dev* d = flow_indr_dev_find(dev);
    if (!d)
        return;
    for (flow_indr_cb* c : list_entries(&d->callbacks, &flow_indr_cb::list))
        c->cb(dev, c->priv, TC_SETUP_KIND_BLOCK, f);
}

}  // namespace varnu
