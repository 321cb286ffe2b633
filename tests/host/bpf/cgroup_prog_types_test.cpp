// Device, sysctl and socket-option programs: the context access rules of the three types,
// loaded programs run on the hooks' records (so the rewrites are checked by what they read
// and write), the sysctl helpers over a small directory fixture, and the hooks' steps around
// the run with the outcomes programs can leave.
#include <gtest/gtest.h>

#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/bpf_helpers.h>
#include <varnu/bpf_verifier.h>
#include <varnu/byteorder.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpf_fd_fixture.h"

namespace varnu {
namespace {

using namespace bpf_asm;

// Fixture for tests that push programs through the real load path. Each loaded program's
// descriptor goes into `fds` and stays open until TearDown, so the raw `bpf_prog*` that `load`
// hands out can be used for the whole test body but not after it.
struct CgroupProgTest : BpfFdTest {
    // Zero-filled, so `log.data()` is a valid C string for the failure messages even when nothing
    // was logged.
    std::vector<char> log = std::vector<char>(4096, 0);
    std::vector<long> fds;
    void TearDown() override
    {
        // The descriptors are closed before the base fixture's own teardown runs; closing them
        // afterwards would work on state the base may already have taken down.
        for (long fd : fds)
            close_fd(fd);
        BpfFdTest::TearDown();
    }
    // Loads a program of `type`: its record, or null with the verifier's log kept.
    bpf_prog* load(u32 type, const std::vector<bpf_insn>& insns, u32 attach = 0)
    {
        ::bpf_attr a{};
        // The attribute block was value-initialised, so each field not set here goes in as zero.
        // `insns` and the log buffer are passed as raw addresses; both outlive the syscall because
        // the call completes before `load` returns.
        a.load.prog_type = type;
        a.load.expected_attach_type = attach;
        a.load.insn_cnt = u32(insns.size());
        a.load.insns = uptr(insns.data());
        a.load.log_level = 1;
        a.load.log_size = u32(log.size());
        a.load.log_buf = uptr(log.data());
        long fd = bpf_syscall(BPF_CMD_PROG_LOAD, &a, sizeof(a));
        if (fd < 0)
            return nullptr;
        // The descriptor is recorded before anything else is done with it, so TearDown closes it
        // whatever the test does next.
        fds.push_back(fd);
        // fget takes a reference just long enough to read the program pointer out of the file.
        // Dropping it with fput does not invalidate `prog`, because the descriptor kept in `fds`
        // still holds the file open.
        filp* f = fget(unsigned(fd));
        auto* prog = static_cast<bpf_prog*>(f->private_data);
        fput(f);
        return prog;
    }
};

// ---- access rules ----

struct access_case {
    // One row of an access table: an access of `size` bytes at context offset `off`, whether it is
    // allowed under `attach`, and the register type a load yields. `result` defaults to a scalar,
    // so just the rows that load pointers name one.
    const char* name;
    int off, size;
    ctx_access_type type;
    u32 attach;
    bool ok;
    reg_type result = REG_SCALAR;
};

// Runs each row straight against the type's access callback, with no program loaded. The row name
// is streamed into each failure, since all rows share the same source lines.
void check_access(const bpf_verifier_ops& ops, const access_case* cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const access_case& c = cases[i];
        // A fresh zeroed program per row keeps one row's attach type from leaking into the next;
        // that type is the one field these rows set.
        bpf_prog prog{};
        prog.expected_attach_type = c.attach;
        // Starts as a scalar, so a callback that leaves the result alone for plain fields passes.
        // The result is compared only on allowed accesses, as it means nothing on a refusal.
        ctx_access_info info{REG_SCALAR, 0};
        EXPECT_EQ(ops.is_valid_access(c.off, c.size, c.type, &prog, &info), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(info.result_type, c.result) << c.name;
    }
}

TEST(CgroupProgAccess, DeviceContextIsReadOnly)
{
    // The record is three 32-bit words, 12 bytes. The access word at 0 may be read whole, by half
    // or by byte, while major at 4 and minor at 8 are read whole: a 2-byte read at 8 is refused
    // though it is aligned and inside the record. Offset 12 is the first one past the end.
    const access_case cases[] = {
        {"access_word", 0, 4, CTX_ACCESS_READ, 0, true},
        {"access_half", 2, 2, CTX_ACCESS_READ, 0, true},
        {"access_byte", 3, 1, CTX_ACCESS_READ, 0, true},
        {"major", 4, 4, CTX_ACCESS_READ, 0, true},
        {"minor_half", 8, 2, CTX_ACCESS_READ, 0, false},
        {"misaligned", 2, 4, CTX_ACCESS_READ, 0, false},
        {"past_the_end", 12, 4, CTX_ACCESS_READ, 0, false},
        {"negative", -4, 4, CTX_ACCESS_READ, 0, false},
        {"store_access", 0, 4, CTX_ACCESS_WRITE, 0, false},
        {"store_minor", 8, 4, CTX_ACCESS_WRITE, 0, false},
    };
    check_access(cgroup_dev_verifier_table, cases, std::size(cases));
}

TEST(CgroupProgAccess, SysctlWritesOnlyTheWholePosition)
{
    // Two 32-bit fields, the write flag at 0 and the position at 4. Aligned narrow reads of either
    // are fine, but the one store allowed is 4 bytes at 4. The 8-byte read at 0 lies inside the
    // record and is still refused because it spans both fields.
    const access_case cases[] = {
        {"write_flag", 0, 4, CTX_ACCESS_READ, 0, true},
        {"write_flag_byte", 3, 1, CTX_ACCESS_READ, 0, true},
        {"write_flag_store", 0, 4, CTX_ACCESS_WRITE, 0, false},
        {"pos", 4, 4, CTX_ACCESS_READ, 0, true},
        {"pos_half", 6, 2, CTX_ACCESS_READ, 0, true},
        {"pos_store", 4, 4, CTX_ACCESS_WRITE, 0, true},
        {"pos_half_store", 4, 2, CTX_ACCESS_WRITE, 0, false},
        {"both_words", 0, 8, CTX_ACCESS_READ, 0, false},
        {"past_the_end", 8, 4, CTX_ACCESS_READ, 0, false},
        {"misaligned", 2, 4, CTX_ACCESS_READ, 0, false},
    };
    check_access(cgroup_sysctl_verifier_table, cases, std::size(cases));
}

TEST(CgroupProgAccess, SockoptFieldsFollowTheAttachType)
{
    const u32 set = CG_ATTACH_SETSOCKOPT, get = CG_ATTACH_GETSOCKOPT;
    // Three 8-byte pointers at 0, 8 and 16, then the 4-byte words level (24), name (28), length
    // (32) and result (36), ending at 40. Level may be stored by setsockopt programs and not by
    // getsockopt ones; the result is open to getsockopt programs alone, even for reading; the
    // words take no narrower access.
    const access_case cases[] = {
        {"sock", 0, 8, CTX_ACCESS_READ, set, true, REG_SOCK},
        {"buf", 8, 8, CTX_ACCESS_READ, get, true, REG_PKT},
        {"buf_end", 16, 8, CTX_ACCESS_READ, set, true, REG_PKT_END},
        {"buf_word", 8, 4, CTX_ACCESS_READ, set, false},
        {"buf_high_word", 12, 4, CTX_ACCESS_READ, set, true},  // passes here, refused by the rewrite
        {"buf_store", 8, 8, CTX_ACCESS_WRITE, set, false},
        {"level_set", 24, 4, CTX_ACCESS_WRITE, set, true},
        {"level_get", 24, 4, CTX_ACCESS_WRITE, get, false},
        {"name_set", 28, 4, CTX_ACCESS_WRITE, set, true},
        {"len_get", 32, 4, CTX_ACCESS_WRITE, get, true},
        {"len_half", 32, 2, CTX_ACCESS_WRITE, set, false},
        {"result_read_get", 36, 4, CTX_ACCESS_READ, get, true},
        {"result_read_set", 36, 4, CTX_ACCESS_READ, set, false},
        {"result_store_get", 36, 4, CTX_ACCESS_WRITE, get, true},
        {"result_store_set", 36, 4, CTX_ACCESS_WRITE, set, false},
        {"past_the_end", 40, 4, CTX_ACCESS_READ, set, false},
        {"misaligned", 26, 4, CTX_ACCESS_READ, set, false},
        {"level_byte", 24, 1, CTX_ACCESS_READ, set, false},
    };
    check_access(cgroup_sockopt_verifier_table, cases, std::size(cases));
}

TEST(CgroupProgAccess, HelperSetsPerType)
{
    struct helper_case {
        const char* name;
        const bpf_verifier_ops* ops;
        s32 id;
        bool offered;
    };
    // Rows come as offered and refused helpers, because a type that offered too much would pass a
    // list of positives. String parsing shows the difference: the sysctl type has it, the
    // socket-option type does not.
    const helper_case cases[] = {
        {"dev_lookup", &cgroup_dev_verifier_table, BPF_HELPER_MAP_LOOKUP_ELEM, true},
        {"dev_local_storage", &cgroup_dev_verifier_table, BPF_HELPER_GET_LOCAL_STORAGE, true},
        {"dev_cgroup_id", &cgroup_dev_verifier_table, BPF_HELPER_GET_CURRENT_CGROUP_ID, true},
        {"dev_peek", &cgroup_dev_verifier_table, BPF_HELPER_MAP_PEEK_ELEM, true},
        {"dev_sysctl_name", &cgroup_dev_verifier_table, BPF_HELPER_SYSCTL_GET_NAME, false},
        {"dev_ktime", &cgroup_dev_verifier_table, BPF_HELPER_KTIME_GET_NS, false},
        {"dev_trace_print", &cgroup_dev_verifier_table, BPF_HELPER_TRACE_PRINTK, false},
        {"sysctl_name", &cgroup_sysctl_verifier_table, BPF_HELPER_SYSCTL_GET_NAME, true},
        {"sysctl_set_value", &cgroup_sysctl_verifier_table, BPF_HELPER_SYSCTL_SET_NEW_VALUE, true},
        {"sysctl_strtoul", &cgroup_sysctl_verifier_table, BPF_HELPER_STRTOUL, true},
        {"sysctl_uid_gid", &cgroup_sysctl_verifier_table, BPF_HELPER_GET_CURRENT_UID_GID, true},
        {"sockopt_strtol", &cgroup_sockopt_verifier_table, BPF_HELPER_STRTOL, false},
        {"sockopt_update", &cgroup_sockopt_verifier_table, BPF_HELPER_MAP_UPDATE_ELEM, true},
    };
    // A null prototype is how a type refuses a helper. The lookup gets a null program here, so the
    // helpers in these rows must be resolved without looking at one.
    for (const auto& c : cases)
        EXPECT_EQ(c.ops->get_func_proto(c.id, nullptr) != nullptr, c.offered) << c.name;
    // A non-null prototype could still be the wrong one, so this compares the entry point of one
    // helper with the function it must lead to.
    EXPECT_EQ(cgroup_sysctl_verifier_table.get_func_proto(BPF_HELPER_STRTOL, nullptr)->entry, &bpf_strtol);
}

// ---- loaded programs on the hooks' records ----

TEST_F(CgroupProgTest, DeviceProgramReadsTheAccessWordHalves)
{
    // The record is read directly: on this machine's big-endian words the half at 0 is the
    // access mask and the half at 2 the kind.
    const s32 at0 = cpu_is_big_endian ? s32(DEV_ACCESS_MKNOD | DEV_ACCESS_WRITE) : s32(DEV_KIND_CHAR);
    const s32 at2 = cpu_is_big_endian ? s32(DEV_KIND_CHAR) : s32(DEV_ACCESS_MKNOD | DEV_ACCESS_WRITE);
    // R0 is set to 0 before the comparisons, and the three jumps have offsets 3, 2 and 1 so that
    // all land on the final exit. Any mismatch thus returns 0, and 1 means all three loads gave
    // the expected values.
    bpf_prog* prog = load(BPF_PROGTYPE_CGROUP_DEVICE,
                          {ldx_mem(BPF_SZ_H, BPF_R2, BPF_R1, 0), ldx_mem(BPF_SZ_H, BPF_R3, BPF_R1, 2),
                           ldx_mem(BPF_SZ_W, BPF_R4, BPF_R1, 4), mov64_imm(BPF_R0, 0),
                           jmp_imm(BPF_OP_JNE, BPF_R2, at0, 3), jmp_imm(BPF_OP_JNE, BPF_R3, at2, 2),
                           jmp_imm(BPF_OP_JNE, BPF_R4, 1, 1), mov64_imm(BPF_R0, 1), exit()});
    ASSERT_NE(prog, nullptr) << log.data();
    // The access mask sits in the upper 16 bits and the device kind in the lower 16, followed by
    // major 1 and minor 3. The program does not look at the minor.
    u32 ctx[3] = {((DEV_ACCESS_MKNOD | DEV_ACCESS_WRITE) << 16) | DEV_KIND_CHAR, 1, 3};
    EXPECT_EQ(bpf_prog_run(prog, ctx), 1u);
    // Changing the major from 1 to 2 breaks just the last comparison, which shows that the load at
    // offset 4 reads the live record.
    ctx[1] = 2;
    EXPECT_EQ(bpf_prog_run(prog, ctx), 0u);

    // One refused store uses an immediate and the next a register, so both instruction forms are
    // covered at load time, on the major and on the minor.
    EXPECT_EQ(load(BPF_PROGTYPE_CGROUP_DEVICE, {st_mem(BPF_SZ_W, BPF_R1, 4, 0), mov64_imm(BPF_R0, 1), exit()}),
              nullptr);
    EXPECT_EQ(load(BPF_PROGTYPE_CGROUP_DEVICE,
                   {mov64_imm(BPF_R2, 0), stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 8), mov64_imm(BPF_R0, 1), exit()}),
              nullptr)
        << "no device-context field may be written";
}

TEST_F(CgroupProgTest, SysctlProgramReadsAndMovesThePosition)
{
    // R0 = write flag; pos = pos + 100, with R9 and R8 live so the store needs R7 as scratch.
    bpf_prog* prog = load(BPF_PROGTYPE_CGROUP_SYSCTL,
                          {mov64_imm(BPF_R9, 9), mov64_imm(BPF_R8, 8), mov64_reg(BPF_R6, BPF_R1),
                           ldx_mem(BPF_SZ_W, BPF_R9, BPF_R6, SYSCTL_CTX_POS), alu64_imm(BPF_OP_ADD, BPF_R9, 100),
                           mov64_reg(BPF_R8, BPF_R6), mov64_imm(BPF_R7, 77),
                           stx_mem(BPF_SZ_W, BPF_R8, BPF_R9, SYSCTL_CTX_POS),
                           // R7 survives the store's save and restore.
                           jmp_imm(BPF_OP_JNE, BPF_R7, 77, 3),
                           ldx_mem(BPF_SZ_B, BPF_R0, BPF_R6, SYSCTL_CTX_WRITE + 3), alu64_imm(BPF_OP_AND, BPF_R0, 1),
                           exit(),
                           mov64_imm(BPF_R0, 0), exit()});
    ASSERT_NE(prog, nullptr) << log.data();
    // The context field is 32 bits wide but the hook's position is 64, so the high word holds 5 to
    // catch a store that is too wide or lands on the wrong half. The low word goes from 20 to 20 +
    // 100 = 120.
    s64 pos = (s64(5) << 32) | 20;
    sysctl_hook_state ctx{};
    ctx.write = 1;
    ctx.ppos = &pos;
    // A result of 1 proves two things at once: R7 still held 77 after the store, and the write
    // flag was read as 1. A result of 0 alone could not tell these apart, which is why this run
    // comes first.
    EXPECT_EQ(bpf_prog_run(prog, &ctx), 1u);
    EXPECT_EQ(pos, (s64(5) << 32) | 120) << "the low word moves, the high word stays";
    ctx.write = 0;
    EXPECT_EQ(bpf_prog_run(prog, &ctx), 0u) << "the write flag's low byte";

    // A byte of the position reads its own byte of the low word.
    bpf_prog* byte = load(BPF_PROGTYPE_CGROUP_SYSCTL,
                          {ldx_mem(BPF_SZ_B, BPF_R2, BPF_R1, SYSCTL_CTX_POS + 2), mov64_imm(BPF_R0, 0),
                           jmp_imm(BPF_OP_JNE, BPF_R2, 0x33, 1), mov64_imm(BPF_R0, 1), exit()});
    ASSERT_NE(byte, nullptr) << log.data();
    // In big-endian order the low word's bytes are 11 22 33 44, so byte 2 of the field is 0x33.
    // That is byte 6 of the 64-bit position, so the rewritten load has to step over the high word.
    // The next value puts 0x44 there and must fail the comparison.
    pos = 0x11223344;
    EXPECT_EQ(bpf_prog_run(byte, &ctx), 1u);
    pos = 0x11224444;
    EXPECT_EQ(bpf_prog_run(byte, &ctx), 0u);

    EXPECT_EQ(load(BPF_PROGTYPE_CGROUP_SYSCTL,
                   {mov64_imm(BPF_R2, 1), stx_mem(BPF_SZ_H, BPF_R1, BPF_R2, SYSCTL_CTX_POS), mov64_imm(BPF_R0, 1),
                    exit()}),
              nullptr)
        << "a 2-byte store to the position";
}

// Only programs that call the current-value helper make the hook read the value.
TEST_F(CgroupProgTest, SysctlProgramsThatReadTheValueAreMarked)
{
    // R1 still holds the context at the call; R2 points at 8 bytes of stack and R3 gives their
    // size. The mark is checked on the loaded program without running it, so it is set by loading
    // alone.
    bpf_prog* reader = load(BPF_PROGTYPE_CGROUP_SYSCTL,
                            {mov64_reg(BPF_R2, BPF_R10), alu64_imm(BPF_OP_ADD, BPF_R2, -8), mov64_imm(BPF_R3, 8),
                             call(BPF_HELPER_SYSCTL_GET_CURRENT_VALUE), mov64_imm(BPF_R0, 1), exit()});
    ASSERT_NE(reader, nullptr) << log.data();
    bpf_prog* other = load(BPF_PROGTYPE_CGROUP_SYSCTL, {mov64_imm(BPF_R0, 1), exit()});
    ASSERT_NE(other, nullptr) << log.data();
    EXPECT_EQ(reader->aux->reads_sysctl_value, 1);
    EXPECT_EQ(other->aux->reads_sysctl_value, 0);
    // The items lie directly behind the array header, giving the run array its storage. All are
    // zeroed, and a null program ends the list, so the array holds one program at the first check
    // and two at the second, with `items[2]` as the end.
    struct {
        bpf_prog_run_array array;
        bpf_prog_array_item items[3];
    } runs{};
    runs.items[0].prog = other;
    EXPECT_FALSE(sysctl_array_reads_value(&runs.array));
    // The marked program is put second, so the scan has to go past the unmarked first one to find
    // it.
    runs.items[1].prog = reader;
    EXPECT_TRUE(sysctl_array_reads_value(&runs.array));
    EXPECT_FALSE(sysctl_array_reads_value(&bpf_empty_prog_array.array));
}

TEST_F(CgroupProgTest, SockoptProgramWritesTheBufferWithinItsBounds)
{
    // if (buf + 1 <= buf_end) buf[0] = 0x5a; level = 7; len = 1; return 1
    const std::vector<bpf_insn> body = {
        ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R1, SOCKOPT_CTX_BUF), ldx_mem(BPF_SZ_DW, BPF_R3, BPF_R1, SOCKOPT_CTX_BUF_END),
        mov64_reg(BPF_R4, BPF_R2), alu64_imm(BPF_OP_ADD, BPF_R4, 1), jmp_reg(BPF_OP_JGT, BPF_R4, BPF_R3, 1),
        st_mem(BPF_SZ_B, BPF_R2, 0, 0x5a), mov64_imm(BPF_R5, 7), stx_mem(BPF_SZ_W, BPF_R1, BPF_R5, SOCKOPT_CTX_LEVEL),
        mov64_imm(BPF_R5, 1), stx_mem(BPF_SZ_W, BPF_R1, BPF_R5, SOCKOPT_CTX_LEN), mov64_imm(BPF_R0, 1), exit()};
    bpf_prog* prog = load(BPF_PROGTYPE_CGROUP_SOCKOPT, body, CG_ATTACH_SETSOCKOPT);
    ASSERT_NE(prog, nullptr) << log.data();
    u8 buf[16] = {};
    sockopt_hook_state ctx{};
    ctx.optval = buf;
    ctx.optval_end = buf + sizeof(buf);
    ctx.optlen = 16;
    EXPECT_EQ(bpf_prog_run(prog, &ctx), 1u);
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_EQ(ctx.level, 7);
    EXPECT_EQ(ctx.optlen, 1);

