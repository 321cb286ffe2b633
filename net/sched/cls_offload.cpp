// Classifier offload: binding blocks to the devices of their disciplines and to indirect
// providers, offering filters to a block's callbacks with per-filter counts, replaying a
// block's filters to a callback that arrives late, and translating a filter's actions into a
// flow-action list.
//
// Lock order: RTNL → the block's `cb_lock`. Binds, unbinds and indirect commands hold
// `cb_lock` for writing; the callback request functions hold it for reading and, when a bound
// callback needs RTNL (the locked device count), take RTNL first themselves. A filter's flags
// word and count change only under `cb_lock`.
#include <net/act_api.h>
#include <net/flow_offload.h>
#include <net/pkt_cls.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// These two are passed to a discipline's tcf_block op to choose between its ingress and egress
// block.
constexpr u32 TC_MINOR_INGRESS = 0xFFF2;
constexpr u32 TC_MINOR_EGRESS = 0xFFF3;

// Fills a request that lives on the caller's stack. unlocked_driver starts false, so unless the
// driver or provider sets it, callbacks from this request are counted as needing RTNL.
void offload_request_init(flow_block_offload* req, tcf_block* block, net_device* dev, u32 binder_type,
                          u32 command, nl_ext_ack* extack)
{
    *req = {};
    req->command = command;
    req->binder_type = binder_type;
    req->shared = tcf_block_shared(block);
    req->unlocked_driver = false;
    req->net = netdev_namespace(dev);
    req->block = &block->flow_block;
    // Must follow the clearing above: the loops over this list stop when they reach the head's own
    // address, so an empty head has to point at itself. For the same reason a filled request must
    // not be copied.
    list_init(&req->result_list);
    req->driver_list = nullptr;
    req->extack = extack;
}

// offloadcnt counts filters, not acceptances. With offloadcnt at 4, a new filter taken by 2
// callbacks gives offloadcnt 5 and in_hw_count 2; one more acceptance later gives in_hw_count 3
// and leaves offloadcnt at 5.
void filter_count_add(tcf_block* block, u32* flags, unsigned* in_hw_count, unsigned n)
{
    if (*in_hw_count == 0 && !(*flags & TC_FILTER_IN_HW)) {
        *flags |= TC_FILTER_IN_HW;
        atomic_inc(&block->offloadcnt);
    }
    *in_hw_count += n;
}

// Drops the filter's single share of offloadcnt however many callbacks held it. The flag test
// makes a second reset, or a reset of a filter that was not accepted, leave offloadcnt alone.
void filter_count_reset(tcf_block* block, u32* flags, unsigned* in_hw_count)
{
    if (*flags & TC_FILTER_IN_HW) {
        *flags &= ~TC_FILTER_IN_HW;
        atomic_dec(&block->offloadcnt);
    }
    *in_hw_count = 0;
}

// Offers (add) or withdraws the block's filters to one callback through each classifier's
// reoffload op. A refusal during add starts a second walk with add false, which takes back what
// the callback already accepted. That walk discards its errors and cannot reach the unsupported
// branch, so it does not recurse again.
int tcf_block_replay_offloads(tcf_block* block, flow_setup_cb_t cb, void* priv, bool add, bool offload_in_use,
                    nl_ext_ack* extack)
{
    for (tcf_chain* chain = tcf_chain_next_held(block, nullptr); chain; chain = tcf_chain_next_held(block, chain)) {
        for (tcf_proto* tp = tcf_proto_next_held(chain, nullptr); tp; tp = tcf_proto_next_held(chain, tp)) {
            int err = 0;
            if (tp->ops->reoffload) {
                err = tp->ops->reoffload(tp, add, cb, priv, extack);
                if (!add)
                    err = 0;  // withdrawing goes on past a refusal
            } else if (add && offload_in_use) {
                nl_set_err_msg(extack, "Filter HW offload failed - classifier without re-offloading support");
                err = -EOPNOTSUPP;
            }
            if (err) {
                (void)tcf_block_replay_offloads(block, cb, priv, false, offload_in_use, extack);
                return err;
            }
        }
    }
    return 0;
}

