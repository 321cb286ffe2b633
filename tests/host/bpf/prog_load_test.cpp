// Program load, test runs, program information and the fdinfo text through the bpf system
// call, with programs of the tests' own type (verifier_test_type.h): the load's order of
// checks, with every allocation, page charge and id given back on each refusal, the test-run
// record's pairs, the information record's privileged and unprivileged forms with the hiding
// of kernel addresses in the translated dump, and the type tables.
#include "bpf_fd_fixture.h"

#include <uapi/varnu/resource.h>
#include <varnu/bpf.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>
#include <varnu/user_record.h>

#include <host_cred.h>
#include <host_uaccess.h>

#include "../../../kernel/bpf/syscall.h"
#include "../../../kernel/bpf/verifier_internal.h"
#include "verifier_test_type.h"

namespace varnu {
namespace {

using namespace bpf_asm;

// out[0] = word[0] + word[1]; returns the sum.
const bpf_insn adder[] = {
    ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 0),
    ldx_mem(BPF_SZ_W, BPF_R3, BPF_R1, 4),
    alu64_reg(BPF_OP_ADD, BPF_R2, BPF_R3),
    stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, TEST_PROG_CTX_OUT),
    mov64_reg(BPF_R0, BPF_R2),
    exit(),
};

const bpf_insn ret7[] = {mov64_imm(BPF_R0, 7), exit()};

struct ProgLoadTest : BpfFdTest {
    test_prog_type_scope type;  // for the fixture's lifetime
    long locked_before = 0;
    long live_at_start = 0;  // with the case's descriptor table
    rlimit saved_memlock{};

    void SetUp() override
    {
        BpfFdTest::SetUp();
        ASSERT_EQ(type.err, 0);
        live_at_start = host::alloc_live;
        locked_before = atomic_read(&root_user_record.locked_vm);
        saved_memlock = current->signal->rlim[RLIMIT_MEMLOCK];
    }
    void TearDown() override
    {
        current->signal->rlim[RLIMIT_MEMLOCK] = saved_memlock;
        BpfFdTest::TearDown();  // closes the descriptors and runs the deferred frees
        EXPECT_EQ(atomic_read(&root_user_record.locked_vm), locked_before) << "locked memory left charged";
        u32 id = 0;
        EXPECT_EQ(next_prog_id(0, &id), -ENOENT) << "a program id outlived its program: " << id;
    }

    static long bpf(int cmd, ::bpf_attr* a) { return bpf_syscall(cmd, a, sizeof(*a)); }
    static ::bpf_attr load_attr(const bpf_insn* insns, u32 count, u32 prog_type = TEST_PROG_TYPE,
                                const char* name = "t")
    {
        ::bpf_attr a{};
        a.load.prog_type = prog_type;
        a.load.insn_cnt = count;
        a.load.insns = uptr(insns);
        strncpy(a.load.prog_name, name, sizeof(a.load.prog_name));
        return a;
    }
    template <size_t N>
    static long load(const bpf_insn (&insns)[N], const char* name = "t")
    {
        ::bpf_attr a = load_attr(insns, N, TEST_PROG_TYPE, name);
        return bpf(BPF_CMD_PROG_LOAD, &a);
    }
    static long next_prog_id(u32 start, u32* out)
    {
        ::bpf_attr a{};
        a.next_id.start_id = start;
        long r = bpf(BPF_CMD_PROG_NEXT_ID, &a);
        *out = a.next_id.next_id;
        return r;
    }
    static long test_run(::bpf_attr* a) { return bpf(BPF_CMD_PROG_TEST_RUN, a); }
    static bpf_prog* prog_of(long fd)
    {
        filp* f = fget(unsigned(fd));
        auto* prog = static_cast<bpf_prog*>(f->private_data);
        fput(f);
        return prog;
    }
    // A descriptor and an id for a program built here, past the verifier, as a load would
    // leave it (no page charge).
    static long install_built(const bpf_insn* insns, u32 n)
    {
        bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(n), 0);
        if (!prog)
            return -ENOMEM;
        prog->type = TEST_PROG_TYPE;
        prog->len = n;
        memcpy(prog->insns, insns, 8ul * n);
        prog->aux->ops = &test_prog_run_ops;
        int err = bpf_prog_compute_tag(prog);
        if (!err)
            err = bpf_id_alloc(&bpf_prog_ids, &bpf_prog_ids_lock, prog, &prog->aux->id);
        if (!err)
            err = bpf_prog_install_fd(prog);
        if (err < 0)
            bpf_prog_put(prog);
        return err;
    }
    void expect_released(const char* what)
    {
        settle();
        EXPECT_EQ(host::alloc_live, live_at_start) << what << ": allocations left";
        EXPECT_EQ(atomic_read(&root_user_record.locked_vm), locked_before) << what << ": pages left charged";
    }
};