    // Cleared first, since the previous run left 0x5a here and a skipped store would otherwise
    // look like a performed one.
    buf[0] = 0;
    ctx.optval_end = buf;  // an empty buffer: the program keeps out
    EXPECT_EQ(bpf_prog_run(prog, &ctx), 1u);
    EXPECT_EQ(buf[0], 0);

    // The same instructions loaded for setsockopt above, so the attach type alone decides the
    // refusal, through the store to the level.
    EXPECT_EQ(load(BPF_PROGTYPE_CGROUP_SOCKOPT, body, CG_ATTACH_GETSOCKOPT), nullptr)
        << "getsockopt programs may not change the level";
    EXPECT_EQ(load(BPF_PROGTYPE_CGROUP_SOCKOPT,
                   {ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R1, SOCKOPT_CTX_BUF), st_mem(BPF_SZ_B, BPF_R2, 0, 1),
                    mov64_imm(BPF_R0, 1), exit()},
                   CG_ATTACH_SETSOCKOPT),
              nullptr)
        << "a buffer access without the bounds test";
    // Offset 12 is the upper half of the buffer pointer. The access table above lets this read
    // through, so the load fails later, when the access is rewritten.
    EXPECT_EQ(load(BPF_PROGTYPE_CGROUP_SOCKOPT, {ldx_mem(BPF_SZ_W, BPF_R0, BPF_R1, 12), exit()}, CG_ATTACH_SETSOCKOPT),
              nullptr)
        << "a word of a pointer field has no rewrite";

    // getsockopt: result = 0, read back.
    bpf_prog* get = load(BPF_PROGTYPE_CGROUP_SOCKOPT,
                         {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, SOCKOPT_CTX_RESULT), mov64_imm(BPF_R3, 0),
                          stx_mem(BPF_SZ_W, BPF_R1, BPF_R3, SOCKOPT_CTX_RESULT), mov64_imm(BPF_R0, 1),
                          jmp32_imm(BPF_OP_JEQ, BPF_R2, -22, 1), mov64_imm(BPF_R0, 0), exit()},
                         CG_ATTACH_GETSOCKOPT);
    ASSERT_NE(get, nullptr) << log.data();
    // The program loads the old result before storing 0, and returns 1 only if it saw -22. It
    // compares with a 32-bit jump because a 4-byte load zero-extends: -22 arrives as 0xffffffea,
    // which a 64-bit comparison with -22 would not match.
    ctx.retval = -22;
    EXPECT_EQ(bpf_prog_run(get, &ctx), 1u);
    EXPECT_EQ(ctx.retval, 0);
}