// Finishes a bind or unbind after the driver or provider has put its callbacks on result_list. The
// block's list changes on a bind only when every callback took the replay. On each path shown for
// the two commands, result_list ends empty and the callbacks are either owned by the block or
// freed.
int tcf_block_apply_cb_list(tcf_block* block, flow_block_offload* req)
{
    // Sampled before the replays, because a replay can itself raise offloadcnt; all callbacks of
    // one request are judged by the same value.
    const bool in_use = atomic_read(&block->offloadcnt) != 0;
    if (req->command == BLOCK_CMD_BIND) {
        int replayed = 0;
        int err = 0;
        for (flow_block_cb* b : list_entries(&req->result_list, &flow_block_cb::block_link)) {
            err = tcf_block_replay_offloads(block, b->cb, b->priv, true, in_use, req->extack);
            if (err)
                break;
            // lockeddevcnt rises once per callback, not once per device, and the unbind path
            // lowers it the same way. A nonzero value makes the request functions take RTNL.
            if (!req->unlocked_driver)
                block->lockeddevcnt++;
            replayed++;
        }
        // Moving from the tail to the front keeps the order: result A, B and block X become B, X
        // and then A, B, X.
        if (!err) {
            // The result list goes to the front of the block's list, in its order.
            while (req->result_list.next != &req->result_list)
                list_move_front(req->result_list.prev, &block->flow_block);
            return 0;
        }
        // Only the first callbacks, as many as were replayed, need their filters withdrawn and
        // their lock count returned. If the second of three refuses, replayed is 1: the first is
        // withdrawn and uncounted, and the second, which the replay already cleaned up after, and
        // the third are just freed.
        for (list_head* pos = req->result_list.next; pos != &req->result_list;) {
            flow_block_cb* b = container_of(pos, &flow_block_cb::block_link);
            // The next pointer is read before the node is unlinked and freed.
            pos = pos->next;
            if (replayed > 0) {
                replayed--;
                (void)tcf_block_replay_offloads(block, b->cb, b->priv, false, in_use, nullptr);
                if (!req->unlocked_driver)
                    block->lockeddevcnt--;
            }
            list_unlink(&b->block_link);
            flow_block_cb_free(b);
        }
        return err;
    }
    if (req->command == BLOCK_CMD_UNBIND) {
        // The callbacks here have left the block's list, so new requests no longer reach them;
        // their filters are withdrawn before the free so that per-filter counts follow.
        for (list_head* pos = req->result_list.next; pos != &req->result_list;) {
            flow_block_cb* b = container_of(pos, &flow_block_cb::block_link);
            pos = pos->next;
            (void)tcf_block_replay_offloads(block, b->cb, b->priv, false, in_use, nullptr);
            list_unlink(&b->block_link);
            flow_block_cb_free(b);
            if (!req->unlocked_driver)
                block->lockeddevcnt--;
        }
        return 0;
    }
    WARN_ON_ONCE(1);
    return -EOPNOTSUPP;
}

// Asks the device's own driver. Returns 0, the driver's negative error, or the error of a failed
// replay. Because lockeddevcnt changes only in tcf_block_apply_cb_list, a driver refusal leaves it
// untouched.
int tcf_block_offload_request(tcf_block* block, net_device* dev, u32 binder_type, u32 command, nl_ext_ack* extack)
{
    flow_block_offload req;
    offload_request_init(&req, block, dev, binder_type, command, extack);
    int err = dev->ops->setup_tc(dev, TC_SETUP_KIND_BLOCK, &req);
    if (err < 0) {
        // A driver that refused leaves nothing on the result list it made.
        for (list_head* pos = req.result_list.next; pos != &req.result_list;) {
            flow_block_cb* b = container_of(pos, &flow_block_cb::block_link);
            pos = pos->next;
            list_unlink(&b->block_link);
            // A refused bind leaves new callbacks that nobody else owns, so they are freed. A
            // refused unbind leaves callbacks that are still in use, so they go back on the
            // block's list, at its tail.
            if (req.command == BLOCK_CMD_BIND)
                flow_block_cb_free(b);
            else
                list_push_back(&b->block_link, &block->flow_block);
        }
        return err;
    }
    return tcf_block_apply_cb_list(block, &req);
}

