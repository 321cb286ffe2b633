// What the context-rewrite cases of the networking program types share: a converted access
// run by the interpreter on a real record, over a fixture with a 60-byte buffer (its data
// 0x11 bytes, its device "lo", its network header at the data) and a program record for the
// converters to mark.
#pragma once

#include "netdev_fixture.h"

#include <vector>

#include <varnu/bpf.h>
#include <varnu/bpf_verifier.h>
#include <varnu/filter.h>
#include <varnu/slab.h>

namespace varnu::netdevtest {

// Runs `text` with R1 = ctx and a fresh stack: R0 at the exit.
inline u64 run(const std::vector<bpf_insn>& text, void* ctx)
{
    alignas(8) u8 stack[BPF_STACK_MAX] = {};
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = reinterpret_cast<uintptr_t>(ctx);
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof stack);
    return bpf_interp_exec(regs, text.data(), u32(text.size()));
}

class CtxRewriteTest : public NetdevTest {
protected:
    skbuff* skb = nullptr;
    bpf_prog* prog = nullptr;

    void SetUp() override
    {
        NetdevTest::SetUp();
        skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve_room(skb, 32);
        memset(skb_put(skb, 60), 0x11, 60);
        skb_reset_network_header(skb);
        skb->dev = init_net.loopback_dev;
        prog = static_cast<bpf_prog*>(kzalloc(bpf_prog_size(2), GFP_KERNEL));
        ASSERT_NE(prog, nullptr);
    }
    void TearDown() override
    {
        skb->dev = nullptr;
        kfree_skb(skb);
        kfree(prog);
        NetdevTest::TearDown();
    }
    // The converted access through R1, then an exit; `pre` runs first (sets R2 for stores).
    std::vector<bpf_insn> rewrite(const bpf_verifier_ops& ops, bpf_insn insn, std::vector<bpf_insn> pre = {})
    {
        using namespace bpf_asm;
        const ctx_access_type type = (insn.code & 7) == BPF_CLASS_LDX ? CTX_ACCESS_READ : CTX_ACCESS_WRITE;
        bpf_insn buf[PROLOGUE_BUF_INSNS];
        u32 size = 0;
        const u32 n = ops.convert_ctx_access(type, &insn, buf, prog, &size);
        EXPECT_GT(n, 0u);
        EXPECT_NE(size, 0u);
        std::vector<bpf_insn> out = pre;
        out.insert(out.end(), buf, buf + n);
        out.push_back(exit());
        return out;
    }
};

}  // namespace varnu::netdevtest