// ---- sysctl helpers ----

// net/ipv4/tcp_mem under a nameless root, as the registration tree links it.
struct sysctl_tree_fixture {
    // Each table is one named entry followed by a zeroed end entry. Member order matters: the
    // directories below take these tables and their parent directory as initialisers, so tables
    // come before directories and each parent before its child.
    sysctl_table root_table[2] = {{.procname = ""}, {}};
    sysctl_table net_table[2] = {{.procname = "net"}, {}};
    sysctl_table ipv4_table[2] = {{.procname = "ipv4"}, {}};
    sysctl_table entries[2] = {{.procname = "tcp_mem"}, {}};
    sysctl_dir* root = make_dir(root_table, nullptr);
    sysctl_dir* net = make_dir(net_table, root);
    sysctl_dir* ipv4 = make_dir(ipv4_table, net);
    // The leaf is a plain header, not a directory. It carries the table with the value's own entry
    // and hangs below `ipv4`, so a path is built by following parents up from here.
    sysctl_header* head = static_cast<sysctl_header*>(std::calloc(1, sizeof(sysctl_header)));
    sysctl_tree_fixture()
    {
        head->table = entries;
        head->parent = ipv4;
    }
    ~sysctl_tree_fixture()
    {
        std::free(head);
        std::free(ipv4);
        std::free(net);
        std::free(root);
    }
    // Zeroed allocation leaves each header field other than the table and parent null. The
    // directory's name is the first entry of its table, and a null parent marks the root, where
    // the walk up ends.
    static sysctl_dir* make_dir(sysctl_table* t, sysctl_dir* parent)
    {
        auto* d = static_cast<sysctl_dir*>(std::calloc(1, sizeof(sysctl_dir)));
        d->header.table = t;
        d->header.parent = parent;
        return d;
    }
    // The fixture owns its four allocations through raw pointers, so a copy would free them twice.
    sysctl_tree_fixture(const sysctl_tree_fixture&) = delete;
};

