// The "testmark" classifier kind (see cls_testmark.h). Its filters sit on an RCU list of the
// instance; changes replace a filter by a new record and free the old one on the filter
// workqueue after a grace period, so classification never sees a half-changed filter.
#include "cls_testmark.h"

#include <net/act_api.h>
#include <net/netlink.h>
#include <net/pkt_ematch.h>
#include <uapi/varnu/pkt_sched.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/module.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Answers for the first filter in the list whose mark and extended matches fit the packet.
// tp->root holds a testmark_head, published by testmark_init and freed by testmark_destroy, so it
// is not null in between. testmark_change checks and fills a whole record before it links it,
// while testmark_classify walks the list without a lock. Nothing here locks out a second writer,
// so callers must run changes, deletes and destroy one at a time. A record is first unlinked and
// only then queued for testmark_free.
struct testmark_filter {
    list_head link;  // RCU
    u32 handle;
    u32 mark;
    u32 mask;
    u32 classid;
    int result;
    u32 pad;
    tcf_chain* goto_chain;
    tcf_exts exts;
    tcf_em_tree ematches;
    rcu_work_item rwork;
};

struct testmark_head {
    list_head filters;
    rcu_head rcu;
};

// Indexed by attribute number, so the order must follow the TCA_TESTMARK_ enum: 5 (actions) and 8
// (extended matches) are nests, the other named slots u32 values.
constexpr nla_policy_entry testmark_policy[TCA_TESTMARK_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_NESTED),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_NESTED),
};

testmark_head* head_of(const tcf_proto* tp) { return static_cast<testmark_head*>(rcu_dereference(tp->root)); }

int testmark_classify(skbuff* skb, const tcf_proto* tp, tcf_result* res)
{
    testmark_head* head = head_of(tp);
    for (list_head* at = rcu_dereference(head->filters.next); at != &head->filters; at = rcu_dereference(at->next)) {
        testmark_filter* f = list_entry(at, &testmark_filter::link);
        // Bits outside the mask do not count: with mask 0xff and mark 0x34, a packet marked 0x1234
        // gives 0x34 and matches. The tree is evaluated only for packets whose mark fits.
        if ((skb->hdr.mark & f->mask) != f->mark || !tcf_em_tree_match(skb, &f->ematches, nullptr))
            continue;
        res->classid = f->classid;
        res->cls = 0;
        // A goto is answered before the action list is looked at, so a filter with both does not
        // run its actions. For chain 3 the code is TC_ACT_GOTO_CHAIN | 3.
        if (f->goto_chain) {
            res->goto_tp = rcu_dereference(f->goto_chain->filter_chain);
            return TC_ACT_GOTO_CHAIN | int(f->goto_chain->index);
        }
        if (tcf_exts_has_actions(&f->exts)) {
            int r = tcf_action_exec(skb, f->exts.actions, f->exts.nr_actions, res);
            // NONE and PIPE leave the decision open, so the filter's own result stands; another
            // code from the actions overrides it.
            if (r != TC_ACT_NONE && r != TC_ACT_PIPE)
                return r;
        }
        return f->result;
    }
    return TC_ACT_NONE;
}

int testmark_init(tcf_proto* tp)
{
    auto* head = static_cast<testmark_head*>(kzalloc(sizeof(testmark_head), GFP_KERNEL));
    if (!head)
        return -ENOBUFS;
    list_init(&head->filters);
    rcu_assign_pointer(tp->root, static_cast<void*>(head));
    return 0;
}

// Also serves the error paths of testmark_change: the record is zeroed at allocation, so a goto
// chain not yet taken is null and skipped. The extensions must have been initialised, and no
// reader may still reach the record.
void testmark_free(testmark_filter* f)
{
    tcf_exts_destroy(&f->exts);
    tcf_em_tree_destroy(&f->ematches);
    if (f->goto_chain)
        tcf_chain_put_by_act(f->goto_chain);
    kfree(f);
}

void testmark_free_work(work_item* w)
{
    testmark_free(container_of(to_rcu_work(w), &testmark_filter::rwork));
}