// Offers the request to indirect providers. Their failure does not reach the caller: a provider
// whose replay fails has its callbacks freed, and the device stays bound. With no provider
// answering, the result list is empty and applying it changes nothing.
void tcf_indirect_block_call(tcf_block* block, net_device* dev, u32 binder_type, u32 command, nl_ext_ack* extack)
{
    flow_block_offload req;
    offload_request_init(&req, block, dev, binder_type, command, extack);
    flow_indr_block_call(dev, &req, command);
    (void)tcf_block_apply_cb_list(block, &req);
}

bool dev_can_setup_tc(const net_device* dev) { return dev && dev->ops && dev->ops->setup_tc; }

}  // namespace

// Ends in one of three ways: the driver takes the block, the bind fails, or the device is counted
// in nooffloaddevcnt as unable to offload. Indirect providers are asked in both successful cases.
int tcf_block_offload_bind(tcf_block* block, Qdisc* q, u32 binder_type, nl_ext_ack* extack)
{
    net_device* dev = qdisc_dev(q);
    if (!dev)
        return 0;
    if (dev_can_setup_tc(dev)) {
        // The driver is still asked when the feature is off, provided that no filter of the block
        // is offloaded yet.
        if (!(dev->features & DEV_FEAT_HW_TC) && atomic_read(&block->offloadcnt)) {
            nl_set_err_msg(extack, "Bind to offloaded block failed as dev has offload disabled");
            return -EOPNOTSUPP;
        }
        int err = tcf_block_offload_request(block, dev, binder_type, BLOCK_CMD_BIND, extack);
        // Only -EOPNOTSUPP falls through to the count of devices without offload; other errors
        // fail the bind.
        if (err != -EOPNOTSUPP) {
            if (err)
                return err;
            tcf_indirect_block_call(block, dev, binder_type, BLOCK_CMD_BIND, extack);
            return 0;
        }
    }
    // A device without offload may not join a block that has offloaded filters. This also turns a
    // replay refused for lack of re-offloading support into a failed bind, since that refusal
    // needs offloadcnt to be nonzero.
    if (atomic_read(&block->offloadcnt))
        return -EOPNOTSUPP;
    // While this is nonzero, adds and replaces with err_stop are refused.
    block->nooffloaddevcnt++;
    tcf_indirect_block_call(block, dev, binder_type, BLOCK_CMD_BIND, extack);
    return 0;
}

// Mirrors the bind. The driver's answer decides whether nooffloaddevcnt drops, so a driver that
// answered -EOPNOTSUPP to the bind has to answer the same here for the count to balance.
void tcf_block_unbind_device(tcf_block* block, Qdisc* q, u32 binder_type)
{
    net_device* dev = qdisc_dev(q);
    if (!dev)
        return;
    tcf_indirect_block_call(block, dev, binder_type, BLOCK_CMD_UNBIND, nullptr);
    if (dev_can_setup_tc(dev) && tcf_block_offload_request(block, dev, binder_type, BLOCK_CMD_UNBIND, nullptr) != -EOPNOTSUPP)
        return;
    // Keeps an unmatched unbind from wrapping the count below zero.
    if (WARN_ON(block->nooffloaddevcnt == 0))
        return;
    block->nooffloaddevcnt--;
}

// ---- callback requests ----

