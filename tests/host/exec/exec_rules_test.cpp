// The rules of exec that stand without a new address space: the argument-space limit, the
// command name, the format search loop (order, declines, nesting, the one module request)
// and the personality call with /proc/execdomains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_kmod.h>
#include <varnu/binfmts.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu {
namespace {

TEST(exec_arg_space, quarter_of_the_stack_limit_between_128k_and_6m)
{
    struct {
        unsigned long limit, strings;
        long want;
    } cases[] = {
        {8ul << 20, 2, (2l << 20) - 8},         // 8 MiB: 2 MiB less the pointers
        {100ul << 20, 0, 6291456},              // capped at 6 MiB
        {256ul << 10, 3, 131072 - 12},          // below 512 KiB: still 128 KiB
        {0, 1, 131072 - 4},
        {8ul << 20, 524288, -E2BIG},            // the pointers alone fill the space
        {8ul << 20, 524287, 4},
        {8ul << 20, ~0ul / 2, -E2BIG},          // a count whose pointer space would wrap
    };
    for (const auto& c : cases)
        EXPECT_EQ(exec_arg_space(c.limit, c.strings), c.want) << c.limit << " / " << c.strings;
}

TEST(exec_comm, last_component_cut_to_15_characters)
{
    struct {
        const char* name;
        const char* comm;
    } cases[] = {
        {"/sbin/init", "init"},
        {"init", "init"},
        {"/usr/bin/a-very-long-program-name", "a-very-long-pro"},
        {"/dev/fd/3", "3"},
        {"/trailing/", ""},
    };
    for (const auto& c : cases) {
        char comm[TASK_COMM_LEN];
        memset(comm, 'x', sizeof(comm));
        exec_comm_from_name(comm, c.name);
        EXPECT_STREQ(comm, c.comm) << c.name;
    }
}

// Formats of the test: each records its call and answers what it was told.
struct fake_format {
    binfmt fmt = {};
    int answer = -ENOEXEC;
    bool drop_file = false;
    bool commit = false;
    int calls = 0;
    unsigned depth_seen = 0;
};
std::vector<fake_format*> fakes;
std::vector<std::string> order;

// One loader per slot, so that each knows its record.
template <int N>
int slot_load(binprm* bprm)
{
    fake_format* f = fakes[N];
    f->calls++;
    f->depth_seen = bprm->depth;
    order.push_back("f" + std::to_string(N));
    if (f->drop_file)
        bprm->file = nullptr;
    if (f->commit)
        bprm->mm_committed = 1;
    return f->answer;
}

struct search_loop : ::testing::Test {
    fake_format f[3];
    binprm bprm = {};
    filp* const some_file = reinterpret_cast<filp*>(0x1000);

    void SetUp() override
    {
        fakes = {&f[0], &f[1], &f[2]};
        order.clear();
        f[0].fmt.load_program = slot_load<0>;
        f[1].fmt.load_program = slot_load<1>;
        f[2].fmt.load_program = slot_load<2>;
        for (auto& x : f)
            register_binfmt(&x.fmt);
        bprm.file = some_file;
        memcpy(bprm.buf, "#!/x", 4);  // printable: no module request
        host::module_requests = 0;
    }
    void TearDown() override
    {
        for (auto& x : f)
            unregister_binfmt(&x.fmt);
        fakes.clear();
    }
};

TEST_F(search_loop, declines_go_on_in_registration_order)
{
    f[1].answer = 0;
    EXPECT_EQ(search_binary_handler(&bprm), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"f0", "f1"}));
    EXPECT_EQ(f[2].calls, 0);
    EXPECT_EQ(f[0].depth_seen, 1u) << "depth counts the handler being called";
    EXPECT_EQ(bprm.depth, 0u) << "and is given back";
}

TEST_F(search_loop, inserted_format_is_asked_first)
{
    unregister_binfmt(&f[2].fmt);
    insert_binfmt(&f[2].fmt);
    f[2].answer = 0;
    EXPECT_EQ(search_binary_handler(&bprm), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"f2"}));
}

TEST_F(search_loop, error_other_than_decline_ends_the_search)
{
    f[0].answer = -EACCES;
    EXPECT_EQ(search_binary_handler(&bprm), -EACCES);
    EXPECT_EQ(f[1].calls, 0);
}

TEST_F(search_loop, decline_after_the_file_was_dropped_ends_the_search)
{
    // A script handler that closed its file and whose interpreter was declined.
    f[0].drop_file = true;
    EXPECT_EQ(search_binary_handler(&bprm), -ENOEXEC);
    EXPECT_EQ(f[1].calls, 0);
}

TEST_F(search_loop, failure_past_the_point_of_no_return_kills_with_sigsegv)
{
    f[0].answer = -EFAULT;
    f[0].commit = true;
    signal_record* sig = current->signal;
    const u32 flags = sig->flags;
    const int code = sig->group_exit_code;
    const sigset_t blocked = current->blocked;
    const k_sigaction segv = current->sighand->action[SIGSEGV - 1];
    EXPECT_EQ(search_binary_handler(&bprm), -EFAULT);
    EXPECT_EQ(f[1].calls, 0);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGSEGV) || sigismember(&current->pending.signal, SIGKILL))
        << "the process is on its way out";
    // The boot task runs the next cases: it gets its signal state back.
    flush_signals(current);
    sig->flags = flags;
    sig->group_exit_code = code;
    current->blocked = blocked;
    current->sighand->action[SIGSEGV - 1] = segv;
    (void)recalc_sigpending();
}

TEST_F(search_loop, nesting_deeper_than_five_is_refused)
{
    bprm.depth = 5;
    f[0].answer = 0;
    EXPECT_EQ(search_binary_handler(&bprm), 0) << "depth 5 is still searched";
    bprm.depth = 6;
    EXPECT_EQ(search_binary_handler(&bprm), -ELOOP);
    EXPECT_EQ(f[0].calls, 1);
}

TEST_F(search_loop, unknown_binary_magic_asks_for_one_module)
{
    const unsigned char head[4] = {0x7f, 0x01, 0x02, 0x03};
    memcpy(bprm.buf, head, 4);
    EXPECT_EQ(search_binary_handler(&bprm), -ENOEXEC);
    EXPECT_EQ(host::module_requests, 1);
    EXPECT_STREQ(host::last_module_request, "binfmt-0203");
    EXPECT_EQ(f[0].calls, 1) << "the failed request leaves the first result";
}

TEST_F(search_loop, printable_text_asks_for_no_module)
{
    memcpy(bprm.buf, "abc\t", 4);
    EXPECT_EQ(search_binary_handler(&bprm), -ENOEXEC);
    EXPECT_EQ(host::module_requests, 0);
}

TEST(personality, query_leaves_the_word_and_a_set_returns_the_old_one)
{
    unsigned saved = current->personality;
    current->personality = 0;
    EXPECT_EQ(sys_personality(0xffffffff), 0);
    EXPECT_EQ(current->personality, 0u);
    EXPECT_EQ(sys_personality(8), 0);
    EXPECT_EQ(sys_personality(0xffffffff), 8);
    // Bits are not checked.
    EXPECT_EQ(sys_personality(ADDR_NO_RANDOMIZE | 0x12345600), 8);
    EXPECT_EQ(current->personality, ADDR_NO_RANDOMIZE | 0x12345600u);
    current->personality = saved;
}

}  // namespace
}  // namespace varnu
