// The action framework: the kind registry, the per-kind index tables, creation of action lists
// from netlink attributes, the execution loop and the attribute and statistics dumps.
//
// Invariants:
// - An index table entry is either a published instance or the busy placeholder while the
//   index is reserved; an instance is freed only with its table's mutex held, after the entry
//   was removed, so a lookup under the mutex never sees a freed instance.
// - A list's slots are filled from slot 0 without gaps: the first empty slot ends every walk.
// - An instance created by the framework holds one reference on its kind's owner module,
//   released when the instance is freed.
#include "act_internal.h"

#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/kmod.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/inet_utils.h>

namespace varnu {

namespace {

// Registration order; written under RTNL.
constinit list_head act_base = list_head_init(act_base);
DEFINE_MUTEX(act_base_lock);

// The placeholder of a reserved index.
inline void* idr_busy_entry() { return ERR_PTR(-EBUSY); }

// A reserved index seen again is normally another creator's, which publishes or cleans up
// soon; the same list naming one new index twice would wait on itself for ever. So the wait
// is bounded, and a list that still finds the index reserved gives up with EBUSY.
constexpr int IDR_BUSY_RETRIES = 64;

bool is_busy(const void* p) { return p == idr_busy_entry(); }

void cookie_free_now(tc_action_cookie* c)
{
    if (!c)
        return;
    kfree(c->data);
    kfree(c);
}

void cookie_free_rcu(rcu_head* head)
{
    cookie_free_now(container_of(head, &tc_action_cookie::rcu));
}

}  // namespace

void tcf_cookie_free_deferred(tc_action_cookie* c)
{
    if (c)
        call_rcu(&c->rcu, cookie_free_rcu);
}

void tcf_action_free(tc_action* a)
{
    if (a->ops->cleanup)
        a->ops->cleanup(a);
    gen_kill_estimator(&a->rate_est);
    free_percpu(a->cpu_bstats);
    free_percpu(a->cpu_hw_bstats);
    free_percpu(a->cpu_qstats);
    tc_action_cookie* c = xchg(&a->cookie, nullptr);
    tcf_cookie_free_deferred(c);
    tcf_chain* chain = a->goto_chain;
    if (chain)
        tcf_chain_put_by_act(chain);
    kfree(a);
}

int tcf_action_drop_ref(tc_action* a, bool bind)
{
    tcf_action_idr* idr_table = a->idr_table;
    // Decrement without the mutex unless this might be the last reference.
    int old = atomic_read(&a->refcnt);
    while (old > 1) {
        if (atomic_try_cmpxchg(&a->refcnt, &old, old - 1)) {
            if (bind)
                atomic_dec(&a->bindcnt);
            return 0;
        }
    }
    mutex_lock(&idr_table->lock);
    if (!atomic_dec_and_test(&a->refcnt)) {
        mutex_unlock(&idr_table->lock);
        if (bind)
            atomic_dec(&a->bindcnt);
        return 0;
    }
    if (bind)
        atomic_dec(&a->bindcnt);
    idr_remove(&idr_table->action_idr, a->index);
    mutex_unlock(&idr_table->lock);
    tcf_action_free(a);
    return 1;
}

int __tcf_idr_release(tc_action* a, bool bind, bool strict)
{
    if (!a)
        return 0;
    if (!bind && strict && atomic_read(&a->bindcnt) > 0)
        return -EPERM;
    return tcf_action_drop_ref(a, bind);
}

// ---- kinds ----

int tcf_register_action(tc_action_ops* ops, pernet_ops* pernet)
{
    if (!ops->act || !ops->dump || !ops->init || !ops->walk || !ops->lookup)
        return -EINVAL;
    int err = pernet ? register_pernet_subsys(pernet) : 0;
    if (err)
        return err;
    mutex_guard g(&act_base_lock);
    for (tc_action_ops* a : list_entries(&act_base, &tc_action_ops::head)) {
        if (a->id == ops->id || !strcmp(a->kind, ops->kind)) {
            g.unlock();
            if (pernet)
                unregister_pernet_subsys(pernet);
            return -EEXIST;
        }
    }
    list_push_back(&ops->head, &act_base);
    return 0;
}

int tcf_unregister_action(tc_action_ops* ops, pernet_ops* pernet)
{
    mutex_guard g(&act_base_lock);
    for (tc_action_ops* a : list_entries(&act_base, &tc_action_ops::head)) {
        if (a == ops) {
            list_unlink(&ops->head);
            g.unlock();
            if (pernet)
                unregister_pernet_subsys(pernet);
            return 0;
        }
    }
    return -ENOENT;
}

const tc_action_ops* tcf_ops_find_by_name(const char* kind)
{
    if (!kind)
        return nullptr;
    mutex_guard g(&act_base_lock);
    for (tc_action_ops* a : list_entries(&act_base, &tc_action_ops::head)) {
        if (!strcmp(a->kind, kind))
            return try_module_get(a->owner) ? a : nullptr;
    }
    return nullptr;
}

const tc_action_ops* tcf_ops_find_by_attr(const nla_header* kind)
{
    if (!kind)
        return nullptr;
    mutex_guard g(&act_base_lock);
    for (tc_action_ops* a : list_entries(&act_base, &tc_action_ops::head)) {
        if (!nla_strcmp(kind, a->kind))
            return try_module_get(a->owner) ? a : nullptr;
    }
    return nullptr;
}

void tcf_ops_put(const tc_action_ops* ops)
{
    if (ops)
        module_put(ops->owner);
}

// ---- index tables ----

void tcf_action_idr_init(tcf_action_idr* idr_table, net_namespace* net)
{
    mutex_init(&idr_table->lock);
    idr_init_base(&idr_table->action_idr, 1);
    idr_table->net = net;
}

int tcf_idr_check_alloc(tcf_action_netns* tn, u32* index, tc_action** a, int bind)
{
    tcf_action_idr* idr_table = tn->idr_table;
    if (*index == 0) {
        mutex_guard g(&idr_table->lock);
        u32 id = 1;
        int err = idr_alloc_u32(&idr_table->action_idr, idr_busy_entry(), &id, 0xFFFFFFFFul, GFP_KERNEL);
        if (err)
            return err;
        *index = id;
        *a = nullptr;
        return 0;
    }
    for (int tries = 0;; tries++) {
        mutex_lock(&idr_table->lock);
        void* p = idr_find(&idr_table->action_idr, *index);
        if (is_busy(p)) {
            mutex_unlock(&idr_table->lock);
            if (tries >= IDR_BUSY_RETRIES)
                return -EBUSY;
            cond_resched();
            continue;
        }
        if (p) {
            tc_action* found = static_cast<tc_action*>(p);
            atomic_inc(&found->refcnt);
            if (bind)
                atomic_inc(&found->bindcnt);
            mutex_unlock(&idr_table->lock);
            *a = found;
            return 1;
        }
        u32 id = *index;
        int err = idr_alloc_u32(&idr_table->action_idr, idr_busy_entry(), &id, *index, GFP_KERNEL);
        mutex_unlock(&idr_table->lock);
        *a = nullptr;
        return err;
    }
}

bool tcf_idr_search(tcf_action_netns* tn, tc_action** a, u32 index)
{
    tcf_action_idr* idr_table = tn->idr_table;
    mutex_guard g(&idr_table->lock);
    void* p = idr_find(&idr_table->action_idr, index);
    if (!p || is_busy(p))
        return false;
    tc_action* found = static_cast<tc_action*>(p);
    atomic_inc(&found->refcnt);
    *a = found;
    return true;
}

void tcf_idr_cleanup(tcf_action_netns* tn, u32 index)
{
    tcf_action_idr* idr_table = tn->idr_table;
    mutex_guard g(&idr_table->lock);
    void* p = idr_remove(&idr_table->action_idr, index);
    WARN_ON(p && !is_busy(p));
}

int tcf_idr_create(tcf_action_netns* tn, u32 index, nla_header* est, tc_action** a, const tc_action_ops* ops,
                   int bind, bool cpustats)
{
    auto* p = static_cast<tc_action*>(kzalloc(ops->size, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    atomic_set(&p->refcnt, 1);
    if (bind)
        atomic_set(&p->bindcnt, 1);
    spin_lock_init(&p->lock);
    int err = -ENOMEM;
    if (cpustats) {
        p->cpu_bstats = alloc_percpu<gnet_stats_basic_cpu>();
        p->cpu_hw_bstats = alloc_percpu<gnet_stats_basic_cpu>();
        p->cpu_qstats = alloc_percpu<gnet_stats_queue>();
        if (!p->cpu_bstats || !p->cpu_hw_bstats || !p->cpu_qstats)
            goto fail;
    }
    p->index = index;
    p->times.installed = jiffies;
    p->times.last_used = jiffies;
    p->times.first_used = 0;
    if (est) {
        err = gen_new_estimator(&p->bstats, p->cpu_bstats, &p->rate_est, &p->lock, nullptr,
                                nla_payload(est), nla_payload_len(est));
        if (err)
            goto fail;
    }
    p->idr_table = tn->idr_table;
    p->ops = ops;
    *a = p;
    return 0;
fail:
    free_percpu(p->cpu_bstats);
    free_percpu(p->cpu_hw_bstats);
    free_percpu(p->cpu_qstats);
    kfree(p);
    return err;
}

void tcf_idrinfo_destroy(const tc_action_ops* ops, tcf_action_idr* idr_table)
{
    unsigned long id = 0;
    for (;;) {
        mutex_lock(&idr_table->lock);
        void* p = idr_get_next_ul(&idr_table->action_idr, &id);
        if (!p) {
            mutex_unlock(&idr_table->lock);
            break;
        }
        mutex_unlock(&idr_table->lock);
        id++;
        if (is_busy(p))
            continue;
        tc_action* a = static_cast<tc_action*>(p);
        if (atomic_read(&a->bindcnt) > 0)
            return;  // a filter still holds it: the table stays
        if (tcf_action_drop_ref(a, false) == ACTION_FREED)
            module_put(ops->owner);
    }
    idr_destroy(&idr_table->action_idr);
}

// ---- control actions ----

int tcf_action_check_ctrlact(int action, tcf_proto* tp, tcf_chain** newchain, nl_ext_ack* extack)
{
    const int opcode = TC_ACT_EXT_OPCODE(action);
    bool valid;
    if (!opcode)
        valid = action <= TC_ACT_VALUE_MAX;
    else if (opcode == TC_ACT_JUMP || opcode == TC_ACT_GOTO_CHAIN)
        valid = true;
    else
        valid = action < 0;  // the top bit set: TC_ACT_NONE and its like
    if (!valid) {
        nl_set_err_msg(extack, "invalid control action");
        return -EINVAL;
    }
    if (TC_ACT_EXT_CMP(action, TC_ACT_GOTO_CHAIN)) {
        if (!tp || !newchain) {
            nl_set_err_msg(extack, "can't goto NULL proto/chain");
            return -EINVAL;
        }
        *newchain = tcf_chain_get_by_act(tp->chain->block, u32(action) & TC_ACT_EXT_VAL_MASK);
        if (!*newchain) {
            nl_set_err_msg(extack, "can't allocate goto_chain");
            return -ENOMEM;
        }
    }
    return 0;
}

tcf_chain* tcf_action_set_ctrlact(tc_action* a, int action, tcf_chain* newchain)
{
    a->control = action;
    tcf_chain* old = a->goto_chain;
    smp_store_release(&a->goto_chain, newchain);
    return old;
}

// ---- execution ----

int tcf_action_exec(skbuff* skb, tc_action** actions, int nr_actions, tcf_result* res)
{
    if (skb->hdr.tc_flags & SKB_TC_SKIP_CLASSIFY) {
        skb->hdr.tc_flags &= ~SKB_TC_SKIP_CLASSIFY;
        return TC_ACT_OK;
    }
    int jump_budget = TC_ACT_JUMP_LIMIT;
    int skip = 0;
restart:
    for (int i = 0; i < nr_actions; i++) {
        if (skip > 0) {
            skip--;
            continue;
        }
        const tc_action* a = actions[i];
        int ret = 0;
        int calls = 0;
        for (;;) {
            ret = a->ops->act(skb, a, res);
            if (ret != TC_ACT_REPEAT)
                break;
            if (++calls >= TC_ACT_REPEAT_LIMIT) {
                if (net_ratelimit())
                    pr_warn("TC_ACT_REPEAT abuse ?\n");
                return TC_ACT_OK;
            }
        }
        if (TC_ACT_EXT_CMP(ret, TC_ACT_JUMP)) {
            const int n = ret & TC_ACT_JUMP_MASK;
            if (n == 0 || n > nr_actions)
                return TC_ACT_OK;
            if (--jump_budget == 0)
                return TC_ACT_OK;
            skip = n;
            goto restart;
        }
        if (TC_ACT_EXT_CMP(ret, TC_ACT_GOTO_CHAIN)) {
            tcf_chain* chain = smp_load_acquire(&a->goto_chain);
            if (!chain) {
                if (net_ratelimit())
                    pr_warn("can't go to NULL chain!\n");
                return TC_ACT_DROP;
            }
            res->goto_tp = smp_load_acquire(&chain->filter_chain);
            return ret;
        }
        if (ret != TC_ACT_PIPE)
            return ret;
    }
    return TC_ACT_PIPE;
}

// ---- lists ----

void tcf_idr_publish(tc_action** actions)
{
    for (int i = 0; i < TCA_ACT_SLOTS; i++) {
        tc_action* a = actions[i];
        if (!a)
            continue;
        tcf_action_idr* idr_table = a->idr_table;
        mutex_guard g(&idr_table->lock);
        // An existing instance is already the entry; a new one replaces its placeholder.
        idr_replace(&idr_table->action_idr, a, a->index);
    }
}

int tcf_action_release_all(tc_action** actions, int bind)
{
    int ret = 0;
    for (int i = 0; i < TCA_ACT_SLOTS; i++) {
        tc_action* a = actions[i];
        if (!a)
            break;
        actions[i] = nullptr;
        const tc_action_ops* ops = a->ops;
        ret = __tcf_idr_release(a, bind, true);
        if (ret == ACTION_FREED)
            module_put(ops->owner);
        else if (ret < 0)
            return ret;
    }
    return ret;
}

void tcf_action_drop_refs(tc_action** actions)
{
    for (int i = 0; i < TCA_ACT_SLOTS; i++) {
        tc_action* a = actions[i];
        if (!a)
            continue;
        const tc_action_ops* ops = a->ops;
        if (tcf_action_drop_ref(a, false) == ACTION_FREED)
            module_put(ops->owner);
    }
}

size_t tcf_action_msg_size(const tc_action* a)
{
    size_t size = TC_ACT_MSG_BASE_SIZE;
    const tc_action_cookie* c = smp_load_acquire(&a->cookie);
    if (c)
        size += size_t(nla_round(int(c->len) + NLA_HEADER_SIZE));
    if (a->ops->fill_size)
        size += a->ops->fill_size(a);
    return size;
}

namespace {

constexpr nla_policy_entry tcf_action_policy[TCA_ACT_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_STRING),
    nla_policy_of(NLA_KIND_NESTED),
    nla_policy_of(NLA_KIND_U32),
    {},
    {},
    nla_policy_of(NLA_KIND_BINARY, TC_COOKIE_MAX_SIZE),
    {},
};

tc_action_cookie* cookie_from_attr(const nla_header* attr)
{
    auto* c = static_cast<tc_action_cookie*>(kzalloc(sizeof(tc_action_cookie), GFP_KERNEL));
    if (!c)
        return nullptr;
    const int len = nla_payload_len(attr);
    c->data = static_cast<u8*>(kmemdup(nla_payload(attr), size_t(len > 0 ? len : 0), GFP_KERNEL));
    if (!c->data) {
        kfree(c);
        return nullptr;
    }
    c->len = u32(len);
    return c;
}

// One action of a list; *created tells whether init made a new instance.
tc_action* create_one(net_namespace* net, tcf_proto* tp, nla_header* nla, nla_header* est, const char* name,
                      int ovr, int bind, bool rtnl_held, nl_ext_ack* extack, bool* created)
{
    char act_name[TC_ACT_KIND_SIZE];
    nla_header* tb[TCA_ACT_MAX + 1] = {};
    tc_action_cookie* cookie = nullptr;
    nla_header* options = nla;
    *created = false;
    if (name) {
        if (strlen(name) >= TC_ACT_KIND_SIZE) {
            nl_set_err_msg(extack, "TC action name too long");
            return static_cast<tc_action*>(ERR_PTR(-EINVAL));
        }
        (void)strscpy(act_name, name, sizeof(act_name));
    } else {
        int err = nla_parse_nest_liberal(tb, TCA_ACT_MAX, nla, tcf_action_policy, extack);
        if (err < 0)
            return static_cast<tc_action*>(ERR_PTR(err));
        if (!tb[TCA_ACT_KIND]) {
            nl_set_err_msg(extack, "TC action kind must be specified");
            return static_cast<tc_action*>(ERR_PTR(-EINVAL));
        }
        if (nla_strlcpy(act_name, tb[TCA_ACT_KIND], sizeof(act_name)) >= sizeof(act_name)) {
            nl_set_err_msg(extack, "TC action name too long");
            return static_cast<tc_action*>(ERR_PTR(-EINVAL));
        }
        if (tb[TCA_ACT_COOKIE]) {
            cookie = cookie_from_attr(tb[TCA_ACT_COOKIE]);
            if (!cookie) {
                nl_set_err_msg(extack, "No memory to generate TC cookie");
                return static_cast<tc_action*>(ERR_PTR(-ENOMEM));
            }
        }
        options = tb[TCA_ACT_OPTIONS];
    }
    const tc_action_ops* ops = tcf_ops_find_by_name(act_name);
    if (!ops) {
        if (rtnl_held)
            rtnl_unlock();
        (void)request_module("act_%s", act_name);
        if (rtnl_held)
            rtnl_lock();
        ops = tcf_ops_find_by_name(act_name);
        cookie_free_now(cookie);
        if (ops) {
            // The kind came while the lock was dropped: replay the whole request.
            tcf_ops_put(ops);
            return static_cast<tc_action*>(ERR_PTR(-EAGAIN));
        }
        nl_set_err_msg(extack, "Failed to load TC action module");
        return static_cast<tc_action*>(ERR_PTR(-ENOENT));
    }
    tc_action* a = nullptr;
    int err = ops->init(net, options, est, &a, ovr, bind, rtnl_held, tp, extack);
    if (err < 0) {
        tcf_ops_put(ops);
        cookie_free_now(cookie);
        return static_cast<tc_action*>(ERR_PTR(err));
    }
    if (!name && cookie) {
        tc_action_cookie* old = xchg(&a->cookie, cookie);
        tcf_cookie_free_deferred(old);
    }
    if (err != ACTION_NEW)
        tcf_ops_put(ops);
    else
        *created = true;
    // A new unbound instance of a replace request outlives the request's own reference.
    if (err == ACTION_NEW && !bind && ovr)
        atomic_set(&a->refcnt, 2);
    return a;
}

}  // namespace

tc_action* tcf_action_create_one(net_namespace* net, tcf_proto* tp, nla_header* nla, nla_header* est,
                                 const char* name, int ovr, int bind, bool rtnl_held, nl_ext_ack* extack)
{
    bool created;
    return create_one(net, tp, nla, est, name, ovr, bind, rtnl_held, extack, &created);
}

int tcf_action_create_list(net_namespace* net, tcf_proto* tp, nla_header* nla, nla_header* est, const char* name,
                           int ovr, int bind, tc_action** actions, size_t* attr_size, bool rtnl_held,
                           nl_ext_ack* extack)
{
    nla_header* tb[TCA_ACT_SLOTS + 1] = {};
    int err = nla_parse_nest_liberal(tb, TCA_ACT_SLOTS, nla, nullptr, extack);
    if (err < 0)
        return err;
    // 64-bit: 32 kinds' fill sizes must not wrap on the 32-bit board.
    u64 size = 0;
    bool created[TCA_ACT_SLOTS] = {};
    int i;
    for (i = 1; i <= TCA_ACT_SLOTS && tb[i]; i++) {
        tc_action* a = create_one(net, tp, tb[i], est, name, ovr, bind, rtnl_held, extack, &created[i - 1]);
        if (IS_ERR(a)) {
            err = int(PTR_ERR(a));
            goto err;
        }
        a->order = u32(i);
        size += tcf_action_msg_size(a);
        actions[i - 1] = a;
    }
    tcf_idr_publish(actions);
    size += TC_ACT_LIST_OVERHEAD;
    *attr_size = size > 0xFFFFFFFFull ? size_t(0xFFFFFFFFu) : size_t(size);
    return i - 1;
err:
    // A new instance of a replace request carries the extra reference its caller would drop
    // after success; it is unpublished, so drop that reference here or it keeps its index.
    for (int k = 0; k < TCA_ACT_SLOTS && actions[k]; k++) {
        if (created[k] && !bind && ovr)
            atomic_dec(&actions[k]->refcnt);
    }
    tcf_action_release_all(actions, bind);
    return err;
}

// ---- dumps ----

int tcf_action_put_stats(skbuff* skb, tc_action* a, bool compat)
{
    if (!a)
        return -1;
    gnet_dump d;
    int err;
    if (compat) {
        if (a->type != TCA_ACT_COMPAT_TYPE)
            return 0;
        err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &a->lock, &d, TCA_PAD);
    } else {
        err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &a->lock, &d, TCA_ACT_PAD);
    }
    if (err < 0)
        return -1;
    if (gnet_stats_copy_basic(nullptr, &d, a->cpu_bstats, &a->bstats) < 0 ||
        gnet_stats_copy_basic_hw(nullptr, &d, a->cpu_hw_bstats, &a->hw_bstats) < 0 ||
        gnet_stats_copy_rate_est(&d, &a->rate_est) < 0 ||
        gnet_stats_copy_queue(&d, a->cpu_qstats, &a->qstats, a->qstats.qlen) < 0)
        return -1;
    if (gnet_stats_finish_copy(&d) < 0)
        return -1;
    return 0;
}

