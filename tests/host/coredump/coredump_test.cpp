// Core dumps of a fixture process into a ramfs working directory: the file "core" is created
// by the dump of a fatal signal and read back as an ELF core file (header, program headers,
// notes and region contents), the core-size limit stops or refuses the dump, and the core
// name follows the pattern's specifiers.
#include "../ramfs/rooted_fixture.h"

#include <optional>
#include <vector>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <host_console.h>
#include <host_mm_fixture.h>
#include <uapi/varnu/elf.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>
#include <varnu/binfmts.h>
#include <varnu/byteorder.h>
#include <varnu/coredump.h>
#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/pid.h>
#include <varnu/read_write.h>
#include <varnu/regset.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/utsname.h>

namespace varnu::ramfs_test {
namespace {

constexpr unsigned long PG = 4096;
constexpr unsigned long TEXT = 0x10000000;  // private file mapping, one page
constexpr unsigned long DATA = 0x10010000;  // anonymous, two pages: the first written, the second a hole

// Core fields are big-endian whatever the host is, and may sit at odd places in the buffer. The
// offset is not checked here, so the caller must make sure that off + 4 stays inside the vector.
u32 be32(const std::vector<u8>& b, size_t off) { return get_unaligned_be32(&b[off]); }
u16 be16(const std::vector<u8>& b, size_t off) { return get_unaligned_be16(&b[off]); }

// One parsed note. The name is held without its terminating NUL and desc without its padding, so
// desc.size() is the length the dump recorded.
struct note {
    std::string name;
    u32 type;
    std::vector<u8> desc;
};

// The running task itself plays the dying process: SetUp swaps in a hand-built address space,
// register frame, command name and core limit, and TearDown puts the old ones back. A case then
// calls dump() and inspects the result through read_file() and the fields of current->signal.
class CoreDumpTest : public rooted_fixture {
protected:
    mm_struct mm = {};
    mm_struct* saved_mm = nullptr;
    rlimit saved_core = {};
    // A dump marks the signal group as exiting, yet the test process goes on running, so these
    // fields are kept and restored.
    struct {
        u32 flags;
        int group_exit_code;
        task_struct* group_exit_task;
    } saved_sig_state = {};
    unsigned saved_flags = 0;
    char saved_comm[TASK_COMM_LEN] = {};
    char args[16] = "prog\0arg1";
    exception_regs regs = {};
    exception_regs* saved_regs = nullptr;
    filp* prog = nullptr;
    u8 pattern_byte = 0xa5;

