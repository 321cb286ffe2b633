// fcntl's commands on open descriptors, SIGIO owners, the notification lists and the signals
// their owners are sent.
#include "files_fixture.h"

#include <host_hooks.h>
#include <host_signals.h>
#include <host_uaccess.h>
#include <varnu/idr.h>
#include <varnu/pid.h>

namespace varnu::files_test {
namespace {

// A process of one task with signal and handler records of its own, linked under its pid
// records; the catcher takes what its owners send it.
struct owner_task {
    task_struct t{};
    signal_record sig{};
    sighand_record sighand{};
    cred c = initial_cred;
    // Declared last so that it is destroyed first: members go in reverse order, and the catcher
    // holds the address of t, which must still be there when it ends.
    std::optional<host::signal_catcher> caught;
    // Builds by hand what signal delivery and pid linking expect of a task: counts of one, empty
    // lists and a group whose only thread is t. The records point at each other inside this
    // object, so an owner_task must stay where it was made; a copy would still point into the
    // first one.
    owner_task()
    {
        refcount_set(&t.usage, 1);
        t.signal = &sig;
        t.sighand = &sighand;
        t.real_cred = t.cred = &c;
        // The links start out unhashed, so that the first pid_link_task finds them in a known
        // state.
        for (hlist_link& l : t.pid_links)
            hlist_link_init(&l);
        list_init(&t.thread_group);
        init_sigpending(&t.pending);
        refcount_set(&sighand.count, 1);
        init_waitqueue_head(&sighand.signalfd_wqh);
        refcount_set(&sig.sigcnt, 1);
        atomic_set(&sig.live, 1);
        sig.nr_threads = 1;
        // The head must be initialised before the thread's node goes on it; a walk over the
        // group's threads then finds exactly t.
        list_init(&sig.thread_head);
        list_push_back(&t.thread_node, &sig.thread_head);
        sig.curr_target = &t;
        init_sigpending(&sig.shared_pending);
        // Room for every signal the tests queue, such as the six real-time ones in a row; one test
        // drops the limit to 0 to make queueing fail.
        sig.rlim[RLIMIT_SIGPENDING] = {100, 100};
        // Comes last, once the task's signal state is complete. The number 40 is the real-time
        // signal that the tests choose with F_SET_SIGNAL.
        caught.emplace(&t, std::initializer_list<int>{SIGIO, SIGURG, SIGSEGV, 40});
    }
    // Hands over what was caught and starts afresh, so each call shows only the signals sent since
    // the one before.
    std::vector<host::caught_signal> take() { return caught->take(); }
};

// Each test gets one regular file open read-write at fd, and two linked processes that can be made
// its owner. SetUp links the tasks after the base fixture is up, and TearDown undoes this in
// reverse: files first, then the pid links, then the base fixture.
struct fcntl_cmds : files_fixture {
    // A process (pid p_leader, group p_group) of two tasks that share the group.
    owner_task leader, member;
    pid* p_leader = nullptr;
    pid* p_member = nullptr;
    pid* p_group = nullptr;
    inode* ino = nullptr;
    int fd = -1;
    // Borrowed from the descriptor table without a reference of its own: the count of 4 in
    // descriptor_commands is fd and its three duplicates. It is not to be used once the last
    // descriptor is closed and settled.
    filp* file = nullptr;

    static void SetUpTestSuite()
    {
        files_fixture::SetUpTestSuite();
        // A static local is initialised once per program, so the pid boot code does not run again
        // if the suite is set up a second time.
        static bool booted = (pid_boot_init(), true);
        (void)booted;
    }

    // Tops up the id maps' node reserve, so that allocation counts compare like with like.
    static void fill_node_reserve()
    {
        idr_preload(GFP_KERNEL);
        idr_preload_end();
    }

