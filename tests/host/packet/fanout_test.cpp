// Fanout groups: joining and its refusals, the id read back, and where frames go in each
// mode — hash keeps a flow on one member, round robin deals in turn, the program mode follows
// its program (the first member without one), rollover moves frames off a full member.
#include "packet_fixture.h"

#include <varnu/errno.h>
#include <varnu/filter.h>

namespace varnu::packettest {
namespace {

constexpr ::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return ::classic_insn{code, jt, jf, k}; }

class FanoutTest : public PacketTest {
protected:
    int member(int mode, u16 id = 5, int flags = 0)
    {
        int fd = sock(SOCK_RAW, ETH_P_TEST);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(bind_to(fd, ll(b, ETH_P_TEST)), 0);
        join_result = join(fd, mode, id, flags);
        return fd;
    }
    static long join(int fd, int mode, u16 id, int flags = 0)
    {
        int v = id | (mode << 16) | (flags << 16);
        return setopt(fd, PKTOPT_GROUP, v);
    }
    // A frame of flow `flow` (an IPv4 header with that source address).
    std::vector<u8> flow_frame(u8 flow, u8 seq)
    {
        std::vector<u8> f = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 40, seq);
        f[14] = 0x45;
        f[14 + 12] = 10;
        f[14 + 15] = flow;
        return f;
    }
    std::vector<int> counts(const std::vector<int>& fds)
    {
        std::vector<int> n;
        for (int fd : fds) {
            int c = 0;
            while (!recv(fd).empty())
                c++;
            n.push_back(c);
        }
        return n;
    }
    long join_result = 0;
};

TEST_F(FanoutTest, JoinRefusals)
{
    int first = member(PKT_GROUP_HASH);
    ASSERT_EQ(join_result, 0);
    member(PKT_GROUP_LB);
    EXPECT_EQ(join_result, -EINVAL) << "same id, another mode";
    EXPECT_EQ(join(first, PKT_GROUP_HASH, 5), -EALREADY);
    member(PKT_GROUP_ROLLOVER, 6, PKT_GROUP_FLAG_ROLLOVER);
    EXPECT_EQ(join_result, -EINVAL) << "rollover mode with the rollover flag";
    member(8, 7);
    EXPECT_EQ(join_result, -EINVAL) << "unknown mode";
    int unhooked = sock(SOCK_RAW, 0);
    EXPECT_EQ(join(unhooked, PKT_GROUP_HASH, 8), -EINVAL) << "a socket without a handler";
    int other_dev = sock(SOCK_RAW, ETH_P_TEST);
    EXPECT_EQ(join(other_dev, PKT_GROUP_HASH, 5), -EINVAL) << "not bound to the group's device";
    EXPECT_EQ(bind_to(first, ll(a, ETH_P_TEST)), -EINVAL) << "a member cannot rebind";
}

