// Socket-filter programs loaded through the bpf system call as a socket's filter: attaching
// through the option, what the filter does to received buffers (drop, keep, the zeroed and
// restored control-buffer words), replacing and detaching with the program's references,
// and the refusals that leave the old filter in place.
#include "sock_fixture.h"

#include <net/sock.h>
#include <net/sock_filter.h>
#include <uapi/varnu/socket.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/skbuff.h>

namespace varnu {
namespace {

using socktest::SockTest;
using namespace bpf_asm;

struct LoadedFilterTest : SockTest {
    int fd = -1;
    void SetUp() override
    {
        // Program descriptors and the work item that frees programs, set up once per run
        // before the fixture counts the live allocations.
        static const bool started = [] {
            workqueue_host_setup();
            anon_inode_init();
            return true;
        }();
        ASSERT_TRUE(started);
        SockTest::SetUp();
        fd = make();
        ASSERT_GE(fd, 0);
    }
    // A program of `type` holding `text` (written as it would run), behind a new descriptor.
    int install(std::initializer_list<bpf_insn> text, u32 type = BPF_PROGTYPE_SOCKET_FILTER,
                bpf_prog** out = nullptr)
    {
        bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(u32(text.size())), 0);
        if (!prog)
            return -ENOMEM;
        prog->type = type;
        prog->len = u32(text.size());
        std::copy(text.begin(), text.end(), prog->insns);
        int err = 0;
        prog = bpf_prog_select_runtime(prog, &err);
        int pfd = err ? err : bpf_prog_install_fd(prog);
        if (pfd < 0)
            bpf_prog_put(prog);
        else if (out)
            *out = prog;
        return pfd;
    }
    long attach(int pfd, int len = 4)
    {
        return sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_PROGRAM, reinterpret_cast<char*>(&pfd), len);
    }
    sock* sk() { return sk_of(fd); }
    // What the filter makes of a 100-byte buffer: the error, or the length it keeps.
    long receive(unsigned cap = 0)
    {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        (void)skb_put(skb, 100);
        int err = sk_filter_trim_cap(sk(), skb, cap);
        long res = err ? err : long(skb->len);
        kfree_skb(skb);
        return res;
    }
    static int refs(bpf_prog* p) { return atomic_read(&p->aux->refcnt); }
};

TEST_F(LoadedFilterTest, AttachReplaceAndDetach)
{
    bpf_prog* drop = nullptr;
    bpf_prog* trim = nullptr;
    const int drop_fd = install({mov64_imm(BPF_R0, 0), exit()}, BPF_PROGTYPE_SOCKET_FILTER, &drop);
    const int trim_fd = install({mov64_imm(BPF_R0, 10), exit()}, BPF_PROGTYPE_SOCKET_FILTER, &trim);
    ASSERT_GE(drop_fd, 0);
    ASSERT_GE(trim_fd, 0);
    EXPECT_EQ(receive(), 100) << "no filter yet";

    ASSERT_EQ(attach(drop_fd), 0);
    EXPECT_EQ(refs(drop), 2) << "the descriptor's and the filter's";
    EXPECT_EQ(receive(), -EPERM);
    int optlen = 0;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, nullptr, &optlen), -EACCES)
        << "a loaded program has no classic source to read back";

    ASSERT_EQ(attach(trim_fd), 0) << "replacing";
    EXPECT_EQ(receive(), 10);
    EXPECT_EQ(trim->aux->stats->run_count, 0u) << "runs are not counted while the switch is off";
    atomic_inc(&bpf_stats_enabled_key.enabled);  // as the sysctl turns it on
    EXPECT_EQ(receive(40), 40) << "the caller's cap wins";
    atomic_dec(&bpf_stats_enabled_key.enabled);
    EXPECT_EQ(trim->aux->stats->run_count, 1u) << "a run while the statistics switch is on";
    settle();
    EXPECT_EQ(refs(drop), 1) << "the replaced filter let its program go";

    // The filter keeps its program alive after the descriptor is closed.
    ASSERT_EQ(sys_close(unsigned(trim_fd)), 0);
    settle();
    EXPECT_EQ(refs(trim), 1);
    EXPECT_EQ(receive(), 10);
    int zero = 0;
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_PROGRAM, reinterpret_cast<char*>(&zero), 4), 0);
    EXPECT_EQ(receive(), 100);
    EXPECT_EQ(sys_close(unsigned(drop_fd)), 0);
    // The fixture's leak check sees both programs freed.
}

