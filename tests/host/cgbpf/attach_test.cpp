// Programs attached to control groups, over the real cgroup core: the attach rules of the
// three modes, the effective arrays of a subtree and of groups made later, detach and query,
// the verdicts of the run functions, the failure paths, and the release of a removed group
// with the sockets that still remember it.
#include "../cgroup/cgroup_fixture.h"

#include <host_alloc.h>
#include <host_bpf_env.h>
#include <host_uaccess.h>

#include <initializer_list>
#include <vector>

#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/preempt.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>

#include "../../../kernel/bpf/syscall.h"

namespace varnu::cgroup_test {
namespace {

constexpr u32 NONE = 0, OVERRIDE = CG_ATTACH_F_OVERRIDE, MULTI = CG_ATTACH_F_MULTI;
constexpr u32 T = CG_ATTACH_SOCK_CREATE;

struct cgbpf : cgroup_fixture {
    std::vector<bpf_prog*> progs;  // one reference each, dropped at the end

    static void SetUpTestSuite()
    {
        host::host_bpf_env_once();
        cgroup_fixture::SetUpTestSuite();
    }

    void TearDown() override
    {
        // Whatever a case left attached goes with its groups; the root's must go by hand.
        for (u32 type = 0; type < ATTACH_TYPE_COUNT; type++)
            while (detach_first(root(), type))
                ;
        cgroup_fixture::TearDown();
        for (bpf_prog* p : progs)
            bpf_prog_put(p);
        progs.clear();
        settle();
        EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key), 0) << "programs left counted";
    }

    static bool detach_first(cgroup* cgrp, u32 type)
    {
        list_head* l = &cgrp->bpf.progs[type];
        if (list_empty(l))
            return false;
        return cgroup_bpf_detach(cgrp, list_first_entry(l, &cgroup_prog_entry::node)->prog, type) == 0;
    }