    void SetUp() override
    {
        rooted_fixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so the failure has
        // to be tested for here before going on.
        if (HasFatalFailure())
            return;
        // The static initialiser runs once per process, so the credential cache is made for the
        // first case and shared by the later ones.
        static bool creds_ready = [] {
            cred_cache_init();
            return true;
        }();
        ASSERT_TRUE(creds_ready);
        page_table_caches_init();
        vma_records_cache_init();
        anon_vma_init();
        ASSERT_TRUE(host::mm_record_init(mm));
        signal_record* sig = current->signal;
        saved_sig_state.flags = sig->flags;
        saved_sig_state.group_exit_code = sig->group_exit_code;
        saved_sig_state.group_exit_task = sig->group_exit_task;
        saved_core = sig->rlim[RLIMIT_CORE];
        // The default for the cases is an unlimited dump; those about the limit lower it
        // themselves.
        sig->rlim[RLIMIT_CORE] = {RLIM_INFINITY, RLIM_INFINITY};
        saved_flags = current->flags;
        memcpy(saved_comm, current->comm, sizeof(saved_comm));
        strcpy(current->comm, "prog");

        mm.binfmt = &elf_format;
        // The dumpable mode and the dump filter share this word, the mode in the low two bits and
        // the filter shifted left by two above it.
        mm.flags = SUID_DUMP_USER | MMF_DUMP_FILTER_DEFAULT;
        mm.arg_start = reinterpret_cast<unsigned long>(args);
        // Ten bytes cover "prog", its NUL, "arg1" and its NUL (4 + 1 + 4 + 1). The end is
        // exclusive, and the last NUL counts as part of the area.
        mm.arg_end = mm.arg_start + 10;
        // One pair is set. The rest of mm is zeroed, so the next pair reads as AT_NULL and ends
        // the vector: two pairs of 8 bytes make the 16-byte note checked below.
        mm.auxv_copy[0] = AT_PAGESZ;
        mm.auxv_copy[1] = PG;
        saved_mm = current->mm;
        current->mm = &mm;
        // Distinct non-zero values, such as 0x1005 in gpr[5], keep a register block from passing
        // as zeros.
        for (unsigned i = 0; i < 32; i++)
            regs.gpr[i] = 0x1000 + i;
        saved_regs = current->thread.user_regs;
        current->thread.user_regs = &regs;

        // The fixture keeps this reference until TearDown; the region made from the file takes one
        // of its own.
        prog = filp_open("prog", O_CREAT | O_RDWR, 0755);
        ASSERT_FALSE(IS_ERR(prog));
        add_region(TEXT, TEXT + PG, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC | VM_MAYWRITE, prog);
        vm_area_struct* data = add_region(DATA, DATA + 2 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE,
                                          nullptr);
        // The region needs its anon_vma before page_add_new_anon_rmap() can tie a page to it.
        ASSERT_EQ(anon_vma_prepare(data), 0);
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        memset(page_address(p), pattern_byte, PG);
        page_add_new_anon_rmap(p, data, DATA, false);
        // The page is mapped by hand instead of through a fault: walk down to the pmd, give it a
        // page table, then set the entry for DATA. The entry for DATA + PG stays empty, which
        // makes the second page the hole.
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(&mm, DATA), DATA), DATA);
        ASSERT_EQ(__pte_alloc(&mm, pmd), 0);
        set_pte_at(&mm, DATA, pte_offset_kernel(pmd, DATA), mk_pte(p, PAGE_SHARED | PTE_DIRTY | PTE_ACCESSED));
        // No fault handler ran to count the page, so the counter is raised here to match the one
        // mapped anonymous page.
        inc_mm_counter(&mm, MM_ANONPAGES);
    }

    void TearDown() override
    {
        // filp_open() reports failure as an error pointer, so prog can be null, an error or a real
        // file, and only the last may be put.
        if (prog && !IS_ERR(prog))
            fput(prog);
        // The task is pointed back at its old address space before the fixture's one is torn down,
        // so current->mm does not refer to a record being dismantled.
        current->mm = saved_mm;
        current->thread.user_regs = saved_regs;
        if (mm.pgd)
            host::mm_record_exit(mm);
        signal_record* sig = current->signal;
        sig->flags = saved_sig_state.flags;
        sig->group_exit_code = saved_sig_state.group_exit_code;
        sig->group_exit_task = saved_sig_state.group_exit_task;
        sig->rlim[RLIMIT_CORE] = saved_core;
        current->flags = saved_flags;
        memcpy(current->comm, saved_comm, sizeof(saved_comm));
        // The pid switch and the pattern are globals that cases overwrite. They go back to fixed
        // values here, so a case need not restore them itself.
        core_uses_pid = 0;
        strcpy(core_pattern, "core");
        rooted_fixture::TearDown();
    }

    // Adds a region to the fixture's address space. Bounds, flags and protection are filled in
    // before insert_vm_struct(), which needs them to place it. The range must be page-aligned with
    // an exclusive end: DATA to DATA + 2 * PG is accounted as 2 pages.
    vm_area_struct* add_region(unsigned long start, unsigned long end, unsigned long flags, filp* f)
    {
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_page_prot = vm_get_page_prot(flags);
        // A region with a file holds its own reference to it; one without a file gets null vm_ops,
        // which is what marks it as anonymous.
        if (f)
            v->vm_file = get_file(f);
        else
            v->vm_ops = nullptr;
        EXPECT_EQ(insert_vm_struct(&mm, v), 0);
        vm_stat_account(&mm, flags, long((end - start) / PG));
        return v;
    }