TEST_F(ProgLoadTest, LoadRunInformationAndFdinfo)
{
    long fd = load(adder, "adder.v1");
    ASSERT_GE(fd, 0);
    const bpf_prog* prog = prog_of(fd);
    EXPECT_EQ(atomic_read(&root_user_record.locked_vm), locked_before + prog->pages);

    test_prog_ctx in = {{5, 7, 0, 0}, {0, 0, 0, 0}}, out;
    memset(&out, 0xee, sizeof(out));
    ::bpf_attr t{};
    t.test.prog_fd = u32(fd);
    t.test.ctx_size_in = sizeof(in);
    t.test.ctx_in = uptr(&in);
    t.test.ctx_size_out = sizeof(out) + 100;
    t.test.ctx_out = uptr(&out);
    t.test.repeat = 3;
    ASSERT_EQ(test_run(&t), 0);
    EXPECT_EQ(t.test.retval, 12u);
    EXPECT_EQ(t.test.ctx_size_out, sizeof(out));
    EXPECT_EQ(out.word[0], 5u);
    EXPECT_EQ(out.out[0], 12u);

    // Statistics as runs with the switch on leave them, on the program's one CPU.
    per_cpu_ptr(prog->aux->stats, 0)->run_count = 3;
    per_cpu_ptr(prog->aux->stats, 0)->run_time_ns = 1234;

    ::bpf_prog_info pi{};
    u8 tags[16];
    memset(tags, 0xaa, sizeof(tags));
    bpf_insn dump[8];
    pi.xlated_prog_len = sizeof(dump);
    pi.xlated_prog_insns = uptr(dump);
    pi.nr_prog_tags = 2;
    pi.prog_tags = uptr(tags);
    pi.ifindex = 0x1234;    // not written for a program bound to no device
    pi.flags = 0x80000005;  // bit 31 is cleared, the rest kept
    u32 len = 0;
    ASSERT_EQ(info(fd, &pi, sizeof(pi), &len), 0);
    EXPECT_EQ(len, sizeof(pi));
    EXPECT_EQ(pi.type, TEST_PROG_TYPE);
    EXPECT_NE(pi.id, 0u);
    EXPECT_STREQ(pi.name, "adder.v1");
    EXPECT_EQ(memcmp(pi.tag, prog->tag, 8), 0);
    EXPECT_EQ(pi.xlated_prog_len, 8 * std::size(adder));
    EXPECT_EQ(memcmp(dump, prog->insns, 8 * std::size(adder)), 0);
    EXPECT_EQ(pi.nr_prog_tags, 1u);
    EXPECT_EQ(memcmp(tags, prog->tag, 8), 0);
    EXPECT_EQ(tags[8], 0xaa) << "only the program's own tag is written";
    EXPECT_EQ(pi.ifindex, 0x1234u);
    EXPECT_EQ(pi.flags, 5u);
    EXPECT_EQ(pi.nr_jited_ksyms, 1u);
    EXPECT_EQ(pi.func_info_rec_size, 8u);
    EXPECT_EQ(pi.line_info_rec_size, 16u);
    EXPECT_EQ(pi.jited_line_info_rec_size, 8u);
    EXPECT_EQ(pi.nr_map_ids, 0u);
    EXPECT_EQ(pi.run_cnt, 3u);
    EXPECT_EQ(pi.run_time_ns, 1234u);

    char tag_hex[17];
    for (int i = 0; i < 8; i++)
        snprintf(tag_hex + 2 * i, 3, "%02x", prog->tag[i]);
    char want[256];
    snprintf(want, sizeof(want),
             "prog_type:\t24\nprog_jited:\t0\nprog_tag:\t%s\nmemlock:\t%u\nprog_id:\t%u\n"
             "run_time_ns:\t1234\nrun_cnt:\t3\n",
             tag_hex, prog->pages * 4096u, pi.id);
    EXPECT_EQ(fdinfo(fd), want);

    // The id names the program; a second descriptor for it keeps it after the first closes.
    ::bpf_attr by_id{};
    by_id.by_id.id = pi.id;
    long fd2 = bpf(BPF_CMD_PROG_FD_BY_ID, &by_id);
    ASSERT_GE(fd2, 0);
    close_fd(fd);
    ::bpf_prog_info again{};
    ASSERT_EQ(info(fd2, &again, sizeof(again)), 0);
    EXPECT_EQ(again.id, pi.id);
    close_fd(fd2);
    expect_released("after the last descriptor");
}

