// The memory-image files "cmdline", "environ", "auxv" and "mem" over a real address space:
// regions, page tables and the fault handler behind access to another address space.
#include "procpid_fixture.h"

#include <host_mm_fixture.h>
#include <host_pages.h>
#include <uapi/varnu/fs.h>
#include <varnu/gup.h>
#include <varnu/string_helpers.h>
#include <varnu/mm_fault.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/page-flags.h>
#include <varnu/sched/mm.h>
#include <varnu/swap.h>

namespace varnu::procpid_test {
namespace {

constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long PG = 4096;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct memory_files : procpid_fixture {
    test_task* p = nullptr;
    dentry* pd = nullptr;
    std::vector<dentry*> held;
    long pages_before = 0;

    void SetUp() override
    {
        procpid_fixture::SetUp();
        host::mm_boot();
        ASSERT_EQ(zero_page_init(), 0);
        rcu_barrier();
        pages_before = host::pages_live();
        p = process("prog");
        ASSERT_TRUE(host::mm_record_init(p->mm));
        p->mm.mm_users = ATOMIC_INIT(1);
        p->mm.mm_count = ATOMIC_INIT(1);
        p->mm.flags = 1;
        p->mm.user_ns = &init_user_ns;
        p->task.mm = p->task.active_mm = &p->mm;
        vm_area_struct* v = vma_alloc_for_mm(&p->mm);
        v->vm_start = BASE;
        v->vm_end = BASE + 2 * PG;
        v->vm_flags = RW;
        v->vm_ops = nullptr;  // anonymous memory
        v->vm_pgoff = BASE >> 12;
        v->vm_page_prot = vm_get_page_prot(RW);
        ASSERT_EQ(insert_vm_struct(&p->mm, v), 0);
        pd = lookup(root, std::to_string(p->nr()).c_str());
        ASSERT_FALSE(IS_ERR(pd));
    }
    void TearDown() override
    {
        for (dentry* d : held)
            dput(d);
        dput(pd);
        p->task.mm = p->task.active_mm = nullptr;
        lru_add_drain();
        host::mm_record_exit(p->mm);
        lru_add_drain();
        rcu_barrier();
        EXPECT_EQ(host::pages_live(), pages_before) << "pages leaked";
        page* zero = pfn_to_page(zero_pfn);
        ClearPageReserved(zero);
        __free_page(zero);
        zero_pfn = 0;
        procpid_fixture::TearDown();
    }
    dentry* entry(const char* name)
    {
        dentry* d = lookup(pd, name);
        EXPECT_FALSE(IS_ERR(d)) << name;
        held.push_back(d);
        return d;
    }
    // Puts bytes into the target's memory as the program loader would.
    void poke(unsigned long addr, const std::string& bytes)
    {
        ASSERT_EQ(access_remote_vm(&p->mm, addr, const_cast<char*>(bytes.data()), int(bytes.size()),
                                   FOLL_WRITE | FOLL_FORCE),
                  int(bytes.size()));
    }
    // Arguments "prog", "-x" and environment "A=1", "HOME=/" placed back to back.
    void lay_out_arguments()
    {
        const std::string args("prog\0-x\0", 8), env("A=1\0HOME=/\0", 11);
        p->mm.arg_start = BASE + 100;
        p->mm.arg_end = p->mm.env_start = BASE + 100 + args.size();
        p->mm.env_end = p->mm.env_start + env.size();
        poke(p->mm.arg_start, args + env);
    }
    // The text read from offset `from` in chunks of `chunk` bytes.
    std::string read_from(const char* name, s64 from, size_t chunk)
    {
        auto f = open(entry(name));
        std::string text;
        std::vector<char> buf(chunk);
        s64 pos = from;
        for (ssize_t n; (n = f->f.f_op->read(&f->f, buf.data(), chunk, &pos)) > 0;)
            text.append(buf.data(), size_t(n));
        return text;
    }
};

// The command line as the kernel reads it for its own messages: the arguments, cut at the
// buffer's size; a program that ran its arguments on into the environment adds that part up
// to the first NUL; kstrdup_quotable_cmdline joins the arguments with spaces and quotes them.
TEST_F(memory_files, the_kernel_reads_the_command_line_and_quotes_it)
{
    char buf[64];
    EXPECT_EQ(task_cmdline_read(&p->task, buf, sizeof(buf)), 0) << "nothing set up by program loading yet";
    lay_out_arguments();
    ASSERT_EQ(task_cmdline_read(&p->task, buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("prog\0-x\0", 8));
    EXPECT_EQ(task_cmdline_read(&p->task, buf, 3), 3) << "cut at the buffer";

    char* q = kstrdup_quotable_cmdline(&p->task, GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "prog -x");
    kfree(q);

    // "prog -x" rewritten over its NULs runs on into the environment's first string.
    poke(p->mm.arg_start, std::string("prog -x ", 8));
    ASSERT_EQ(task_cmdline_read(&p->task, buf, sizeof(buf)), 11);
    EXPECT_EQ(std::string(buf, 11), "prog -x A=1");
    // A NUL left inside the arguments ends the line there.
    poke(p->mm.arg_start, std::string("pr\0g -x ", 8));
    EXPECT_EQ(task_cmdline_read(&p->task, buf, sizeof(buf)), 2);

    EXPECT_EQ(task_cmdline_read(&init_task, buf, sizeof(buf)), 0) << "a kernel thread";
    host::alloc_fail_after = 0;
    EXPECT_EQ(kstrdup_quotable_cmdline(&p->task, GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;
}

TEST_F(memory_files, cmdline_reads_the_arguments_at_every_offset_and_size)
{
    EXPECT_EQ(read_from("cmdline", 0, 64), "");  // nothing set up by program loading yet
    lay_out_arguments();
    const std::string args("prog\0-x\0", 8);
    for (size_t chunk : {1, 3, 4096})
        for (s64 from = 0; from <= 8; from++)
            EXPECT_EQ(read_from("cmdline", from, chunk), args.substr(size_t(from)))
                << "chunk " << chunk << " from " << from;
}

TEST_F(memory_files, cmdline_of_a_rewritten_title_is_one_string_of_the_first_page)
{
    lay_out_arguments();
    // The program overwrote its arguments and the NUL at their end with a longer title,
    // which runs into the environment.
    poke(p->mm.arg_start, std::string("my title here\0", 14));
    const std::string want("my title here\0", 14);
    EXPECT_EQ(read_from("cmdline", 0, 4096), want);
    EXPECT_EQ(read_from("cmdline", 3, 1), want.substr(3));
}

TEST_F(memory_files, environ_is_the_own_or_a_traceable_process_memory)
{
    lay_out_arguments();
    const std::string env("A=1\0HOME=/\0", 11);
    {
        as_current as(&p->task);
        EXPECT_EQ(read_from("environ", 0, 4096), env);
        EXPECT_EQ(read_from("environ", 5, 2), env.substr(5));
    }
    test_task* stranger = process("stranger", 3000, 3000);
    as_current as(&stranger->task);
    int err = 0;
    auto f = open(entry("environ"), FM_READ, &err);
    EXPECT_EQ(err, -EACCES);
}

TEST_F(memory_files, auxv_ends_with_the_terminating_pair)
{
    unsigned long words[] = {6, 4096, 25, BASE, 0, 0};
    memcpy(p->mm.auxv_copy, words, sizeof(words));
    p->mm.auxv_copy[6] = 77;  // after the terminator: not shown
    std::string want(reinterpret_cast<const char*>(words), sizeof(words));
    EXPECT_EQ(read_from("auxv", 0, 4096), want);
    EXPECT_EQ(read_from("auxv", 3, 5), want.substr(3));
}

TEST_F(memory_files, mem_reads_writes_and_seeks_by_address)
{
    lay_out_arguments();
    auto f = open(entry("mem"), FM_READ | FM_WRITE);
    EXPECT_TRUE(f->f.f_mode & FM_UNSIGNED_OFFSET);
    EXPECT_EQ(f->f.f_op->llseek(&f->f, s64(BASE + 100), SEEK_SET), s64(BASE + 100));
    char buf[8] = {};
    EXPECT_EQ(f->f.f_op->read(&f->f, buf, 4, &f->f.f_pos), 4);
    EXPECT_EQ(std::string(buf, 4), "prog");
    EXPECT_EQ(f->f.f_pos, s64(BASE + 104));
    EXPECT_EQ(f->f.f_op->write(&f->f, "!!", 2, &f->f.f_pos), 2);
    EXPECT_EQ(read_from("cmdline", 0, 64).substr(0, 7), std::string("prog!!x"));
    // A read that crosses into the second page and past the region's end stops there.
    s64 pos = s64(BASE + 2 * PG - 3);
    char tail[16];
    EXPECT_EQ(f->f.f_op->read(&f->f, tail, sizeof(tail), &pos), 3);
    pos = s64(BASE + 2 * PG);
    EXPECT_EQ(f->f.f_op->read(&f->f, tail, sizeof(tail), &pos), -EIO);
    // Upper-half addresses are positions like any other.
    EXPECT_EQ(f->f.f_op->llseek(&f->f, s64(0x90000000u), SEEK_SET), s64(0x90000000u));
    EXPECT_EQ(f->f.f_op->llseek(&f->f, 16, SEEK_CUR), s64(0x90000010u));
    EXPECT_EQ(f->f.f_op->llseek(&f->f, 0, SEEK_END), -EINVAL);
}

TEST_F(memory_files, mem_of_another_user_needs_the_attach_check_and_ends_with_the_process)
{
    test_task* stranger = process("stranger", 3000, 3000);
    {
        as_current as(&stranger->task);
        int err = 0;
        auto f = open(entry("mem"), FM_READ, &err);
        EXPECT_EQ(err, -EACCES);
    }
    lay_out_arguments();
    auto f = open(entry("mem"), FM_READ);
    // The process let its mappings go: the open file reads nothing.
    atomic_set(&p->mm.mm_users, 0);
    char buf[4];
    s64 pos = s64(BASE + 100);
    EXPECT_EQ(f->f.f_op->read(&f->f, buf, 4, &pos), 0);
    atomic_set(&p->mm.mm_users, 1);
}

}  // namespace
}  // namespace varnu::procpid_test