    // Runs a dump for the signal in the current task and returns. The final release of a file is
    // deferred by fput(), so the queued work is run here to have the core file closed before a
    // case opens it.
    void dump(int signo)
    {
        kernel_siginfo si = {};
        si.si_signo = signo;
        si.si_code = 1;
        do_coredump(&si);
        task_work_run_all();
        flush_delayed_fput();
    }

    // The file's bytes, or an empty vector with *err set when it cannot be opened.
    static std::vector<u8> read_file(const char* name, int* err = nullptr)
    {
        std::vector<u8> out;
        // Opened without O_CREAT, so a dump that wrote nothing shows up as -ENOENT instead of an
        // empty file made by the check.
        filp* f = filp_open(name, O_RDONLY, 0);
        if (IS_ERR(f)) {
            if (err)
                *err = int(PTR_ERR(f));
            return out;
        }
        // The vector gets the inode's size first, and the read must then fill it completely; a
        // short read fails the test.
        out.resize(size_t(i_size_read(f->f_inode)));
        s64 pos = 0;
        EXPECT_EQ(kernel_read(f, out.data(), out.size(), &pos), ssize_t(out.size()));
        fput(f);
        task_work_run_all();
        flush_delayed_fput();
        if (err)
            *err = 0;
        return out;
    }

    // Splits a note segment into its entries. An entry is a 12-byte header of name size,
    // descriptor size and type, then the name and the descriptor, both padded to 4 bytes. The
    // sizes are taken from the file as they are, so the segment must lie inside core.
    static std::vector<note> notes_of(const std::vector<u8>& core, size_t off, size_t size)
    {
        std::vector<note> out;
        size_t end = off + size;
        while (off + 12 <= end) {
            u32 namesz = be32(core, off), descsz = be32(core, off + 4), type = be32(core, off + 8);
            off += 12;
            note n;
            // namesz counts the NUL, which is dropped here; a size of 0 means no name and must not
            // become -1.
            n.name.assign(reinterpret_cast<const char*>(&core[off]), namesz ? namesz - 1 : 0);
            // "CORE" has a namesz of 5, and (5 + 3) & ~3 moves on by 8 bytes to the descriptor.
            off += (namesz + 3) & ~3u;
            n.type = type;
            n.desc.assign(core.begin() + long(off), core.begin() + long(off + descsz));
            off += (descsz + 3) & ~3u;
            out.push_back(n);
        }
        // Equality catches both an entry that runs past the end and a tail too short for another
        // header.
        EXPECT_EQ(off, end) << "notes overrun their segment";
        return out;
    }
};

