// The program behaviour of local-segment routes: a route request names a type-19 program by
// descriptor, the route reports and compares it by name, and each packet, advanced to its next
// segment, goes through the program, whose answer and whose edits of the header decide whether
// it is routed again, kept on the route the program chose, or dropped.
//
// The programs here are native functions in program records of their own: they call the
// helpers exactly as a loaded program's calls reach them, and may answer what no verifier would
// stop a program from answering.
#include <gtest/gtest.h>

#include "../fs_context/file_caches.h"
#include "sr_fixture.h"

#include <string>

#include <net/filter_route.h>
#include <uapi/varnu/bpf.h>
#include <uapi/varnu/seg6_local.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/sched.h>

namespace varnu::srtest {
namespace {

// The packet: an outer header, a header of two segments with segments left 1, 8 bytes.
constexpr u32 SRH_AT = 40;
constexpr u32 SEGS_END = SRH_AT + 8 + 32;

u32 answer_ok(const void*, const bpf_cell*) { return 0; }
u32 answer_drop(const void*, const bpf_cell*) { return 2; }
u32 answer_illegal(const void*, const bpf_cell*) { return 3; }
// Chooses the route itself, through a table that does not exist (the blackhole), and keeps
// it: routing the packet again would find sr0.
u32 answer_redirect(const void* ctx, const bpf_cell*)
{
    const u32 table = 4242;
    bpf_lwt_seg6_action(u64(uintptr_t(ctx)), SEG6_BEHAVIOUR_END_T, u64(uintptr_t(&table)), 4, 0);
    return 7;
}
// Grows the header by an 8-byte TLV that a PadN fills: still a header.
u32 grow_valid(const void* ctx, const bpf_cell*)
{
    const u8 pad[8] = {4, 6, 0, 0, 0, 0, 0, 0};
    const u64 c = u64(uintptr_t(ctx));
    if (bpf_lwt_seg6_adjust_srh(c, SEGS_END, 8, 0, 0) || bpf_lwt_seg6_store_bytes(c, SEGS_END, u64(uintptr_t(pad)), 8, 0))
        return 2;
    return 0;
}
// Grows it by 4 bytes: no length byte can describe it.
u32 grow_invalid(const void* ctx, const bpf_cell*)
{
    return bpf_lwt_seg6_adjust_srh(u64(uintptr_t(ctx)), SEGS_END, 4, 0, 0) ? 2 : 0;
}

class Seg6Program : public SrTest {
protected:
    files_table* saved_files = nullptr;
    bool own_files = false;

    static void SetUpTestSuite()
    {
        SrTest::SetUpTestSuite();
        static const bool ready = ctx_test::fs_core_ready() && (anon_inode_init(), true);
        ASSERT_TRUE(ready);
    }
    void SetUp() override
    {
        SrTest::SetUp();
        if (HasFatalFailure())
            return;
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        own_files = true;
        ASSERT_EQ(route_segments_out(), 0);
    }
    void TearDown() override
    {
        // A program goes a grace period and a work item after its last route: released
        // here, where the rounds that free it can run before the case's counts are checked.
        for (lwtunnel_state* s : states)
            lwtstate_put(s);
        states.clear();
        if (route && route->dst.lwtstate) {
            lwtstate_put(route->dst.lwtstate);
            route->dst.lwtstate = nullptr;
        }
        if (own_files) {
            exit_task_files(current);
            current->files = saved_files;
        }
        ctx_test::settle_files();
        SrTest::TearDown();
    }

    // A descriptor of a new program record of `type` that runs `fn`.
    int program(bpf_run_fn fn, u32 type = BPF_PROGTYPE_LWT_SEG6LOCAL)
    {
        bpf_prog* p = bpf_prog_alloc_bare(sizeof(bpf_prog), 0);
        EXPECT_NE(p, nullptr);
        if (!p)
            return -ENOMEM;
        p->type = type;
        p->run_fn = fn;
        int fd = bpf_prog_install_fd(p);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            bpf_prog_put(p);
        return fd;
    }
    static octets prog_attr(int fd, const char* name)
    {
        octets inner;
        if (fd != -1)
            inner = u32_attr(SEG6_LOCAL_PROG_ATTR_FD, u32(fd));
        if (name)
            inner = cat({inner, attr(SEG6_LOCAL_PROG_ATTR_NAME, octets(name, name + strlen(name) + 1))});
        return cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_PROGRAM), attr(0x8000 | SEG6_LOCAL_ATTR_PROGRAM, inner)});
    }
    // A route state running `fn`, put on the case's route; the descriptor is closed at once:
    // the state keeps the program.
    void attach_program(bpf_run_fn fn, const char* name = "srprog")
    {
        int fd = program(fn);
        ASSERT_GE(fd, 0);
        lwtunnel_state* ts = nullptr;
        ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, prog_attr(fd, name), AF_INET6, &ts), 0);
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        ctx_test::settle_files();
        route->dst.lwtstate = lwtstate_get(ts);
        route->dst.input_fn = lwtunnel_input;
    }
    octets packet(int sl = 1)
    {
        const octets hdr = srh({global(9), global(5)}, sl, {}, -1, NEXTHDR_NONE);
        return v6_bytes({NEXTHDR_ROUTING, cat({hdr, payload(8)}), global(1), global(5)});
    }
};