void testmark_destroy(tcf_proto* tp, bool, nl_ext_ack*)
{
    testmark_head* head = head_of(tp);
    while (!list_empty(&head->filters)) {
        testmark_filter* f = list_entry(head->filters.next, &testmark_filter::link);
        list_unlink_rcu(&f->link);
        tcf_queue_work(&f->rwork, testmark_free_work);
    }
    // The head outlives the call by a grace period, because a reader still in the list compares
    // its position with &head->filters to find the end.
    kfree_rcu(head, rcu);
}

testmark_filter* find(testmark_head* head, u32 handle)
{
    for (testmark_filter* f : list_entries(&head->filters, &testmark_filter::link)) {
        if (f->handle == handle)
            return f;
    }
    return nullptr;
}

void* testmark_get(tcf_proto* tp, u32 handle) { return find(head_of(tp), handle); }

int testmark_change(net_namespace* net, skbuff*, tcf_proto* tp, unsigned long, u32 handle, nla_header** tca,
                    void** arg, bool replace, bool rtnl_held, nl_ext_ack* extack)
{
    testmark_head* head = head_of(tp);
    auto* old = static_cast<testmark_filter*>(*arg);
    if (!tca[TCA_OPTIONS]) {
        nl_set_err_msg(extack, "testmark: options missing");
        return -EINVAL;
    }
    nla_header* tb[TCA_TESTMARK_MAX + 1];
    int err = nla_parse_nest_liberal(tb, TCA_TESTMARK_MAX, tca[TCA_OPTIONS], testmark_policy, extack);
    if (err)
        return err;
    // Handle 0 means none was given. Otherwise it must be old's own handle when replacing, or an
    // unused one for a new filter.
    if (old && handle && handle != old->handle)
        return -EINVAL;
    if (!old && handle && find(head, handle))
        return -EEXIST;

    auto* f = static_cast<testmark_filter*>(kzalloc(sizeof(testmark_filter), GFP_KERNEL));
    if (!f)
        return -ENOBUFS;
    err = tcf_exts_init(&f->exts, net, TCA_TESTMARK_ACT, 0);
    if (err) {
        // Not testmark_free, which would destroy extensions that were never set up.
        kfree(f);
        return err;
    }
    if (old) {
        f->handle = old->handle;
    } else if (handle) {
        f->handle = handle;
    } else {
        // Picks the lowest free handle: with 1, 2 and 4 in use, the search stops at 3.
        f->handle = 1;
        while (find(head, f->handle))
            f->handle++;
    }
    // The mask is read first because the mark is cut to it: 0x1234 under mask 0xff is stored as
    // 0x34, as the uncut value could never equal a masked mark. Absent options take their defaults
    // in a replacement too; only the handle carries over from old.
    f->mask = tb[TCA_TESTMARK_MASK] ? nla_read_u32(tb[TCA_TESTMARK_MASK]) : 0xffffffffu;
    f->mark = tb[TCA_TESTMARK_MARK] ? nla_read_u32(tb[TCA_TESTMARK_MARK]) & f->mask : 0;
    f->classid = tb[TCA_TESTMARK_CLASSID] ? nla_read_u32(tb[TCA_TESTMARK_CLASSID]) : 0;
    f->result = tb[TCA_TESTMARK_RESULT] ? int(nla_read_u32(tb[TCA_TESTMARK_RESULT])) : TC_ACT_OK;
    f->pad = tb[TCA_TESTMARK_PAD] ? nla_read_u32(tb[TCA_TESTMARK_PAD]) : 0;
    // A netlink attribute's length is 16 bits, header included, so the limit also leaves some room
    // for the other options in the same nest.
    if (f->pad > 60000) {
        nl_set_err_msg(extack, "testmark: padding too large");
        testmark_free(f);
        return -EINVAL;
    }
    if (tb[TCA_TESTMARK_GOTO]) {
        f->goto_chain = tcf_chain_get_by_act(tp->chain->block, nla_read_u32(tb[TCA_TESTMARK_GOTO]));
        if (!f->goto_chain) {
            testmark_free(f);
            return -ENOMEM;
        }
    }
    err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &f->exts, replace, rtnl_held, extack);
    if (!err)
        err = tcf_em_tree_validate(tp, tb[TCA_TESTMARK_EMATCHES], &f->ematches);
    if (err) {
        testmark_free(f);
        return err;
    }

    if (old) {
        // The new record takes the old one's place in one store, readers see either.
        f->link.prev = old->link.prev;
        f->link.next = old->link.next;
        old->link.next->prev = &f->link;
        // Comes after the new record's fields and links are set. old keeps its own next pointer,
        // so a reader standing on it still reaches the rest of the list. If old is the only
        // filter, both neighbours are the list head and the same stores work.
        rcu_assign_pointer(old->link.prev->next, &f->link);
        tcf_queue_work(&old->rwork, testmark_free_work);
    } else {
        list_push_back_rcu(&f->link, &head->filters);
    }
    *arg = f;
    return 0;
}

