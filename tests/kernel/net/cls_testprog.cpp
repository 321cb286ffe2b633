// The "testprog" classifier kind (see cls_testprog.h). An instance holds at most one filter,
// its program and class id in one record that a change replaces whole: classification reads
// the record once under RCU, and the old one (with its program reference) is freed on the
// filter workqueue after a grace period.
#include "cls_testprog.h"

#include <net/filter_packet.h>
#include <net/netlink.h>
#include <net/xdp.h>
#include <uapi/varnu/pkt_sched.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Lets a BPF program judge each packet and turns its return code into a classifier answer.
// tp->root points straight at the one testprog_filter, and null there means the instance is empty,
// which the readers check for. testprog_change takes the program reference, fills a new record,
// swaps it in and hands the old one to retire; delete and destroy swap in null instead. The swap
// reads and then stores the root without a lock, so callers must run these operations one at a
// time. testprog_verdict keeps no state of the instance and can be called without one.
constexpr u32 TESTPROG_HANDLE = 1;  // the one filter an instance can hold

struct testprog_filter {
    bpf_prog* prog;
    u32 classid;
    rcu_work_item rwork;
};

constexpr nla_policy_entry testprog_policy[TCA_TESTPROG_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32),
};

testprog_filter* filter_of(const tcf_proto* tp) { return static_cast<testprog_filter*>(rcu_dereference(tp->root)); }

// Drops the program reference that testprog_change took for this record, so it must run once per
// record and after the last reader.
void testprog_free(testprog_filter* f)
{
    bpf_prog_put(f->prog);
    kfree(f);
}

void testprog_free_work(work_item* w) { testprog_free(container_of(to_rcu_work(w), &testprog_filter::rwork)); }

// Accepts null, so a first change and the destruction of an empty instance need no test of their
// own. The record must already be out of tp->root, or new readers could find it after the grace
// period.
void retire(testprog_filter* f)
{
    if (f)
        tcf_queue_work(&f->rwork, testprog_free_work);
}

int testprog_classify(skbuff* skb, const tcf_proto* tp, tcf_result* res)
{
    testprog_filter* f = filter_of(tp);
    if (!f)
        return TC_ACT_NONE;
    const int verdict = testprog_verdict(skb, f->prog);
    // The class id goes out only with an accepting verdict; for other codes res stays as the
    // caller passed it.
    if (verdict == TC_ACT_OK) {
        res->classid = f->classid;
        res->cls = 0;
    }
    return verdict;
}

// Nothing to allocate: the instance counts as empty as long as its root is null.
int testprog_init(tcf_proto*) { return 0; }

void testprog_destroy(tcf_proto* tp, bool, nl_ext_ack*)
{
    testprog_filter* f = filter_of(tp);
    rcu_assign_pointer(tp->root, static_cast<void*>(nullptr));
    retire(f);
}

void* testprog_get(tcf_proto* tp, u32 handle) { return handle == TESTPROG_HANDLE ? filter_of(tp) : nullptr; }

int testprog_change(net_namespace*, skbuff*, tcf_proto* tp, unsigned long, u32 handle, nla_header** tca, void** arg,
                    bool, bool, nl_ext_ack* extack)
{
    if (handle && handle != TESTPROG_HANDLE) {
        nl_set_err_msg(extack, "testprog: an instance holds filter 1 only");
        return -EINVAL;
    }
    // A null *arg asks for a new filter, which is refused while one exists; to replace it the
    // caller passes the record that testprog_get returned.
    if (!*arg && filter_of(tp))
        return -EEXIST;
    if (!tca[TCA_OPTIONS]) {
        nl_set_err_msg(extack, "testprog: options missing");
        return -EINVAL;
    }
    nla_header* tb[TCA_TESTPROG_MAX + 1];
    int err = nla_parse_nest_liberal(tb, TCA_TESTPROG_MAX, tca[TCA_OPTIONS], testprog_policy, extack);
    if (err)
        return err;
    if (!tb[TCA_TESTPROG_FD]) {
        nl_set_err_msg(extack, "testprog: no program descriptor");
        return -EINVAL;
    }
    // From here on a program reference is held, so a later failure has to put it. A replacement
    // must name its program again, even to change the class id alone.
    bpf_prog* prog = bpf_prog_get_type_dev(int(nla_read_u32(tb[TCA_TESTPROG_FD])), BPF_PROGTYPE_TC_CLASSIFIER, false);
    if (IS_ERR(prog)) {
        nl_set_err_msg(extack, "testprog: not a classifier program");
        return int(PTR_ERR(prog));
    }
    auto* f = static_cast<testprog_filter*>(kzalloc(sizeof(testprog_filter), GFP_KERNEL));
    if (!f) {
        bpf_prog_put(prog);
        return -ENOBUFS;
    }
    f->prog = prog;
    // Not inherited on replacement: without the attribute, a filter that had class id 5 goes back
    // to 0.
    f->classid = tb[TCA_TESTPROG_CLASSID] ? nla_read_u32(tb[TCA_TESTPROG_CLASSID]) : 0;
    testprog_filter* old = filter_of(tp);
    rcu_assign_pointer(tp->root, static_cast<void*>(f));
    retire(old);
    *arg = f;
    return 0;
}