TEST_F(CoreDumpTest, AFatalSignalWritesAnElfCoreFileToCore)
{
    dump(SIGSEGV);
    int err = 0;
    std::vector<u8> core = read_file("core", &err);
    ASSERT_EQ(err, 0);
    // 52 bytes of ELF header and three program headers of 32 make 148. This is an assertion
    // because the fixed offsets read below must exist.
    ASSERT_GE(core.size(), 52u + 3 * 32);

    // ELF header: 32-bit big-endian core for the PowerPC, three segments.
    EXPECT_EQ(memcmp(core.data(), "\177ELF\1\2\1", 7), 0);
    EXPECT_EQ(be16(core, 16), ET_CORE);
    EXPECT_EQ(be16(core, 18), EM_PPC);
    EXPECT_EQ(be32(core, 28), 52u);  // e_phoff
    EXPECT_EQ(be16(core, 42), 32u);
    EXPECT_EQ(be16(core, 44), 3u);

    // The note header at 52, then the regions at 84 and 116; the notes start at 148.
    EXPECT_EQ(be32(core, 52), u32(PT_NOTE));
    EXPECT_EQ(be32(core, 56), 148u);
    u32 notes_size = be32(core, 52 + 16);
    // Region contents start at the next page boundary after the notes. With 900 bytes of notes,
    // 148 + 900 = 1048 rounds up to 4096.
    u32 data_off = (148 + notes_size + 4095) & ~4095u;
    struct {
        // Both rows expect the same offset because the text region takes no bytes in the file. The
        // hole still counts in the data region's filesz, so two full pages are expected there.
        u32 vaddr, offset, filesz, memsz, flags;
    } want[] = {
        {u32(TEXT), data_off, 0, u32(PG), PF_R | PF_X},  // private file text: not dumped by default
        {u32(DATA), data_off, u32(2 * PG), u32(2 * PG), PF_R | PF_W},
    };
    for (int i = 0; i < 2; i++) {
        size_t ph = 84 + 32 * i;
        // The fields are read at their Elf32_Phdr offsets; the physical address at 12 is not
        // checked.
        EXPECT_EQ(be32(core, ph), u32(PT_LOAD)) << i;
        EXPECT_EQ(be32(core, ph + 4), want[i].offset) << i;
        EXPECT_EQ(be32(core, ph + 8), want[i].vaddr) << i;
        EXPECT_EQ(be32(core, ph + 16), want[i].filesz) << i;
        EXPECT_EQ(be32(core, ph + 20), want[i].memsz) << i;
        EXPECT_EQ(be32(core, ph + 24), want[i].flags) << i;
        EXPECT_EQ(be32(core, ph + 28), PG) << i;
    }

    // Notes in order; the inactive SPE set has none.
    std::vector<note> notes = notes_of(core, 148, notes_size);
    std::vector<std::pair<std::string, u32>> kinds;
    for (const note& n : notes)
        kinds.push_back({n.name, n.type});
    // Comparing the whole list fixes the order and the number of notes, and stopping on a mismatch
    // keeps notes[0] to notes[5] valid below.
    ASSERT_EQ(kinds, (std::vector<std::pair<std::string, u32>>{{"CORE", NT_PRSTATUS},
                                                              {"CORE", NT_PRPSINFO},
                                                              {"CORE", NT_SIGINFO},
                                                              {"CORE", NT_AUXV},
                                                              {"CORE", NT_FILE},
                                                              {"CORE", NT_PRFPREG}}));
    const std::vector<u8>& st = notes[0].desc;
    // 268 is 72 bytes of signal, process and time fields, 48 register words (192 bytes) and the
    // closing word at 264 that tells whether floating-point state is present.
    ASSERT_EQ(st.size(), 268u);
    EXPECT_EQ(be32(st, 0), u32(SIGSEGV));
    EXPECT_EQ(be16(st, 12), u16(SIGSEGV));
    EXPECT_EQ(be32(st, 24), u32(task_pid_vnr(current)));
    EXPECT_EQ(be32(st, 264), 1u);  // a floating-point note follows
    // Register set 0 as the view reads it, zero-filled to the note's 48 words.
    const user_regset_view* view = task_user_regset_view(current);
    const user_regset* gen = &view->regsets[0];
    // This local hides the fixture's regs. It starts zeroed, so whatever the register set does not
    // fill compares as zero.
    std::vector<u8> regs(192);
    ASSERT_EQ(gen->get(current, gen, 0, gen->n * gen->size, regs.data(), nullptr), 0);
    EXPECT_EQ(std::vector<u8>(st.begin() + 72, st.begin() + 264), regs);
    // Guards the comparison above: two blocks of zeros would also be equal.
    EXPECT_NE(regs, std::vector<u8>(192, 0));

    const std::vector<u8>& ps = notes[1].desc;
    // The command name sits at 32 in a 16-byte field, and the arguments fill the 80 bytes from 48
    // to 128.
    ASSERT_EQ(ps.size(), 128u);
    EXPECT_EQ(ps[0], 0);
    EXPECT_EQ(ps[1], 'R');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ps[32])), "prog");
    // Every NUL of the area becomes a space, its last one too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ps[48])), "prog arg1 ");

    ASSERT_EQ(notes[2].desc.size(), 128u);
    // The signal number takes one byte of the four and the others are zero, so OR-ing them gives
    // the number in either byte order.
    EXPECT_EQ(notes[2].desc[0] | notes[2].desc[1] | notes[2].desc[2] | notes[2].desc[3], SIGSEGV);
    EXPECT_EQ(notes[3].desc.size(), 16u);  // up to and including the AT_NULL pair
    EXPECT_EQ(be32(notes[3].desc, 0), u32(AT_PAGESZ));
    EXPECT_EQ(be32(notes[3].desc, 4), PG);
    EXPECT_EQ(be32(notes[3].desc, 8), u32(AT_NULL));

    const std::vector<u8>& files = notes[4].desc;
    // The count and page size take 8 bytes and the file's start, end and offset 12 more, so its
    // path begins at byte 20.
    ASSERT_GE(files.size(), 20u);
    EXPECT_EQ(be32(files, 0), 1u);
    EXPECT_EQ(be32(files, 4), PG);
    EXPECT_EQ(be32(files, 8), u32(TEXT));
    EXPECT_EQ(be32(files, 12), u32(TEXT + PG));
    EXPECT_EQ(be32(files, 16), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&files[20])), "/prog");
    // sizeof counts the NUL, so one file named "/prog" gives 20 + 6 = 26 bytes; the padding to 28
    // is not part of the descriptor.
    EXPECT_EQ(files.size(), 20u + sizeof("/prog"));
    EXPECT_EQ(notes[5].desc.size(), view->regsets[1].n * view->regsets[1].size);

    // The written page, then the hole; the file ends where the last region does.
    ASSERT_EQ(core.size(), data_off + 2 * PG);
    EXPECT_EQ(std::vector<u8>(core.begin() + data_off, core.begin() + data_off + PG), std::vector<u8>(PG, pattern_byte));
    EXPECT_EQ(std::vector<u8>(core.begin() + data_off + PG, core.end()), std::vector<u8>(PG, 0));

    // The parent sees the signal with the core-dumped bit; the group is exiting.
    EXPECT_EQ(current->signal->group_exit_code, SIGSEGV | 0x80);
    EXPECT_EQ(current->signal->flags, SIGNAL_GROUP_EXIT);
    EXPECT_EQ(current->signal->group_exit_task, nullptr);
    // The state that the dump hangs on the address space must be detached again once it is over.
    EXPECT_EQ(mm.core_state, nullptr);
}