namespace {

// Takes RTNL (when a bound callback needs it and the caller runs without it) before cb_lock
// for reading; the locked device count may change between the test and the lock, so the test
// is repeated under cb_lock.
class cb_request_lock {
public:
    cb_request_lock(tcf_block* block, bool rtnl_held) : block_(block)
    {
        bool take = block->lockeddevcnt && !rtnl_held;
        for (;;) {
            if (take)
                rtnl_lock();
            down_read(&block->cb_lock);
            // Suppose lockeddevcnt was 0 at the first test and a bind made it 1 before the read
            // lock was won. RTNL cannot be taken now, as that would invert the lock order, so
            // cb_lock is dropped and both are taken in order. The second round always ends the
            // loop because take is then true.
            if (!rtnl_held && !take && block->lockeddevcnt) {
                up_read(&block->cb_lock);
                take = true;
                continue;
            }
            break;
        }
        took_rtnl_ = take;
    }
    ~cb_request_lock()
    {
        up_read(&block_->cb_lock);
        if (took_rtnl_)
            rtnl_unlock();
    }
    cb_request_lock(const cb_request_lock&) = delete;
    cb_request_lock& operator=(const cb_request_lock&) = delete;

private:
    tcf_block* block_;
    bool took_rtnl_ = false;
};

// Every callback in list order; the accepted count, or with err_stop the first refusal.
int callback_pass(tcf_block* block, int type, void* type_data, bool err_stop)
{
    int ok_count = 0;
    for (flow_block_cb* b : list_entries(&block->flow_block, &flow_block_cb::block_link)) {
        int err = b->cb(type, type_data, b->priv);
        if (err) {
            if (err_stop)
                return err;
            continue;
        }
        ok_count++;
    }
    return ok_count;
}

// The pass of an add or replace, then the kind's hw_add (also when no callback accepted) and
// the filter's counts.
int offer_filter(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                 unsigned* in_hw_count)
{
    int ok_count = callback_pass(block, type, type_data, err_stop);
    if (ok_count < 0)
        return ok_count;
    if (tp->ops->hw_add)
        tp->ops->hw_add(tp, type_data);
    if (ok_count > 0)
        filter_count_add(block, flags, in_hw_count, unsigned(ok_count));
    return 0;
}

}  // namespace

int tc_setup_cb_call(tcf_block* block, int type, void* type_data, bool err_stop, bool rtnl_held)
{
    cb_request_lock lock(block, rtnl_held);
    return callback_pass(block, type, type_data, err_stop);
}

int tc_setup_cb_add(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                    unsigned* in_hw_count, bool rtnl_held)
{
    cb_request_lock lock(block, rtnl_held);
    // Tested under the lock, because a bind can change the count. Without err_stop the filter is
    // still offered to the callbacks that exist.
    if (err_stop && block->nooffloaddevcnt)
        return -EOPNOTSUPP;
    return offer_filter(block, tp, type, type_data, err_stop, flags, in_hw_count);
}

// The nooffloaddevcnt refusal comes before the old filter is touched, so its accounting survives.
// Past that point the old filter's flag and count are cleared even if the callbacks then refuse
// the new one. For a swap taken by 2 callbacks, offloadcnt goes from 5 to 4 and back to 5.
int tc_setup_cb_replace(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* old_flags,
                        unsigned* old_in_hw_count, u32* new_flags, unsigned* new_in_hw_count, bool rtnl_held)
{
    cb_request_lock lock(block, rtnl_held);
    if (err_stop && block->nooffloaddevcnt)
        return -EOPNOTSUPP;
    filter_count_reset(block, old_flags, old_in_hw_count);
    if (tp->ops->hw_del)
        tp->ops->hw_del(tp, type_data);
    return offer_filter(block, tp, type, type_data, err_stop, new_flags, new_in_hw_count);
}

// The counts are reset and hw_del runs whatever the callbacks answer, so a refusal is reported but
// does not keep the filter accounted as offloaded.
int tc_setup_cb_destroy(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                        unsigned* in_hw_count, bool rtnl_held)
{
    cb_request_lock lock(block, rtnl_held);
    int ok_count = callback_pass(block, type, type_data, err_stop);
    filter_count_reset(block, flags, in_hw_count);
    if (tp->ops->hw_del)
        tp->ops->hw_del(tp, type_data);
    return ok_count < 0 ? ok_count : 0;
}