    void SetUp() override
    {
        // Runs before the base SetUp, and TearDown refills just before the base TearDown, so the
        // reserve is full at both ends of the test.
        fill_node_reserve();
        files_fixture::SetUp();
        // Above 1: the first number of a namespace also sets up its /proc.
        init_pid_ns.idr.next = 1000;
        p_group = pid_alloc_levels(&init_pid_ns);
        p_leader = pid_alloc_levels(&init_pid_ns);
        p_member = pid_alloc_levels(&init_pid_ns);
        ASSERT_FALSE(IS_ERR(p_group) || IS_ERR(p_leader) || IS_ERR(p_member));
        // The pid pointers must be in place before linking, since pid_link_task is told only the
        // task and the type. Both tasks name p_group as their PIDTYPE_PGID, which is what makes a
        // signal to the group reach both.
        leader.t.thread_pid = p_leader;
        leader.sig.pids[PIDTYPE_PID] = p_leader;
        leader.sig.pids[PIDTYPE_TGID] = p_leader;
        leader.sig.pids[PIDTYPE_PGID] = p_group;
        member.t.thread_pid = p_member;
        member.sig.pids[PIDTYPE_PID] = p_member;
        member.sig.pids[PIDTYPE_TGID] = p_member;
        member.sig.pids[PIDTYPE_PGID] = p_group;
        {
            // The block limits the guard to the linking itself, so it is released before the inode
            // and the file are made.
            process_list_guard guard;
            pid_link_task(&leader.t, PIDTYPE_PID);
            pid_link_task(&leader.t, PIDTYPE_PGID);
            pid_link_task(&member.t, PIDTYPE_PID);
            pid_link_task(&member.t, PIDTYPE_PGID);
        }
        ino = make_inode(S_IFREG | 0644);
        fd = open_fd(ino, O_RDWR);
        file = file_at(unsigned(fd));
    }

    void TearDown() override
    {
        // The owner's reference on its pid record goes with the file.
        if (current->files)
            exit_task_files(current);
        // Lets the deferred final releases of the files run, so that their owner references are
        // gone before the pid records are unlinked.
        settle();
        // The last unlink of each record frees its number and, after a grace period, itself.
        {
            // The guard must be gone before rcu_barrier below, which waits.
            process_list_guard guard;
            pid_unlink_task(&leader.t, PIDTYPE_PID);
            pid_unlink_task(&leader.t, PIDTYPE_PGID);
            pid_unlink_task(&member.t, PIDTYPE_PID);
            pid_unlink_task(&member.t, PIDTYPE_PGID);
        }
        // Waits for the RCU callbacks that free the pid records; work that is still queued is run
        // after it, so that nothing of the test is outstanding when the base fixture tears down.
        rcu_barrier();
        workqueue_host_run_pending();
        fill_node_reserve();
        files_fixture::TearDown();
    }