// Helpers take their arguments and return their results as 64-bit register values. `arg` packs a
// pointer for the call, and `res` views the result as signed so that it compares with negative
// error codes.
u64 arg(const void* p) { return u64(uintptr_t(p)); }
s64 res(u64 v) { return s64(v); }

TEST(CgroupSysctlHelpers, NameIsThePathBelowTheRoot)
{
    sysctl_tree_fixture t;
    sysctl_hook_state ctx{};
    ctx.head = t.head;
    ctx.table = t.entries;
    char buf[32];
    // The length leaves out the terminator: 3 + 1 + 4 + 1 + 7 = 16 for the full path, and 7 for
    // the last component. The root's empty name adds neither text nor a slash.
    EXPECT_EQ(res(bpf_sysctl_get_name(arg(&ctx), arg(buf), sizeof(buf), 0, 0)), 16);
    EXPECT_STREQ(buf, "net/ipv4/tcp_mem");
    EXPECT_EQ(res(bpf_sysctl_get_name(arg(&ctx), arg(buf), sizeof(buf), SYSCTL_NAME_F_BASE, 0)), 7);
    EXPECT_STREQ(buf, "tcp_mem");
    // Seven bytes hold six characters and the terminator, cutting inside the second component; the
    // 12-byte case below keeps eleven and cuts inside the last. Both leave a usable string along
    // with the error.
    EXPECT_EQ(res(bpf_sysctl_get_name(arg(&ctx), arg(buf), 7, 0, 0)), -E2BIG);
    EXPECT_STREQ(buf, "net/ip") << "truncated and terminated";
    EXPECT_EQ(res(bpf_sysctl_get_name(arg(&ctx), arg(buf), 12, 0, 0)), -E2BIG);
    EXPECT_STREQ(buf, "net/ipv4/tc");
    EXPECT_EQ(res(bpf_sysctl_get_name(arg(&ctx), 0, 8, 0, 0)), -EINVAL);
    // Without a header there are no parents to follow, so the full path fails, while the base name
    // comes from the table entry and still works.
    ctx.head = nullptr;
    EXPECT_EQ(res(bpf_sysctl_get_name(arg(&ctx), arg(buf), sizeof(buf), 0, 0)), -EINVAL);
    EXPECT_EQ(res(bpf_sysctl_get_name(arg(&ctx), arg(buf), sizeof(buf), SYSCTL_NAME_F_BASE, 0)), 7);
}

