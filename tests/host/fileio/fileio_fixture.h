// ramfs files used as programs use them: created in a fresh instance, opened into the
// descriptor table, written with write(), read with read() and pread(), truncated, and
// mapped. The page allocator is booted afresh for every case so that the pages a case leaves
// behind show in the count of live pages.
#pragma once

#include "../ramfs/ramfs_fixture.h"

#include <host_mm_fixture.h>
#include <host_pages.h>
#include <host_uaccess.h>

#include <string>

#include <uapi/varnu/fcntl.h>
#include <varnu/address_space.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/pagemap.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/resource.h>
#include <uapi/varnu/resource.h>
#include <varnu/stat.h>
#include <varnu/swap.h>
#include <varnu/task_work.h>
#include <varnu/uaccess.h>

namespace varnu::fileio_test {

using host::fault_window;

struct fileio_fixture : ramfs_test::ramfs_fixture {
    files_table* saved_files = nullptr;
    long pages_at_start = 0;
    rlimit saved_fsize{};

    void SetUp() override
    {
        host::mm_boot();
        static bool once = [] {
            files_init();
            files_table_cache_init();
            fcntl_cache_init();
            return true;
        }();
        ASSERT_TRUE(once);
        ramfs_fixture::SetUp();
        pages_at_start = host::pages_live();
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        saved_fsize = current->signal->rlim[RLIMIT_FSIZE];
    }

    void TearDown() override
    {
        current->signal->rlim[RLIMIT_FSIZE] = saved_fsize;
        exit_task_files(current);
        current->files = saved_files;
        task_work_run_all();
        flush_delayed_fput();
        ramfs_fixture::TearDown();
        lru_add_drain();
        EXPECT_EQ(host::pages_live(), pages_at_start) << "the unmount left pages behind";
    }

    // Creates the regular file `name` in the root when missing and opens it: the descriptor.
    int open_file(const char* name, int flags = O_RDWR)
    {
        inode* in = inode_of(root, name);
        if (!in)
            EXPECT_EQ(create(root, name), 0);
        filp* f = open_filp(name, flags);
        if (!f)
            return -1;
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }

    // An open file of an existing name, outside the descriptor table (the caller fputs it).
    filp* open_filp(const char* name, int flags = O_RDWR)
    {
        dentry* d = child(root, name);
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        return IS_ERR(f) ? nullptr : f;
    }

    static filp* file_of(int fd)
    {
        filp* f = fget(unsigned(fd));
        fput(f);  // the table still holds it
        return f;
    }
    static inode* inode_of_fd(int fd) { return file_of(fd)->f_inode; }

    static long pwrite(int fd, const std::string& s, s64 pos)
    {
        return sys_pwrite64(unsigned(fd), s.data(), s.size(), pos);
    }
    static std::string pread(int fd, size_t n, s64 pos, long* ret = nullptr)
    {
        std::string buf(n, '\xee');
        long r = sys_pread64(unsigned(fd), buf.data(), n, pos);
        if (ret)
            *ret = r;
        return r > 0 ? buf.substr(0, size_t(r)) : std::string();
    }

    // The bytes of page `index` of the file's cache, or an empty string when not cached.
    static std::string cached(inode* in, u32 index, size_t n = 4096)
    {
        page* p = find_get_page(in->i_mapping, index);
        if (!p)
            return {};
        std::string s(static_cast<const char*>(page_address(p)), n);
        put_page(p);
        return s;
    }

    static long truncate(int fd, s64 size) { return sys_ftruncate64(unsigned(fd), size); }
};

}  // namespace varnu::fileio_test