    // A program of `type` made of `insns`, with an id.
    bpf_prog* prog_of(std::initializer_list<bpf_insn> insns, u32 type)
    {
        bpf_prog* p = bpf_prog_alloc(bpf_prog_size(u32(insns.size())), 0);
        EXPECT_NE(p, nullptr);
        p->type = type;
        p->len = u32(insns.size());
        u32 i = 0;
        for (const bpf_insn& insn : insns)
            p->insns[i++] = insn;
        int err = 0;
        p = bpf_prog_select_runtime(p, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(bpf_id_alloc(&bpf_prog_ids, &bpf_prog_ids_lock, p, &p->aux->id), 0);
        progs.push_back(p);
        return p;
    }

    // One that returns `ret`.
    bpf_prog* prog(u32 ret, u32 type = BPF_PROGTYPE_CGROUP_SOCK)
    {
        return prog_of({bpf_asm::mov64_imm(BPF_R0, s32(ret)), bpf_asm::exit()}, type);
    }

    // Attach with a reference of the group's own, as the system call hands it over.
    static int attach(cgroup* cgrp, bpf_prog* p, u32 flags, u32 type = T)
    {
        bpf_prog* ref = bpf_prog_inc(p);
        int err = cgroup_bpf_attach(cgrp, ref, type, flags);
        if (err)
            bpf_prog_put(ref);
        return err;
    }

    static std::vector<bpf_prog*> effective(cgroup* cgrp, u32 type = T)
    {
        std::vector<bpf_prog*> out;
        rcu_read_lock();
        bpf_prog_run_array* a = cgroup_bpf_effective(cgrp, type);
        for (bpf_prog_array_item* i = a ? a->items : nullptr; i && i->prog; i++)
            out.push_back(i->prog);
        rcu_read_unlock();
        return out;
    }

    struct query_result {
        int ret;
        u32 flags;
        u32 cnt;
        std::vector<u32> ids;
    };
    static query_result query(cgroup* cgrp, u32 capacity, bool eff = false, u32 type = T)
    {
        std::vector<u32> ids(capacity + 1, 0xdeadbeef);
        ::bpf_attr a{};
        a.query.attach_type = type;
        a.query.query_flags = eff ? CG_QUERY_F_EFFECTIVE : 0;
        a.query.attach_flags = 0x55;
        a.query.prog_ids = u64(uintptr_t(ids.data()));
        a.query.prog_cnt = capacity;
        ::bpf_attr out = a;
        int ret = cgroup_bpf_query(cgrp, &a, &out);
        return {ret, out.query.attach_flags, out.query.prog_cnt, ids};
    }

    static u32 id(bpf_prog* p) { return p->aux->id; }
    static int refs(bpf_prog* p) { return atomic_read(&p->aux->refcnt); }
};

using progv = std::vector<bpf_prog*>;

TEST_F(cgbpf, the_parent_mode_decides_whether_a_child_may_attach)
{
    struct {
        const char* what;
        u32 parent_flags;
        u32 child_flags;
        int want;
    } cases[] = {
        {"flags 0 on the parent: final", NONE, NONE, -EPERM},
        {"flags 0 on the parent refuse multi too", NONE, MULTI, -EPERM},
        {"override lets the child replace", OVERRIDE, NONE, 0},
        {"multi lets the child add", MULTI, OVERRIDE, 0},
        {"both flags are invalid", MULTI, OVERRIDE | MULTI, -EINVAL},
    };
    for (auto& c : cases) {
        cgroup* a = mkdir(root(), "a");
        cgroup* b = a ? mkdir(a, "b") : nullptr;
        ASSERT_TRUE(b);
        bpf_prog* pa = prog(1);
        bpf_prog* pb = prog(1);
        ASSERT_EQ(attach(a, pa, c.parent_flags), 0) << c.what;
        EXPECT_EQ(attach(b, pb, c.child_flags), c.want) << c.what;
        if (c.want == 0) {
            progv want = c.parent_flags & MULTI ? progv{pb, pa} : progv{pb};
            EXPECT_EQ(effective(b), want) << c.what;
        } else {
            EXPECT_EQ(effective(b), progv{pa}) << c.what << ": the refused attach changed the child";
            EXPECT_EQ(refs(pb), 1) << c.what;
        }
        EXPECT_EQ(effective(a), progv{pa}) << c.what;
        ASSERT_EQ(rmdir(b), 0);
        ASSERT_EQ(rmdir(a), 0);
        settle();
    }
}

TEST_F(cgbpf, the_mode_of_a_group_is_fixed_until_its_list_is_empty)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    bpf_prog* p1 = prog(1);
    bpf_prog* p2 = prog(1);
    ASSERT_EQ(attach(a, p1, NONE), 0);
    EXPECT_EQ(attach(a, p2, MULTI), -EPERM);
    EXPECT_EQ(attach(a, p2, OVERRIDE), -EPERM);
    // Same flags: the program is replaced and the old one's reference dropped.
    EXPECT_EQ(attach(a, p2, NONE), 0);
    EXPECT_EQ(effective(a), progv{p2});
    EXPECT_EQ(refs(p1), 1);
    EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key), 1);
    // Replacing a program by itself keeps exactly one reference for the group.
    EXPECT_EQ(attach(a, p2, NONE), 0);
    EXPECT_EQ(refs(p2), 2);
    ASSERT_EQ(cgroup_bpf_detach(a, nullptr, T), 0);
    EXPECT_EQ(query(a, 0).flags, 0u);
    EXPECT_EQ(attach(a, p1, MULTI), 0) << "an empty list takes a new mode";
}