TEST_F(ProgLoadTest, LoadRefusalsReleaseEverything)
{
    static bpf_insn insns[4];
    memcpy(insns, ret7, sizeof(ret7));
    const bpf_insn no_exit[] = {mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 1)};
    static char log[256];
    struct {
        const char* what;
        void (*edit)(::bpf_attr*);
        long want;
    } cases[] = {
        {"reserved flag 0x10", [](::bpf_attr* a) { a->load.prog_flags = 0x10; }, -EINVAL},
        {"tail byte 108", [](::bpf_attr* a) { a->bytes[108] = 1; }, -EINVAL},
        {"no instructions", [](::bpf_attr* a) { a->load.insn_cnt = 0; }, -E2BIG},
        {"past the privileged limit", [](::bpf_attr* a) { a->load.insn_cnt = 1000001; }, -E2BIG},
        {"type past the table", [](::bpf_attr* a) { a->load.prog_type = 26; }, -EINVAL},
        {"empty type entry", [](::bpf_attr* a) { a->load.prog_type = 2; }, -EINVAL},
        {"classic type 0", [](::bpf_attr* a) { a->load.prog_type = 0; }, -EINVAL},
        {"name of 16 characters", [](::bpf_attr* a) { memcpy(a->load.prog_name, "abcdefghijklmnop", 16); }, -EINVAL},
        {"name with a dash", [](::bpf_attr* a) { strcpy(a->load.prog_name, "a-b"); }, -EINVAL},
        {"bound to a device", [](::bpf_attr* a) { a->load.prog_ifindex = 1; }, -EINVAL},
        {"instructions unreadable", [](::bpf_attr* a) { a->load.insns = uptr(insns + 2); }, -EFAULT},
        {"log request malformed", [](::bpf_attr* a) { a->load.log_level = 1; }, -EINVAL},
        {"log buffer faults", [](::bpf_attr* a) {
             a->load.log_level = 1;
             a->load.log_size = sizeof(log);
             a->load.log_buf = uptr(log);
         }, -EFAULT},
    };
    for (auto& c : cases) {
        ::bpf_attr a = load_attr(insns, 2);
        c.edit(&a);
        host::fault_window w(log, sizeof(log));
        if (a.load.insns == uptr(insns + 2)) {
            host::fault_window wi(insns + 2, 16);
            EXPECT_EQ(bpf(BPF_CMD_PROG_LOAD, &a), c.want) << c.what;
        } else {
            EXPECT_EQ(bpf(BPF_CMD_PROG_LOAD, &a), c.want) << c.what;
        }
        expect_released(c.what);
    }
    // A program the verifier refuses.
    ::bpf_attr a = load_attr(no_exit, 2);
    EXPECT_EQ(bpf(BPF_CMD_PROG_LOAD, &a), -EINVAL);
    expect_released("refused by the verifier");
    // Past the locked-memory limit.
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 0;
    a = load_attr(ret7, 2);
    EXPECT_EQ(bpf(BPF_CMD_PROG_LOAD, &a), -EPERM);
    expect_released("over the memory limit");
}