TEST_F(CoreDumpTest, TheCoreLimitRefusesOrCutsTheDump)
{
    // The row that creates a file has to stay last: a core left by an earlier row could be opened
    // by read_file() and hide a refusal.
    struct {
        unsigned long limit;
        bool file;
        // A file that cannot be opened reads as an empty vector, so 0 holds for the refused rows.
        size_t max_size;
        int exit_code;
    } cases[] = {
        {0, false, 0, SIGQUIT},           // below the ELF writer's minimum: nothing at all
        {4095, false, 0, SIGQUIT},
        {4096, true, 4096, SIGQUIT | 0x80},  // the header and notes fit, the contents do not
    };
    for (auto& c : cases) {
        // Just the soft limit is lowered. The dump of the previous row left the group exiting, so
        // flags and exit code are cleared as well before the next one.
        current->signal->rlim[RLIMIT_CORE] = {c.limit, RLIM_INFINITY};
        current->signal->flags = 0;
        current->signal->group_exit_code = 0;
        dump(SIGQUIT);
        int err = 0;
        std::vector<u8> core = read_file("core", &err);
        EXPECT_EQ(err == 0, c.file) << c.limit;
        EXPECT_LE(core.size(), c.max_size) << c.limit;
        if (c.file) {
            // More than 52 bytes shows that the output went beyond the ELF header before the limit
            // stopped it.
            EXPECT_GT(core.size(), 52u) << c.limit;
            EXPECT_EQ(memcmp(core.data(), "\177ELF", 4), 0);
        }
        EXPECT_EQ(current->signal->group_exit_code, c.exit_code) << c.limit;
        EXPECT_EQ(mm.core_state, nullptr);
    }
}