TEST_F(cgbpf, effective_order_follows_the_nearest_multi_ancestors)
{
    // a: multi P1, P2; b: override P3; c: multi P4; d: override P5; e: flags 0, P6.
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = b ? mkdir(b, "c") : nullptr;
    cgroup* d = c ? mkdir(c, "d") : nullptr;
    cgroup* e = d ? mkdir(d, "e") : nullptr;
    ASSERT_TRUE(e);
    bpf_prog* p[7];
    for (int i = 1; i <= 6; i++)
        p[i] = prog(1);
    ASSERT_EQ(attach(a, p[1], MULTI), 0);
    ASSERT_EQ(attach(a, p[2], MULTI), 0);
    ASSERT_EQ(attach(b, p[3], OVERRIDE), 0);
    ASSERT_EQ(attach(c, p[4], MULTI), 0);
    ASSERT_EQ(attach(d, p[5], OVERRIDE), 0);
    ASSERT_EQ(attach(e, p[6], NONE), 0);
    EXPECT_EQ(effective(e), (progv{p[6], p[4], p[1], p[2]}));
    EXPECT_EQ(effective(d), (progv{p[5], p[4], p[1], p[2]}));
    EXPECT_EQ(effective(b), (progv{p[3], p[1], p[2]}));
    // Detaching in the middle recomputes the whole subtree below.
    ASSERT_EQ(cgroup_bpf_detach(c, p[4], T), 0);
    EXPECT_EQ(effective(e), (progv{p[6], p[1], p[2]}));
    const query_result q = query(e, 8, true);
    EXPECT_EQ(q.ret, 0);
    EXPECT_EQ(q.cnt, 3u);
    EXPECT_EQ(q.ids[0], id(p[6]));
    EXPECT_EQ(q.ids[1], id(p[1]));
    EXPECT_EQ(q.ids[2], id(p[2]));
}

TEST_F(cgbpf, a_group_made_later_inherits_and_runs_its_own_programs_first)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    bpf_prog* pa = prog(1);
    bpf_prog* pb = prog(1);
    ASSERT_EQ(attach(a, pa, MULTI), 0);
    cgroup* b = mkdir(a, "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(effective(b), progv{pa});
    ASSERT_EQ(attach(b, pb, NONE), 0);
    EXPECT_EQ(effective(b), (progv{pb, pa}));
    // Other types were set up empty.
    EXPECT_TRUE(cgroup_bpf_prog_array_empty(b, CG_ATTACH_BIND4));
}

TEST_F(cgbpf, multi_mode_limits_and_duplicates)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    for (u32 i = 0; i < CG_BPF_MAX_PROGS; i++)
        ASSERT_EQ(attach(a, prog(1), MULTI), 0) << i;
    bpf_prog* extra = prog(1);
    EXPECT_EQ(attach(a, extra, MULTI), -E2BIG);
    EXPECT_EQ(refs(extra), 1);
    EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key), int(CG_BPF_MAX_PROGS));
    ASSERT_EQ(cgroup_bpf_detach(a, progs[0], T), 0);
    EXPECT_EQ(attach(a, progs[1], MULTI), -EINVAL) << "the same program twice";
    EXPECT_EQ(attach(a, extra, MULTI), 0) << "a free slot again";
    EXPECT_EQ(effective(a).size(), size_t(CG_BPF_MAX_PROGS));
    EXPECT_EQ(effective(a).back(), extra);
}

TEST_F(cgbpf, detach_by_mode)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(root(), "b") : nullptr;
    ASSERT_TRUE(b);
    bpf_prog* p1 = prog(1);
    bpf_prog* p2 = prog(1);
    EXPECT_EQ(cgroup_bpf_detach(a, nullptr, T), -ENOENT) << "nothing attached";
    EXPECT_EQ(cgroup_bpf_detach(a, p1, T), -ENOENT) << "nothing attached";
    // Override mode: whatever is attached goes, whatever was named.
    ASSERT_EQ(attach(a, p1, OVERRIDE), 0);
    EXPECT_EQ(cgroup_bpf_detach(a, p2, T), 0);
    EXPECT_EQ(refs(p1), 1);
    EXPECT_EQ(query(a, 0).flags, 0u) << "flags back to 0 with the last program";
    // Multi mode names the program.
    ASSERT_EQ(attach(b, p1, MULTI), 0);
    ASSERT_EQ(attach(b, p2, MULTI), 0);
    EXPECT_EQ(cgroup_bpf_detach(b, nullptr, T), -EINVAL);
    EXPECT_EQ(cgroup_bpf_detach(b, prog(1), T), -ENOENT);
    EXPECT_EQ(cgroup_bpf_detach(b, p2, T), 0);
    EXPECT_EQ(effective(b), progv{p1});
    EXPECT_EQ(query(b, 0).flags, MULTI);
    EXPECT_EQ(cgroup_bpf_detach(b, p1, T), 0);
    EXPECT_EQ(query(b, 0).flags, 0u);
    EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key), 0);
}

