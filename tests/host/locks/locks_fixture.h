// The lock tests' fixture: a ramfs instance with files opened into descriptor tables that
// stand for processes ("A" and "B", switched into the current task), the fcntl and flock
// calls as user space makes them, and a picture of an inode's lock lists. Every case must
// give back each lock record and allocation it made.
#pragma once

#include "../ramfs/ramfs_fixture.h"

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_signals.h>

#include <map>
#include <string>

#include <uapi/varnu/fcntl.h>
#include <varnu/cred.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>

#include "../../../fs/locks_internal.h"

namespace varnu::locks_test {

using namespace locks_detail;

struct locks_fixture : ramfs_test::ramfs_fixture {
    std::map<char, files_table*> tables;  // the processes of a case, by name
    files_table* saved_files = nullptr;
    int saved_tgid = 0;
    long locks_at_start = 0;
    sigset_t saved_pending{};

    void SetUp() override
    {
        static bool once = [] {
            files_init();
            files_table_cache_init();
            fcntl_cache_init();
            filelock_init();
            return true;
        }();
        ASSERT_TRUE(once);
        ramfs_fixture::SetUp();
        saved_files = current->files;
        saved_tgid = current->tgid;
        saved_pending = current->pending.signal;
        locks_at_start = host::file_locks_live();
        as('A');
    }

    void TearDown() override
    {
        for (auto& [name, t] : tables) {
            current->files = t;
            exit_task_files(current);
        }
        tables.clear();
        current->files = saved_files;
        current->tgid = saved_tgid;
        current->pending.signal = saved_pending;
        recalc_sigpending();
        settle_files();
        EXPECT_EQ(host::file_locks_live(), locks_at_start) << "lock records leaked";
        ramfs_fixture::TearDown();
    }

    static void settle_files()
    {
        for (int i = 0; i < 3; i++) {
            task_work_run_all();
            flush_delayed_fput();
            settle();
        }
    }

    // Makes process `name` current: its descriptor table and a thread-group id of its own.
    void as(char name)
    {
        files_table*& t = tables[name];
        if (!t) {
            t = alloc_files_table();
            ASSERT_NE(t, nullptr);
        }
        current->files = t;
        current->tgid = 300 + (name - 'A');
    }
    files_table* table(char name) { return tables[name]; }

    // Opens `name` in the root (created when missing) into the current table.
    int open_file(const char* name = "f", int flags = O_RDWR)
    {
        if (!inode_of(root, name))
            EXPECT_EQ(create(root, name), 0);
        filp* f = open_filp(name, flags);
        if (!f)
            return -1;
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }
    filp* open_filp(const char* name, int flags = O_RDWR)
    {
        dentry* d = child(root, name);
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        return IS_ERR(f) ? nullptr : f;
    }
    static filp* file_of(int fd)
    {
        filp* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);  // the table still holds it
        return f;
    }
    // Closes as the system call does; the final release of the file runs at once.
    long close(int fd)
    {
        long r = sys_close(unsigned(fd));
        settle_files();
        return r;
    }

    // ---- fcntl as user space calls it ----
    static lock_record64 wide(short type, s64 start, s64 len, short whence = 0, int pid = 0)
    {
        lock_record64 r{};
        r.l_type = type;
        r.l_whence = whence;
        r.l_start = start;
        r.l_len = len;
        r.l_pid = pid;
        return r;
    }
    static long fcntl64(int fd, unsigned cmd, lock_record64* r)
    {
        return sys_fcntl64(unsigned(fd), cmd, reinterpret_cast<unsigned long>(r));
    }
    static long fcntl32(int fd, unsigned cmd, lock_record32* r)
    {
        return sys_fcntl(unsigned(fd), cmd, reinterpret_cast<unsigned long>(r));
    }
    // F_SETLK_WIDE of [start, start + len) (len 0: to the end).
    static long set(int fd, short type, s64 start, s64 len, unsigned cmd = F_SETLK_WIDE)
    {
        lock_record64 r = wide(type, start, len);
        return fcntl64(fd, cmd, &r);
    }

    // ---- what an inode holds ----
    // "A:W0-39 B:R40-EOF" for lc_posix, owners named by the tables (OFD locks: "o"); the
    // other lists by kind and open file.
    std::string posix_list(inode* in)
    {
        file_lock_ctx* ctx = inode_lock_ctx(in);
        std::string s;
        if (!ctx)
            return s;
        for (file_lock* fl : list_entries(&ctx->lc_posix, &file_lock::fl_ctx_entry)) {
            if (!s.empty())
                s += ' ';
            s += owner_name(fl->fl_owner);
            s += ':';
            s += fl->fl_type == LOCK_TYPE_WRITE ? 'W' : fl->fl_type == LOCK_TYPE_READ ? 'R' : '?';
            s += std::to_string(fl->fl_first) + '-' +
                 (fl->fl_last == LOCK_EOF_OFFSET ? std::string("EOF") : std::to_string(fl->fl_last));
        }
        return s;
    }
    std::string owner_name(const void* owner)
    {
        for (auto& [name, t] : tables)
            if (t == owner)
                return std::string(1, name);
        return "o";
    }
    static size_t count(list_head* list)
    {
        size_t n = 0;
        for (list_head* p = list->next; p != list; p = p->next)
            n++;
        return n;
    }
    static size_t flocks(inode* in)
    {
        file_lock_ctx* ctx = inode_lock_ctx(in);
        return ctx ? count(&ctx->lc_flocks) : 0;
    }
    static size_t leases(inode* in)
    {
        file_lock_ctx* ctx = inode_lock_ctx(in);
        return ctx ? count(&ctx->lc_leases) : 0;
    }
    inode* file_inode_of(const char* name = "f") { return inode_of(root, name); }

    // A pending signal: interruptible waits end at once.
    static void signal_pending_now()
    {
        sigaddset(&current->pending.signal, SIGUSR1);
        recalc_sigpending();
    }
};

// A seq_file over a plain buffer, for the listing code.
struct text_sink {
    char buf[4096] = {};
    seq_file m{};
    text_sink()
    {
        m.buf = buf;
        m.size = sizeof(buf);
    }
    std::string text() const { return std::string(buf, m.count); }
};

}  // namespace varnu::locks_test
