// The user-mode helper on the running e500: a helper request starts a real program, written
// into the root as a few instructions, and the caller gets what its wait mode promises: the
// program's wait status (an exit code it computed from the start-up state the helper gave it,
// a signal that killed it), the exec's result, or the error that kept the program from
// running; the request's set-up callback runs in the helper process with the credentials cut
// to the helpers' capability limits, and can refuse. A program held in memory reads what the
// kernel writes into one pipe and answers through the other, and its exit calls its owner.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"
#include "../kfile.h"
#include "../user_program.h"

#include <varnu/capability.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/sched.h>
#include <varnu/umh.h>
#include <uapi/varnu/capability.h>

namespace varnu::ktest {

namespace {

constexpr const char* PROG = "/ktest-umh";
constexpr unsigned SYS_EXIT = 1, SYS_GETPID = 20, SYS_KILL = 37, SYS_UMASK = 60;

// exit(umask(0)): the file-creation mask the program started with, as its exit code.
const u32 exits_with_its_umask[] = {ppc_li(0, SYS_UMASK), ppc_li(3, 0), PPC_SC, ppc_li(0, SYS_EXIT), PPC_SC};
// kill(getpid(), SIGKILL), then a loop that never ends.
const u32 kills_itself[] = {ppc_li(0, SYS_GETPID), PPC_SC, ppc_li(4, 9), ppc_li(0, SYS_KILL), PPC_SC, 0x48000000};

int run(const char* path, int wait)
{
    char* argv[] = {const_cast<char*>(path), nullptr};
    static char home[] = "HOME=/";
    char* envp[] = {home, nullptr};
    return call_usermodehelper(path, argv, envp, wait);
}

void a_program_runs_and_its_status_comes_back()
{
    struct {
        const u32* code;
        unsigned words;
        int wait;
        int result;
    } cases[] = {
        // Exit code 0o22: the helper set the mask; exit codes come back in the status's high byte.
        {exits_with_its_umask, ARRAY_SIZE(exits_with_its_umask), UMH_WAIT_PROC, 022 << 8},
        {exits_with_its_umask, ARRAY_SIZE(exits_with_its_umask), UMH_WAIT_PROC | UMH_KILLABLE, 022 << 8},
        // The signal number: the helper process starts with default handlers.
        {kills_itself, ARRAY_SIZE(kills_itself), UMH_WAIT_PROC, 9},
        // Only the exec is waited for: it worked.
        {exits_with_its_umask, ARRAY_SIZE(exits_with_its_umask), UMH_WAIT_EXEC, 0},
    };
    for (const auto& c : cases) {
        if (!KTEST_EXPECT(write_tiny_program(PROG, c.code, c.words) == 0))
            return;
        int result = run(PROG, c.wait);
        if (!KTEST_EXPECT(result == c.result))
            printk(KERN_ERR "ktest: helper mode %d gave %d (0x%x), not 0x%x\n", c.wait, result, result, c.result);
    }
    (void)remove_top(PROG + 1, false);
}

// The exec's error comes back, and no process was made just to fail the look-up; a program
// that exists but cannot run still gets its process, which reports the exec's own error.
void a_missing_program_reports_the_exec_error()
{
    if (!KTEST_EXPECT(write_tiny_program(PROG, exits_with_its_umask, ARRAY_SIZE(exits_with_its_umask)) == 0))
        return;
    struct {
        const char* path;
        int result;
        bool forks;
    } cases[] = {
        {"/ktest-no-such-program", -ENOENT, false},
        {"/ktest-no-such-dir/prog", -ENOENT, false},
        {"/ktest-umh/prog", -ENOTDIR, false},
        {"/", -EACCES, true},
    };
    const int wait_modes[] = {UMH_WAIT_EXEC, UMH_WAIT_PROC};
    for (const auto& c : cases) {
        for (int wait : wait_modes) {
            unsigned long forks = fork_total;
            int result = run(c.path, wait);
            bool forked = fork_total != forks;
            if (!KTEST_EXPECT(result == c.result && forked == c.forks))
                printk(KERN_ERR "ktest: helper %s (mode %d) gave %d, %s a process\n", c.path, wait, result,
                       forked ? "with" : "without");
        }
    }
    (void)remove_top(PROG + 1, false);
}

// The question a caller asks before starting a helper nobody waits for: only a path whose
// look-up fails for want of the program (or of a directory on the way) counts as missing.
void a_caller_can_ask_whether_the_program_is_missing()
{
    if (!KTEST_EXPECT(write_tiny_program(PROG, exits_with_its_umask, ARRAY_SIZE(exits_with_its_umask)) == 0))
        return;
    struct {
        const char* path;
        bool missing;
    } cases[] = {
        {"/ktest-no-such-program", true},
        {"/ktest-no-such-dir/prog", true},
        {"/ktest-umh/prog", true},  // a file where a directory should be
        {PROG, false},
        {"/", false},                       // there, though it cannot run: the exec says so
        {"ktest-no-such-program", false},  // relative: the worker's look-up decides
        {"", false},
    };
    for (const auto& c : cases)
        if (!KTEST_EXPECT(usermodehelper_program_missing(c.path) == c.missing))
            printk(KERN_ERR "ktest: \"%s\" counted as %s\n", c.path, c.missing ? "there" : "missing");
    (void)remove_top(PROG + 1, false);
}

// An answer "missing" is remembered between questions, and a program written afterwards is
// there at once, also where the directory on the way came later; removed, it is missing again.
void a_program_written_after_the_question_is_there_at_once()
{
    constexpr const char* DIR = "/ktest-umh-late";
    constexpr const char* LATE = "/ktest-umh-late/prog";
    // The second question finds the first one's answer.
    KTEST_EXPECT(usermodehelper_program_missing(LATE));
    KTEST_EXPECT(usermodehelper_program_missing(LATE));
    if (!KTEST_EXPECT(make_dir(DIR) == 0))
        return;
    KTEST_EXPECT(usermodehelper_program_missing(LATE));
    if (KTEST_EXPECT(write_tiny_program(LATE, exits_with_its_umask, ARRAY_SIZE(exits_with_its_umask)) == 0)) {
        KTEST_EXPECT(!usermodehelper_program_missing(LATE));
        KTEST_EXPECT(run(LATE, UMH_WAIT_PROC) == 022 << 8);
        KTEST_EXPECT(remove_in(DIR, "prog", false) == 0);
    }
    KTEST_EXPECT(usermodehelper_program_missing(LATE));
    KTEST_EXPECT(remove_top_dir(DIR + 1) == 0);
    KTEST_EXPECT(usermodehelper_program_missing(LATE));
}

struct init_record {
    bool ran;
    bool in_another_task;
    bool limited;  // the new credentials' sets lack what the helpers' limits took away
    task_struct* caller;
};

int refusing_init(helper_request* info, cred* new_cred)
{
    auto* r = static_cast<init_record*>(info->data);
    r->ran = true;
    r->in_another_task = get_current() != r->caller;
    r->limited = !cap_raised(new_cred->cap_bset, CAP_SYS_BOOT) &&
                 !cap_raised(new_cred->cap_inheritable, CAP_SYS_BOOT) && cap_raised(new_cred->cap_bset, CAP_SYS_ADMIN);
    return -EPERM;
}

void the_set_up_callback_sees_the_limited_credentials_and_can_refuse()
{
    if (!KTEST_EXPECT(write_tiny_program(PROG, exits_with_its_umask, ARRAY_SIZE(exits_with_its_umask)) == 0))
        return;
    const u32 saved_bset = usermodehelper_bset[0], saved_inheritable = usermodehelper_inheritable[0];
    usermodehelper_bset[0] &= ~(1u << CAP_SYS_BOOT);
    usermodehelper_inheritable[0] &= ~(1u << CAP_SYS_BOOT);
    // The callback runs in the helper process even when the program is not there.
    const char* const paths[] = {PROG, "/ktest-no-such-program"};
    for (const char* path : paths) {
        init_record r = {false, false, false, get_current()};
        char* argv[] = {const_cast<char*>(path), nullptr};
        char* envp[] = {nullptr};
        helper_request* info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, refusing_init, nullptr, &r);
        if (KTEST_EXPECT(info != nullptr))
            KTEST_EXPECT(call_usermodehelper_exec(info, UMH_WAIT_PROC) == -EPERM);
        KTEST_EXPECT(r.ran);
        KTEST_EXPECT(r.in_another_task);
        KTEST_EXPECT(r.limited);
    }
    usermodehelper_bset[0] = saved_bset;
    usermodehelper_inheritable[0] = saved_inheritable;
    (void)remove_top(PROG + 1, false);
}

// read(0, sp, 1); the byte plus one; write(1, sp, 1); exit(0).
constexpr unsigned SYS_READ = 3, SYS_WRITE = 4;
const u32 echoes_the_next_byte[] = {
    ppc_li(0, SYS_READ), ppc_li(3, 0), ppc_addi(4, 1, 0), ppc_li(5, 1), PPC_SC,
    ppc_lbz(6, 1, 0), ppc_addi(6, 6, 1), ppc_stb(6, 1, 0),
    ppc_li(0, SYS_WRITE), ppc_li(3, 1), ppc_addi(4, 1, 0), ppc_li(5, 1), PPC_SC,
    ppc_li(0, SYS_EXIT), ppc_li(3, 0), PPC_SC,
};

completion blob_ended;
usermode_blob_info* blob_cleaned;
void note_blob_end(usermode_blob_info* info)
{
    blob_cleaned = info;
    complete(&blob_ended);
}

void a_program_held_in_memory_talks_through_its_pipes()
{
    u8 img[TINY_PROGRAM_SIZE];
    if (!KTEST_EXPECT(build_tiny_program(img, echoes_the_next_byte, ARRAY_SIZE(echoes_the_next_byte))))
        return;
    init_completion(&blob_ended);
    blob_cleaned = nullptr;
    static usermode_blob_info info;
    info = {};
    info.cmdline = "ktest-blob one";
    info.cleanup = note_blob_end;
    if (!KTEST_EXPECT(fork_usermode_blob(img, sizeof(img), &info) == 0))
        return;
    KTEST_EXPECT(info.pid > 0);
    if (!KTEST_EXPECT(info.pipe_to_umh && info.pipe_from_umh))
        return;
    s64 pos = 0;
    char c = 'A';
    KTEST_EXPECT(kernel_write(info.pipe_to_umh, &c, 1, &pos) == 1);
    c = 0;
    KTEST_EXPECT(kernel_read(info.pipe_from_umh, &c, 1, &pos) == 1);
    KTEST_EXPECT(c == 'B');
    // Its exit takes it off the list and calls the owner's clean-up.
    KTEST_EXPECT(wait_for_completion_timeout(&blob_ended, 5 * HZ) != 0);
    KTEST_EXPECT(blob_cleaned == &info);
    fput(info.pipe_to_umh);
    fput(info.pipe_from_umh);
}

}  // namespace

extern const test_case umh_cases[] = {
    {"a helper program runs and its status comes back", a_program_runs_and_its_status_comes_back},
    {"a missing helper program reports the exec error", a_missing_program_reports_the_exec_error},
    {"a caller can ask whether a helper program is missing", a_caller_can_ask_whether_the_program_is_missing},
    {"a helper program written after the question is there at once", a_program_written_after_the_question_is_there_at_once},
    {"the helper's set-up callback sees the limited credentials and can refuse",
     the_set_up_callback_sees_the_limited_credentials_and_can_refuse},
    {"a program held in memory talks through its pipes", a_program_held_in_memory_talks_through_its_pipes},
};
extern const unsigned umh_case_count = ARRAY_SIZE(umh_cases);

}  // namespace varnu::ktest