TEST(CgroupSysctlHelpers, ValuesCopyTerminatedOrZeroed)
{
    char cur[] = "4096\n";
    char fresh[SYSCTL_VALUE_MAX] = "17";
    sysctl_hook_state ctx{};
    ctx.cur_val = cur;
    ctx.cur_len = 5;
    ctx.write = 1;
    ctx.new_val = fresh;
    ctx.new_len = 2;

    struct copy_case {
        const char* name;
        u64 (*helper)(u64, u64, u64, u64, u64);
        u32 buf_len;
        s64 expect;
        std::string text;  // the buffer after the call
    };
    // A value needs room for its terminator: five characters fit in 8 bytes but not in 5, which
    // keeps "4096" and reports -E2BIG. Unused bytes are zeroed, so the expected texts are built
    // with explicit lengths to keep their embedded zeros.
    const copy_case cases[] = {
        {"current_fits", bpf_sysctl_get_current_value, 8, 5, std::string("4096\n\0\0\0", 8)},
        {"current_exact", bpf_sysctl_get_current_value, 5, -E2BIG, std::string("4096\0", 5)},
        {"current_short", bpf_sysctl_get_current_value, 3, -E2BIG, std::string("40\0", 3)},
        {"current_empty_buffer", bpf_sysctl_get_current_value, 0, -E2BIG, ""},
        {"new_fits", bpf_sysctl_get_new_value, 4, 2, std::string("17\0\0", 4)},
    };
    for (const auto& c : cases) {
        char buf[8];
        // The fill makes any byte the helper leaves untouched show up as 'x'. The comparison
        // covers exactly the size passed to the helper.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(res(c.helper(arg(&ctx), arg(buf), c.buf_len, 0, 0)), c.expect) << c.name;
        EXPECT_EQ(std::string(buf, c.buf_len), c.text) << c.name;
    }

    char buf[4];
    std::memset(buf, 'x', sizeof(buf));
    ctx.cur_len = 0;  // the read of the current value failed
    EXPECT_EQ(res(bpf_sysctl_get_current_value(arg(&ctx), arg(buf), 4, 0, 0)), -EINVAL);
    // A failing call still has to clear the whole buffer, so the program does not go on with stale
    // bytes in it.
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    ctx.write = 0;
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(res(bpf_sysctl_get_new_value(arg(&ctx), arg(buf), 4, 0, 0)), -EINVAL) << "a read has no new value";
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
}