TEST_F(LoadedFilterTest, RefusalsKeepTheOldFilter)
{
    bpf_prog* keep = nullptr;
    const int keep_fd = install({mov64_imm(BPF_R0, 20), exit()}, BPF_PROGTYPE_SOCKET_FILTER, &keep);
    ASSERT_GE(keep_fd, 0);
    ASSERT_EQ(attach(keep_fd), 0);
    bpf_prog* other = nullptr;
    const int other_fd = install({mov64_imm(BPF_R0, 0), exit()}, BPF_PROGTYPE_CGROUP_SKB, &other);
    ASSERT_GE(other_fd, 0);

    EXPECT_EQ(attach(other_fd), -EINVAL) << "a program of another type";
    EXPECT_EQ(refs(other), 1) << "no reference kept";
    EXPECT_EQ(attach(fd), -EINVAL) << "a descriptor that is no program";
    EXPECT_EQ(attach(-1), -EBADF);
    EXPECT_EQ(attach(keep_fd, 8), -EINVAL) << "the option is one int";

    bpf_prog* big = nullptr;
    const int big_fd = install({mov64_imm(BPF_R0, 0), exit()}, BPF_PROGTYPE_SOCKET_FILTER, &big);
    ASSERT_GE(big_fd, 0);
    const int saved = sysctl_optmem_max;
    sysctl_optmem_max = int(filter_prog_size(2)) * 2 - 1;  // room for one program only
    EXPECT_EQ(attach(big_fd), -ENOMEM);
    sysctl_optmem_max = saved;
    EXPECT_EQ(refs(big), 1) << "the refused program's reference is dropped";

    int one = 1;
    ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LOCK_PROGRAM, reinterpret_cast<char*>(&one), 4), 0);
    EXPECT_EQ(attach(big_fd), -EPERM);
    EXPECT_EQ(refs(big), 1);
    EXPECT_EQ(receive(), 20) << "the first filter is still the one that runs";
    for (int f : {keep_fd, other_fd, big_fd})
        EXPECT_EQ(sys_close(unsigned(f)), 0);
}

TEST_F(LoadedFilterTest, ControlBufferWordsAreZeroedForTheRunAndRestored)
{
    // Keeps the buffer when the first control-buffer word reads 0, drops it otherwise; then
    // writes the word, which the owner of the control area must not see afterwards.
    const s16 word = s16(offsetof(skbuff, control) + 8);
    bpf_prog* prog = nullptr;
    const int pfd = install({ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, word), st_mem(BPF_SZ_W, BPF_R1, word, 0x5555),
                             mov64_imm(BPF_R0, 0), jmp_imm(BPF_OP_JNE, BPF_R2, 0, 1), mov64_imm(BPF_R0, 1000),
                             exit()},
                            BPF_PROGTYPE_SOCKET_FILTER, &prog);
    ASSERT_GE(pfd, 0);
    prog->flags |= BPF_PROG_USES_CB;  // as the verifier's rewrite of such an access marks it
    ASSERT_EQ(attach(pfd), 0);
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    (void)skb_put(skb, 100);
    memset(skb->control, 0x77, sizeof skb->control);
    EXPECT_EQ(sk_filter_trim_cap(sk(), skb, 0), 0) << "the program saw the word zeroed";
    for (unsigned i = 0; i < sizeof skb->control; i++)
        EXPECT_EQ(skb->control[i], 0x77) << "control byte " << i << " restored";
    EXPECT_EQ(skb->sk, nullptr) << "the buffer's socket pointer is restored";
    kfree_skb(skb);
    EXPECT_EQ(sys_close(unsigned(pfd)), 0);
}

}  // namespace
}  // namespace varnu