// With no locked memory allowed, a load that passes the checks before the charge stops there
// with -EPERM: that tells the count and attach-type checks' verdicts apart.
TEST_F(ProgLoadTest, CountLimitsAndExpectedAttachTypes)
{
    static bpf_insn big[4097];
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 0;
    struct {
        u32 type, attach, count;
        bool privileged;
        long want;
    } cases[] = {
        {TEST_PROG_TYPE, 0, 1000000, true, -EPERM},
        {TEST_PROG_TYPE, 0, 1000001, true, -E2BIG},
        {BPF_PROGTYPE_CGROUP_SKB, 0, 4096, false, -EPERM},
        {BPF_PROGTYPE_CGROUP_SKB, 0, 4097, false, -E2BIG},
        {BPF_PROGTYPE_SOCKET_FILTER, 77, 1, false, -EPERM},
        {TEST_PROG_TYPE, 0, 1, false, -EPERM},
        {BPF_PROGTYPE_CGROUP_SOCK, 0, 1, true, -EPERM},   // 0 stands for 2
        {BPF_PROGTYPE_CGROUP_SOCK, 13, 1, true, -EPERM},
        {BPF_PROGTYPE_CGROUP_SOCK, 5, 1, true, -EINVAL},
        {BPF_PROGTYPE_CGROUP_SKB, 1, 1, true, -EPERM},
        {BPF_PROGTYPE_CGROUP_SKB, 2, 1, false, -EINVAL},
        {BPF_PROGTYPE_CGROUP_SOCK_ADDR, 20, 1, true, -EPERM},
        {BPF_PROGTYPE_CGROUP_SOCK_ADDR, 12, 1, true, -EINVAL},
        {BPF_PROGTYPE_CGROUP_SOCKOPT, 22, 1, true, -EPERM},
        {BPF_PROGTYPE_CGROUP_SOCKOPT, 0, 1, true, -EINVAL},
        {BPF_PROGTYPE_TC_CLASSIFIER, 99, 1, true, -EPERM},
    };
    for (auto& c : cases) {
        // The largest count's copy is never reached: the charge comes first.
        ::bpf_attr a = load_attr(big, c.count, c.type);
        a.load.expected_attach_type = c.attach;
        host::cred_scope scope;
        if (!c.privileged)
            scope.unprivileged();
        EXPECT_EQ(bpf(BPF_CMD_PROG_LOAD, &a), c.want) << c.type << " " << c.attach << " " << c.count;
        expect_released("refused");
    }
}