TEST_F(CoreDumpTest, AnExistingCoreIsReplacedAndUsesPidNamesItAfterTheProcess)
{
    // The old file starts with other bytes than the ELF magic, so finding the magic at offset 0
    // shows that its content is gone.
    filp* old = filp_open("core", O_CREAT | O_RDWR, 0644);
    ASSERT_FALSE(IS_ERR(old));
    s64 pos = 0;
    EXPECT_EQ(kernel_write(old, "old", 3, &pos), 3);
    fput(old);
    dump(SIGABRT);
    std::vector<u8> core = read_file("core");
    ASSERT_GT(core.size(), 4u);
    EXPECT_EQ(memcmp(core.data(), "\177ELF", 4), 0);

    // A dump leaves the group exiting; the next case starts afresh.
    current->signal->flags = 0;
    // The pattern "core" has no %p, so with this switch the process id is appended after a dot.
    core_uses_pid = 1;
    dump(SIGABRT);
    std::string name = "core." + std::to_string(task_tgid_vnr(current));
    EXPECT_GT(read_file(name.c_str()).size(), 52u);
}

// Calls format_corename() directly, without a dump, so the request carries just the signal and the
// dump mode that the specifiers print.
TEST_F(CoreDumpTest, TheNameFollowsThePattern)
{
    dump_request req = {};
    kernel_siginfo si = {};
    si.si_signo = SIGBUS;
    req.siginfo = &si;
    req.mm_flags = SUID_DUMP_ROOT;
    std::string pid = std::to_string(task_tgid_vnr(current));
    std::string tid = std::to_string(task_pid_vnr(current));
    char saved_node[sizeof(utsname()->nodename)];
    memcpy(saved_node, utsname()->nodename, sizeof(saved_node));
    // The slash is there on purpose: in a file name it would start a new path component, so %h
    // must turn it into '!'.
    strcpy(utsname()->nodename, "h/x");
    struct {
        const char* pattern;
        const char* comm;
        int uses_pid;
        // 0 stands for a file name, 1 for a pipe program with arguments, and a negative value for
        // an error.
        int result;
        // Pipe patterns are split at spaces before the specifiers are expanded: the command "a b"
        // stays one argument, and the double space before %p adds no empty one. In the row with
        // four specifiers, 7 is SIGBUS, 2 is SUID_DUMP_ROOT and 4096 is the core limit.
        std::vector<std::string> out;  // the name, or the pipe program's arguments
    } cases[] = {
        {"core", "prog", 0, 0, {"core"}},
        {"core", "prog", 1, 0, {"core." + pid}},
        {"core.%p", "prog", 1, 0, {"core." + pid}},  // %p: no second pid
        {"%%-%s-%d-%i-%c", "prog", 0, 0, {"%-7-2-" + tid + "-4096"}},
        {"c-%e", "..", 0, 0, {"c-!."}},
        {"c-%e", "a/b", 0, 0, {"c-a!b"}},
        {"c-%h", "prog", 0, 0, {"c-h!x"}},
        {"c%z%", "prog", 0, 0, {"c"}},  // unknown specifier, lone % at the end
        {"|/bin/catch %e  %p", "a b", 1, 1, {"/bin/catch", "a b", pid}},
        {"| /x", "prog", 0, 1, {"/x"}},
        {"|", "prog", 0, -ENOMEM, {}},
    };
    // Gives %c a known value to print.
    current->signal->rlim[RLIMIT_CORE] = {4096, RLIM_INFINITY};
    for (auto& c : cases) {
        strcpy(current->comm, c.comm);
        core_uses_pid = c.uses_pid;
        core_name_buf cn = {};
        char** argv = nullptr;
        int argc = 0;
        int r = format_corename(&cn, c.pattern, &req, &argv, &argc);
        EXPECT_EQ(r, c.result) << c.pattern;
        std::vector<std::string> got;
        // An error adds nothing to got, which therefore matches the empty list of the failing row.
        if (r == 1)
            for (int i = 0; i < argc; i++)
                got.push_back(argv[i]);
        else if (r == 0)
            got.push_back(cn.text);
        EXPECT_EQ(got, c.out) << c.pattern;
        // The argument list must end in a null pointer, which argc does not count.
        if (r == 1)
            EXPECT_EQ(argv[argc], nullptr);
        // The caller releases both buffers, after a failure too, and after the last use of the
        // strings. kfree() accepts null, so a pointer left at its initial value needs no check.
        kfree(argv);
        kfree(cn.text);
    }
    // The node name is not among the things TearDown restores, so the case puts it back itself.
    memcpy(utsname()->nodename, saved_node, sizeof(saved_node));
}

