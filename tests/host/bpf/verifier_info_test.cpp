// Function and line information against a two-subprogram program and a small BTF object of
// the test's own: the accepted layouts, every refusal with its message (and the record size
// written back for a non-zero tail), the BTF step's descriptor rules, the final alignment of
// the function records, the source lines of the log and the program's ownership of the BTF
// reference.
#include <gtest/gtest.h>

#include <host_bpf_env.h>
#include <host_uaccess.h>
#include <host_vmalloc.h>
#include <uapi/varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/errno.h>

#include <cstring>

#include "bpf_fixture.h"
#include "verifier_fix_env.h"

namespace varnu {
namespace {

using namespace bpf_asm;
using test::fix_env;
using test::insn_list;

struct VerifierInfoTest : bpf_alloc_balance {
    static void SetUpTestSuite()
    {
        bpf_alloc_balance::SetUpTestSuite();
        test::vmalloc_for_counts();
    }
};

// Types: 1 a function prototype, 2 and 3 functions. Strings at 0 "", 1 "main.c", 8 the line.
constexpr char STRINGS[] = "\0main.c\0   r0 = 1;\0exit\0";
constexpr u32 FILE_OFF = 1, LINE_OFF = 8, EXIT_OFF = 19, STR_LEN = sizeof(STRINGS);
const btf_type PROTO = {0, BTF_KIND_FUNC_PROTO << 24, 0};
const btf_type FUNC_MAIN = {1, BTF_KIND_FUNC << 24, 1};
const btf_type FUNC_SUB = {1, BTF_KIND_FUNC << 24, 1};
const btf_type VOID_ENTRY = {0, 0, 0};
const btf_type* TYPES[] = {&VOID_ENTRY, &PROTO, &FUNC_MAIN, &FUNC_SUB};

// The object as a load leaves it, made in place (the step under test only reads the type
// records and names); one reference, which the cases keep, so that nothing frees it.
struct test_btf {
    btf object{};
    test_btf()
    {
        atomic_set(&object.refcnt, 1);
        object.types = TYPES;
        object.nr_types = 3;
        object.types_size = 4;
        object.strings = STRINGS;
        object.hdr.str_len = STR_LEN;
    }
};

// r1 = 1; call sub; r0 = 0; exit; sub: r0 = 64-bit constant (two slots); exit
insn_list two_subprogs()
{
    return {mov64_imm(BPF_R1, 1), call(2, 1), mov64_imm(BPF_R0, 0), exit(),
            ld_imm64_lo(BPF_R0, 7), ld_imm64_hi(7), exit()};
}

// The environment with the BTF object in place, as the BTF step leaves it.
struct info_env : fix_env {
    test_btf types;
    ::bpf_attr attr{};
    ::bpf_attr uattr{};  // the loader's copy: record sizes are written back here
    info_env() : fix_env(two_subprogs())
    {
        subprogs({0, 4});
        prog()->aux->btf = &types.object;
    }
    ~info_env() { prog()->aux->btf = nullptr; }
    template <typename T>
    void funcs(const std::vector<T>& recs, u32 rec_size)
    {
        attr.load.func_info = u64(uintptr_t(recs.data()));
        attr.load.func_info_cnt = u32(recs.size() * sizeof(T) / rec_size);
        attr.load.func_info_rec_size = rec_size;
        uattr = attr;
    }
    template <typename T>
    void lines_in(const std::vector<T>& recs, u32 rec_size)
    {
        attr.load.line_info = u64(uintptr_t(recs.data()));
        attr.load.line_info_cnt = u32(recs.size() * sizeof(T) / rec_size);
        attr.load.line_info_rec_size = rec_size;
        uattr = attr;
    }
};

TEST_F(VerifierInfoTest, FunctionRecords)
{
    using recs = std::vector<::bpf_func_info>;
    struct {
        const char* what;
        recs records;
        u32 rec_size;  // 0: 8
        int err;
        const char* log;
    } cases[] = {
        {"one per subprogram", {{0, 2}, {4, 3}}, 0, 0, ""},
        {"too few", {{0, 2}}, 0, -EINVAL, "number of funcs in func_info doesn't match number of subprogs\n"},
        {"first not at 0", {{1, 2}, {4, 3}}, 0, -EINVAL, "nonzero insn_off 1 for the first func info record"},
        {"not increasing", {{0, 2}, {0, 3}}, 0, -EINVAL,
         "same or smaller insn offset (0) than previous func info record (0)"},
        {"not at the subprogram", {{0, 2}, {5, 3}}, 0, -EINVAL,
         "func_info BTF section doesn't match subprog layout in BPF program\n"},
        {"void type", {{0, 0}, {4, 3}}, 0, -EINVAL, "invalid type id 0 in func info"},
        {"a prototype", {{0, 2}, {4, 1}}, 0, -EINVAL, "invalid type id 1 in func info"},
        {"past the last type", {{0, 2}, {4, 4}}, 0, -EINVAL, "invalid type id 4 in func info"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        info_env e;
        e.funcs(c.records, 8);
        EXPECT_EQ(verify_func_info(e.env.get(), &e.attr, &e.uattr), c.err);
        EXPECT_EQ(e.log(), c.log);
        if (c.err) {
            EXPECT_EQ(e.prog()->aux->func_info, nullptr) << "nothing of a refused table is kept";
            continue;
        }
        ASSERT_EQ(e.prog()->aux->func_info_count, 2u);
        auto* fi = static_cast<::bpf_func_info*>(e.prog()->aux->func_info);
        EXPECT_EQ(fi[1].insn_off, 4u);
        EXPECT_EQ(fi[1].type_id, 3u);
    }
}

// Record sizes: longer records with zero tails are read by their first 8 bytes; a non-zero
// tail tells the loader the size the kernel expects.
TEST_F(VerifierInfoTest, FunctionRecordSizes)
{
    for (u32 size : {4u, 10u, 256u}) {
        info_env e;
        std::vector<u32> words(2 * 64, 0);
        e.funcs(words, size);
        e.attr.load.func_info_cnt = 2;
        EXPECT_EQ(verify_func_info(e.env.get(), &e.attr, &e.uattr), -EINVAL);
        EXPECT_EQ(e.log(), "invalid func info rec size " + std::to_string(size) + "\n");
    }

    {
        info_env e;
        std::vector<u32> words = {0, 2, 0, 4, 3, 0};  // 12-byte records
        e.funcs(words, 12);
        EXPECT_EQ(verify_func_info(e.env.get(), &e.attr, &e.uattr), 0);
        EXPECT_EQ(static_cast<::bpf_func_info*>(e.prog()->aux->func_info)[1].type_id, 3u);
    }
    {
        info_env tail;
        std::vector<u32> dirty = {0, 2, 0, 4, 3, 1};
        tail.funcs(dirty, 12);
        EXPECT_EQ(verify_func_info(tail.env.get(), &tail.attr, &tail.uattr), -E2BIG);
        EXPECT_EQ(tail.log(), "nonzero tailing record in func info");
        EXPECT_EQ(tail.uattr.load.func_info_rec_size, 8u);
        EXPECT_EQ(tail.prog()->aux->func_info, nullptr);
    }
    {
        info_env fault;
        std::vector<::bpf_func_info> recs = {{0, 2}, {4, 3}};
        fault.funcs(recs, 8);
        host::fault_window w(&recs[1], sizeof(recs[1]));
        EXPECT_EQ(verify_func_info(fault.env.get(), &fault.attr, &fault.uattr), -EFAULT);
        EXPECT_EQ(fault.prog()->aux->func_info, nullptr);
    }
}

TEST_F(VerifierInfoTest, LineRecords)
{
    using recs = std::vector<::bpf_line_info>;
    auto at = [](u32 off, u32 line = LINE_OFF, u32 file = FILE_OFF) { return ::bpf_line_info{off, file, line, 0}; };
    struct {
        const char* what;
        recs records;
        int err;
        const char* log;
    } cases[] = {
        {"every subprogram covered", {at(0), at(2), at(4), at(6)}, 0, ""},
        {"empty strings", {at(0, 0, 0), at(4, 0, 0)}, 0, ""},
        {"first not at 0", {at(1), at(4)}, -EINVAL, "missing bpf_line_info for func#0\n"},
        {"two at one instruction", {at(0), at(0), at(4)}, -EINVAL,
         "Invalid line_info[1].insn_off:0 (prev_offset:0 prog->len:7)\n"},
        {"past the program", {at(0), at(4), at(7)}, -EINVAL,
         "Invalid line_info[2].insn_off:7 (prev_offset:4 prog->len:7)\n"},
        {"at a second slot", {at(0), at(4), at(5)}, -EINVAL, "Invalid insn code at line_info[2].insn_off\n"},
        {"line past the strings", {at(0, STR_LEN), at(4)}, -EINVAL,
         "Invalid line_info[0].line_off or .file_name_off\n"},
        {"file past the strings", {at(0), at(4, LINE_OFF, STR_LEN + 3)}, -EINVAL,
         "Invalid line_info[1].line_off or .file_name_off\n"},
        {"a subprogram skipped", {at(0), at(6)}, -EINVAL, "missing bpf_line_info for func#1\n"},
        {"only the first subprogram", {at(0), at(2)}, -EINVAL,
         "missing bpf_line_info for 1 funcs starting from func#1\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        info_env e;
        e.lines_in(c.records, 16);
        EXPECT_EQ(verify_line_info(e.env.get(), &e.attr, &e.uattr), c.err);
        EXPECT_EQ(e.log(), c.log);
        if (c.err) {
            EXPECT_EQ(e.prog()->aux->line_info, nullptr);
            continue;
        }
        EXPECT_EQ(e.prog()->aux->line_info_count, c.records.size());
        EXPECT_EQ(e.env->subprogs[0].first_line_rec, 0u);
        EXPECT_EQ(e.env->subprogs[1].first_line_rec, c.records.size() == 4 ? 2u : 1u);
    }
}

TEST_F(VerifierInfoTest, LineRecordLimitsAndTails)
{
    struct {
        u32 count, rec_size;
    } bad[] = {{1u << 27, 16}, {1, 12}, {1, 18}, {1, 256}};
    std::vector<u32> words(64, 0);
    for (auto& b : bad) {
        info_env e;
        e.lines_in(words, 16);
        e.attr.load.line_info_cnt = b.count;
        e.attr.load.line_info_rec_size = b.rec_size;
        EXPECT_EQ(verify_line_info(e.env.get(), &e.attr, &e.uattr), -EINVAL) << b.count << " " << b.rec_size;
        EXPECT_EQ(e.log(), "");
    }

    info_env e;
    std::vector<u32> dirty = {0, FILE_OFF, LINE_OFF, 0, 0, 4, FILE_OFF, LINE_OFF, 0, 9};  // 20-byte records
    e.lines_in(dirty, 20);
    EXPECT_EQ(verify_line_info(e.env.get(), &e.attr, &e.uattr), -E2BIG);
    EXPECT_EQ(e.log(), "nonzero tailing record in line_info");
    EXPECT_EQ(e.uattr.load.line_info_rec_size, 16u);
    EXPECT_EQ(e.prog()->aux->line_info, nullptr);
}

// The BTF step looks at the descriptor only when there is a table to check.
TEST_F(VerifierInfoTest, BtfDescriptorOnlyWithTables)
{
    fix_env f(two_subprogs());
    ::bpf_attr attr{};
    attr.load.prog_btf_fd = 900;
    EXPECT_EQ(check_btf_info(f.env.get(), &attr, &attr), 0);
    EXPECT_EQ(f.prog()->aux->btf, nullptr);
    attr.load.line_info_cnt = 1;
    EXPECT_EQ(check_btf_info(f.env.get(), &attr, &attr), -EBADF);
    EXPECT_EQ(f.prog()->aux->func_info, nullptr);
}



// After rewrites moved the subprograms, the function records follow.
TEST_F(VerifierInfoTest, FunctionRecordsFollowTheFinalLayout)
{
    info_env e;
    std::vector<::bpf_func_info> recs = {{0, 2}, {4, 3}};
    e.funcs(recs, 8);
    ASSERT_EQ(verify_func_info(e.env.get(), &e.attr, &e.uattr), 0);
    const bpf_insn guard[3] = {mov64_imm(BPF_R2, 0), mov64_imm(BPF_R3, 0), mov64_imm(BPF_R0, 0)};
    bpf_prog* p = patch_insns(e.env.get(), 2, guard, 3);
    ASSERT_NE(p, nullptr);
    e.env->prog = p;
    align_func_info(e.env.get());
    auto* fi = static_cast<::bpf_func_info*>(e.prog()->aux->func_info);
    EXPECT_EQ(fi[0].insn_off, 0u);
    EXPECT_EQ(fi[1].insn_off, 6u);
}

TEST_F(VerifierInfoTest, SourceLinesOncePerRecord)
{
    info_env e;
    std::vector<::bpf_line_info> recs = {{0, FILE_OFF, LINE_OFF, 0}, {2, FILE_OFF, EXIT_OFF, 0}, {4, 0, 0, 0}};
    e.lines_in(recs, 16);
    ASSERT_EQ(verify_line_info(e.env.get(), &e.attr, &e.uattr), 0);
    for (u32 idx : {0u, 1u, 2u, 3u, 2u, 7u})
        log_source_line(e.env.get(), idx, "%u; ", idx);
    // Leading white space is dropped; instruction 1 shares the first record, 2 again shares
    // the record just printed, 7 lies past the program.
    EXPECT_EQ(e.log(), "0; r0 = 1;\n2; exit\n");
    log_source_line(e.env.get(), 4, "; ");
    EXPECT_EQ(e.log(), "0; r0 = 1;\n2; exit\n; \n");
}

// The program owns the BTF reference: its release drops it.
TEST_F(VerifierInfoTest, ProgramReleaseDropsTheBtfReference)
{
    test_btf types;
    atomic_set(&types.object.refcnt, 2);
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(1), 0);
    ASSERT_NE(prog, nullptr);
    prog->len = 1;
    prog->insns[0] = exit();
    prog->aux->btf = &types.object;
    bpf_prog_put(prog);
    host::host_bpf_settle();
    EXPECT_EQ(atomic_read(&types.object.refcnt), 1);
}

}  // namespace
}  // namespace varnu