int tcf_action_dump_options(skbuff* skb, tc_action* a, int bind, int ref)
{
    return a->ops->dump(skb, a, bind, ref);
}

int tcf_action_dump_1(skbuff* skb, tc_action* a, int bind, int ref)
{
    const unsigned start = skb->len;
    int err = -EINVAL;
    nla_header* nest;
    if (nla_put_text(skb, TCA_ACT_KIND, a->ops->kind))
        goto fail;
    if (tcf_action_put_stats(skb, a, false))
        goto fail;
    {
        const tc_action_cookie* c = smp_load_acquire(&a->cookie);
        if (c && nla_put(skb, TCA_ACT_COOKIE, int(c->len), c->data))
            goto fail;
    }
    nest = nla_nest_open(skb, TCA_ACT_OPTIONS);
    if (!nest)
        goto fail;
    err = tcf_action_dump_options(skb, a, bind, ref);
    if (err > 0) {
        nla_nest_close(skb, nest);
        return err;
    }
fail:
    skb_trim(skb, start);
    return -1;
}

int tcf_action_dump_list(skbuff* skb, tc_action** actions, int bind, int ref)
{
    for (int i = 0; i < TCA_ACT_SLOTS && actions[i]; i++) {
        nla_header* nest = nla_nest_open(skb, i + 1);
        if (!nest)
            return -EINVAL;
        int err = tcf_action_dump_1(skb, actions[i], bind, ref);
        if (err < 0) {
            nla_nest_drop(skb, nest);
            return err;
        }
        nla_nest_close(skb, nest);
    }
    return 0;
}

