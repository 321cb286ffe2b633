// Test runs of a converted classic program on a caller's packet: the data-size limits, the
// repeat count, a short output buffer, the context's settable fields, and the frame handed
// back with a link-layer header in front.
#include "netdev_fixture.h"

#include <net/bpf_test_run.h>
#include <net/net_namespace.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/filter.h>

namespace varnu::netdevtest {
namespace {

constexpr ::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return ::classic_insn{code, jt, jf, k}; }
constexpr u32 MAX_DATA = 4096 - 66 - SHINFO_RESERVE;
IMAGE_LAYOUT_ASSERT(MAX_DATA == 3774);

class ProgTestRun : public NetdevTest {
protected:
    bpf_prog* prog = nullptr;
    std::vector<u8> in, out;
    prog_test_run_request req{};

    void SetUp() override
    {
        NetdevTest::SetUp();
        ASSERT_NE(init_net.loopback_dev, nullptr);
        // A = the first network-layer byte + 1
        static const ::classic_insn text[] = {I(CL_LD_B_ABS, 0), I(CL_ADD_K, 1), I(CL_RET_A)};
        classic_prog_kdesc d = {3, text};
        ASSERT_EQ(bpf_prog_create(&prog, &d), 0);
    }
    void TearDown() override
    {
        bpf_prog_destroy(prog);
        NetdevTest::TearDown();
    }
    int run(u32 size, u32 out_room, u32 repeat = 1)
    {
        in.assign(size, 0);
        for (u32 i = 0; i < size; i++)
            in[i] = u8(i);
        out.assign(out_room, 0xee);
        req = {};
        req.data_size_in = size;
        req.data_in = reinterpret_cast<uintptr_t>(in.data());
        req.data_out = reinterpret_cast<uintptr_t>(out.data());
        req.data_size_out = out_room;
        req.repeat = repeat;
        prog_test_run_request k = req;
        return skb_prog_test_run(prog, &k, &req);
    }
};

TEST_F(ProgTestRun, DataSizeLimits)
{
    struct {
        u32 size;
        int err;
    } cases[] = {{13, -EINVAL}, {14, 0}, {MAX_DATA, 0}, {MAX_DATA + 1, -EINVAL}};
    for (auto& c : cases)
        EXPECT_EQ(run(c.size, 4096), c.err) << c.size << " bytes";
}

TEST_F(ProgTestRun, ResultAndFrameComeBack)
{
    ASSERT_EQ(run(60, 4096, 0), 0) << "repeat 0 runs once";
    EXPECT_EQ(req.retval, 14u + 1) << "the program sees the packet from its network header";
    ASSERT_EQ(req.data_size_out, 60u);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 14), std::vector<u8>(14, 0))
        << "a zero link-layer header in front";
    EXPECT_EQ(std::vector<u8>(out.begin() + 14, out.begin() + 60), std::vector<u8>(in.begin() + 14, in.end()));
}

TEST_F(ProgTestRun, ShortOutputIsTruncated)
{
    EXPECT_EQ(run(60, 20), -ENOSPC);
    EXPECT_EQ(req.data_size_out, 20u);
    EXPECT_EQ(req.retval, 15u) << "the result is written all the same";
    EXPECT_EQ(out[20 - 1], in[19]);
}

TEST_F(ProgTestRun, ContextFields)
{
    std::vector<u8> data(60, 0);
    u8 ctx[PROG_CTX_SIZE] = {}, ctx_out[PROG_CTX_SIZE] = {};
    auto with_ctx = [&](u32 ctx_size) {
        prog_test_run_request r{};
        r.data_size_in = 60;
        r.data_in = reinterpret_cast<uintptr_t>(data.data());
        r.ctx_in = reinterpret_cast<uintptr_t>(ctx);
        r.ctx_size_in = ctx_size;
        r.ctx_out = reinterpret_cast<uintptr_t>(ctx_out);
        r.ctx_size_out = sizeof(ctx_out);
        prog_test_run_request k = r;
        return skb_prog_test_run(prog, &k, &r);
    };
    u32 prio = 5;
    memcpy(ctx + PROG_CTX_PRIORITY, &prio, 4);
    ctx[PROG_CTX_CB + 3] = 9;
    ASSERT_EQ(with_ctx(sizeof(ctx)), 0);
    u32 back;
    memcpy(&back, ctx_out + PROG_CTX_PRIORITY, 4);
    EXPECT_EQ(back, 5u) << "the buffer's priority is reported back";
    EXPECT_EQ(ctx_out[PROG_CTX_CB + 3], 9);

    ctx[8] = 1;  // the mark: not settable
    EXPECT_EQ(with_ctx(sizeof(ctx)), -EINVAL);
}

}  // namespace
}  // namespace varnu::netdevtest