TEST_F(ProgLoadTest, TestRunRecordAndMissingOperation)
{
    long fd = load(ret7);
    ASSERT_GE(fd, 0);
    static u8 ctx[32];
    struct {
        const char* what;
        void (*edit)(::bpf_attr*);
        long want;
    } cases[] = {
        {"context size without address", [](::bpf_attr* a) { a->test.ctx_size_in = 4; }, -EINVAL},
        {"context address without size", [](::bpf_attr* a) { a->test.ctx_in = uptr(ctx); }, -EINVAL},
        {"high word of the address", [](::bpf_attr* a) { a->test.ctx_out = 1ull << 32; }, -EINVAL},
        {"output size without address", [](::bpf_attr* a) { a->test.ctx_size_out = 32; }, -EINVAL},
        {"tail byte 64", [](::bpf_attr* a) { a->bytes[64] = 1; }, -EINVAL},
        {"no such descriptor", [](::bpf_attr* a) { a->test.prog_fd = 999; }, -EBADF},
        {"context too long for the type", [](::bpf_attr* a) {
             a->test.ctx_size_in = 33;
             a->test.ctx_in = uptr(ctx);
         }, -EINVAL},
        {"plain run", [](::bpf_attr*) {}, 0},
    };
    for (auto& c : cases) {
        ::bpf_attr a{};
        a.test.prog_fd = u32(fd);
        c.edit(&a);
        EXPECT_EQ(test_run(&a), c.want) << c.what;
        if (c.want == 0)
            EXPECT_EQ(a.test.retval, 7u);
    }
    {
        host::cred_scope scope;
        scope.unprivileged();
        ::bpf_attr a{};
        a.test.prog_fd = u32(fd);
        EXPECT_EQ(test_run(&a), -EPERM);
    }
    close_fd(fd);

    // A type whose run-time record has no test run.
    static const bpf_prog_ops no_run = {};
    ASSERT_EQ(bpf_prog_type_install(17, &test_prog_verifier_ops, &no_run), 0);
    ::bpf_attr l = load_attr(ret7, 2, 17);
    fd = bpf(BPF_CMD_PROG_LOAD, &l);
    EXPECT_GE(fd, 0);
    ::bpf_attr a{};
    a.test.prog_fd = u32(fd);
    EXPECT_EQ(test_run(&a), -524);
    close_fd(fd);
    bpf_prog_type_remove(17);
}

TEST_F(ProgLoadTest, InformationLengthsPrivilegeAndRecordSizes)
{
    long fd = load(ret7, "quiet");
    ASSERT_GE(fd, 0);
    // Length 0 writes nothing but the length.
    ::bpf_prog_info pi;
    memset(&pi, 0x5a, sizeof(pi));
    u32 len = 99;
    ASSERT_EQ(info(fd, &pi, 0, &len), 0);
    EXPECT_EQ(len, 0u);
    for (unsigned i = 0; i < sizeof(pi); i++)
        ASSERT_EQ(reinterpret_cast<u8*>(&pi)[i], 0x5a) << i;
    // A short record gets its first bytes; a longer one only with a zero excess.
    memset(&pi, 0, sizeof(pi));
    ASSERT_EQ(info(fd, &pi, 8, &len), 0);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(pi.type, TEST_PROG_TYPE);
    EXPECT_EQ(pi.tag[0], 0);
    static u8 longer[216];
    memset(longer, 0, sizeof(longer));
    EXPECT_EQ(info(fd, longer, sizeof(longer)), 0);
    longer[210] = 1;
    EXPECT_EQ(info(fd, longer, sizeof(longer)), -E2BIG);

    struct {
        u32 nr_func, func_size, nr_line, line_size, nr_cline, cline_size;
        long want;
    } sizes[] = {
        {0, 0, 0, 0, 0, 0, 0}, {1, 8, 1, 16, 1, 8, 0}, {0, 4, 0, 0, 0, 0, -EINVAL},
        {1, 0, 0, 0, 0, 0, -EINVAL}, {0, 0, 0, 8, 0, 0, -EINVAL}, {0, 0, 0, 0, 2, 16, -EINVAL},
    };
    for (auto& s : sizes) {
        memset(&pi, 0, sizeof(pi));
        pi.nr_func_info = s.nr_func;
        pi.func_info_rec_size = s.func_size;
        pi.nr_line_info = s.nr_line;
        pi.line_info_rec_size = s.line_size;
        pi.nr_jited_line_info = s.nr_cline;
        pi.jited_line_info_rec_size = s.cline_size;
        EXPECT_EQ(info(fd, &pi, sizeof(pi)), s.want) << s.func_size << " " << s.line_size << " " << s.cline_size;
    }

    // An unprivileged caller gets type, id, tag, name and statistics; lengths and counts 0,
    // and no instructions even when it asks for them.
    bpf_insn dump[2];
    memset(dump, 0x77, sizeof(dump));
    memset(&pi, 0, sizeof(pi));
    pi.xlated_prog_len = sizeof(dump);
    pi.xlated_prog_insns = uptr(dump);
    pi.nr_jited_ksyms = 3;
    pi.nr_func_info = 2;
    pi.func_info_rec_size = 8;
    {
        host::cred_scope scope;
        scope.unprivileged();
        ASSERT_EQ(info(fd, &pi, sizeof(pi)), 0);
    }
    EXPECT_EQ(pi.type, TEST_PROG_TYPE);
    EXPECT_NE(pi.id, 0u);
    EXPECT_STREQ(pi.name, "quiet");
    EXPECT_EQ(memcmp(pi.tag, prog_of(fd)->tag, 8), 0);
    EXPECT_EQ(pi.xlated_prog_len, 0u);
    EXPECT_EQ(pi.nr_jited_ksyms, 0u);
    EXPECT_EQ(pi.nr_func_info, 0u);
    EXPECT_EQ(dump[0].code, 0x77) << "instructions copied to an unprivileged caller";
    // A faulting record or length word.
    {
        host::fault_window w(&pi, sizeof(pi));
        EXPECT_EQ(info(fd, &pi, sizeof(pi)), -EFAULT);
    }
    close_fd(fd);
}