    // Both overloads act on fd; a test that means another descriptor calls sys_fcntl itself.
    long fcntl(unsigned cmd, unsigned long arg) { return sys_fcntl(unsigned(fd), cmd, arg); }
    // Takes commands whose argument is a user pointer, and passes the address as the plain number
    // that the system call expects.
    template <typename T>
    long fcntl(unsigned cmd, T* arg)
    {
        return sys_fcntl(unsigned(fd), cmd, reinterpret_cast<unsigned long>(arg));
    }
};

TEST_F(fcntl_cmds, status_flags_change_only_the_settable_bits)
{
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR);
    // Of these only O_NONBLOCK is settable. O_WRONLY does not change the access mode, and the
    // creation flags and OF_SYNC are dropped without an error.
    EXPECT_EQ(fcntl(F_SETFL, O_NONBLOCK | O_CREAT | O_TRUNC | O_WRONLY | OF_SYNC), 0);
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR | O_NONBLOCK);
    // F_SETFL replaces the settable bits as a set: O_NONBLOCK goes because it is not named again.
    EXPECT_EQ(fcntl(F_SETFL, O_APPEND | OF_NOATIME), 0);
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR | O_APPEND | OF_NOATIME);

    // Append-only inodes keep O_APPEND either way.
    ino->i_flags |= S_APPEND;
    EXPECT_EQ(fcntl(F_SETFL, 0ul), -EPERM);
    EXPECT_EQ(fcntl(F_SETFL, O_APPEND), 0);
    ino->i_flags &= ~S_APPEND;

    // Only the owner (or the privileged) may stop access-time updates.
    EXPECT_EQ(fcntl(F_SETFL, 0ul), 0);
    // The flags were cleared just before, so OF_NOATIME is newly asked for below; the permission
    // is needed for turning it on.
    ino->i_uid = {1000};
    {
        host::cred_scope c;
        c.unprivileged();
        EXPECT_EQ(fcntl(F_SETFL, OF_NOATIME), -EPERM);
        // Ownership is judged by fsuid: setting it alone to the inode's uid turns the refusal into
        // success.
        c.playing.fsuid = {1000};
        EXPECT_EQ(fcntl(F_SETFL, OF_NOATIME), 0);
    }

    // Direct I/O needs the mapping's support; on a FIFO the bit means packet mode.
    EXPECT_EQ(fcntl(F_SETFL, OF_DIRECT), -EINVAL);
    // The refused call changed nothing, so OF_NOATIME from the block above is still set.
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR | OF_NOATIME);
    // Only the inode's mode is switched, to reach the FIFO case with the same open file; it is put
    // back below.
    ino->i_mode = S_IFIFO | 0644;
    EXPECT_EQ(fcntl(F_SETFL, OF_DIRECT), 0);
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR | OF_DIRECT);
    ino->i_mode = S_IFREG | 0644;

    // Without a fasync operation OF_ASYNC is not among the bits that change.
    EXPECT_EQ(fcntl(F_SETFL, OF_ASYNC), 0);
    EXPECT_EQ(fcntl(F_GETFL, 0ul) & OF_ASYNC, 0);
}

TEST_F(fcntl_cmds, the_tables_flag_checks_and_fasync_decide)
{
    // Static because the operations below are captureless lambdas turned into function pointers,
    // which cannot reach ordinary locals. Being static they outlive a run, so list is reset by
    // hand.
    static fasync_entry* list;
    static int last_fasync_fd;
    list = nullptr;
    static const file_operations picky = {
        .read = no_read,
        .fasync = [](int fd, filp* f, int on) {
            last_fasync_fd = fd;
            return fasync_helper(fd, f, on, &list);
        },
        .check_flags = [](int flags) { return (flags & O_APPEND) ? -EINVAL : 0; },
    };
    file->f_op = &picky;
    // The table's check_flags refuses before any bit is changed, as the next line confirms.
    EXPECT_EQ(fcntl(F_SETFL, O_APPEND), -EINVAL);
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR);

    EXPECT_EQ(fcntl(F_SETFL, OF_ASYNC), 0);
    EXPECT_EQ(last_fasync_fd, fd);
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR | OF_ASYNC);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->fa_file, file);
    // Clearing OF_ASYNC calls fasync again with on = 0, which takes the entry off the list.
    EXPECT_EQ(fcntl(F_SETFL, 0ul), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fcntl(F_GETFL, 0ul), O_RDWR);

    // The final release of a file still on a list takes it off.
    EXPECT_EQ(fcntl(F_SETFL, OF_ASYNC), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    settle();
    EXPECT_EQ(list, nullptr);
    // The release passes -1, as the file no longer has a descriptor by then.
    EXPECT_EQ(last_fasync_fd, -1);
}

