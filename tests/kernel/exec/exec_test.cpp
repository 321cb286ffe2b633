// Program execution on the running e500: a kernel thread executes a small static ELF written
// into the root, and then, still in the kernel but in the new program's address space,
// checks what the program would find: the user address limit in force, the entry and stack
// pointer of its register set, argc/argv/envp and the auxiliary vector as the loader lays
// them out, its data segment and a zeroed page tail. The thread ends there instead of
// returning to user mode. An argument over the limit fails first and leaves the thread as
// it was.
#include "../ktest.h"
#include "../user_program.h"

#include <asm/cputable.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/binfmts.h>
#include <varnu/completion.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/elf.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>


namespace varnu::ktest {

namespace {

constexpr const char* PROG = "/ktest-exec";
constexpr u32 ENTRY = 0x10000080;
constexpr u32 DATA = 0x10011000;
constexpr unsigned DATA_FILESZ = 0x10;
constexpr unsigned long GUARD = 5 * 250;  // ticks

// Text at 0x10000000 (the first page of the file, headers included) and data at DATA with
// 16 bytes from the file and two pages of memory; the file goes on past the data's 16 bytes
// with bytes that must not show in memory.
constexpr unsigned IMAGE = 0x1100;
void build_image(u8* img)
{
    memset(img, 0, IMAGE);
    const elf_segment segs[] = {
        {PT_LOAD, 0, 0x10000000, 0x100, 0x100, PF_R | PF_X},
        {PT_LOAD, 0x1000, DATA, DATA_FILESZ, 0x2000, PF_R | PF_W},
        {PT_GNU_STACK, 0, 0, 0, 0, PF_R | PF_W},
    };
    put_elf_headers(img, ENTRY, segs, 3);
    // Program text: a branch to itself at the entry.
    put_be32(img + (ENTRY - 0x10000000), 0x48000000);
    memcpy(img + 0x1000, "data of the test", DATA_FILESZ);
    memset(img + 0x1000 + DATA_FILESZ, 0xaa, IMAGE - 0x1000 - DATA_FILESZ);
}

int write_program()
{
    u8* img = static_cast<u8*>(kmalloc(IMAGE, GFP_KERNEL));
    if (!img)
        return -ENOMEM;
    build_image(img);
    int err = write_executable(PROG, img, IMAGE);
    kfree(img);
    return err;
}

void remove_file(const char* name)
{
    path p = {};
    if (kern_path("/", 0, &p))
        return;
    dentry* dir = p.dentry;
    inode_lock(dir->d_inode);
    dentry* d = lookup_one_len(name + 1, dir, int(strlen(name + 1)));
    if (!IS_ERR(d)) {
        (void)vfs_unlink(dir->d_inode, d, nullptr);
        dput(d);
    }
    inode_unlock(dir->d_inode);
    path_put(&p);
}

struct run {
    completion done;
    int too_long;         // exec with a 128 KiB + 1 argument
    bool kthread_after;   // still a kernel thread after that failure
    int exec;             // the real exec
    unsigned long limit;  // user-access limit afterwards
    bool regs_ok, strings_ok, auxv_ok, data_ok;
    unsigned long sp;
};

u32 user_word(unsigned long addr, bool* ok)
{
    u32 v = 0;
    if (get_user(v, reinterpret_cast<const u32 __user*>(addr)))
        *ok = false;
    return v;
}

bool user_string_is(unsigned long addr, const char* want)
{
    char buf[64];
    long n = strncpy_from_user(buf, reinterpret_cast<const char __user*>(addr), sizeof(buf));
    return n >= 0 && size_t(n) < sizeof(buf) && !strcmp(buf, want);
}

int exec_thread(void* arg)
{
    auto* r = static_cast<run*>(arg);

    // The argument limit: 131072 bytes with the NUL pass, one more is refused before
    // anything of the caller changes.
    char* big = static_cast<char*>(kmalloc(MAX_ARG_STRLEN + 1, GFP_KERNEL));
    if (big) {
        memset(big, 'b', MAX_ARG_STRLEN);
        big[MAX_ARG_STRLEN] = '\0';
        const char* argv_big[] = {PROG, big, nullptr};
        const char* envp_none[] = {nullptr};
        r->too_long = exec_path_kernel(PROG, argv_big, envp_none);
        kfree(big);
    }
    r->kthread_after = (current->flags & PF_KTHREAD) && !current->mm;

    // A kernel thread may run with the limit widened over kernel memory; the program it
    // starts must not inherit that.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    const char* argv[] = {PROG, "one", nullptr};
    const char* envp[] = {"HOME=/", nullptr};
    r->exec = exec_path_kernel(PROG, argv, envp);
    if (r->exec) {
        complete(&r->done);
        return 0;
    }
    r->limit = get_addr_limit();

    exception_regs* regs = task_user_regs(current);
    r->sp = regs ? regs->gpr[1] : 0;
    r->regs_ok = regs && regs->nip == ENTRY && (r->sp & 0xf) == 0 && r->sp < 0xc0000000ul &&
                 user_mode(regs);

    bool ok = true;
    unsigned long sp = r->sp;
    r->strings_ok = user_word(sp, &ok) == 2 && user_string_is(user_word(sp + 4, &ok), PROG) &&
                    user_string_is(user_word(sp + 8, &ok), "one") && user_word(sp + 12, &ok) == 0 &&
                    user_string_is(user_word(sp + 16, &ok), "HOME=/") && user_word(sp + 20, &ok) == 0 &&
                    ok;

    // The auxiliary vector: two AT_IGNOREPPC first, then the loader's entries to AT_NULL.
    unsigned long a = sp + 24;
    bool aux = user_word(a, &ok) == AT_IGNOREPPC && user_word(a + 8, &ok) == AT_IGNOREPPC;
    bool pagesz = false, hwcap = false, entry = false, execfn = false, phnum = false, random = false;
    for (int i = 0; i < 40; i++, a += 8) {
        u32 type = user_word(a, &ok), val = user_word(a + 4, &ok);
        if (!ok || type == AT_NULL)
            break;
        if (type == AT_PAGESZ)
            pagesz = val == 4096;
        if (type == AT_HWCAP)
            hwcap = (val & PPC_FEATURE_HAS_SPE) != 0;
        if (type == AT_ENTRY)
            entry = val == ENTRY;
        if (type == AT_EXECFN)
            execfn = user_string_is(val, PROG);
        if (type == AT_PHNUM)
            phnum = val == 3;
        if (type == AT_RANDOM)
            random = val > sp && val < 0xc0000000ul;
    }
    r->auxv_ok = ok && aux && pagesz && hwcap && entry && execfn && phnum && random;

    // The data segment: its 16 file bytes, then zeros where the file went on, and a zeroed
    // second page of memory.
    char head[DATA_FILESZ + 1] = {};
    bool dok = !user_copy_in(head, reinterpret_cast<const void __user*>(DATA), DATA_FILESZ) &&
               !memcmp(head, "data of the test", DATA_FILESZ);
    for (unsigned long p = DATA + DATA_FILESZ; dok && p < DATA + 0x2000; p += 4)
        dok = user_word(p, &ok) == 0 && ok;
    r->data_ok = dok;

    // The program must not run: the thread ends here.
    complete(&r->done);
    return 0;
}

void a_kernel_thread_executes_a_program_with_the_user_limit()
{
    if (!KTEST_EXPECT(write_program() == 0))
        return;
    // The thread may still be on its way out when the case ends: the record outlives it.
    static run record;
    run* r = &record;
    memset(r, 0, sizeof(*r));
    init_completion(&r->done);
    task_struct* t = kthread_run(exec_thread, r, "ktest-exec");
    if (KTEST_EXPECT(!IS_ERR(t)) && KTEST_EXPECT(wait_for_completion_timeout(&r->done, GUARD) != 0)) {
        KTEST_EXPECT(r->too_long == -E2BIG);
        KTEST_EXPECT(r->kthread_after);
        KTEST_EXPECT(r->exec == 0);
        KTEST_EXPECT(r->limit == USER_ADDR_LIMIT);
        KTEST_EXPECT(r->regs_ok);
        KTEST_EXPECT(r->strings_ok);
        KTEST_EXPECT(r->auxv_ok);
        KTEST_EXPECT(r->data_ok);
    }
    remove_file(PROG);
}

constexpr const char* SCRIPT = "/ktest-script";

struct script_run {
    completion done;
    int exec;
    bool argv_ok;
    char comm[TASK_COMM_LEN];
};

int script_thread(void* arg)
{
    auto* r = static_cast<script_run*>(arg);
    const char* argv[] = {"ignored-name", "one", nullptr};
    const char* envp[] = {nullptr};
    r->exec = exec_path_kernel(SCRIPT, argv, envp);
    if (!r->exec) {
        exception_regs* regs = task_user_regs(current);
        unsigned long sp = regs->gpr[1];
        bool ok = true;
        // The interpreter's name, the line's one argument, the script's path, then the
        // caller's arguments from the second on.
        r->argv_ok = user_word(sp, &ok) == 4 && user_string_is(user_word(sp + 4, &ok), PROG) &&
                     user_string_is(user_word(sp + 8, &ok), "-x -e") &&
                     user_string_is(user_word(sp + 12, &ok), SCRIPT) &&
                     user_string_is(user_word(sp + 16, &ok), "one") && user_word(sp + 20, &ok) == 0 && ok;
        memcpy(r->comm, current->comm, TASK_COMM_LEN);
    }
    complete(&r->done);
    return 0;
}

void a_script_runs_its_interpreter_with_the_rebuilt_arguments()
{
    static const char text[] = "#! /ktest-exec  -x -e  \n";
    if (!KTEST_EXPECT(write_program() == 0) || !KTEST_EXPECT(write_executable(SCRIPT, text, sizeof(text) - 1) == 0))
        return;
    static script_run record;
    script_run* r = &record;
    memset(r, 0, sizeof(*r));
    init_completion(&r->done);
    task_struct* t = kthread_run(script_thread, r, "ktest-script");
    if (KTEST_EXPECT(!IS_ERR(t)) && KTEST_EXPECT(wait_for_completion_timeout(&r->done, GUARD) != 0)) {
        KTEST_EXPECT(r->exec == 0);
        KTEST_EXPECT(r->argv_ok);
        KTEST_EXPECT(!strcmp(r->comm, "ktest-script"));
    }
    remove_file(SCRIPT);
    remove_file(PROG);
}

}  // namespace

extern const test_case exec_cases[] = {
    {"a kernel thread executes a program with the user limit",
     a_kernel_thread_executes_a_program_with_the_user_limit},
    {"a script runs its interpreter with the rebuilt arguments",
     a_script_runs_its_interpreter_with_the_rebuilt_arguments},
};
extern const unsigned exec_case_count = ARRAY_SIZE(exec_cases);

}  // namespace varnu::ktest