unsigned tcf_action_flow_entries(const tc_action* a)
{
    if (a->ops->id != ACT_TYPE_PACKET_EDIT || !a->ops->flow_params)
        return 1;
    tc_action_flow_params p{};
    spin_lock_bh_guard g(const_cast<spinlock*>(&a->lock));
    a->ops->flow_params(a, &p);
    return p.packet_edit.nkeys;
}

// ---- counters the kinds' act updates ----

void tcf_action_mark_used(tc_action_times* tm)
{
    const unsigned long now = jiffies;
    if (tm->last_used != now)
        tm->last_used = now;
    if (!tm->first_used)
        tm->first_used = now;
}

void tcf_action_count_packet(tc_action* a, const skbuff* skb)
{
    if (a->cpu_bstats) {
        gnet_stats_basic_cpu* c = this_cpu_ptr(a->cpu_bstats);
        c->bstats.bytes += skb->len;
        c->bstats.packets++;
        return;
    }
    spin_lock_bh_guard g(&a->lock);
    a->bstats.bytes += skb->len;
    a->bstats.packets++;
}

void tcf_action_count_drop(tc_action* a)
{
    if (a->cpu_qstats) {
        this_cpu_ptr(a->cpu_qstats)->drops++;
        return;
    }
    spin_lock_bh_guard g(&a->lock);
    a->qstats.drops++;
}

void tcf_action_count_overlimit(tc_action* a)
{
    if (a->cpu_qstats) {
        this_cpu_ptr(a->cpu_qstats)->overlimits++;
        return;
    }
    spin_lock_bh_guard g(&a->lock);
    a->qstats.overlimits++;
}

}  // namespace varnu
