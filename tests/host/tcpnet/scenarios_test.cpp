// Whole connections between two real TCP endpoints, one table of scenarios: each runs its
// exchange over the tap and checks the segments on the wire and the namespace's counters.
#include <gtest/gtest.h>

#include "tcpnet_fixture.h"

#include <functional>

namespace tcpnettest {
namespace {

struct scenario {
    const char* name;
    std::function<void(TcpNetTest&)> run;
};

// The flags of each segment of a trace, "c S", "s SA", ... in order.
std::vector<std::string> flags_of(const std::vector<segment>& trace)
{
    std::vector<std::string> out;
    for (const segment& s : trace) {
        std::string f = s.dir == from::client ? "c " : "s ";
        if (s.flags & SYN)
            f += 'S';
        if (s.flags & FIN)
            f += 'F';
        if (s.flags & RST)
            f += 'R';
        if (s.flags & ACK)
            f += 'A';
        out.push_back(f);
    }
    return out;
}

void handshake(TcpNetTest& t)
{
    auto [c, s] = t.established();
    ASSERT_NE(s, nullptr);
    using v = std::vector<std::string>;
    EXPECT_EQ(flags_of(t.trace), (v{"c S", "s SA", "c A"})) << describe(t.trace);
    const segment& syn = t.trace[0];
    EXPECT_EQ(syn.seq, 0u);
    EXPECT_EQ(syn.len, 0u);
    EXPECT_NE(syn.mss, 0) << "the SYN offers an MSS";
    EXPECT_TRUE(syn.sack_ok);
    EXPECT_TRUE(syn.timestamps);
    EXPECT_GE(syn.wscale, 0);
    const segment& synack = t.trace[1];
    EXPECT_EQ(synack.ack, 1u) << "the SYN-ACK acknowledges the SYN";
    EXPECT_TRUE(synack.sack_ok);
    EXPECT_GE(synack.wscale, 0);
    EXPECT_EQ(t.trace[2].seq, 1u);
    EXPECT_EQ(t.trace[2].ack, 1u);
    EXPECT_EQ(TcpNetTest::state(s), TCP_ST_ESTABLISHED);
    EXPECT_EQ(TcpNetTest::tcp(TCP_CNT_ACTIVE_OPENS), 1u);
    EXPECT_EQ(TcpNetTest::tcp(TCP_CNT_PASSIVE_OPENS), 1u);
    EXPECT_EQ(TcpNetTest::tcp(TCP_CNT_CURR_ESTAB), 2u);
    EXPECT_EQ(TcpNetTest::tcp(TCP_CNT_OUT_SEGS), 3u);
    EXPECT_EQ(TcpNetTest::tcp(TCP_CNT_IN_SEGS), 3u);
}

const scenario scenarios[] = {
    {"Handshake", handshake},
};

class Scenario : public TcpNetTest, public ::testing::WithParamInterface<scenario> {};

TEST_P(Scenario, RunsAsTraced)
{
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, Scenario, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tcpnettest