TEST_F(fcntl_cmds, descriptor_commands)
{
    EXPECT_EQ(fcntl(F_GETFD, 0ul), 0);
    // Only the lowest bit counts: 3 & 1 sets close-on-exec, while 2 & 1 is 0 and clears it.
    EXPECT_EQ(fcntl(F_SETFD, 3ul), 0);
    EXPECT_EQ(fcntl(F_GETFD, 0ul), FD_CLOEXEC);
    EXPECT_EQ(fcntl(F_SETFD, 2ul), 0);
    EXPECT_EQ(fcntl(F_GETFD, 0ul), 0);

    // The argument is the lowest number allowed, not the one wanted: 10 is free, then the next
    // call finds 10 taken and gets 11. From 0 the answer is 1, because fd itself holds 0.
    EXPECT_EQ(fcntl(F_DUPFD, 10ul), 10);
    EXPECT_EQ(fcntl(F_DUPFD_CLOEXEC, 10ul), 11);
    EXPECT_TRUE(get_close_on_exec(11));
    EXPECT_FALSE(get_close_on_exec(10));
    EXPECT_EQ(fcntl(F_DUPFD, 0ul), 1);
    // With a limit of 20 the highest descriptor is 19, so a minimum of 20 is already invalid
    // rather than merely full.
    set_nofile(20);
    EXPECT_EQ(fcntl(F_DUPFD, 20ul), -EINVAL);
    EXPECT_EQ(fcntl(F_DUPFD, ~0ul), -EINVAL);
    // One reference for fd and one for each of the duplicates 10, 11 and 1; the refused calls took
    // none.
    EXPECT_EQ(atomic_read(&file->f_count), 4);

    EXPECT_EQ(sys_fcntl(7, F_GETFL, 0), -EBADF);
    EXPECT_EQ(fcntl(999, 0ul), -EINVAL);
    EXPECT_EQ(fcntl(12, 0ul), -EINVAL) << "the wide lock records are fcntl64's";
}

TEST_F(fcntl_cmds, path_only_descriptors_take_only_descriptor_commands)
{
    filp* p = open_inode(ino, OF_PATH);
    ASSERT_NE(p, nullptr);
    int pfd = get_unused_fd_flags(0);
    // The table takes over the reference to p, so the test does not call fput on it.
    fd_install(unsigned(pfd), p);
    const struct {
        unsigned cmd;
        unsigned long arg;
        long result;
    } cases[] = {
        {F_GETFL, 0, OF_PATH}, {F_GETFD, 0, 0}, {F_SETFD, 1, 0}, {F_SETFL, 0, -EBADF},
        {F_GETOWN, 0, -EBADF}, {F_SET_SIGNAL, 1, -EBADF}, {F_SET_INODE_HINT, 0, -EBADF},
        {F_GETLK_WIDE, 0, -EBADF},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.cmd);
        // The wide lock command belongs to fcntl64 alone, so only the call below tries it.
        if (c.cmd != F_GETLK_WIDE)
            EXPECT_EQ(sys_fcntl(unsigned(pfd), c.cmd, c.arg), c.result);
        EXPECT_EQ(sys_fcntl64(unsigned(pfd), c.cmd, c.arg), c.result);
    }
    EXPECT_EQ(sys_fcntl(unsigned(pfd), F_DUPFD, 5), 5);
    EXPECT_EQ(sys_fcntl64(unsigned(pfd), F_DUPFD_CLOEXEC, 5), 6);
    // A duplicate shares the open file itself; no second one is made.
    EXPECT_EQ(file_at(6), p);
}