TEST_F(cgbpf, query_reports_flags_count_and_as_many_ids_as_fit)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    bpf_prog* p1 = prog(1);
    bpf_prog* p2 = prog(1);
    ASSERT_EQ(attach(a, p1, MULTI), 0);
    ASSERT_EQ(attach(a, p2, MULTI), 0);

    query_result q = query(a, 0);
    EXPECT_EQ(q.ret, 0);
    EXPECT_EQ(q.flags, MULTI);
    EXPECT_EQ(q.cnt, 2u);
    EXPECT_EQ(q.ids[0], 0xdeadbeefu) << "capacity 0 writes no id";

    q = query(a, 1);
    EXPECT_EQ(q.ret, -ENOSPC);
    EXPECT_EQ(q.ids[0], id(p1));
    EXPECT_EQ(q.ids[1], 0xdeadbeefu);

    q = query(a, 2);
    EXPECT_EQ(q.ret, 0);
    EXPECT_EQ(q.ids[0], id(p1));
    EXPECT_EQ(q.ids[1], id(p2));

    cgroup* b = mkdir(a, "b");
    ASSERT_TRUE(b);
    q = query(b, 4);
    EXPECT_EQ(q.cnt, 0u) << "attached list of the child";
    EXPECT_EQ(q.flags, 0u);
    q = query(b, 1, true);
    EXPECT_EQ(q.cnt, 2u) << "effective: the parent's";
    EXPECT_EQ(q.ret, -ENOSPC);
    EXPECT_EQ(q.ids[0], id(p1));

    // An id array that cannot be written is a fault; so is a record that cannot be.
    u32 ids[2];
    ::bpf_attr in{};
    in.query.attach_type = T;
    in.query.prog_cnt = 2;
    in.query.prog_ids = u64(uintptr_t(ids));
    ::bpf_attr out = in;
    {
        host::fault_window w(ids, sizeof(ids));
        EXPECT_EQ(cgroup_bpf_query(a, &in, &out), -EFAULT);
    }
    {
        host::fault_window w(&out, sizeof(out));
        EXPECT_EQ(cgroup_bpf_query(a, &in, &out), -EFAULT);
    }
}

TEST_F(cgbpf, out_of_memory_leaves_everything_as_it_was)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    ASSERT_TRUE(b);
    bpf_prog* p1 = prog(1);
    bpf_prog* p2 = prog(1);
    ASSERT_EQ(attach(a, p1, MULTI), 0);
    // The entry, then each group's array: every step fails in turn until none is left.
    long step = 0;
    for (;; step++) {
        host::alloc_fail_after = step;
        int err = attach(a, p2, MULTI);
        host::alloc_fail_after = -1;
        if (err == 0)
            break;
        ASSERT_EQ(err, -ENOMEM) << step;
        EXPECT_EQ(effective(a), progv{p1}) << step;
        EXPECT_EQ(effective(b), progv{p1}) << step;
        EXPECT_EQ(query(a, 0).cnt, 1u) << step;
        EXPECT_EQ(refs(p2), 1) << step;
        EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key), 1) << step;
    }
    EXPECT_EQ(step, 3);
    EXPECT_EQ(effective(b), (progv{p1, p2}));
    // Detach recomputes too: nothing moves when it cannot.
    host::alloc_fail_after = 1;
    int err = cgroup_bpf_detach(a, p2, T);
    host::alloc_fail_after = -1;
    EXPECT_EQ(err, -ENOMEM);
    EXPECT_EQ(effective(a), (progv{p1, p2}));
    EXPECT_EQ(effective(b), (progv{p1, p2}));
    EXPECT_EQ(refs(p2), 2);
    EXPECT_EQ(query(a, 2).ids[1], id(p2));
    // A group that cannot get its arrays is not made.
    host::alloc_fail_after = 0;
    int mk = 0;
    for (long step = 0; step < 40 && mk != -ENOMEM; step++) {
        host::alloc_fail_after = step;
        cgroup* c = mkdir(b, "c", &mk);
        host::alloc_fail_after = -1;
        if (c)
            ASSERT_EQ(rmdir(c), 0);
    }
    host::alloc_fail_after = -1;
    EXPECT_EQ(mk, -ENOMEM);
    settle();
    EXPECT_EQ(b->nr_descendants, 0);
}

