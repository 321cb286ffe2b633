// A tmpfs instance mounted with the options of each case, files of it opened into the
// descriptor table and used through the system calls (write, read, truncate, fallocate,
// lseek) and through the fault operation of a shared mapping, which hands out the very page
// a user mapping would map. The page allocator is booted afresh for every case, and every
// page and object a case made must be gone after the unmount.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_mm_fixture.h>
#include <host_pages.h>

#include <string>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/shmem_fs.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../fs/mount.h"

namespace varnu::shmem_test {

constexpr s64 PG = 4096;

struct shmem_fixture : ::testing::Test {
    vfsmount* mnt = nullptr;
    dentry* root = nullptr;
    files_table* saved_files = nullptr;
    long allocs_at_start = 0;
    long pages_at_start = 0;
    // The inode hash, which tmpfs inodes join when a file handle of theirs is made.
    hlist_head inode_buckets[16];

    // The options of the instance; a case that wants others overrides this.
    virtual const char* options() { return "size=64k,nr_inodes=8"; }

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
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        workqueue_host_setup();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        for (hlist_head& b : inode_buckets)
            hlist_init(&b);
        inode_hashtable = inode_buckets;
        inode_hash_shift = 4;
        inode_hash_mask = 15;
        // The internal mounts live for the whole run, so they are made before the counts.
        static bool registered = [] { return shmem_init() == 0 && init_pipe_fs() == 0; }();
        ASSERT_TRUE(registered);
        settle();
        allocs_at_start = host::alloc_live;
        pages_at_start = host::pages_live();
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        mnt = mount(options());
        ASSERT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
        root = mnt->mnt_root;
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    void TearDown() override
    {
        exit_task_files(current);
        current->files = saved_files;
        task_work_run_all();
        flush_delayed_fput();
        if (mnt && !IS_ERR(mnt))
            kern_unmount(mnt);
        // Dropping a mount of a user-made instance is finished as task work.
        flush_deferred_mount_cleanups();
        settle();
        for (hlist_head& b : inode_buckets)
            EXPECT_TRUE(hlist_is_empty(&b)) << "an inode stayed hashed";
        inode_hashtable = nullptr;
        lru_add_drain();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "the unmount left memory behind";
        EXPECT_EQ(host::pages_live(), pages_at_start) << "the unmount left pages behind";
    }

    static vfsmount* mount(const char* opts)
    {
        char buf[128];
        strcpy(buf, opts);
        return vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", buf);
    }

    shmem_sb_info* sbinfo() { return static_cast<shmem_sb_info*>(root->d_sb->s_fs_info); }

    template <typename Op>
    static int at(dentry* dir, const char* name, Op op)
    {
        inode_lock(dir->d_inode);
        dentry* d = lookup_one_len(name, dir, int(strlen(name)));
        int err = IS_ERR(d) ? int(PTR_ERR(d)) : op(dir->d_inode, d);
        if (!IS_ERR(d))
            dput(d);
        inode_unlock(dir->d_inode);
        return err;
    }
    int create(const char* name, u16 mode = 0644)
    {
        return at(root, name, [&](inode* i, dentry* d) { return vfs_create(i, d, mode, true); });
    }
    int unlink(const char* name)
    {
        return at(root, name, [&](inode* i, dentry* d) { return vfs_unlink(i, d, nullptr); });
    }

    // Creates `name` in the root when missing and opens it into the descriptor table.
    int open_file(const char* name, int flags = O_RDWR)
    {
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len(name, root, int(strlen(name)));
        inode_unlock(root->d_inode);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        if (!d->d_inode) {
            int err = create(name);
            if (err) {
                dput(d);
                return err;
            }
        }
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }
    static filp* file_of(int fd)
    {
        filp* f = fget(unsigned(fd));
        fput(f);
        return f;
    }
    static inode* inode_of(int fd) { return file_of(fd)->f_inode; }

    static long pwrite(int fd, const std::string& s, s64 pos)
    {
        return sys_pwrite64(unsigned(fd), s.data(), s.size(), pos);
    }
    static std::string pread(int fd, size_t n, s64 pos)
    {
        std::string buf(n, '\xee');
        long r = sys_pread64(unsigned(fd), buf.data(), n, pos);
        EXPECT_GE(r, 0);
        return r > 0 ? buf.substr(0, size_t(r)) : std::string();
    }

    // The page a shared mapping of the file faults in at `pgoff`: referenced and unlocked,
    // or null with the fault's result in *result.
    static page* fault(int fd, u32 pgoff, vm_fault_t* result = nullptr)
    {
        filp* f = file_of(fd);
        mm_struct mm{};
        init_rwsem(&mm.mmap_sem);
        vm_area_struct vma{};
        vma.vm_mm = &mm;
        vma.vm_file = f;
        vma.vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
        EXPECT_EQ(f->f_op->mmap(f, &vma), 0);
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.gfp_mask = f->f_mapping->gfp_mask;
        vmf.pgoff = pgoff;
        down_read(&mm.mmap_sem);
        vm_fault_t ret = vma.vm_ops->fault(&vmf);
        up_read(&mm.mmap_sem);
        if (result)
            *result = ret;
        if (!(ret & VM_FAULT_LOCKED))
            return nullptr;
        unlock_page(vmf.page);
        return vmf.page;
    }

    // The file's bytes [pos, pos + n) as mappings see them: page by page through faults.
    static std::string mapped(int fd, s64 pos, size_t n)
    {
        std::string out;
        while (n) {
            page* p = fault(fd, u32(pos / PG));
            if (!p)
                break;
            size_t off = size_t(pos % PG);
            size_t take = std::min(n, size_t(PG) - off);
            out.append(static_cast<const char*>(page_address(p)) + off, take);
            put_page(p);
            pos += s64(take);
            n -= take;
        }
        return out;
    }
    // Stores through the mapping, as a process writing to its shared mapping does.
    static void store_mapped(int fd, s64 pos, const std::string& s)
    {
        size_t done = 0;
        while (done < s.size()) {
            page* p = fault(fd, u32(pos / PG));
            ASSERT_NE(p, nullptr);
            size_t off = size_t(pos % PG);
            size_t take = std::min(s.size() - done, size_t(PG) - off);
            memcpy(static_cast<char*>(page_address(p)) + off, s.data() + done, take);
            put_page(p);
            pos += s64(take);
            done += take;
        }
    }

    static s64 size_of(int fd) { return i_size_read(inode_of(fd)); }
    static u32 cached_pages(int fd) { return inode_of(fd)->i_mapping->nr_pages; }
};

}  // namespace varnu::shmem_test
