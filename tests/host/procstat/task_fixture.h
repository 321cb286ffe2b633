// Hand-built tasks for the status texts: a task record with its own signal record, handler
// table, credentials, pid record and (optionally) address space, all owned by the fixture and
// never linked into the process list, so cases share nothing. The viewer (the current task)
// is swapped in and out per case.
#pragma once

// Before gtest, whose C headers define PATH_MAX as a macro.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asm/ptrace.h>
#include <host_sched.h>
#include <varnu/cred.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/rwsem.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

#include "../../../fs/proc/task_files.h"
#include "../procpid/procpid_fixture.h"

namespace varnu::procstat_test {

// One task with everything the texts read. Field values are set by each case.
struct fake_task {
    task_struct task{};
    signal_record sig{};
    sighand_record sighand{};
    cred creds{};
    struct {
        pid rec{};
    } pid_storage;
    mm_struct mm{};
    alignas(group_info) unsigned char groups_buf[sizeof(group_info) + 8 * sizeof(kgid_t)]{};

    explicit fake_task(int nr, const char* comm = "prog")
    {
        task.pid = nr;
        task.tgid = nr;
        (void)strscpy(task.comm, comm, sizeof(task.comm));
        task.usage = REFCOUNT_INIT(1);
        task.exit_signal = 17;
        task.static_prio = DEFAULT_PRIO;
        task.prio = DEFAULT_PRIO;
        task.normal_prio = DEFAULT_PRIO;
        task.cpus_allowed = 1;
        task.nr_cpus_allowed = 1;
        list_init(&task.thread_group);
        list_init(&task.children);
        list_init(&task.sibling);
        task.group_leader = &task;
        task.real_parent = &task;
        task.parent = &task;
        task.signal = &sig;
        task.sighand = &sighand;
        sig.nr_threads = 1;
        for (rlimit& r : sig.rlim)
            r.rlim_cur = r.rlim_max = ~0ul;

        creds = initial_cred;
        creds.usage = ATOMIC_INIT(1);
        creds.group_info = groups();
        task.cred = task.real_cred = &creds;

        pid_storage.rec.count = REFCOUNT_INIT(1);
        pid_storage.rec.level = 0;
        pid_storage.rec.numbers[0] = {nr, &init_pid_ns};
        task.thread_pid = &pid_storage.rec;
        for (auto& p : sig.pids)
            p = &pid_storage.rec;

        hlist_push_front(&task.pid_links[PIDTYPE_PID], &pid_storage.rec.tasks[PIDTYPE_PID]);
        init_rwsem(&sig.exec_update_lock);
        mm.mm_rb = RB_ROOT;
        init_rwsem(&mm.mmap_sem);
        mm.mm_users = ATOMIC_INIT(1);
        mm.mm_count = ATOMIC_INIT(1);
        mm.flags = 1;  // dumpable by its user
        mm.user_ns = &init_user_ns;
    }
    NONCOPYABLE(fake_task);

    group_info* groups() { return reinterpret_cast<group_info*>(groups_buf); }
    void set_groups(std::initializer_list<unsigned> gids)
    {
        groups()->ngroups = int(gids.size());
        int i = 0;
        for (unsigned g : gids)
            groups()->gid[i++] = kgid_t{g};
    }
    void set_ids(unsigned uid, unsigned gid)
    {
        creds.uid = creds.euid = creds.suid = creds.fsuid = kuid_t{uid};
        creds.gid = creds.egid = creds.sgid = creds.fsgid = kgid_t{gid};
    }
    void give_mm() { task.mm = task.active_mm = &mm; }
    // Makes `t` a further thread of this task's process.
    void add_thread(fake_task& t)
    {
        t.task.signal = &sig;
        t.task.sighand = &sighand;
        t.task.group_leader = &task;
        t.task.tgid = task.tgid;
        t.task.exit_signal = -1;
        list_push_back(&t.task.thread_group, &task.thread_group);
        sig.nr_threads++;
    }
};

// The record files' cache (with the other start-up steps of the proc tests), made once for
// the whole program as at boot: the same step the process-directory fixture takes.
inline void seq_cache_once() { procpid_test::procpid_fixture::SetUpTestSuite(); }

// Runs a show function into a fresh record and returns the text.
template <typename Show>
std::string render(Show show, fake_task& t)
{
    std::vector<char> buf(8192);
    seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    int err = show(&m, &init_pid_ns, t.task.thread_pid, &t.task);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(seq_has_overflowed(&m));
    return std::string(m.buf, m.count);
}

// The fields of a "stat" line, field 1 first, with the name (field 2) taken as everything
// between the first "(" and the last ")".
inline std::vector<std::string> stat_fields(const std::string& line)
{
    std::vector<std::string> f;
    size_t open = line.find('('), close = line.rfind(')');
    f.push_back(line.substr(0, open - 1));
    f.push_back(line.substr(open + 1, close - open - 1));
    std::istringstream rest(line.substr(close + 2));
    for (std::string w; rest >> w;)
        f.push_back(w);
    return f;
}

using procpid_test::as_current;

}  // namespace varnu::procstat_test