// A socket record as the hooks read it.
struct test_sock {
    sock sk{};
    explicit test_sock(cgroup* cgrp, u16 family = AF_INET, u8 state = 1)
    {
        sk.sk_family = family;
        sk.sk_state = state;
        sk.sk_cgrp_data = u64(uintptr_t(cgrp));
    }
};

TEST_F(cgbpf, run_functions_turn_results_into_verdicts)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    test_sock s(a);
    EXPECT_EQ(__cgroup_bpf_run_filter_sk(&s.sk, T), 0) << "an empty array allows";
    ASSERT_EQ(attach(a, prog(1), MULTI), 0);
    EXPECT_EQ(__cgroup_bpf_run_filter_sk(&s.sk, T), 0);
    ASSERT_EQ(attach(a, prog(0), MULTI), 0);
    ASSERT_EQ(attach(a, prog(1), MULTI), 0);
    EXPECT_EQ(__cgroup_bpf_run_filter_sk(&s.sk, T), -EPERM) << "one program said no";
    // A socket outside IPv4 and IPv6 passes the address hooks without a run.
    bpf_prog* deny = prog(0, BPF_PROGTYPE_CGROUP_SOCK_ADDR);
    ASSERT_EQ(attach(a, deny, NONE, CG_ATTACH_BIND4), 0);
    test_sock unix_sock(a, AF_UNIX);
    EXPECT_EQ(__cgroup_bpf_run_filter_sock_addr(&unix_sock.sk, nullptr, CG_ATTACH_BIND4, nullptr), 0);
    EXPECT_EQ(__cgroup_bpf_run_filter_sock_addr(&s.sk, nullptr, CG_ATTACH_BIND4, nullptr), -EPERM);
    // A socket that remembers no group passes.
    test_sock orphan(nullptr);
    EXPECT_EQ(__cgroup_bpf_run_filter_sk(&orphan.sk, T), 0);
    EXPECT_EQ(__cgroup_bpf_run_filter_sock_addr(&orphan.sk, nullptr, CG_ATTACH_BIND4, nullptr), 0);
}