TEST_F(FanoutTest, UniqueIdIsReadBackWithoutTheFlag)
{
    int fd = member(PKT_GROUP_LB, 0, PKT_GROUP_FLAG_UNIQUE_ID);
    ASSERT_EQ(join_result, 0);
    int v = 0, len = 4;
    ASSERT_EQ(getopt(fd, PKTOPT_GROUP, &v, &len), 0);
    EXPECT_EQ((v >> 16) & 0xff, PKT_GROUP_LB);
    EXPECT_EQ(v >> 24, 0) << "the unique-id flag is not kept";
    const u16 id = u16(v & 0xffff);
    member(PKT_GROUP_LB, id);
    EXPECT_EQ(join_result, 0) << "a second socket joins that id plainly";
    member(PKT_GROUP_LB, 3, PKT_GROUP_FLAG_UNIQUE_ID);
    EXPECT_EQ(join_result, -EINVAL) << "a given id with the unique-id flag";
    int outside = sock(SOCK_RAW, ETH_P_TEST);
    len = 4;
    ASSERT_EQ(getopt(outside, PKTOPT_GROUP, &v, &len), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(FanoutTest, RoundRobinDealsInTurn)
{
    std::vector<int> fds = {member(PKT_GROUP_LB), member(PKT_GROUP_LB), member(PKT_GROUP_LB)};
    for (int i = 0; i < 9; i++)
        receive(b, flow_frame(1, u8(i)));
    EXPECT_EQ(counts(fds), (std::vector<int>{3, 3, 3}));
}

TEST_F(FanoutTest, HashKeepsEachFlowOnOneMember)
{
    std::vector<int> fds = {member(PKT_GROUP_HASH), member(PKT_GROUP_HASH)};
    // Each flow's frames all land on one member, and with eight flows both members get some.
    std::vector<int> seen_by(8, -1);
    bool ok = true;
    for (int round = 0; round < 3; round++) {
        for (u8 flow = 0; flow < 8; flow++) {
            receive(b, flow_frame(flow, round));
            std::vector<int> n = counts(fds);
            const int who = n[0] ? 0 : 1;
            EXPECT_EQ(n[0] + n[1], 1);
            if (seen_by[flow] >= 0 && seen_by[flow] != who)
                ok = false;
            seen_by[flow] = who;
        }
    }
    EXPECT_TRUE(ok) << "a flow moved between members";
}

TEST_F(FanoutTest, ProgramModeFollowsTheProgram)
{
    std::vector<int> fds = {member(PKT_GROUP_CLASSIC_PROG), member(PKT_GROUP_CLASSIC_PROG),
                            member(PKT_GROUP_CLASSIC_PROG)};
    receive(b, flow_frame(1, 0));
    receive(b, flow_frame(2, 0));
    EXPECT_EQ(counts(fds), (std::vector<int>{2, 0, 0})) << "no program: the first member";
    // A = the payload's first byte after the link header (the IPv4 version byte 0x45 = 69).
    std::vector<::classic_insn> prog = {I(CL_LD_IMM, 5), I(CL_RET_A)};
    classic_prog_desc d{u16(prog.size()), prog.data()};
    ASSERT_EQ(setopt(fds[1], PKTOPT_GROUP_PROGRAM, d), 0);
    receive(b, flow_frame(1, 0));
    EXPECT_EQ(counts(fds), (std::vector<int>{0, 0, 1})) << "5 mod 3";
    int hash_fd = member(PKT_GROUP_HASH, 9);
    EXPECT_EQ(setopt(hash_fd, PKTOPT_GROUP_PROGRAM, d), -EINVAL) << "a mode without a program";
    EXPECT_EQ(setopt(fds[0], PKTOPT_GROUP_PROGRAM, d, 4), -EINVAL);
}

TEST_F(FanoutTest, RolloverMovesFramesOnUntilNoMemberHasRoom)
{
    // Rollover mode hands each frame from member 0 to the next member with normal room; when
    // none has any, member 0 keeps it and the failure is counted.
    std::vector<int> fds = {member(PKT_GROUP_ROLLOVER), member(PKT_GROUP_ROLLOVER)};
    int small = 1;
    ASSERT_EQ(sys_setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), 4), 0);
    for (int i = 0; i < 6; i++)
        receive(b, flow_frame(1, u8(i)));
    std::vector<int> n = counts(fds);
    EXPECT_GE(n[1], 1) << "handed over while it had room";
    EXPECT_GE(n[0], 1) << "kept once member 1 was short";
    EXPECT_EQ(n[0] + n[1], 6);
    pkt_rollover_counts rc{};
    int len = sizeof(rc);
    ASSERT_EQ(getopt(fds[0], PKTOPT_ROLLOVER_COUNTS, &rc, &len), 0);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(rc.handed_over, u64(n[1]));
    EXPECT_EQ(rc.failed, u64(n[0]));
}

TEST_F(FanoutTest, ClosingMembersKeepsTheRestReceiving)
{
    std::vector<int> fds = {member(PKT_GROUP_LB), member(PKT_GROUP_LB)};
    (void)sys_close(unsigned(fds[0]));
    fds_erase(fds[0]);
    settle();
    for (int i = 0; i < 3; i++)
        receive(b, flow_frame(1, u8(i)));
    EXPECT_EQ(counts({fds[1]}), (std::vector<int>{3}));
}

}  // namespace
}  // namespace varnu::packettest