TEST_F(fcntl_cmds, lock_records_are_copied_in_and_back)
{
    // fcntl64's test of a 32-byte record: no lock conflicts, so it comes back unlocked.
    struct {
        short type = 1;  // write lock
        short whence = 0;
        // Fills the record up to 2 + 2 + 28 = 32 bytes; the small one below is 2 + 14 = 16.
        u8 rest[28] = {};
    } wide;
    EXPECT_EQ(sys_fcntl64(unsigned(fd), F_GETLK_WIDE, reinterpret_cast<unsigned long>(&wide)), 0);
    EXPECT_EQ(wide.type, 2);
    struct {
        short type = 0;
        u8 rest[14] = {};
    } small;
    EXPECT_EQ(fcntl(F_GETLK, &small), 0);
    EXPECT_EQ(small.type, 2);

    // A fault on either copy.
    host::user_unmapped = reinterpret_cast<const char*>(&wide) + 20;
    // A single bad byte, at offset 20 of the wide record, is enough: a copy of all 32 bytes has to
    // cross it.
    host::user_unmapped_len = 1;
    EXPECT_EQ(sys_fcntl64(unsigned(fd), F_GETLK_WIDE, reinterpret_cast<unsigned long>(&wide)), -EFAULT);
    EXPECT_EQ(sys_fcntl64(unsigned(fd), F_SETLK_WIDE, reinterpret_cast<unsigned long>(&wide)), -EFAULT);
    EXPECT_EQ(sys_fcntl64(unsigned(fd), F_DESC_GETLK, reinterpret_cast<unsigned long>(&wide)), -EFAULT);
    // Offset 15 is the last byte of the small record, so this fails only if the copy covers the
    // full 16 bytes.
    host::user_unmapped = reinterpret_cast<const char*>(&small) + 15;
    EXPECT_EQ(fcntl(F_SETLKW, &small), -EFAULT);
    // The unmapped range is global to the host hooks, so it is lifted before other code copies to
    // or from user memory.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
}

TEST_F(fcntl_cmds, owners_by_process_and_group)
{
    int leader_nr = pid_nr(p_leader);
    int group_nr = pid_nr(p_group);
    EXPECT_EQ(fcntl(F_GETOWN, 0ul), 0);
    EXPECT_EQ(fcntl(F_SETOWN, static_cast<unsigned long>(leader_nr)), 0);
    EXPECT_EQ(fcntl(F_GETOWN, 0ul), leader_nr);
    EXPECT_EQ(file->f_owner.pid, p_leader);
    EXPECT_EQ(file->f_owner.pid_type, OWNER_PROCESS);

    // A negative argument names a process group: with group number 1000, -1000 is passed and comes
    // back.
    EXPECT_EQ(fcntl(F_SETOWN, static_cast<unsigned long>(-group_nr)), 0);
    EXPECT_EQ(fcntl(F_GETOWN, 0ul), -group_nr) << "a group comes back negative";
    EXPECT_EQ(file->f_owner.pid_type, OWNER_GROUP);

    // SetUp hands out numbers from 1000 up, so 999 belongs to nobody.
    EXPECT_EQ(fcntl(F_SETOWN, 999ul), -ESRCH);
    // As an int this is the smallest value, whose negation does not fit, so it is refused before
    // it can be turned into a group number.
    EXPECT_EQ(fcntl(F_SETOWN, 0x80000000ul), -EINVAL);
    EXPECT_EQ(fcntl(F_GETOWN, 0ul), -group_nr) << "a refused owner changes nothing";
    EXPECT_EQ(fcntl(F_SETOWN, 0ul), 0);
    EXPECT_EQ(fcntl(F_GETOWN, 0ul), 0);
    EXPECT_EQ(file->f_owner.pid, nullptr);
}