TEST_F(cgbpf, packet_verdicts_of_egress_and_ingress)
{
    struct {
        std::vector<u32> rets;
        int egress;
        int ingress;
    } cases[] = {
        {{}, 0, 0},
        {{1}, 0, 0},
        {{3}, 2, 0},  // 1 AND 3 is 1
        {{2}, 1, -EPERM},
        {{0}, -EPERM, -EPERM},
        {{1, 2}, 1, -EPERM},
        {{3, 1}, 2, 0},
    };
    for (auto& c : cases) {
        cgroup* a = mkdir(root(), "a");
        ASSERT_TRUE(a);
        for (u32 r : c.rets) {
            bpf_prog* p = prog(r, BPF_PROGTYPE_CGROUP_SKB);
            ASSERT_EQ(attach(a, p, MULTI, CG_ATTACH_EGRESS), 0);
            ASSERT_EQ(attach(a, p, MULTI, CG_ATTACH_INGRESS), 0);
        }
        test_sock s(a);
        alignas(8) u8 buf[128] = {};
        skbuff skb{};
        skb.head = buf;
        skb.data = buf + 40;  // the transport header; the network header 20 bytes before
        skb.hdr.net_off = 20;
        skb.len = 60;
        skb.tail = buf + 100;
        skb.end = buf + 128;
        sock* other = reinterpret_cast<sock*>(uintptr_t(0x1000));
        skb.sk = other;
        EXPECT_EQ(__cgroup_bpf_run_filter_skb(&s.sk, &skb, CG_ATTACH_EGRESS), c.egress) << c.rets.size();
        EXPECT_EQ(__cgroup_bpf_run_filter_skb(&s.sk, &skb, CG_ATTACH_INGRESS), c.ingress) << c.rets.size();
        // The packet is given back as it came.
        EXPECT_EQ(skb.data, buf + 40);
        EXPECT_EQ(skb.len, 60u);
        EXPECT_EQ(skb.sk, other);
        ASSERT_EQ(rmdir(a), 0);
        settle();
    }
    // Sockets that are no full sockets pass.
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    ASSERT_EQ(attach(a, prog(0, BPF_PROGTYPE_CGROUP_SKB), NONE, CG_ATTACH_EGRESS), 0);
    alignas(8) u8 buf[64] = {};
    skbuff skb{};
    skb.head = skb.data = buf;
    skb.len = 20;
    for (u8 state : {u8(6), u8(12)}) {
        test_sock s(a, AF_INET, state);
        EXPECT_EQ(__cgroup_bpf_run_filter_skb(&s.sk, &skb, CG_ATTACH_EGRESS), 0) << int(state);
    }
    test_sock s(a);
    EXPECT_EQ(__cgroup_bpf_run_filter_skb(&s.sk, &skb, CG_ATTACH_EGRESS), -EPERM);
    EXPECT_EQ(__cgroup_bpf_run_filter_skb(nullptr, &skb, CG_ATTACH_EGRESS), 0);
}

TEST_F(cgbpf, tcp_events_take_the_reply_of_the_socket_programs)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    test_sock s(a);
    EXPECT_EQ(tcp_sock_ops_call(&s.sk, TCP_SOCK_OPS_TIMEOUT_INIT), TCP_SOCK_OPS_NO_ANSWER) << "nothing attached";
    // A program that answers 42 to the event it is given.
    bpf_prog* answer = prog_of({bpf_asm::st_mem(BPF_SZ_W, BPF_R1, s16(offsetof(sock_ops_hook_state, reply)), 42),
                                bpf_asm::mov64_imm(BPF_R0, 1), bpf_asm::exit()},
                               BPF_PROGTYPE_SOCK_OPS);
    ASSERT_EQ(attach(a, answer, NONE, CG_ATTACH_SOCK_OPS), 0);
    EXPECT_EQ(tcp_sock_ops_call(&s.sk, TCP_SOCK_OPS_TIMEOUT_INIT), 42);
    // A refusal is no answer.
    ASSERT_EQ(attach(a, prog(0, BPF_PROGTYPE_SOCK_OPS), NONE, CG_ATTACH_SOCK_OPS), 0);
    EXPECT_EQ(tcp_sock_ops_call(&s.sk, TCP_SOCK_OPS_RWND_INIT), TCP_SOCK_OPS_NO_ANSWER);
}

TEST_F(cgbpf, device_programs_run_for_the_current_task_group)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    ASSERT_EQ(attach(a, prog(0, BPF_PROGTYPE_CGROUP_DEVICE), NONE, CG_ATTACH_DEVICE), 0);
    EXPECT_EQ(__cgroup_bpf_check_dev_permission(2, 1, 3, 2, CG_ATTACH_DEVICE), 0) << "the root has no program";
    ASSERT_EQ(cgroup_fixture::attach(a, current), 0);
    EXPECT_EQ(__cgroup_bpf_check_dev_permission(2, 1, 3, 2, CG_ATTACH_DEVICE), 1);
    ASSERT_EQ(cgroup_fixture::attach(root(), current), 0);
}

