// Directory notification through fcntl: which changes signal a registration, one-shot and
// multishot registrations, requests that add bits, the refusals, and the registrations that
// go when a descriptor of their file is closed or the request names no event.
#include "notify_fixture.h"

#include <host_alloc.h>
#include <host_signals.h>

#include <optional>

#include <uapi/varnu/signal.h>
#include <varnu/pid.h>

namespace varnu::notify_test {
namespace {

struct dnotify : notify_fixture {
    int dir_fd = -1;
    // What the directory's owner (the test's task) is sent.
    std::optional<host::signal_catcher> caught;

    static void SetUpTestSuite()
    {
        notify_fixture::SetUpTestSuite();
        // The boot task's pid record, so that the directory's file gets an owner to signal.
        static bool booted = (pid_boot_init(), true);
        (void)booted;
    }

    void SetUp() override
    {
        notify_fixture::SetUp();
        caught.emplace(current, std::initializer_list<int>{SIGIO, SIGRT_FIRST + 2});
        dir_notify_enable = 1;
        ASSERT_EQ(sys_mkdir("d", 0755), 0);
        dir_fd = open("d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir_fd, 0);
        // A queued signal carries the descriptor number.
        ASSERT_EQ(sys_fcntl(unsigned(dir_fd), F_SET_SIGNAL, SIGRT_FIRST + 2), 0);
    }

    void TearDown() override
    {
        dir_notify_enable = 1;
        // Its registration goes with it, before the fixture waits for freed marks.
        if (dir_fd >= 0)
            close(dir_fd);
        caught.reset();
        notify_fixture::TearDown();
    }

    long notify(unsigned long arg, int fd = -1)
    {
        return sys_fcntl(unsigned(fd < 0 ? dir_fd : fd), F_DIR_NOTIFY, arg);
    }
    // The descriptors named by the signals sent since the last look.
    std::vector<int> signalled()
    {
        std::vector<int> fds;
        for (const host::caught_signal& c : caught->take()) {
            EXPECT_EQ(c.sig, SIGRT_FIRST + 2);
            EXPECT_EQ(c.info.si_code, 3 /* POLL_MSG */);
            fds.push_back(c.info.fields.sigpoll.fd);
        }
        return fds;
    }
    inode* dir() { return ino("d"); }
};

TEST_F(dnotify, AOneShotRegistrationFiresOnceAndAMultishotEveryTime)
{
    struct {
        unsigned long arg;
        bool fires_again;
    } cases[] = {{DIRN_CREATE, false}, {DIRN_CREATE | DIRN_MULTISHOT, true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.arg);
        ASSERT_EQ(notify(tc.arg), 0);
        make_file("d/a");
        EXPECT_EQ(signalled(), std::vector<int>{dir_fd});
        make_file("d/b");
        EXPECT_EQ(signalled(), tc.fires_again ? std::vector<int>{dir_fd} : std::vector<int>{});
        EXPECT_EQ(notify(0), 0);
        EXPECT_EQ(sys_unlinkat(AT_FDCWD, "d/a", 0), 0);
        EXPECT_EQ(sys_unlinkat(AT_FDCWD, "d/b", 0), 0);
        EXPECT_EQ(dir()->i_fsnotify_marks, nullptr) << "the mark goes with its last registration";
    }
}

// A second request on the same descriptor adds its bits; writes to a file inside the
// directory reach it through the directory's interest in its children.
TEST_F(dnotify, RequestsAddBitsAndChildrenReportThroughTheDirectory)
{
    make_file("d/f");
    ASSERT_EQ(notify(DIRN_MODIFY | DIRN_MULTISHOT), 0);
    ASSERT_EQ(notify(DIRN_ATTRIB | DIRN_MULTISHOT), 0);
    int fd = open("d/f");
    write(fd);
    close(fd);
    EXPECT_EQ(signalled(), std::vector<int>{dir_fd});
    EXPECT_EQ(sys_chmod("d/f", 0600), 0);
    EXPECT_EQ(signalled(), std::vector<int>{dir_fd});
    // Neither asked for: an access.
    fd = open("d/f", O_RDONLY);
    char buf[2];
    EXPECT_EQ(sys_read(unsigned(fd), buf, sizeof(buf)), 1);
    close(fd);
    EXPECT_EQ(signalled(), std::vector<int>{});
}

TEST_F(dnotify, RenamesAndDeletionsSignalTheirWatchers)
{
    make_file("d/f");
    ASSERT_EQ(notify(DIRN_RENAME | DIRN_MULTISHOT), 0);
    EXPECT_EQ(sys_renameat2(AT_FDCWD, "d/f", AT_FDCWD, "d/g", 0), 0);
    EXPECT_EQ(signalled(), std::vector<int>{dir_fd});
    EXPECT_EQ(sys_unlinkat(AT_FDCWD, "d/g", 0), 0);
    EXPECT_EQ(signalled(), std::vector<int>{}) << "a deletion is not a rename";
    ASSERT_EQ(notify(DIRN_DELETE), 0);
    make_file("d/h");
    EXPECT_EQ(sys_unlinkat(AT_FDCWD, "d/h", 0), 0);
    EXPECT_EQ(signalled(), std::vector<int>{dir_fd});
}

TEST_F(dnotify, RefusedRequests)
{
    make_file("f");
    int file_fd = open("f");
    EXPECT_EQ(notify(DIRN_CREATE, file_fd), -ENOTDIR);
    dir_notify_enable = 0;
    EXPECT_EQ(notify(DIRN_CREATE), -EINVAL);
    EXPECT_EQ(dir()->i_fsnotify_marks, nullptr);
    close(file_fd);
}

// No event bits, or a close of any descriptor of the open file by the registering process,
// removes the registration (and the directory's mark with its last one).
TEST_F(dnotify, RegistrationsGoWithTheirFile)
{
    struct {
        const char* what;
        void (*drop)(dnotify* f, int dup_fd);
    } cases[] = {
        {"multishot bit alone", [](dnotify* f, int) { EXPECT_EQ(f->notify(DIRN_MULTISHOT), 0); }},
        {"close of another descriptor of the file", [](dnotify* f, int dup_fd) { f->close(dup_fd); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        int dup_fd = int(sys_dup(unsigned(dir_fd)));
        ASSERT_GE(dup_fd, 0);
        ASSERT_EQ(notify(DIRN_CREATE | DIRN_MULTISHOT), 0);
        EXPECT_NE(dir()->i_fsnotify_marks, nullptr);
        tc.drop(this, dup_fd);
        EXPECT_EQ(dir()->i_fsnotify_marks, nullptr);
        make_file("d/a");
        EXPECT_EQ(signalled(), std::vector<int>{});
        EXPECT_EQ(sys_unlinkat(AT_FDCWD, "d/a", 0), 0);
        if (tc.drop != cases[1].drop)
            close(dup_fd);
    }
}

// Registrations of two open files of one directory are separate: each fires for itself.
TEST_F(dnotify, EachOpenFileHasItsOwnRegistration)
{
    int second = open("d", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(sys_fcntl(unsigned(second), F_SET_SIGNAL, SIGRT_FIRST + 2), 0);
    ASSERT_EQ(notify(DIRN_CREATE | DIRN_MULTISHOT), 0);
    ASSERT_EQ(notify(DIRN_CREATE, second), 0);
    make_file("d/a");
    std::vector<int> got = signalled();
    std::sort(got.begin(), got.end());
    std::vector<int> want = {dir_fd, second};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    make_file("d/b");
    EXPECT_EQ(signalled(), std::vector<int>{dir_fd});
    close(second);
}

// Each allocation of a request failing in turn: -ENOMEM, nothing registered and nothing
// kept (the fixture's balance), until the request has all it needs.
TEST_F(dnotify, ARequestWithoutMemoryRegistersNothing)
{
    long n = 0;
    for (;; n++) {
        host::alloc_fail_after = n;
        long r = notify(DIRN_CREATE | DIRN_MULTISHOT);
        host::alloc_fail_after = -1;
        if (r == 0)
            break;
        EXPECT_EQ(r, -ENOMEM) << n;
        EXPECT_EQ(dir()->i_fsnotify_marks, nullptr) << n;
        ASSERT_LT(n, 10);
    }
    EXPECT_EQ(n, 3) << "the registration, the mark and the directory's connector";
    make_file("d/a");
    EXPECT_EQ(signalled(), std::vector<int>{dir_fd});
}

}  // namespace
}  // namespace varnu::notify_test