// Offers or withdraws one filter to one callback, with the counting that goes with it. It takes no
// lock itself, so cb_lock must already be held for writing by the bind or unbind that replays.
int tc_setup_cb_reoffload(tcf_block* block, tcf_proto* tp, bool add, flow_setup_cb_t cb, int type,
                          void* type_data, void* priv, u32* flags, unsigned* in_hw_count)
{
    int err = cb(type, type_data, priv);
    if (err) {
        // A filter flagged to skip software has nowhere else to run, so its refusal has to fail
        // the replay. Other refusals return 0 and leave the counts unchanged.
        if (add && (*flags & TC_FILTER_SKIP_SW))
            return err;
        return 0;
    }
    if (add) {
        // Withdrawing lowers in_hw_count by one and touches offloadcnt only at the last holder:
        // from 2 to 1 only the count moves, from 1 to 0 the flag and the block's share go too. The
        // test for a positive count prevents a wrap when the filter was not held.
        filter_count_add(block, flags, in_hw_count, 1);
    } else if (*in_hw_count > 0 && --*in_hw_count == 0 && (*flags & TC_FILTER_IN_HW)) {
        *flags &= ~TC_FILTER_IN_HW;
        atomic_dec(&block->offloadcnt);
    }
    return 0;
}

// ---- indirect providers ----

namespace {

// Finds the block of the discipline on the device's ingress queue, or null if there is none on
// that side.
tcf_block* tcf_dev_clsact_block(net_device* dev, bool ingress)
{
    netdev_tx_queue* queue = dev->ingress_queue;
    Qdisc* q = queue ? queue->qdisc : nullptr;
    if (!q)
        return nullptr;
    // The plain ingress discipline has no egress side, so a provider gets only the ingress command
    // for it.
    if (!ingress && !strcmp(q->ops->id, "ingress"))
        return nullptr;
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops || !cops->tcf_block)
        return nullptr;
    return cops->tcf_block(q, ingress ? TC_MINOR_INGRESS : TC_MINOR_EGRESS, nullptr);
}

void tcf_indirect_block_cmd(net_device* dev, tcf_block* block, flow_indr_setup_fn cb, void* priv,
                            u32 command, bool ingress)
{
    if (!block)
        return;
    flow_block_offload req;
    offload_request_init(&req, block, dev, ingress ? TCF_BINDER_INGRESS : TCF_BINDER_EGRESS, command, nullptr);
    // Held across both calls so that no filter request runs between the provider's answer and the
    // update of the block's callback list.
    down_write(&block->cb_lock);
    (void)cb(dev, priv, TC_SETUP_KIND_BLOCK, &req);
    (void)tcf_block_apply_cb_list(block, &req);
    up_write(&block->cb_lock);
}

}  // namespace

// Gives one provider a bind or unbind for both sides of the device; a side without a block is
// skipped.
void tcf_indirect_dev_cmd(net_device* dev, flow_indr_setup_fn cb, void* priv, u32 command)
{
    tcf_indirect_block_cmd(dev, tcf_dev_clsact_block(dev, true), cb, priv, command, true);
    tcf_indirect_block_cmd(dev, tcf_dev_clsact_block(dev, false), cb, priv, command, false);
}

flow_indr_entry tcf_indirect_block_entry = {
    .list = {},
    .cb = tcf_indirect_dev_cmd,
};

// ---- flow actions ----