int testmark_delete(tcf_proto* tp, void* arg, bool* last, bool, nl_ext_ack*)
{
    testmark_head* head = head_of(tp);
    auto* f = static_cast<testmark_filter*>(arg);
    list_unlink_rcu(&f->link);
    tcf_queue_work(&f->rwork, testmark_free_work);
    *last = list_empty(&head->filters);
    return 0;
}

bool testmark_delete_empty(tcf_proto* tp)
{
    if (!list_empty(&head_of(tp)->filters))
        return false;
    tp->deleting = true;
    return true;
}

// Skipped filters count too: with skip 2 and three filters, only the third reaches fn and count
// ends at 3. A filter that fn refuses is not counted, so a walk resumed with skip set to count
// starts at it again.
void testmark_walk(tcf_proto* tp, tcf_walk_state* arg, bool)
{
    for (testmark_filter* f : list_entries(&head_of(tp)->filters, &testmark_filter::link)) {
        if (arg->count < arg->skip) {
            arg->count++;
            continue;
        }
        if (arg->fn(tp, f, arg) < 0) {
            arg->stop = 1;
            return;
        }
        arg->count++;
    }
}

// Returns the message length so far, also for a null filter, or -1 when something does not fit.
int testmark_dump(net_namespace*, tcf_proto*, void* fh, skbuff* skb, tcmsg* t, bool)
{
    auto* f = static_cast<testmark_filter*>(fh);
    if (!f)
        return int(skb->len);
    t->tcm_handle = f->handle;
    nla_header* nest = nla_nest_open(skb, TCA_OPTIONS);
    if (!nest)
        return -1;
    if (nla_put_word(skb, TCA_TESTMARK_MARK, f->mark) || nla_put_word(skb, TCA_TESTMARK_MASK, f->mask) ||
        nla_put_word(skb, TCA_TESTMARK_CLASSID, f->classid) ||
        nla_put_word(skb, TCA_TESTMARK_RESULT, u32(f->result)) ||
        (f->goto_chain && nla_put_word(skb, TCA_TESTMARK_GOTO, f->goto_chain->index)))
        goto fail;
    if (f->pad) {
        nla_header* pad = nla_reserve(skb, TCA_TESTMARK_PAD, int(f->pad));
        if (!pad)
            goto fail;
        // Reserved space is not cleared by the reservation, so stale memory could otherwise go out
        // in the message.
        memset(nla_payload(pad), 0, f->pad);
    }
    if (tcf_exts_dump(skb, &f->exts) < 0)
        goto fail;
    if (f->ematches.hdr.nmatches && tcf_em_tree_dump(skb, &f->ematches, TCA_TESTMARK_EMATCHES) < 0)
        goto fail;
    nla_nest_close(skb, nest);
    // Written after the nest is closed, so the statistics stand beside TCA_OPTIONS and not inside
    // it.
    if (tcf_exts_dump_stats(skb, &f->exts) < 0)
        goto fail;
    return int(skb->len);
fail:
    nla_nest_drop(skb, nest);
    return -1;
}

}  // namespace

tcf_proto_ops testmark_ops = {
    .kind = "testmark",
    .classify = testmark_classify,
    .init = testmark_init,
    .destroy = testmark_destroy,
    .get = testmark_get,
    .change = testmark_change,
    .del = testmark_delete,
    .delete_empty = testmark_delete_empty,
    .walk = testmark_walk,
    .dump = testmark_dump,
    .owner = THIS_MODULE,
};

int testmark_register() { return register_tcf_proto_ops(&testmark_ops); }

void testmark_unregister() { (void)unregister_tcf_proto_ops(&testmark_ops); }

}  // namespace varnu