TEST(CgroupSysctlHelpers, NewValueReplacesOnlyAWrite)
{
    char fresh[SYSCTL_VALUE_MAX] = "17";
    sysctl_hook_state ctx{};
    ctx.new_val = fresh;
    ctx.new_len = 2;
    // Filled to the last byte with no terminator, so the helper must go by the length it is given.
    std::vector<char> big(SYSCTL_VALUE_MAX, '9');
    EXPECT_EQ(res(bpf_sysctl_set_new_value(arg(&ctx), arg("5"), 1, 0, 0)), -EINVAL) << "a read";
    ctx.write = 1;
    // One byte is kept for the terminator: SYSCTL_VALUE_MAX is one too long, and SYSCTL_VALUE_MAX
    // - 1 is the longest value accepted. The last copied byte is then at index SYSCTL_VALUE_MAX -
    // 2.
    EXPECT_EQ(res(bpf_sysctl_set_new_value(arg(&ctx), arg(big.data()), SYSCTL_VALUE_MAX, 0, 0)), -E2BIG);
    EXPECT_EQ(res(bpf_sysctl_set_new_value(arg(&ctx), 0, 1, 0, 0)), -EINVAL);
    // The refused calls above must not set the flag, since the finishing step would otherwise have
    // a replacement to hand back.
    EXPECT_EQ(ctx.new_updated, 0);
    EXPECT_EQ(res(bpf_sysctl_set_new_value(arg(&ctx), arg(big.data()), SYSCTL_VALUE_MAX - 1, 0, 0)), 0);
    EXPECT_EQ(ctx.new_len, SYSCTL_VALUE_MAX - 1);
    EXPECT_EQ(ctx.new_updated, 1);
    EXPECT_EQ(fresh[SYSCTL_VALUE_MAX - 2], '9');
    ctx.new_len = 0;  // an empty write
    EXPECT_EQ(res(bpf_sysctl_set_new_value(arg(&ctx), arg("5"), 1, 0, 0)), -EINVAL);
}

// ---- the hooks around the run ----

int text_handler_fails = 0;
// Plays the sysctl's own handler when the hook fetches the current value. The expectations pin
// down that call: a read from position 0 into a full-size buffer, even when the hooked operation
// is a write. It copies 4 bytes without a terminator, so the hook has to rely on the length.
int text_handler(const sysctl_table*, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    if (text_handler_fails)
        return -EIO;
    const char text[] = "123\n";
    EXPECT_EQ(write, 0);
    EXPECT_EQ(*ppos, 0);
    EXPECT_EQ(*lenp, SYSCTL_VALUE_MAX);
    std::memcpy(static_cast<void*>(buffer), text, 4);
    *lenp = 4;
    return 0;
}