// The translated dump hides what the kernel put in: helper calls and tail calls show no
// target, a map's address shows as the map's id with source register 1; the map ids are listed.
TEST_F(ProgLoadTest, TranslatedDumpHidesKernelAddresses)
{
    ::bpf_attr m{};
    m.map_create.map_type = BPF_MAPTYPE_ARRAY;
    m.map_create.key_size = 4;
    m.map_create.value_size = 8;
    m.map_create.max_entries = 1;
    long map_fd = bpf(BPF_CMD_MAP_CREATE, &m);
    ASSERT_GE(map_fd, 0);
    filp* mf = fget(unsigned(map_fd));
    bpf_map* map = bpf_map_from_fd(mf);
    fput(mf);

    const bpf_insn insns[] = {
        ld_imm64_lo(BPF_R1, 0), ld_imm64_hi(0),
        call(BPF_HELPER_KTIME_GET_NS),
        tail_call(),
        bpf_make(BPF_CLASS_JMP | BPF_OP_CALL_ARGS, 0, 1, 0, 1234),
        ld_imm64_lo(BPF_R2, 0x12345678), ld_imm64_hi(0x9abcdef0ull << 32),
        mov64_imm(BPF_R0, 0),
        exit(),
    };
    // A program as the verifier leaves one that uses a map: it holds the map and its address.
    long fd = install_built(insns, std::size(insns));
    ASSERT_GE(fd, 0);
    bpf_prog* prog = prog_of(fd);
    prog->aux->used_maps = static_cast<bpf_map**>(kmalloc(sizeof(bpf_map*), GFP_KERNEL));
    prog->aux->used_maps[0] = bpf_map_inc(map, false);
    prog->aux->used_map_count = 1;
    const u64 addr = u64(uintptr_t(map));
    prog->insns[0].imm = s32(u32(addr));
    prog->insns[1].imm = s32(u32(addr >> 32));

    bpf_insn dump[std::size(insns)];
    u32 ids[2] = {0, 0xdead};
    ::bpf_prog_info pi{};
    pi.xlated_prog_len = sizeof(dump);
    pi.xlated_prog_insns = uptr(dump);
    pi.nr_map_ids = 2;
    pi.map_ids = uptr(ids);
    ASSERT_EQ(info(fd, &pi, sizeof(pi)), 0);
    EXPECT_EQ(pi.nr_map_ids, 1u);
    EXPECT_EQ(ids[0], map->id);
    EXPECT_EQ(ids[1], 0xdeadu);
    EXPECT_EQ(bpf_src(dump[0]), 1);
    EXPECT_EQ(bpf_dst(dump[0]), BPF_R1);
    EXPECT_EQ(u32(dump[0].imm), map->id);
    EXPECT_EQ(dump[1].imm, 0);
    for (int i : {2, 3, 4}) {
        EXPECT_EQ(dump[i].code, BPF_CLASS_JMP | BPF_OP_CALL) << i;
        EXPECT_EQ(dump[i].imm, 0) << i;
    }
    // A constant that is no map's address stays as it was.
    EXPECT_EQ(bpf_src(dump[5]), 0);
    EXPECT_EQ(dump[5].imm, 0x12345678);
    EXPECT_EQ(u32(dump[6].imm), 0x9abcdef0u);
    // The program's own instructions are untouched.
    EXPECT_EQ(prog->insns[2].imm, BPF_HELPER_KTIME_GET_NS);

    // An unprivileged caller gets the map ids too, but no instructions.
    ids[0] = 0;
    pi = {};
    pi.xlated_prog_len = sizeof(dump);
    pi.nr_map_ids = 1;
    pi.map_ids = uptr(ids);
    {
        host::cred_scope scope;
        scope.unprivileged();
        ASSERT_EQ(info(fd, &pi, sizeof(pi)), 0);
    }
    EXPECT_EQ(ids[0], map->id);
    EXPECT_EQ(pi.xlated_prog_len, 0u);

    // The caller asks for one map id only: the count is still the program's.
    ids[0] = 0;
    pi = {};
    pi.nr_map_ids = 1;
    pi.map_ids = uptr(ids);
    ASSERT_EQ(info(fd, &pi, sizeof(pi)), 0);
    EXPECT_EQ(ids[0], map->id);
    {
        host::fault_window w(ids, sizeof(ids));
        EXPECT_EQ(info(fd, &pi, sizeof(pi)), -EFAULT);
    }
    close_fd(fd);
    close_fd(map_fd);
}