TEST_F(CoreDumpTest, PatternsThatCannotBeServedSkipTheDumpWithTheirMessage)
{
    std::string out;
    host::console_capture capture(&out, 15, host::capture_log::fresh);
    struct {
        const char* pattern;
        unsigned long limit;
        unsigned long dumpable;
        // Each of these must occur somewhere in the console output of its own row.
        std::vector<const char*> messages;
    } cases[] = {
        {"|", RLIM_INFINITY, SUID_DUMP_USER, {"format_corename failed", "Aborting core"}},
        // The dumper is a pipe program itself.
        {"|/bin/catch %p", 1, SUID_DUMP_USER, {"has RLIMIT_CORE set to 1", "Aborting core"}},
        // No program can be started for it: the helper refuses and nothing is written.
        {"|/bin/catch %p", 0, SUID_DUMP_USER, {"Core dump to |/bin/catch pipe failed"}},
        // Root-only dumps go to absolute paths only.
        {"core", RLIM_INFINITY, SUID_DUMP_ROOT, {"can only dump core to fully qualified path!", "Skipping core dump"}},
    };
    for (auto& c : cases) {
        // Drops the output of the previous row, whose "Aborting core" could otherwise satisfy this
        // one.
        out.clear();
        strcpy(core_pattern, c.pattern);
        // Replaces the mode set by SetUp and keeps the default filter bits next to it.
        mm.flags = c.dumpable | MMF_DUMP_FILTER_DEFAULT;
        current->signal->rlim[RLIMIT_CORE] = {c.limit, RLIM_INFINITY};
        current->signal->flags = 0;
        current->signal->group_exit_code = 0;
        dump(SIGILL);
        for (const char* m : c.messages)
            EXPECT_NE(out.find(m), std::string::npos) << c.pattern << ": " << m << " in " << out;
        // The process still dies of its signal, without the core-dumped bit.
        EXPECT_EQ(current->signal->group_exit_code, SIGILL) << c.pattern;
        EXPECT_EQ(current->signal->flags, SIGNAL_GROUP_EXIT) << c.pattern;
        EXPECT_EQ(mm.core_state, nullptr);
        int err = 0;
        (void)read_file("core", &err);
        // No row may leave a file behind, the pipe patterns included.
        EXPECT_EQ(err, -ENOENT) << c.pattern;
    }
}

}  // namespace
}  // namespace varnu::ramfs_test

namespace varnu::ramfs_test {
namespace {

TEST(CoreDumpFilterOption, SetsTheDefaultFilterFromTheLowNineBits)
{
    unsigned long saved = default_dump_filter;
    struct {
        const char* text;
        // The filter lies above the two mode bits: 0x33 becomes 0xcc, and 0x3ff is cut to 0x1ff
        // and becomes 0x7fc.
        unsigned long filter;
    } cases[] = {
        {"0x33", 0x33ul << 2},
        {"0x3ff", 0x1fful << 2},  // bits above the nine are dropped
        {"0x7", 0x7ul << 2},
        {"010", 010ul << 2},      // octal, as any base
        {"zz", 010ul << 2},       // not a number: the last value stays
    };
    // The rows build on one another: "zz" expects the value stored by "010" just before it.
    for (auto& c : cases) {
        char text[16];
        strcpy(text, c.text);
        // The result is 1 for the malformed text as well, so it does not tell whether the value
        // was taken; the filter does.
        EXPECT_EQ(coredump_filter_option(text), 1) << c.text;
        EXPECT_EQ(default_dump_filter, c.filter) << c.text;
    }
    // Restored before the last check, so that later cases get the old filter even if that check
    // fails.
    default_dump_filter = saved;
    EXPECT_EQ(saved, MMF_DUMP_FILTER_DEFAULT);
}

}  // namespace
}  // namespace varnu::ramfs_test
