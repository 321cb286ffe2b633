// Reuseport groups: creation and joining, growth past 128 members with every member moved,
// leaving (the last member frees the group and its program), programs attached and detached,
// and selection by a socket filter's index or by the flow hash, skipping established members.
#include "netpath_fixture.h"

#include <host_bpf_env.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <uapi/varnu/filter.h>
#include <varnu/errno.h>
#include <varnu/filter.h>

#include <memory>
#include <vector>

namespace varnu::nettest {
namespace {

struct ReuseportTest : NetpathTest {
    std::vector<std::unique_ptr<sock>> socks;

    sock* make(u8 state = 7)
    {
        socks.push_back(std::make_unique<sock>());
        sock* sk = socks.back().get();
        sk->sk_reuseport = 1;
        sk->sk_state = state;
        return sk;
    }
    void SetUp() override
    {
        host::host_bpf_env_once();
        NetpathTest::SetUp();
    }
    void TearDown() override
    {
        for (auto& sk : socks)
            reuseport_detach_sock(sk.get());
        host::host_bpf_settle();
        socks.clear();
        NetpathTest::TearDown();
    }
    // A classic program that answers `k`.
    static bpf_prog* answer(u32 k)
    {
        classic_insn ret = {CL_RET_K, 0, 0, k};
        classic_prog_kdesc desc = {1, &ret};
        bpf_prog* prog = nullptr;
        EXPECT_EQ(bpf_prog_create(&prog, &desc), 0);
        return prog;
    }
    static reuseport_group* group(sock* sk) { return static_cast<reuseport_group*>(sk->sk_reuseport_cb); }
};

TEST_F(ReuseportTest, JoiningGrowsTheGroupAndMovesEveryMember)
{
    sock* first = make();
    ASSERT_EQ(reuseport_alloc(first, false), 0);
    EXPECT_EQ(group(first)->capacity, REUSEPORT_INITIAL_CAPACITY);
    ASSERT_EQ(reuseport_alloc(first, true), 0) << "a second call only sets the wildcard flag";
    EXPECT_EQ(group(first)->bind_inany, 1u);
    for (int i = 1; i < 129; i++)
        ASSERT_EQ(reuseport_add_sock(make(), first, false), 0) << i;
    reuseport_group* g = group(first);
    EXPECT_EQ(g->capacity, 256);
    EXPECT_EQ(g->count, 129);
    for (auto& sk : socks)
        EXPECT_EQ(group(sk.get()), g) << "every member points to the grown group";

    // A socket of another group with members of its own cannot join.
    sock* other = make();
    ASSERT_EQ(reuseport_alloc(other, false), 0);
    ASSERT_EQ(reuseport_add_sock(make(), other, false), 0);
    EXPECT_EQ(reuseport_add_sock(other, first, false), -EBUSY);
}

TEST_F(ReuseportTest, SelectionByHashSkipsEstablishedMembers)
{
    sock* a = make();
    sock* b = make();
    sock* c = make();
    ASSERT_EQ(reuseport_alloc(a, false), 0);
    ASSERT_EQ(reuseport_add_sock(b, a, false), 0);
    ASSERT_EQ(reuseport_add_sock(c, a, false), 0);
    EXPECT_EQ(reuseport_select_sock(a, 0, nullptr, 0), a) << "hash 0 starts at index 0";
    EXPECT_EQ(reuseport_select_sock(a, 0xffffffff, nullptr, 0), c);
    EXPECT_EQ(reuseport_select_sock(a, 0x60000000, nullptr, 0), b);
    c->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(reuseport_select_sock(a, 0xffffffff, nullptr, 0), a) << "wraps past an established member";
    a->sk_state = b->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(reuseport_select_sock(a, 0, nullptr, 0), nullptr);
    sock* lone = make();
    EXPECT_EQ(reuseport_select_sock(lone, 0, nullptr, 0), nullptr) << "no group";
}

TEST_F(ReuseportTest, AFilterPicksByIndexOrFallsBackToTheHash)
{
    sock* a = make();
    sock* b = make();
    sock* c = make();
    EXPECT_EQ(reuseport_detach_prog(a), -ENOENT) << "no group, but the option is set";
    a->sk_reuseport = 0;
    EXPECT_EQ(reuseport_detach_prog(a), -EINVAL);
    a->sk_reuseport = 1;
    ASSERT_EQ(reuseport_attach_prog(a, answer(2)), 0) << "an unhashed socket gets a group";
    ASSERT_EQ(reuseport_add_sock(b, a, false), 0);
    ASSERT_EQ(reuseport_add_sock(c, a, false), 0);

    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    memset(skb_put(skb, 20), 0, 20);
    EXPECT_EQ(reuseport_select_sock(a, 0, skb, 8), c);
    EXPECT_EQ(skb->len, 20u) << "the header is pushed back";
    ASSERT_EQ(reuseport_attach_prog(a, answer(5)), 0) << "replaces the program";
    EXPECT_EQ(reuseport_select_sock(a, 0, skb, 8), a) << "an index past the members: the hash decides";
    kfree_skb(skb);

    EXPECT_EQ(reuseport_detach_prog(b), 0);
    EXPECT_EQ(reuseport_detach_prog(b), -ENOENT) << "nothing attached any more";

    // The last member to leave frees the group with its program.
    ASSERT_EQ(reuseport_attach_prog(a, answer(0)), 0);
    reuseport_detach_sock(b);
    reuseport_detach_sock(c);
    EXPECT_EQ(group(a)->count, 1);
    reuseport_detach_sock(a);
    EXPECT_EQ(group(a), nullptr);
}

}  // namespace
}  // namespace varnu::nettest