TEST_F(ProgLoadTest, TypeTables)
{
    EXPECT_EQ(bpf_prog_type_ops(TEST_PROG_TYPE), &test_prog_run_ops);
    EXPECT_EQ(bpf_verifier_type_ops(TEST_PROG_TYPE), &test_prog_verifier_ops);
    // A taken entry, a built-in one, type 0 and a type past the tables are refused.
    EXPECT_EQ(bpf_prog_type_install(TEST_PROG_TYPE, &test_prog_verifier_ops, &test_prog_run_ops), -EBUSY);
    EXPECT_EQ(bpf_prog_type_install(BPF_PROGTYPE_SOCKET_FILTER, nullptr, &test_prog_run_ops), -EBUSY);
    EXPECT_EQ(bpf_prog_type_install(0, nullptr, &test_prog_run_ops), -EINVAL);
    EXPECT_EQ(bpf_prog_type_install(26, nullptr, &test_prog_run_ops), -EINVAL);
    // Removing a built-in entry leaves it.
    const bpf_prog_ops* socket_filter = bpf_prog_type_ops(BPF_PROGTYPE_SOCKET_FILTER);
    ASSERT_NE(socket_filter, nullptr);
    bpf_prog_type_remove(BPF_PROGTYPE_SOCKET_FILTER);
    EXPECT_EQ(bpf_prog_type_ops(BPF_PROGTYPE_SOCKET_FILTER), socket_filter);
    EXPECT_EQ(bpf_prog_type_ops(26), nullptr);
    EXPECT_EQ(bpf_verifier_type_ops(0xffffffffu), nullptr);
}

}  // namespace
}  // namespace varnu