TEST(CgroupSysctlHook, ProgramsSeeTheValueAndMayReplaceTheWrite)
{
    sysctl_tree_fixture t;
    t.entries[0].proc_handler = text_handler;
    s64 pos = 0;
    char user_value[] = "456";
    // Left uninitialised on purpose of the test: prepare has to set up each field that is read
    // afterwards. The order is prepare, then what a program would do through the helpers, then
    // finish with the program's verdict.
    sysctl_hook_state ctx;
    ASSERT_EQ(sysctl_hook_prepare(&ctx, t.head, t.entries, 1, user_value, 3, &pos, true), 0);
    EXPECT_EQ(std::string(ctx.cur_val, ctx.cur_len), "123\n");
    EXPECT_EQ(std::string(ctx.new_val, ctx.new_len), "456");
    EXPECT_EQ(res(bpf_sysctl_set_new_value(arg(&ctx), arg("78"), 2, 0, 0)), 0);
    size_t count = 3;
    void* new_buf = nullptr;
    // Verdict 1 with a replaced value hands back a new buffer and changes the count from 3 to 2.
    // The buffer now belongs to the caller, who frees it with kfree.
    EXPECT_EQ(sysctl_hook_finish(&ctx, 1, &count, &new_buf), 0);
    ASSERT_NE(new_buf, nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(static_cast<char*>(new_buf), 2), "78");
    kfree(new_buf);

    // Denied: nothing handed back; an unchanged value is not handed back either.
    text_handler_fails = 1;
    ASSERT_EQ(sysctl_hook_prepare(&ctx, t.head, t.entries, 1, user_value, 3, &pos, true), 0);
    // The flag is needed only while prepare runs, because that is where the handler is called. The
    // handler's error does not fail prepare, which still returns 0.
    text_handler_fails = 0;
    EXPECT_EQ(ctx.cur_len, 0u) << "a failed read is an empty value";
    EXPECT_EQ(res(bpf_sysctl_set_new_value(arg(&ctx), arg("78"), 2, 0, 0)), 0);
    // The old pointer was freed above, so it is reset; otherwise the null check after the denied
    // run would see the stale address.
    new_buf = nullptr;
    count = 3;
    EXPECT_EQ(sysctl_hook_finish(&ctx, 0, &count, &new_buf), -EPERM);
    EXPECT_EQ(new_buf, nullptr);
    EXPECT_EQ(count, 3u);
    text_handler_fails = 1;  // would empty the value: not called at all
    // A read for which no program wants the current value: the last argument is false, so prepare
    // skips the handler and leaves both values null.
    ASSERT_EQ(sysctl_hook_prepare(&ctx, t.head, t.entries, 0, nullptr, 0, &pos, false), 0);
    text_handler_fails = 0;
    EXPECT_EQ(ctx.new_val, nullptr) << "a read has no new value";
    EXPECT_EQ(ctx.cur_val, nullptr) << "no program reads the current value";
    EXPECT_EQ(ctx.cur_len, 0u);
    EXPECT_EQ(sysctl_hook_finish(&ctx, 1, &count, &new_buf), 0);
    EXPECT_EQ(new_buf, nullptr);
}

TEST(CgroupSockoptHook, SetsockoptOutcomes)
{
    struct set_case {
        const char* name;
        u32 ret;
        int prog_len;  // what the program left in len; 99 = unchanged
        int expect;
        bool kernel_buffer;
    };
    // The length the program leaves picks the outcome. With a 16-byte buffer, 17 is past the end;
    // -1 means handled and returns 1; anything lower is an error; 0 keeps the user's value; and 2
    // hands over the program's own bytes. A zero verdict gives -EPERM.
    const set_case cases[] = {
        {"denied", 0, 99, -EPERM, false},
        {"handled", 1, -1, 1, false},
        {"beyond_the_buffer", 1, 17, -EFAULT, false},
        {"below_minus_one", 1, -2, -EFAULT, false},
        {"user_value", 1, 0, 0, false},
        {"programs_value", 1, 2, 0, true},
    };
    for (const auto& c : cases) {
        int value = 0x01020304;
        sockopt_hook_state ctx;
        ASSERT_EQ(setsockopt_hook_prepare(&ctx, nullptr, 6, 1, reinterpret_cast<char*>(&value), 4), 0) << c.name;
        // The user passes 4 bytes, yet the buffer has 16, so a program may write a longer value
        // than it was given. The length field still says 4.
        EXPECT_EQ(ctx.optval_end - ctx.optval, 16) << c.name << ": at least 16 bytes";
        EXPECT_EQ(std::memcmp(ctx.optval, &value, 4), 0) << c.name;
        EXPECT_EQ(ctx.optlen, 4) << c.name;
        if (c.prog_len != 99)
            ctx.optlen = c.prog_len;
        // Level and first byte are changed in each row, but they are checked only where the
        // program's value is used.
        ctx.level = 41;
        ctx.optval[0] = 0x77;
        int level = 6, optname = 1, optlen = 4;
        char* kernel_optval = nullptr;
        EXPECT_EQ(setsockopt_hook_finish(&ctx, c.ret, &level, &optname, &optlen, &kernel_optval), c.expect) << c.name;
        EXPECT_EQ(kernel_optval != nullptr, c.kernel_buffer) << c.name;
        // On this path the buffer passes to the caller, who must free it; on the others the
        // pointer stays null and the caller's length keeps its 4.
        if (c.kernel_buffer) {
            EXPECT_EQ(optlen, c.prog_len) << c.name;
            EXPECT_EQ(kernel_optval[0], 0x77) << c.name;
            EXPECT_EQ(level, 41) << c.name;
            kfree(kernel_optval);
        } else {
            EXPECT_EQ(optlen, 4) << c.name;
        }
    }
    // A value longer than the programs may see: cut to 4096 bytes, so an unchanged length is
    // beyond the buffer.
    std::vector<char> big(5000, 'v');
    sockopt_hook_state ctx;
    ASSERT_EQ(setsockopt_hook_prepare(&ctx, nullptr, 0, 0, big.data(), 5000), 0);
    EXPECT_EQ(ctx.optval_end - ctx.optval, SOCKOPT_BUF_MAX);
    EXPECT_EQ(ctx.optval[SOCKOPT_BUF_MAX - 1], 'v');
    int level = 0, optname = 0, optlen = 5000;
    char* kernel_optval = nullptr;
    // The program's length was never lowered from 5000, which exceeds the 4096 bytes it could see,
    // so finishing fails even with verdict 1. A program has to set the length itself to let such a
    // call through.
    EXPECT_EQ(setsockopt_hook_finish(&ctx, 1, &level, &optname, &optlen, &kernel_optval), -EFAULT);
    EXPECT_EQ(setsockopt_hook_prepare(&ctx, nullptr, 0, 0, big.data(), -1), 0) << "at least 16 bytes";
    EXPECT_EQ(setsockopt_hook_finish(&ctx, 0, &level, &optname, &optlen, &kernel_optval), -EPERM);
}

