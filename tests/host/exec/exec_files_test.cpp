// Exec's work on real ramfs files: the ELF loader's refusals before the point of no return
// (a truncated or malformed header or program-header table, a bad PT_INTERP, a missing or
// non-ELF interpreter), each with the loader's error and the caller left as it was; the
// opening rules (directories, files open for writing); the set-user-ID and set-group-ID
// effects of prepare_binprm and the capability sets it computes; and reading a whole file
// into the kernel.
#include "../fileio/fileio_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <host_vmalloc.h>
#include <varnu/binfmts.h>
#include <varnu/elf.h>
#include <varnu/task_fs_info.h>
#include <varnu/namei.h>
#include <varnu/mount.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>
#include <varnu/xattr.h>

#include "../../../fs/exec_internal.h"
#include "../../../fs/mount.h"
#include <varnu/nsproxy.h>

namespace varnu::fileio_test {
namespace {

void put16(std::string& s, size_t at, u16 v)
{
    s[at] = char(v >> 8);
    s[at + 1] = char(v);
}
void put32(std::string& s, size_t at, u32 v)
{
    for (int i = 0; i < 4; i++)
        s[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// A 32-bit big-endian PowerPC executable: the header, `phnum` program headers at 52 and
// room after them.
std::string elf_image(u16 type, u16 phnum, size_t size = 4096)
{
    std::string s(size, '\0');
    memcpy(s.data(), "\x7f" "ELF\x01\x02\x01", 7);
    put16(s, 16, type);
    put16(s, 18, EM_PPC);
    put32(s, 20, 1);
    put32(s, 24, 0x10000100);
    put32(s, 28, 52);
    put16(s, 40, 52);
    put16(s, 42, 32);
    put16(s, 44, phnum);
    return s;
}

void phdr(std::string& s, unsigned i, u32 type, u32 off, u32 vaddr, u32 filesz, u32 memsz, u32 flags)
{
    size_t at = 52 + 32 * i;
    put32(s, at, type);
    put32(s, at + 4, off);
    put32(s, at + 8, vaddr);
    put32(s, at + 12, vaddr);
    put32(s, at + 16, filesz);
    put32(s, at + 20, memsz);
    put32(s, at + 24, flags);
    put32(s, at + 28, 0x1000);
}

struct elf_load : fileio_fixture {
    task_fs_info fs_info;
    task_fs_info* saved_fs = nullptr;

    void SetUp() override
    {
        // The area allocator's own records are made, and its free range split once, before
        // the fixture counts allocations.
        static bool warm = [] {
            host::mm_boot();
            (void)host::vmalloc_boot_once();
            for (int i = 0; i < 2; i++) {
                void* a = vmalloc(10000);
                void* b = vmalloc(10000);
                vfree(a);
                vfree(b);
                vm_unmap_aliases();
            }
            return true;
        }();
        (void)warm;
        fileio_fixture::SetUp();
        static bool creds = (cred_cache_init(), true);
        (void)creds;
        // Names resolve in the test's ramfs instance.
        path p = {mnt, root};
        fs_info.users = 1;
        fs_info.root = p;
        fs_info.pwd = p;
        path_get(&p);
        path_get(&p);
        saved_fs = current->fs;
        current->fs = &fs_info;
        // Set-ID bits and file capabilities count only on mounts of the caller's namespace.
        real_mount(mnt)->mnt_ns = current->nsproxy->mnt_ns;
    }
    void TearDown() override
    {
        real_mount(mnt)->mnt_ns = nullptr;
        current->fs = saved_fs;
        path_put(&fs_info.root);
        path_put(&fs_info.pwd);
        fileio_fixture::TearDown();
    }

    void make_file(const char* name, const std::string& data, u16 mode = 0755)
    {
        ASSERT_EQ(create(root, name, mode), 0);
        int fd = open_file(name, O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data, 0), long(data.size()));
        ASSERT_EQ(__close_fd(current->files, unsigned(fd)), 0);
        task_work_run_all();
        flush_delayed_fput();
    }

    // Runs the ELF loader on the file as exec would hand it over: opened for execution,
    // head read, credentials prepared. The loader's result.
    int load(const char* name)
    {
        filp* f = open_exec(name);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        auto* bprm = static_cast<binprm*>(kzalloc(sizeof(binprm), GFP_KERNEL));
        bprm->file = f;
        bprm->filename = bprm->interp = name;
        bprm->cred = cred_prepare_for_exec();
        mm_struct* mm_before = current->mm;
        int r = prepare_binprm(bprm);
        EXPECT_GE(r, 0);
        r = elf_load_program(bprm);
        EXPECT_FALSE(bprm->mm_committed) << "refused before the point of no return";
        EXPECT_EQ(current->mm, mm_before) << "the caller keeps its address space";
        abort_creds(bprm->cred);
        allow_write_access(bprm->file);
        fput(bprm->file);
        kfree(bprm);
        flush_delayed_fput();
        return r;
    }
};

TEST_F(elf_load, malformed_headers_are_not_recognised)
{
    struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"short", elf_image(ET_EXEC, 1).substr(0, 40)},
        {"no_phdrs", elf_image(ET_EXEC, 0)},
        {"too_many_phdrs", elf_image(ET_EXEC, 129, 52 + 129 * 32)},
        {"truncated_table", elf_image(ET_EXEC, 4, 52 + 3 * 32)},
        {"relocatable", elf_image(ET_REL, 1)},
        {"text", std::string("just some text\n")},
    };
    {
        std::string bad_entsize = elf_image(ET_EXEC, 1);
        put16(bad_entsize, 42, 40);
        make_file("bad_entsize", bad_entsize);
        EXPECT_EQ(load("/bad_entsize"), -ENOEXEC);
    }
    for (auto& c : cases) {
        make_file(c.name, c.image);
        EXPECT_EQ(load((std::string("/") + c.name).c_str()), -ENOEXEC) << c.name;
    }
}

TEST_F(elf_load, bad_interpreter_path_is_refused)
{
    struct {
        const char* name;
        u32 off, filesz;
        const char* text;
        int want;
    } cases[] = {
        {"no_nul", 200, 8, "/lib/ldX", -ENOEXEC},
        {"one_byte", 200, 1, "", -ENOEXEC},
        {"too_long", 200, 4097, "", -ENOEXEC},
        {"past_the_end", 4090, 100, "", -EIO},
        {"missing", 200, 12, "/no/such/ld", -ENOENT},
    };
    for (const auto& c : cases) {
        std::string img = elf_image(ET_DYN, 2);
        phdr(img, 0, PT_INTERP, c.off, 0, c.filesz, c.filesz, PF_R);
        phdr(img, 1, PT_LOAD, 0, 0, 0x1000, 0x1000, PF_R | PF_X);
        if (c.off < img.size())
            memcpy(img.data() + c.off, c.text, std::min(strlen(c.text) + 1, img.size() - c.off));
        if (!strcmp(c.name, "no_nul"))
            img[c.off + 8] = 'Y';  // the byte after the eight the header gives stays text too
        make_file(c.name, img);
        EXPECT_EQ(load((std::string("/") + c.name).c_str()), c.want) << c.name;
    }
}

TEST_F(elf_load, interpreter_that_is_not_a_powerpc_elf_is_a_bad_library)
{
    make_file("ld_text", std::string(100, 'x'));
    std::string other = elf_image(ET_DYN, 1);
    put16(other, 18, 62);
    make_file("ld_other", other);
    for (const char* ld : {"/ld_text", "/ld_other"}) {
        std::string img = elf_image(ET_EXEC, 2);
        phdr(img, 0, PT_INTERP, 300, 0, u32(strlen(ld) + 1), u32(strlen(ld) + 1), PF_R);
        phdr(img, 1, PT_LOAD, 0, 0x10000000, 0x1000, 0x1000, PF_R | PF_X);
        memcpy(img.data() + 300, ld, strlen(ld) + 1);
        std::string name = std::string("prog") + (ld + 3);
        make_file(name.c_str(), img);
        EXPECT_EQ(load(("/" + name).c_str()), -ELIBBAD) << ld;
    }
}

TEST_F(elf_load, opening_for_exec_refuses_directories_and_files_open_for_writing)
{
    ASSERT_EQ(mkdir(root, "dir"), 0);
    filp* f = open_exec("/dir");
    EXPECT_EQ(PTR_ERR(f), -EACCES);

    make_file("busy", elf_image(ET_EXEC, 1));
    int fd = open_file("busy", O_RDWR);
    ASSERT_GE(fd, 0);
    f = open_exec("/busy");
    EXPECT_EQ(PTR_ERR(f), -ETXTBSY);
    ASSERT_EQ(__close_fd(current->files, unsigned(fd)), 0);
    task_work_run_all();
    flush_delayed_fput();

    // While executed, the file cannot be opened for writing; afterwards it can.
    f = open_exec("/busy");
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(atomic_read(&f->f_inode->i_writecount), -1);
    dentry* d = child(root, "busy");
    path p = {mnt, d};
    filp* w = dentry_open(&p, O_RDWR, current_cred());
    dput(d);
    EXPECT_EQ(PTR_ERR(w), -ETXTBSY);
    if (!IS_ERR(w))
        fput(w);
    allow_write_access(f);
    fput(f);
    flush_delayed_fput();
}

// The effective IDs a file gives the new credentials, by its mode and the mount.
TEST_F(elf_load, set_id_bits_change_the_effective_ids_unless_the_mount_forbids_it)
{
    struct {
        const char* name;
        u16 mode;
        bool nosuid;
        u32 euid, egid;  // expected, with the file owned by 1000:2000
    } cases[] = {
        {"plain", 0755, false, 0, 0},
        {"setuid", 04755, false, 1000, 0},
        {"setgid", 02755, false, 0, 2000},
        {"setgid_no_group_exec", 02745, false, 0, 0},
        {"setuid_nosuid_mount", 04755, true, 0, 0},
    };
    for (const auto& c : cases) {
        make_file(c.name, elf_image(ET_EXEC, 1), c.mode);
        inode* in = inode_of(root, c.name);
        ASSERT_NE(in, nullptr);
        in->i_mode = u16(S_IFREG | c.mode);
        in->i_uid = {1000};
        in->i_gid = {2000};
        if (c.nosuid)
            mnt->mnt_flags |= MFLAG_NOSUID;
        filp* f = open_exec((std::string("/") + c.name).c_str());
        ASSERT_FALSE(IS_ERR(f)) << c.name;
        binprm bprm = {};
        bprm.file = f;
        bprm.cred = cred_prepare_for_exec();
        EXPECT_GE(prepare_binprm(&bprm), 52) << c.name;
        EXPECT_EQ(bprm.cred->euid.val, c.euid) << c.name;
        EXPECT_EQ(bprm.cred->egid.val, c.egid) << c.name;
        // Changed ids mark the program as elevated; setup_new_exec makes that a secure exec.
        EXPECT_EQ(bprm.caps_raised, (c.euid || c.egid) ? 1u : 0u) << c.name;
        EXPECT_EQ(bprm.personality_clear != 0, c.euid || c.egid) << c.name;
        mnt->mnt_flags &= ~MFLAG_NOSUID;
        abort_creds(bprm.cred);
        allow_write_access(f);
        fput(f);
        flush_delayed_fput();
    }
}

// "security.capability" of the files below, served by a stand-in "security." handler on
// the test's ramfs (which keeps no attributes of its own); empty: the file has none.
std::string file_caps_value;

int test_security_get(const xattr_handler*, dentry*, inode*, const char* name, void* buffer, size_t size)
{
    if (strcmp(name, "capability") != 0 || file_caps_value.empty())
        return -ENODATA;
    if (!buffer)
        return int(file_caps_value.size());
    if (size < file_caps_value.size())
        return -ERANGE;
    memcpy(buffer, file_caps_value.data(), file_caps_value.size());
    return int(file_caps_value.size());
}

const xattr_handler test_security_handler = {.prefix = "security.", .get = test_security_get};
const xattr_handler* const test_xattr_handlers[] = {&test_security_handler, nullptr};

// A "security.capability" value: the magic word and then the set words, little-endian.
std::string caps_value(std::initializer_list<u32> words)
{
    std::string s;
    for (u32 w : words)
        for (int i = 0; i < 4; i++)
            s += char(w >> (8 * i));
    return s;
}

// The capability sets and IDs a new program gets, by the caller's credentials, the file's
// set-user-ID bit, owner and file capabilities, and the exec's safety: the root rules give
// a set-user-ID-root program root's sets and take them from a program that leaves root.
TEST_F(elf_load, exec_gives_the_capability_sets_of_the_root_rules)
{
    constexpr kernel_cap_t none = __cap_empty_set, all = CAP_FULL_SET;
    constexpr kernel_cap_t bind = {{1u << 10, 0}};  // binding low ports
    constexpr u32 rev2 = 0x02000000, effective_flag = 1;
    enum tracer { untraced, tracer_without_caps, tracer_with_caps };
    struct {
        const char* name;
        u32 caller;                  // the caller's user IDs, all four
        kernel_cap_t caps, ambient;  // permitted and effective; ambient and inheritable
        unsigned securebits;
        u16 mode;
        u32 owner;
        std::string fcaps;  // the file's "security.capability"
        int unsafe;
        tracer traced;
        int result;  // prepare_binprm's: 0 for the bytes read, else the error
        u32 euid, suid;
        kernel_cap_t permitted, effective;
        bool raised;
    } cases[] = {
        {"root_runs_a_program", 0, all, none, 0, 0755, 0, "", 0, untraced, 0, 0, 0, all, all, false},
        {"user_runs_a_program", 1000, none, none, 0, 0755, 0, "", 0, untraced, 0, 1000, 1000, none, none, false},
        {"user_runs_setuid_root", 1000, none, none, 0, 04755, 0, "", 0, untraced, 0, 0, 0, all, all, true},
        {"root_runs_setuid_user", 0, all, none, 0, 04755, 1000, "", 0, untraced, 0, 1000, 1000, all, none, true},
        {"no_root_secure_bit", 0, all, none, SECBIT_NOROOT, 0755, 0, "", 0, untraced, 0, 0, 0, none, none, false},
        {"shared_fs_context_keeps_the_caller", 1000, none, none, 0, 04755, 0, "", LSM_UNSAFE_SHARE, untraced, 0,
         1000, 1000, none, none, true},
        {"tracer_without_caps_keeps_the_caller", 1000, none, none, 0, 04755, 0, "", LSM_UNSAFE_PTRACE,
         tracer_without_caps, 0, 1000, 1000, none, none, true},
        {"tracer_with_caps_lets_it_rise", 1000, none, none, 0, 04755, 0, "", LSM_UNSAFE_PTRACE, tracer_with_caps,
         0, 0, 0, all, all, true},
        {"ambient_set_carries_over", 1000, bind, bind, 0, 0755, 0, "", 0, untraced, 0, 1000, 1000, bind, bind,
         false},
        {"setuid_to_another_user_clears_ambient", 1000, bind, bind, 0, 04755, 2000, "", 0, untraced, 0, 2000, 2000,
         none, none, true},
        {"file_caps_with_effective_flag", 1000, none, none, 0, 0755, 0, caps_value({rev2 | effective_flag, 1u << 10, 0, 0, 0}),
         0, untraced, 0, 1000, 1000, bind, bind, true},
        {"file_caps_without_effective_flag", 1000, none, none, 0, 0755, 0, caps_value({rev2, 1u << 10, 0, 0, 0}), 0,
         untraced, 0, 1000, 1000, bind, none, true},
        {"file_caps_of_wrong_size", 1000, none, none, 0, 0755, 0, caps_value({rev2, 1u << 10, 0}), 0, untraced,
         -EINVAL, 1000, 1000, none, none, false},
    };
    const xattr_handler* const* saved_handlers = root->d_sb->s_xattr;
    root->d_sb->s_xattr = test_xattr_handlers;
    for (const auto& c : cases) {
        make_file(c.name, elf_image(ET_EXEC, 1), c.mode);
        inode* in = inode_of(root, c.name);
        ASSERT_NE(in, nullptr);
        in->i_mode = u16(S_IFREG | c.mode);
        in->i_uid = {c.owner};
        in->i_opflags |= INODE_OP_XATTR;
        file_caps_value = c.fcaps;

        cred* caller = prepare_creds();
        ASSERT_NE(caller, nullptr);
        caller->uid = caller->euid = caller->suid = caller->fsuid = {c.caller};
        caller->cap_permitted = caller->cap_effective = c.caps;
        caller->cap_inheritable = caller->cap_ambient = c.ambient;
        caller->cap_bset = all;
        caller->securebits = c.securebits;
        const cred* saved = override_creds(caller);
        current->ptracer_cred = c.traced == tracer_without_caps ? caller
                                : c.traced == tracer_with_caps  ? &initial_cred
                                                                : nullptr;

        filp* f = open_exec((std::string("/") + c.name).c_str());
        ASSERT_FALSE(IS_ERR(f)) << c.name;
        binprm bprm = {};
        bprm.file = f;
        bprm.filename = c.name;
        bprm.unsafe = c.unsafe;
        bprm.cred = cred_prepare_for_exec();
        int r = prepare_binprm(&bprm);
        if (c.result)
            EXPECT_EQ(r, c.result) << c.name;
        else
            EXPECT_GE(r, 52) << c.name;
        EXPECT_EQ(bprm.cred->euid.val, c.euid) << c.name;
        EXPECT_EQ(bprm.cred->suid.val, c.suid) << c.name;
        EXPECT_EQ(bprm.cred->fsuid.val, c.euid) << c.name;
        EXPECT_TRUE(cap_equal(bprm.cred->cap_permitted, c.permitted)) << c.name;
        if (!c.result) {
            EXPECT_TRUE(cap_equal(bprm.cred->cap_effective, c.effective)) << c.name;
            EXPECT_EQ(bprm.caps_raised, c.raised ? 1u : 0u) << c.name;
        }

        current->ptracer_cred = nullptr;
        revert_creds(saved);
        put_cred(caller);
        abort_creds(bprm.cred);
        allow_write_access(f);
        fput(f);
        flush_delayed_fput();
    }
    file_caps_value.clear();
    root->d_sb->s_xattr = saved_handlers;
}

TEST_F(elf_load, kernel_read_file_reads_whole_files_within_the_limit)
{
    std::string data(10000, 'k');
    data[9999] = 'z';
    make_file("blob", data, 0644);
    make_file("empty", std::string(), 0644);

    filp* f = open_filp("blob", O_RDONLY);
    ASSERT_NE(f, nullptr);
    void* buf = nullptr;
    s64 size = 0;
    ASSERT_EQ(kernel_read_file(f, &buf, &size, 0, READING_MODULE), 0);
    EXPECT_EQ(size, 10000);
    EXPECT_EQ(std::string(static_cast<char*>(buf), 10000), data);
    vfree(buf);

    buf = nullptr;
    EXPECT_EQ(kernel_read_file(f, &buf, &size, 9999, READING_MODULE), -EFBIG);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(kernel_read_file(f, &buf, &size, -1, READING_MODULE), -EINVAL);
    EXPECT_EQ(kernel_read_file(f, &buf, &size, 0, READING_FIRMWARE_PREALLOC_BUFFER), -ENOMEM)
        << "a preallocated read needs the caller's buffer";
    std::string pre(10000, '\0');
    buf = pre.data();
    ASSERT_EQ(kernel_read_file(f, &buf, &size, 0, READING_FIRMWARE_PREALLOC_BUFFER), 0);
    EXPECT_EQ(pre, data);
    EXPECT_EQ(atomic_read(&f->f_inode->i_writecount), 0) << "write access is allowed again";

    int wfd = open_file("blob", O_WRONLY);
    buf = nullptr;
    EXPECT_EQ(kernel_read_file(f, &buf, &size, 0, READING_MODULE), -ETXTBSY);
    ASSERT_EQ(__close_fd(current->files, unsigned(wfd)), 0);
    task_work_run_all();
    flush_delayed_fput();
    fput(f);

    f = open_filp("empty", O_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kernel_read_file(f, &buf, &size, 0, READING_MODULE), -EINVAL);
    fput(f);

    EXPECT_EQ(kernel_read_file_from_path("", &buf, &size, 0, READING_MODULE), -EINVAL);
    buf = nullptr;
    ASSERT_EQ(kernel_read_file_from_path("/blob", &buf, &size, 0, READING_MODULE), 0);
    EXPECT_EQ(size, 10000);
    vfree(buf);
    EXPECT_EQ(kernel_read_file_from_fd(1000, &buf, &size, 0, READING_MODULE), -EBADF);
    int wo = open_file("blob", O_WRONLY);
    EXPECT_EQ(kernel_read_file_from_fd(wo, &buf, &size, 0, READING_MODULE), -EBADF) << "not open for reading";
    ASSERT_EQ(__close_fd(current->files, unsigned(wo)), 0);
    task_work_run_all();
    flush_delayed_fput();
    // The freed buffers' address ranges are released lazily: release them now.
    vm_unmap_aliases();
}

}  // namespace
}  // namespace varnu::fileio_test