namespace {

void tcf_tunnel_copy_free(uintptr priv) { kfree(reinterpret_cast<void*>(priv)); }

// Writes the entry or entries for one action starting at index j and reports in used how many it
// took. Runs with the action's lock held, so it must not sleep. On failure an entry may be partly
// filled; the caller releases what the list holds.
int translate_one(flow_action* list, unsigned j, tc_action* act, unsigned* used)
{
    flow_action_entry* e = &list->entries[j];
    // An action without ops is treated as a generic verdict, judged by its control value alone.
    const u32 id = act->ops ? act->ops->id : ACT_TYPE_GENERIC;
    tc_action_flow_params p{};
    if (act->ops && act->ops->flow_params)
        act->ops->flow_params(act, &p);
    *used = 1;
    switch (id) {
    case ACT_TYPE_GENERIC:
        switch (act->control) {
        case TC_ACT_OK:
            e->id = FLOW_ACT_ACCEPT;
            return 0;
        case TC_ACT_DROP:
            e->id = FLOW_ACT_DROP;
            return 0;
        case TC_ACT_TRAP:
            e->id = FLOW_ACT_TRAP;
            return 0;
        default:
            // A goto carries its target chain in the low bits of the control value:
            // TC_ACT_GOTO_CHAIN combined with 5 gives chain_index 5.
            if (TC_ACT_EXT_CMP(act->control, TC_ACT_GOTO_CHAIN)) {
                e->id = FLOW_ACT_GOTO;
                e->chain_index = u32(act->control) & TC_ACT_EXT_VAL_MASK;
                return 0;
            }
            return -EOPNOTSUPP;
        }
    case ACT_TYPE_MIRROR: {
        // Indexed by the mode, so the order must follow the mode constants; the range check below
        // has to come before the lookup.
        static constexpr u32 ids[] = {0, FLOW_ACT_REDIRECT, FLOW_ACT_MIRRED, FLOW_ACT_REDIRECT_INGRESS,
                                      FLOW_ACT_MIRRED_INGRESS};
        if (p.mode < MIRROR_EGRESS_REDIRECT || p.mode > MIRROR_INGRESS_COPY || !act->ops->device_get)
            return -EOPNOTSUPP;
        e->id = ids[p.mode];
        // device_get also supplies the release function, and the device itself becomes its
        // argument, so cleanup can give it back.
        e->dev = act->ops->device_get(act, &e->release);
        if (e->dev)
            e->release_arg = reinterpret_cast<uintptr>(e->dev);
        return 0;
    }
    case ACT_TYPE_VLAN:
        if (p.mode == VLAN_ACTION_POP) {
            e->id = FLOW_ACT_VLAN_POP;
            return 0;
        }
        if (p.mode != VLAN_ACTION_PUSH && p.mode != VLAN_ACTION_MODIFY)
            return -EOPNOTSUPP;
        e->id = p.mode == VLAN_ACTION_PUSH ? FLOW_ACT_VLAN_PUSH : FLOW_ACT_VLAN_MANGLE;
        e->vlan = p.vlan;
        return 0;
    case ACT_TYPE_TUNNEL_KEY:
        if (p.mode == TUNNEL_KEY_ACTION_RELEASE) {
            e->id = FLOW_ACT_TUNNEL_DECAP;
            return 0;
        }
        if (p.mode != TUNNEL_KEY_ACTION_SET)
            return -EOPNOTSUPP;
        {
            // The entry is used after the action's lock is dropped, so it gets its own copy, freed
            // through release. GFP_ATOMIC is needed because a spinlock is held.
            void* copy = kmemdup(p.tunnel_info, p.tunnel_info_len, GFP_ATOMIC);
            if (!copy)
                return -ENOMEM;
            e->id = FLOW_ACT_TUNNEL_ENCAP;
            e->tunnel = copy;
            e->release = tcf_tunnel_copy_free;
            e->release_arg = reinterpret_cast<uintptr>(copy);
        }
        return 0;
    case ACT_TYPE_PACKET_EDIT: {
        // One edit action becomes one entry per key. With j = 1, three keys and a list of 4, 1 + 3
        // fits, entries 1 to 3 are filled and the next action starts at 4; a list of 3 is refused.
        // The sum is done in 64 bits so a huge key count cannot wrap past the check.
        const unsigned n = p.packet_edit.nkeys;
        *used = n;
        if (n == 0)
            return 0;
        if (!p.packet_edit.has_ex)
            return -EOPNOTSUPP;
        // More keys than the caller sized the list for would write past its end.
        if (u64(j) + n > list->num_entries)
            return -EINVAL;
        for (unsigned k = 0; k < n; k++) {
            const packet_edit_key& key = p.packet_edit.keys[k];
            flow_action_entry* ek = &list->entries[j + k];
            if (key.cmd == PACKET_EDIT_SET)
                ek->id = FLOW_ACT_MANGLE;
            else if (key.cmd == PACKET_EDIT_ADD)
                ek->id = FLOW_ACT_ADD;
            else
                return -EOPNOTSUPP;
            ek->mangle = key.key;
        }
        return 0;
    }
    case ACT_TYPE_CHECKSUM:
        e->id = FLOW_ACT_CSUM;
        e->csum_flags = p.csum_flags;
        return 0;
    case ACT_TYPE_META_EDIT:
        // Compared for equality, not as a bit test: an edit that changes mark and packet type
        // together matches neither branch and is refused, as each entry here expresses one change.
        if (p.meta_edit.flags == META_EDIT_MARK) {
            e->id = FLOW_ACT_MARK;
            e->mark = p.meta_edit.mark;
            return 0;
        }
        if (p.meta_edit.flags == META_EDIT_PTYPE) {
            e->id = FLOW_ACT_PTYPE;
            e->ptype = p.meta_edit.ptype;
            return 0;
        }
        return -EOPNOTSUPP;
    case ACT_TYPE_SAMPLE:
        e->id = FLOW_ACT_SAMPLE;
        // As with a mirrored device, the getter sets the release function and the group is its
        // argument.
        if (act->ops->sample_group_get) {
            e->sample.sample_group = act->ops->sample_group_get(act, &e->release);
            e->release_arg = reinterpret_cast<uintptr>(e->sample.sample_group);
        }
        e->sample.rate = p.sample.rate;
        e->sample.trunc_size = p.sample.trunc_size;
        e->sample.truncate = p.sample.truncate;
        return 0;
    case ACT_TYPE_POLICE:
        e->id = FLOW_ACT_POLICE;
        e->police = p.police;
        return 0;
    case ACT_TYPE_CONNTRACK:
        e->id = FLOW_ACT_CT;
        e->ct = p.ct;
        return 0;
    case ACT_TYPE_MPLS:
        switch (p.mode) {
        case MPLS_ACTION_POP:
            e->id = FLOW_ACT_MPLS_POP;
            e->mpls_pop = {};
            e->mpls_pop.proto = p.mpls.proto;
            return 0;
        case MPLS_ACTION_PUSH:
            e->id = FLOW_ACT_MPLS_PUSH;
            e->mpls_push = p.mpls;
            return 0;
        case MPLS_ACTION_MODIFY:
            e->id = FLOW_ACT_MPLS_MANGLE;
            // The whole parameter block is copied, then proto is cleared so that a modify entry
            // does not carry one.
            e->mpls_mangle = p.mpls;
            e->mpls_mangle.proto = 0;
            return 0;
        default:
            return -EOPNOTSUPP;
        }
    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace

// The caller sizes the list and must pass entries with release cleared, since a failure runs
// cleanup over all num_entries, filled or not. After an error the references and copies are
// already released, so the caller must not clean up again. No actions at all is a success.
int tc_setup_flow_action(flow_action* list, const tcf_exts* exts, bool rtnl_held)
{
    if (!exts)
        return 0;
    if (!rtnl_held)
        rtnl_lock();
    int err = 0;
    unsigned j = 0;
    for (unsigned i = 0; i < TCF_EXTS_MAX_ACTIONS && exts->actions[i]; i++) {
        tc_action* act = exts->actions[i];
        // A packet edit is let through at the end of the list because it may have no keys and need
        // no entry; translate_one checks its size before writing.
        if (j >= list->num_entries && !(act->ops && act->ops->id == ACT_TYPE_PACKET_EDIT)) {
            err = -EINVAL;  // the list was sized for fewer actions
            break;
        }
        unsigned used = 1;
        spin_lock_bh(&act->lock);
        err = translate_one(list, j, act, &used);
        spin_unlock_bh(&act->lock);
        if (err)
            break;
        j += used;
    }
    if (!rtnl_held)
        rtnl_unlock();
    // Cleanup runs after the action's lock and any RTNL taken here are dropped.
    if (err)
        tc_cleanup_flow_action(list);
    return err;
}

// Releases whatever entries hold and skips those without a release function. The pointers are not
// cleared, so it may run only once for each filled list.
void tc_cleanup_flow_action(flow_action* list)
{
    for (unsigned i = 0; i < list->num_entries; i++) {
        flow_action_entry* e = &list->entries[i];
        if (e->release)
            e->release(e->release_arg);
    }
}

}  // namespace varnu