TEST_F(Seg6Program, RouteRequestsNeedANamedProgramOfTheType)
{
    int seg6 = program(answer_ok);
    int other = program(answer_ok, BPF_PROGTYPE_LWT_IN);
    ASSERT_GE(seg6, 0);
    ASSERT_GE(other, 0);
    const struct {
        const char* what;
        octets attrs;
        int err;
    } cases[] = {
        {"descriptor and name", prog_attr(seg6, "p"), 0},
        {"no name", prog_attr(seg6, nullptr), -EINVAL},
        {"no descriptor", prog_attr(-1, "p"), -EINVAL},
        {"no program attribute", u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_PROGRAM), -EINVAL},
        {"a program of another type", prog_attr(other, "p"), -EINVAL},
        {"a descriptor that is not open", prog_attr(99, "p"), -EBADF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, c.attrs), c.err) << c.what;
}

TEST_F(Seg6Program, RoutesReportTheProgramsIdAndNameAndCompareByName)
{
    int fd = program(answer_ok);
    ASSERT_GE(fd, 0);
    lwtunnel_state *a = nullptr, *same = nullptr, *other = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, prog_attr(fd, "fwd"), AF_INET6, &a), 0);
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, prog_attr(fd, "fwd"), AF_INET6, &same), 0);
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6_LOCAL, prog_attr(fd, "fwe"), AF_INET6, &other), 0);
    EXPECT_EQ(lwtunnel_cmp_encap(a, same), 0);
    EXPECT_NE(lwtunnel_cmp_encap(a, other), 0);
    EXPECT_EQ(lwtunnel_get_encap_size(a), 4 + 8 + 276);

    skbuff* msg = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(lwtunnel_fill_encap(msg, a, 22, 21), 0);
    const octets got = bytes_of(msg);
    kfree_skb(msg);
    // The program has no id (never put in the id map): the id attribute carries 0.
    const octets want = cat({u32_attr(SEG6_LOCAL_ATTR_ACTION, SEG6_BEHAVIOUR_END_PROGRAM),
                             attr(0x8000 | SEG6_LOCAL_ATTR_PROGRAM,
                                  cat({u32_attr(SEG6_LOCAL_PROG_ATTR_FD, 0), attr(SEG6_LOCAL_PROG_ATTR_NAME, {'f', 'w', 'd', 0})}))});
    ASSERT_GE(got.size(), 4 + want.size());
    EXPECT_EQ(octets(got.begin() + 4, got.begin() + 4 + long(want.size())), want);
}

TEST_F(Seg6Program, TheProgramsAnswerDecidesThePacketsWay)
{
    enum route_way { DROPPED, OUT, BLACKHOLE };
    const struct {
        const char* what;
        bpf_run_fn fn;
        route_way way;
        u8 hdrlen;  // the header's length byte afterwards
    } cases[] = {
        {"0 routes on the advanced destination", answer_ok, OUT, 4},
        {"7 keeps the program's route", answer_redirect, BLACKHOLE, 4},
        {"2 drops", answer_drop, DROPPED, 4},
        {"3 is illegal and drops", answer_illegal, DROPPED, 4},
        {"a header grown by a padded TLV is routed", grow_valid, OUT, 5},
        {"a header grown by 4 bytes is dropped", grow_invalid, DROPPED, 4},
    };
    const dst* blackhole = &fib6_net(&init_net)->ip6_route_blackhole->dst;
    for (const auto& c : cases) {
        attach_program(c.fn);
        if (HasFatalFailure())
            return;
        skbuff* skb = routed(packet());
        skbuff* held = skb_get(skb);
        const int ret = lwtunnel_input(skb);
        if (c.way == DROPPED) {
            EXPECT_EQ(ret, -EINVAL) << c.what;
            EXPECT_EQ(skb_dst(held), &route->dst) << c.what;
        } else if (c.way == BLACKHOLE) {
            EXPECT_EQ(skb_dst(held), blackhole) << c.what;
        } else {
            // Routed again towards sr0 (whose forwarding the host build refuses: its answer
            // is not the behaviour's).
            EXPECT_NE(skb_dst(held), &route->dst) << c.what;
            EXPECT_EQ(skb_dst(held)->netdev, out) << c.what;
        }
        const u8* net = skb_network_header(held);
        EXPECT_EQ(net[SRH_AT + 3], 0) << c.what << ": segments left taken before the program";
        EXPECT_EQ(memcmp(net + 24, global(9).s6_addr, 16), 0) << c.what;
        if (c.way != DROPPED)
            EXPECT_EQ(net[SRH_AT + 1], c.hdrlen) << c.what;
        kfree_skb(held);
        lwtstate_put(route->dst.lwtstate);
        route->dst.lwtstate = nullptr;
    }
    // The illegal answer warns once per boot (each case starts with the once-flags clear); a
    // second one drops silently.
    EXPECT_NE(log.find("bpf-seg6local: Illegal return value 3"), std::string::npos) << log;
    const size_t seen = log.size();
    attach_program(answer_illegal);
    EXPECT_EQ(lwtunnel_input(routed(packet())), -EINVAL);
    EXPECT_EQ(log.find("Illegal return value", seen), std::string::npos) << log;
}

TEST_F(Seg6Program, ThePacketMustHaveASegmentLeft)
{
    attach_program(answer_ok);
    EXPECT_EQ(lwtunnel_input(routed(packet(0))), -EINVAL);
}

}  // namespace
}  // namespace varnu::srtest