TEST_F(fcntl_cmds, owners_with_their_type)
{
    f_owner_record rec = {F_OWNER_THREAD, pid_nr(p_member)};
    EXPECT_EQ(fcntl(F_SET_OWNER_TYPED, &rec), 0);
    EXPECT_EQ(file->f_owner.pid, p_member);
    EXPECT_EQ(file->f_owner.pid_type, OWNER_THREAD);
    // Filled with values that no valid owner has, so both fields must really be written by the
    // call.
    f_owner_record got = {-1, -1};
    EXPECT_EQ(fcntl(F_GET_OWNER_TYPED, &got), 0);
    EXPECT_EQ(got.type, F_OWNER_THREAD);
    EXPECT_EQ(got.pid, pid_nr(p_member));
    // The older command has no way to report the type: a thread comes back as a positive number,
    // just like a process.
    EXPECT_EQ(fcntl(F_GETOWN, 0ul), pid_nr(p_member));

    const struct {
        f_owner_record rec;
        long result;
    } refused[] = {{{3, pid_nr(p_leader)}, -EINVAL}, {{-1, pid_nr(p_leader)}, -EINVAL},
                   {{F_OWNER_PROCESS, 999}, -ESRCH}};
    for (auto r : refused) {
        f_owner_record in = r.rec;
        EXPECT_EQ(fcntl(F_SET_OWNER_TYPED, &in), r.result) << in.type << " " << in.pid;
        EXPECT_EQ(file->f_owner.pid, p_member);
    }
    // Offset 4 lies past the type, in the pid, so a copy of the type alone would not notice the
    // fault.
    host::user_unmapped = reinterpret_cast<const char*>(&got) + 4;
    host::user_unmapped_len = 1;
    EXPECT_EQ(fcntl(F_GET_OWNER_TYPED, &got), -EFAULT);
    EXPECT_EQ(fcntl(F_SET_OWNER_TYPED, &got), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;

    rec = {F_OWNER_GROUP, 0};
    EXPECT_EQ(fcntl(F_SET_OWNER_TYPED, &rec), 0) << "pid 0 clears the owner";
    EXPECT_EQ(file->f_owner.pid, nullptr);
}

TEST_F(fcntl_cmds, write_hints)
{
    // The largest hint accepted here is 5; 6 and 7 are refused.
    u64 h = 6;
    EXPECT_EQ(fcntl(F_SET_INODE_HINT, &h), -EINVAL);
    // The low half is 3, which is valid, and that is what the inode keeps; the high bit is lost.
    h = 0x100000003ull;  // only the low 32 bits are checked
    EXPECT_EQ(fcntl(F_SET_INODE_HINT, &h), 0);
    EXPECT_EQ(ino->i_write_hint, 3);
    // A value that is neither hint, so that the 3 below must come from the call.
    h = 9;
    EXPECT_EQ(fcntl(F_GET_FILE_HINT, &h), 0);
    EXPECT_EQ(h, 3u) << "the file has none of its own: the inode's";
    h = 5;
    EXPECT_EQ(fcntl(F_SET_FILE_HINT, &h), 0);
    EXPECT_EQ(fcntl(F_GET_FILE_HINT, &h), 0);
    EXPECT_EQ(h, 5u);
    // The file's own hint of 5 hides the inode's from F_GET_FILE_HINT but does not overwrite it.
    EXPECT_EQ(fcntl(F_GET_INODE_HINT, &h), 0);
    EXPECT_EQ(h, 3u);
    h = 7;
    EXPECT_EQ(fcntl(F_SET_FILE_HINT, &h), -EINVAL);
    EXPECT_EQ(file->f_write_hint, 5);
    host::user_unmapped = reinterpret_cast<const char*>(&h);
    host::user_unmapped_len = 8;
    EXPECT_EQ(fcntl(F_GET_INODE_HINT, &h), -EFAULT);
    EXPECT_EQ(fcntl(F_SET_FILE_HINT, &h), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
}

TEST_F(fcntl_cmds, notification_lists)
{
    fasync_entry* list = nullptr;
    // The result is 1 when an entry was added or removed, 0 when the list kept its length, and
    // negative on failure. OF_ASYNC in the file's flags follows its membership.
    EXPECT_EQ(fasync_helper(fd, file, 1, &list), 1);
    EXPECT_TRUE(file->f_flags & OF_ASYNC);
    fasync_entry* first = list;
    // The existing entry stays and only its descriptor number is updated, here to fd + 7.
    EXPECT_EQ(fasync_helper(fd + 7, file, 1, &list), 0) << "already on the list";
    EXPECT_EQ(list, first);
    EXPECT_EQ(list->fa_fd, fd + 7);
    EXPECT_EQ(list->fa_next, nullptr);

    filp* other = open_inode(ino, O_RDONLY);
    EXPECT_EQ(fasync_helper(3, other, 1, &list), 1);
    EXPECT_EQ(list->fa_file, other) << "new entries go first";
    EXPECT_EQ(fasync_helper(fd, file, 0, &list), 1);
    EXPECT_FALSE(file->f_flags & OF_ASYNC);
    EXPECT_EQ(fasync_helper(fd, file, 0, &list), 0);
    EXPECT_EQ(list->fa_next, nullptr);
    // Makes the next allocation fail, so the new entry cannot be made; the list still holds only
    // the entry for other, as its removal below shows.
    host::alloc_fail_after = 0;
    EXPECT_EQ(fasync_helper(fd, file, 1, &list), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(fasync_helper(3, other, 0, &list), 1);
    EXPECT_EQ(list, nullptr);
    fput(other);
}

TEST_F(fcntl_cmds, kill_fasync_signals_each_owner)
{
    filp* other = open_inode(ino, O_RDONLY);
    fasync_entry* list = nullptr;
    ASSERT_EQ(fasync_helper(fd, file, 1, &list), 1);
    ASSERT_EQ(fasync_helper(9, other, 1, &list), 1);
    // The two files get different kinds of owner, and the leader belongs to both: it is p_leader
    // and also a member of p_group.
    __f_setown(file, p_leader, OWNER_PROCESS, 1);
    __f_setown(other, p_group, OWNER_GROUP, 1);

    // Plain SIGIO from the kernel, queued for the process: once to the member (the group's
    // owner), and to the leader for the group and again for the process (one pending SIGIO
    // takes both).
    kill_fasync(&list, SIGIO, SIGIO_INPUT);
    for (owner_task* o : {&member, &leader}) {
        std::vector<host::caught_signal> got = o->take();
        ASSERT_EQ(got.size(), 1u) << (o == &leader ? "leader" : "member");
        EXPECT_EQ(got[0].sig, SIGIO);
        EXPECT_TRUE(got[0].shared);
        EXPECT_EQ(got[0].info.si_code, SI_KERNEL) << "the privileged-sender marker";
    }

    // Nobody chose a signal: no SIGURG through this path.
    kill_fasync(&list, SIGURG, SIGIO_PRIORITY);
    EXPECT_TRUE(leader.take().empty());
    EXPECT_TRUE(member.take().empty());

    // A chosen real-time signal carries the band and the descriptor.
    EXPECT_EQ(fcntl(F_SET_SIGNAL, 65ul), -EINVAL);
    EXPECT_EQ(fcntl(F_SET_SIGNAL, 40ul), 0);
    EXPECT_EQ(fcntl(F_GET_SIGNAL, 0ul), 40);
    // Only file has a chosen signal, so the walk sends 40 to the leader; the entry of other still
    // has none and is skipped for SIGURG.
    kill_fasync(&list, SIGURG, SIGIO_PRIORITY);
    std::vector<host::caught_signal> got = leader.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sig, 40);
    EXPECT_EQ(got[0].info.si_signo, 40);
    EXPECT_EQ(got[0].info.si_code, SIGIO_PRIORITY);
    EXPECT_EQ(got[0].info.fields.sigpoll.band, 0x82);
    EXPECT_EQ(got[0].info.fields.sigpoll.fd, fd);

    // Bands of every reason (a real-time signal queues each one), and the signals with codes
    // of their own.
    const s32 bands[] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};
    // Calls the sender directly, without the list. Reasons count from 1, so reason r is checked
    // against bands[r - 1]; SIGIO_PRIORITY is the fifth and gives 0x82, as above.
    for (int reason = SIGIO_INPUT; reason <= SIGIO_HANGUP; reason++)
        send_sigio_to_owner(&file->f_owner, fd, reason);
    got = leader.take();
    ASSERT_EQ(got.size(), 6u);
    for (int reason = SIGIO_INPUT; reason <= SIGIO_HANGUP; reason++)
        EXPECT_EQ(got[size_t(reason - 1)].info.fields.sigpoll.band, bands[reason - 1]) << reason;
    // Written straight into the owner record. SIGSEGV gives si_code meanings of its own, so the
    // reason is not put there and SI_SIGIO is sent instead.
    file->f_owner.signum = SIGSEGV;
    send_sigio_to_owner(&file->f_owner, fd, SIGIO_OUTPUT);
    got = leader.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.si_code, SI_SIGIO);

    // A signal that cannot be queued (the owner's pending limit is reached) falls back to
    // plain SIGIO.
    file->f_owner.signum = 40;
    leader.sig.rlim[RLIMIT_SIGPENDING] = {0, 0};
    send_sigio_to_owner(&file->f_owner, fd, SIGIO_INPUT);
    got = leader.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sig, SIGIO);
    EXPECT_EQ(got[0].info.si_code, SI_KERNEL);
    // Restored so that the leader can queue signals again.
    leader.sig.rlim[RLIMIT_SIGPENDING] = {100, 100};

    EXPECT_EQ(fasync_helper(fd, file, 0, &list), 1);
    EXPECT_EQ(fasync_helper(9, other, 0, &list), 1);
    fput(other);
}

