// Where a signal frame goes on the user stack and what becomes of an interrupted system call:
// the address limit is honoured to the last byte, the alternate stack is used only when the
// handler asked for it, and each restart code gets its own rule.
#include <gtest/gtest.h>

#include "../../../arch/powerpc/kernel/signal_rules.h"

namespace {

using namespace varnu::sigframe;

constexpr unsigned long LIMIT = 0xbfffffff;

struct frame_case {
    const char* what;
    unsigned long sp, size, sa_flags, ss_base, ss_size, ss_flags, expect;
};

TEST(SignalFrameAddress, FollowsTheStackTheLimitAndTheAlternateStack)
{
    const frame_case cases[] = {
        {"below the stack pointer, 16-byte aligned", 0x7ffff0f4, 1536, 0, 0, 0, 0, (0x7ffff0f4 - 1536) & ~0xful},
        {"the last user byte is the frame's last byte", 0xc0000000, 1536, 0, 0, 0, 0, 0xc0000000 - 1536},
        {"a stack pointer above the limit has no frame", 0xc0000010, 1248, 0, 0, 0, 0, 0},
        {"a stack pointer below the frame size wraps: no frame", 0x100, 1536, 0, 0, 0, 0, 0},
        {"on-stack without an alternate stack stays put", 0x7ffff000, 1248, SA_ONSTACK_FLAG, 0, 0, 0, 0x7ffff000 - 1248},
        {"alternate stack set up but not asked for", 0x7ffff000, 1248, 0, 0x10000, 0x4000, 0, 0x7ffff000 - 1248},
        {"asked for: the top of the alternate stack", 0x7ffff000, 1248, SA_ONSTACK_FLAG, 0x10000, 0x4000, 0,
         (0x14000 - 1248) & ~0xful},
        {"already on it: stays below the stack pointer", 0x13000, 1248, SA_ONSTACK_FLAG, 0x10000, 0x4000, 0,
         (0x13000 - 1248) & ~0xful},
        {"its top counts as on it", 0x14000, 1248, SA_ONSTACK_FLAG, 0x10000, 0x4000, 0, (0x14000 - 1248) & ~0xful},
        {"its base does not", 0x10000, 1248, SA_ONSTACK_FLAG, 0x10000, 0x4000, 0, (0x14000 - 1248) & ~0xful},
        {"auto-disarm restarts at the top even when on it", 0x13000, 1248, SA_ONSTACK_FLAG, 0x10000, 0x4000,
         SS_AUTODISARM_FLAG, (0x14000 - 1248) & ~0xful},
        {"an alternate stack reaching past the limit has no frame", 0x7ffff000, 1248, SA_ONSTACK_FLAG, 0xbfffc000,
         0x8000, 0, 0},
    };
    for (const frame_case& c : cases)
        EXPECT_EQ(frame_address(c.sp, c.size, c.sa_flags, c.ss_base, c.ss_size, c.ss_flags, LIMIT), c.expect)
            << c.what;
}

TEST(SignalFrameAddress, AKernelWideLimitAcceptsTheTopOfTheAddressSpace)
{
    EXPECT_EQ(frame_address(0xfffffff0, 1536, 0, 0, 0, 0, ~0ul), 0xfffffff0 - 1536);
    EXPECT_EQ(frame_address(0xfffffff0, 1536, 0, 0, 0, 0, 0xfffffff0 - 2), 0u);
}

struct restart_case {
    unsigned long code;
    bool handler;
    unsigned long sa_flags;
    restart expect;
};

TEST(SyscallRestart, EachCodeHasItsRule)
{
    const restart_case cases[] = {
        {512, false, 0, restart::again},
        {512, true, SA_RESTART_FLAG, restart::again},
        {512, true, 0, restart::interrupted},
        {513, true, 0, restart::again},
        {513, false, 0, restart::again},
        {514, false, 0, restart::again},
        {514, true, SA_RESTART_FLAG, restart::interrupted},
        {516, false, 0, restart::again_by_block},
        {516, true, SA_RESTART_FLAG, restart::interrupted},
        {4, true, 0, restart::leave},     // EINTR itself
        {515, false, 0, restart::leave},  // not a restart code
        {22, false, 0, restart::leave},
    };
    for (const restart_case& c : cases)
        EXPECT_EQ(restart_action(c.code, c.handler, c.sa_flags), c.expect)
            << "code " << c.code << (c.handler ? " with" : " without") << " a handler";
}

// Whatever returned it, a restart code reaches the program only as the restart or EINTR that
// signal delivery makes of it; every other result passes unchanged.
TEST(SyscallRestart, NoRestartCodeReachesUserSpaceWithoutThePendingFlag)
{
    for (long code = -516; code <= -512; code++) {
        bool restart_code = code != -515;
        EXPECT_EQ(user_result(code, false), restart_code ? -4 : code) << "code " << code << " alone";
        EXPECT_EQ(user_result(code, true), code) << "code " << code << " with the flag: delivery decides";
    }
    for (long ret : {0L, 1L, 4096L, -1L, -4L, -511L, -517L, -4095L, 512L, 513L})
        for (bool pending : {false, true})
            EXPECT_EQ(user_result(ret, pending), ret) << ret;
}

}  // namespace