int testprog_delete(tcf_proto* tp, void* arg, bool* last, bool, nl_ext_ack*)
{
    rcu_assign_pointer(tp->root, static_cast<void*>(nullptr));
    retire(static_cast<testprog_filter*>(arg));
    *last = true;
    return 0;
}

bool testprog_delete_empty(tcf_proto* tp)
{
    if (filter_of(tp))
        return false;
    tp->deleting = true;
    return true;
}

// The single filter is number 0 of the walk: with count 0 and skip 1 it is only counted, and fn is
// not called.
void testprog_walk(tcf_proto* tp, tcf_walk_state* arg, bool)
{
    testprog_filter* f = filter_of(tp);
    if (!f)
        return;
    if (arg->count < arg->skip) {
        arg->count++;
        return;
    }
    if (arg->fn(tp, f, arg) < 0) {
        arg->stop = 1;
        return;
    }
    arg->count++;
}

int testprog_dump(net_namespace*, tcf_proto*, void* fh, skbuff* skb, tcmsg* t, bool)
{
    auto* f = static_cast<testprog_filter*>(fh);
    if (!f)
        return int(skb->len);
    t->tcm_handle = TESTPROG_HANDLE;
    nla_header* nest = nla_nest_open(skb, TCA_OPTIONS);
    if (!nest)
        return -1;
    // Reports the program's id and not the descriptor it was set with, since a descriptor means
    // something only in the process that holds it.
    if (nla_put_word(skb, TCA_TESTPROG_CLASSID, f->classid) || nla_put_word(skb, TCA_TESTPROG_ID, f->prog->aux->id)) {
        nla_nest_drop(skb, nest);
        return -1;
    }
    nla_nest_close(skb, nest);
    return int(skb->len);
}

}  // namespace

int testprog_verdict(skbuff* skb, const bpf_prog* prog)
{
    // The program reads the packet through data and data end, kept in the control block.
    bpf_compute_data_pointers(skb);
    // The cast lets a program's 0xffffffff compare as -1. Codes without a case below, such as
    // TC_ACT_PIPE, end as TC_ACT_NONE, the same answer as an empty instance gives.
    const int code = int(bpf_prog_run(prog, skb));
    switch (code) {
    case TC_ACT_OK:
    case TC_ACT_DROP:
    case TC_ACT_STOLEN:
    case TC_ACT_QUEUED:
    case TC_ACT_TRAP: return code;
    case TC_ACT_REDIRECT: {
        // The discipline frees a packet a filter took, so the redirect sends a copy of it.
        skbuff* copy = skb_clone(skb, GFP_ATOMIC);
        // Without a copy there is nothing to send, so the answer is a drop. Once a copy exists the
        // answer is STOLEN, whether or not the redirect succeeds.
        if (!copy)
            return TC_ACT_DROP;
        (void)skb_run_pending_redirect(copy);
        return TC_ACT_STOLEN;
    }
    default: return TC_ACT_NONE;
    }
}

tcf_proto_ops testprog_ops = {
    .kind = "testprog",
    .classify = testprog_classify,
    .init = testprog_init,
    .destroy = testprog_destroy,
    .get = testprog_get,
    .change = testprog_change,
    .del = testprog_delete,
    .delete_empty = testprog_delete_empty,
    .walk = testprog_walk,
    .dump = testprog_dump,
    .owner = THIS_MODULE,
};

// Must succeed before an instance of kind "testprog" can be created by name.
int testprog_register() { return register_tcf_proto_ops(&testprog_ops); }

void testprog_unregister() { (void)unregister_tcf_proto_ops(&testprog_ops); }

}  // namespace varnu