TEST_F(fcntl_cmds, owners_signal_only_tasks_they_may_signal)
{
    // Set by an ordinary user: real uid 1000, effective 1001.
    {
        // The file records the ids that are current when the owner is set. The scope ends before
        // any signal is sent, so the cases below are judged by the recorded ids and not by those
        // of the sender at that time.
        host::cred_scope c;
        c.playing.uid = {1000};
        c.playing.euid = {1001};
        __f_setown(file, p_leader, OWNER_PROCESS, 1);
    }
    EXPECT_EQ(file->f_owner.uid.val, 1000u);
    EXPECT_EQ(file->f_owner.euid.val, 1001u);
    const struct {
        unsigned uid, suid;
        bool signalled;
    } cases[] = {
        {1000, 5, true},   // the owner's real uid is the task's real uid
        {5, 1000, true},   // ... or its saved uid
        {1001, 5, true},   // the owner's effective uid is the task's real uid
        {5, 1001, true},
        {5, 6, false},
    };
    for (auto c : cases) {
        // The task's credentials point at this record, so each case takes effect on the next send.
        leader.c.uid = {c.uid};
        leader.c.suid = {c.suid};
        send_sigio_to_owner(&file->f_owner, fd, SIGIO_INPUT);
        std::vector<host::caught_signal> got = leader.take();
        EXPECT_EQ(got.size(), c.signalled ? 1u : 0u) << c.uid << " " << c.suid;
        // The result tells that the file has an owner, not that the signal arrived: it is 1 for
        // the {5, 6} case too, where nothing is caught.
        EXPECT_EQ(send_sigurg_to_owner(&file->f_owner), 1);
        got = leader.take();
        EXPECT_EQ(got.size(), c.signalled ? 1u : 0u);
        if (c.signalled && !got.empty())
            EXPECT_EQ(got[0].sig, SIGURG);
    }
    clear_file_owner(file);
    EXPECT_EQ(send_sigurg_to_owner(&file->f_owner), 0);
    // Without force an owner already set stays.
    set_file_owner(file, p_member, OWNER_THREAD, 0);
    set_file_owner(file, p_leader, OWNER_PROCESS, 0);
    EXPECT_EQ(file->f_owner.pid, p_member);
}

TEST_F(fcntl_cmds, a_corrupt_list_entry_stops_the_walk)
{
    fasync_entry* list = nullptr;
    ASSERT_EQ(fasync_helper(fd, file, 1, &list), 1);
    __f_setown(file, p_leader, OWNER_PROCESS, 1);
    // The walk checks each entry's magic before using it, so the owner gets no signal and the
    // message is logged instead.
    list->magic = 0x1234;
    kill_fasync(&list, SIGIO, SIGIO_INPUT);
    EXPECT_TRUE(leader.take().empty());
    EXPECT_NE(out.find("kill_fasync: bad magic number in fasync_struct!\n"), std::string::npos);
    // Made valid again before the entry is taken off, so the list is left empty and no entry
    // outlives the test.
    list->magic = FASYNC_MAGIC;
    EXPECT_EQ(fasync_helper(fd, file, 0, &list), 1);
}

}  // namespace
}  // namespace varnu::files_test