TEST(CgroupSockoptHook, GetsockoptOutcomes)
{
    struct get_case {
        const char* name;
        int kernel_result;
        u32 ret;
        int prog_len;     // 99 = unchanged
        int prog_result;  // 99 = unchanged
        int expect;
        int user_len;     // the length word afterwards
        u8 first;         // the value's first byte afterwards (the program wrote 0x66)
    };
    // The final result must be 0 or the handler's own: an error may be cleared or kept, but a
    // different one gives -EFAULT. Lengths must lie between 0 and the 8 bytes of room, so 9 and -1
    // fail. Refused rows leave the user's length and first byte as they were. A kept error still
    // copies out the value and length.
    const get_case cases[] = {
        {"unchanged", 0, 1, 99, 99, 0, 4, 0x66},
        {"denied", 0, 0, 99, 99, -EPERM, 4, 1},
        {"shorter_value", 0, 1, 2, 99, 0, 2, 0x66},
        {"beyond_the_buffer", 0, 1, 9, 99, -EFAULT, 4, 1},
        {"negative_length", 0, 1, -1, 99, -EFAULT, 4, 1},
        {"error_cleared", -ENOPROTOOPT, 1, 99, 0, 0, 8, 0x66},
        {"error_kept", -ENOPROTOOPT, 1, 99, 99, -ENOPROTOOPT, 8, 0x66},
        {"error_made_up", -ENOPROTOOPT, 1, 99, -EINVAL, -EFAULT, 8, 1},
        {"error_added", 0, 1, 99, -EINVAL, -EFAULT, 4, 1},
    };
    for (const auto& c : cases) {
        u8 value[8] = {1, 2, 3, 4, 0, 0, 0, 0};  // the handler returned 4 bytes
        // After a failed handler the length word still has the caller's 8, since no value was
        // returned; after success it is the 4 bytes written.
        int user_len = c.kernel_result ? 8 : 4;
        sockopt_hook_state ctx;
        ASSERT_EQ(getsockopt_hook_prepare(&ctx, nullptr, 6, 2, reinterpret_cast<char*>(value), &user_len, 8,
                                          c.kernel_result),
                  0)
            << c.name;
        EXPECT_EQ(ctx.optlen, c.kernel_result ? 8 : 4) << c.name;
        EXPECT_EQ(ctx.optval[0], c.kernel_result ? 0 : 1) << c.name << ": a failed handler's value is zeroed";
        if (c.prog_len != 99)
            ctx.optlen = c.prog_len;
        if (c.prog_result != 99)
            ctx.retval = c.prog_result;
        // Written to the hook's copy, not the user's, so 0x66 appears in `value` only if finish
        // copies it out.
        ctx.optval[0] = 0x66;
        EXPECT_EQ(getsockopt_hook_finish(&ctx, c.ret, c.kernel_result, reinterpret_cast<char*>(value), &user_len),
                  c.expect)
            << c.name;
        EXPECT_EQ(user_len, c.user_len) << c.name;
        EXPECT_EQ(value[0], c.first) << c.name;
    }
    int len = 4;
    sockopt_hook_state ctx;
    // A negative maximum length from the caller is -EINVAL; a negative length word left behind by
    // the handler, tried next with a valid maximum, is -EFAULT.
    EXPECT_EQ(getsockopt_hook_prepare(&ctx, nullptr, 0, 0, nullptr, &len, -1, 0), -EINVAL);
    len = -3;
    u8 value[4];
    EXPECT_EQ(getsockopt_hook_prepare(&ctx, nullptr, 0, 0, reinterpret_cast<char*>(value), &len, 4, 0), -EFAULT)
        << "the handler left a negative length";
}

}  // namespace
}  // namespace varnu