TEST_F(cgbpf, sockets_keep_a_removed_group_and_its_programs)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    bpf_prog* p = prog(0);
    ASSERT_EQ(attach(a, p, NONE), 0);
    ASSERT_EQ(cgroup_fixture::attach(a, current), 0);
    u64 listener = 0, child = 0;
    cgroup_sk_alloc(&listener);
    EXPECT_EQ(sock_cgroup_ptr(listener), a);
    child = listener;
    cgroup_sk_clone(&child);
    ASSERT_EQ(cgroup_fixture::attach(root(), current), 0);
    css_get(&a->self);  // keeps the record readable for the checks below
    ASSERT_EQ(rmdir(a), 0);
    settle();
    EXPECT_EQ(refs(p), 2) << "released while sockets remember the group";
    test_sock s(a);
    EXPECT_EQ(__cgroup_bpf_run_filter_sk(&s.sk, T), -EPERM) << "the removed group's programs still run";
    cgroup_sk_free(&listener);
    settle();
    EXPECT_EQ(refs(p), 2) << "the child still holds the group";
    cgroup_sk_free(&child);
    settle();
    EXPECT_EQ(refs(p), 1) << "the last socket let the programs go";
    EXPECT_EQ(static_key_count(&cgroup_bpf_enabled_key), 0);
    EXPECT_EQ(__cgroup_bpf_run_filter_sk(&s.sk, T), 0);
    cgroup_put(a);
    settle();
}

TEST_F(cgbpf, socket_group_record_edges)
{
    // The root: recorded, with its BPF count taken and given back.
    u64 rec = 0;
    cgroup_sk_alloc(&rec);
    EXPECT_EQ(sock_cgroup_ptr(rec), root());
    cgroup_sk_free(&rec);
    // From interrupt context nothing is recorded, and freeing touches nothing.
    rec = 0;
    preempt_count_add(HARDIRQ_OFFSET);
    cgroup_sk_alloc(&rec);
    preempt_count_sub(HARDIRQ_OFFSET);
    EXPECT_EQ(rec, 0u);
    cgroup_sk_free(&rec);
    cgroup_sk_clone(&rec);
    // A record marked as holding no reference is copied and freed without one.
    cgroup* a = mkdir(root(), "a");
    ASSERT_TRUE(a);
    const unsigned before = atomic_read(reinterpret_cast<atomic_t*>(&a->self.refcnt));
    rec = u64(uintptr_t(a)) | SOCK_CGROUP_NOREF;
    EXPECT_EQ(sock_cgroup_ptr(rec), a);
    cgroup_sk_clone(&rec);
    cgroup_sk_free(&rec);
    EXPECT_EQ(unsigned(atomic_read(reinterpret_cast<atomic_t*>(&a->self.refcnt))), before);
}

TEST_F(cgbpf, groups_by_path)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    ASSERT_TRUE(b);
    struct {
        const char* path;
        cgroup* want;
        int err;
    } cases[] = {
        {"/a/b", b, 0},
        {"a//b/", b, 0},
        {"/", root(), 0},
        {"/a/c", nullptr, -ENOENT},
        {"/a/cgroup.procs", nullptr, -ENOTDIR},
        {"/a/cgroup.procs/b", nullptr, -ENOENT},
    };
    for (auto& c : cases) {
        cgroup* got = cgroup_get_from_path(c.path);
        if (c.err) {
            EXPECT_EQ(IS_ERR(got) ? PTR_ERR(got) : 0, c.err) << c.path;
        } else {
            EXPECT_EQ(got, c.want) << c.path;
            if (!IS_ERR(got))
                cgroup_put(got);
        }
    }
}

}  // namespace
}  // namespace varnu::cgroup_test
