// The user-mode helper's request handling and disable depth, and module requests. Requests
// run on the unbound system workqueue, drained by kernel threads; the helper's process cannot
// be started here (its start fails as the exec of a missing program would: -ENOENT), so each
// helper that gets to run reports that. The helper programs themselves run in the image's
// cases (tests/kernel/umh).
#include "kwork_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>

#include <varnu/sysctl.h>

namespace kworktest {
namespace {

// Exercises helper requests, the lock that follows the disable depth, module requests and the
// capability limits. A request is made from a spawned task, which may sleep until drain() lets a
// kernel thread run the queued work; the test then compares the result with the one expected for
// that path. This counter is shared by the clean-up callbacks, and SetUp resets it. The module
// path, the free slots and the capability sets are global state that tests change, so they are
// restored afterwards, either in TearDown or by the test itself.
int cleanups;
void count_cleanup(helper_request* info) { cleanups++; }

class HelperTest : public KworkTest {
protected:
    void SetUp() override
    {
        KworkTest::SetUp();
        cleanups = 0;
        usermodehelper_enable();
    }
    void TearDown() override
    {
        // Leftover requests run while helpers are still enabled; only then is the helper disabled
        // again, as SetUp enabled it.
        workqueue_host_run_pending();
        (void)usermodehelper_disable();
        // The tests empty the loader path and use up the slots, so both go back to their defaults
        // for the next test.
        strcpy(modprobe_path, "/sbin/modprobe");
        atomic_set(&kmod_concurrent_max, MAX_KMOD_CONCURRENT);
        KworkTest::TearDown();
    }
    // One worker is enough, as these requests do not wait for one another. The start error becomes
    // the result of a helper that gets to run.
    void drain() { run_work_in_kthreads(1, -ENOENT); }
};

// Every outcome frees the request exactly once (ASan reports a leak or a second free) and
// calls its clean-up. A helper process whose end is waited for is the worker's own child;
// any other is kthreadd's (CLONE_PARENT), which reaps it unseen.
TEST_F(HelperTest, ExecResultsByPathDepthAndMode)
{
    struct {
        const char* name;
        const char* path;
        bool disabled;
        int wait;
        int expected;
        bool queued;                // ends only once a worker has run it
        bool to_kthreadd;  // the helper process is started as kthreadd's child
    } cases[] = {
        {"no path", nullptr, false, UMH_WAIT_EXEC, -EINVAL, false, false},
        {"disabled", "/sbin/x", true, UMH_WAIT_EXEC, -EBUSY, false, false},
        {"empty path runs nothing", "", false, UMH_WAIT_PROC, 0, false, false},
        {"wait for exec", "/sbin/x", false, UMH_WAIT_EXEC, -ENOENT, true, true},
        {"wait for exit, killable", "/sbin/x", false, UMH_WAIT_PROC | UMH_KILLABLE, -ENOENT, true, false},
        {"no wait", "/sbin/x", false, UMH_NO_WAIT, 0, true, true},
    };
    for (const auto& c : cases) {
        if (c.disabled)
            ASSERT_EQ(usermodehelper_disable(), 0);
        cleanups = 0;
        // None of the cases expects 1, so finding it later means that the call has not returned
        // yet.
        int ret = 1;
        spawn(c.name, [&] {
            helper_request* info = call_usermodehelper_setup(c.path, nullptr, nullptr, GFP_KERNEL,
                                                             nullptr, count_cleanup, nullptr);
            ret = call_usermodehelper_exec(info, c.wait);
        });
        // Refused and empty requests are finished after this run. Queued ones are not: a waiting
        // caller sleeps inside the call, while the no-wait caller already has its 0.
        run();
        if (c.queued) {
            EXPECT_EQ(cleanups, 0) << c.name << ": nothing runs in the caller";
            if (c.wait != UMH_NO_WAIT)
                EXPECT_EQ(ret, 1) << c.name << ": waits for the worker";
            // Cleared so that a non-zero value after the drain can only come from a start made for
            // this case.
            starts.last_flags = 0;
            drain();
            EXPECT_NE(starts.last_flags, 0u) << c.name << ": a helper process was started";
            // CLONE_PARENT makes the new process a child of the worker's parent, kthreadd. Waiting
            // for the exit needs the helper as the worker's own child, so the flag must be missing
            // in that case.
            EXPECT_EQ((starts.last_flags & CLONE_PARENT) != 0, c.to_kthreadd) << c.name;
        }
        EXPECT_EQ(ret, c.expected) << c.name;
        EXPECT_EQ(cleanups, 1) << c.name;
        // The disable applies to this one case; the following cases need the helper enabled.
        if (c.disabled)
            usermodehelper_enable();
    }
}

TEST_F(HelperTest, ReadLockFollowsTheDisableDepth)
{
    // "Enabled" is not a depth one can disable to, and a negative timeout is refused in the same
    // way.
    EXPECT_EQ(__usermodehelper_disable(umh_disable_depth::enabled), -EINVAL);
    EXPECT_EQ(usermodehelper_read_lock_wait(-1), -EINVAL);

    ASSERT_EQ(usermodehelper_disable(), 0) << "no helper is running";
    int disabled_try = 1;
    spawn("try-disabled", [&] { disabled_try = usermodehelper_read_trylock(); });
    run();
    EXPECT_EQ(disabled_try, -EAGAIN) << "disabled: at once";

    // Goes from disabled straight to freezing. The same trylock that failed at once before now
    // sleeps until the depth changes.
    ASSERT_EQ(__usermodehelper_disable(umh_disable_depth::freezing), 0);
    int freezing_try = 1;
    test_task* t = spawn("try-freezing", [&] {
        freezing_try = usermodehelper_read_trylock();
        // Zero means that the lock is held, so it must be released; after an error there is
        // nothing to release.
        if (freezing_try == 0)
            usermodehelper_read_unlock();
    });
    run();
    EXPECT_TRUE(asleep(t)) << "freezing: sleeps until the depth changes";
    usermodehelper_enable();
    run();
    EXPECT_EQ(freezing_try, 0);

    ASSERT_EQ(usermodehelper_disable(), 0);
    long left = 1;
    spawn("lock-wait", [&] { left = usermodehelper_read_lock_wait(10); });
    run();
    // One jiffy more than the timeout of 10, with the helper still disabled, so the wait runs out
    // and returns 0.
    tick(11);
    EXPECT_EQ(left, 0) << "timed out, not held";
    long held = 0;
    // The task has not run yet when the helper is enabled below. It therefore finds nothing to
    // wait for and gets the full 10 back as the time left.
    spawn("lock-wait-enabled", [&] {
        held = usermodehelper_read_lock_wait(10);
        if (held > 0)
            usermodehelper_read_unlock();
    });
    usermodehelper_enable();
    run();
    EXPECT_EQ(held, 10);
}

TEST_F(HelperTest, ModuleNamesAreLimitedAndAnEmptyLoaderPathTurnsRequestsOff)
{
    // The two names straddle the limit: 59 characters are the most that is accepted, 60 are
    // refused.
    std::string name59(59, 'm'), name60(60, 'm');
    int ok = 1, too_long = 1, off = 1;
    // The request counter is global and keeps growing, so the test compares against its value at
    // the start.
    int before = host::module_requests;
    spawn("requester", [&] {
        ok = __request_module(true, "%s", name59.c_str());
        too_long = __request_module(true, "%s", name60.c_str());
        // The first request sleeps until the drain, so the path is emptied only after that
        // loader's start was tried. The last request then fails without reaching the helper.
        modprobe_path[0] = '\0';
        off = __request_module(false, "anything");
    });
    run();
    EXPECT_EQ(ok, 1) << "the loader runs on a worker";
    drain();
    EXPECT_EQ(ok, -ENOENT) << "59 characters are accepted and the loader is missing";
    EXPECT_EQ(host::last_module_request, name59);
    EXPECT_EQ(too_long, -ENAMETOOLONG);
    EXPECT_EQ(off, -ENOENT);
    EXPECT_EQ(host::module_requests, before + 1) << "only the first reached the helper";
    EXPECT_EQ(atomic_read(&kmod_concurrent_max), MAX_KMOD_CONCURRENT) << "its slot came back";
}

TEST_F(HelperTest, WithoutAFreeSlotARequestThrottlesThenTimesOutOrIsKilled)
{
    atomic_set(&kmod_concurrent_max, 0);  // 50 requests in flight
    int timed_out = 1, killed = 1;
    spawn("requester", [&] { timed_out = __request_module(true, "busy-mod"); });
    run();
    EXPECT_TRUE(printed("request_module: kmod_concurrent_max (0) close to 0 (max_modprobes: 50), "
                        "for module busy-mod, throttling...\n"));
    // The two steps bracket the five-second limit: 1249 jiffies are not enough, 1251 are.
    tick(1249);
    EXPECT_EQ(timed_out, 1) << "still waiting before five seconds";
    tick(2);
    EXPECT_EQ(timed_out, -ETIME);
    EXPECT_TRUE(printed("request_module: modprobe busy-mod cannot be processed, kmod busy with 50 "
                        "threads for more than 5 seconds now"));

    // This request does not wait for the loader, yet it still sleeps for a free slot, and a kill
    // ends that sleep.
    test_task* t = spawn("killed", [&] { killed = __request_module(false, "doomed-mod"); });
    run();
    kill(t);
    run();
    EXPECT_EQ(killed, -ERESTARTSYS);
    EXPECT_TRUE(printed("request_module: sigkill sent for modprobe doomed-mod, giving up"));
    // Neither request got a slot, so neither may give one back; a count above 0 would mean a slot
    // too many.
    EXPECT_EQ(atomic_read(&kmod_concurrent_max), 0) << "no slot was taken";
}

std::string read_entry(const sysctl_table* t)
{
    char buf[64] = {};
    // Goes in as the room in the buffer, 63 bytes, and comes back as the length written, which
    // sets the size of the returned string.
    size_t len = sizeof(buf) - 1;
    s64 pos = 0;
    EXPECT_EQ(usermodehelper_cap_sysctl(t, 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}

int write_entry(const sysctl_table* t, const char* text)
{
    // The handler takes a writable buffer, so the constant text is copied first.
    std::string copy = text;
    size_t len = copy.size();
    s64 pos = 0;
    return usermodehelper_cap_sysctl(t, 1, copy.data(), &len, &pos);
}

// The helpers' capability limits: shown as two words, low first; a write needs both
// capabilities and can only take bits away; what is not two numbers is refused.
TEST_F(HelperTest, CapabilityLimitsCanOnlyShrink)
{
    // The limits are global and can only shrink through the handler, so the test saves them and
    // writes them back directly at the end.
    u32 saved_bset[2] = {usermodehelper_bset[0], usermodehelper_bset[1]};
    u32 saved_inh[2] = {usermodehelper_inheritable[0], usermodehelper_inheritable[1]};
    const sysctl_table* bset = &usermodehelper_table[0];
    const sysctl_table* inheritable = &usermodehelper_table[1];
    ASSERT_STREQ(bset->procname, "bset");
    ASSERT_STREQ(inheritable->procname, "inheritable");
    // 38 bits are 32 in the low word, 4294967295, and 6 in the high word, 2^6 - 1 = 63.
    EXPECT_EQ(read_entry(bset), "4294967295\t63\n") << "38 capabilities at boot";
    {
        // The changed credentials last for this block only, so the later writes run with the full
        // set again.
        host::cred_scope creds;
        creds.unprivileged();
        EXPECT_EQ(write_entry(bset, "0 0\n"), -EPERM);
    }
    {
        host::cred_scope creds;
        cap_lower(creds.playing.cap_effective, CAP_SYS_MODULE);
        EXPECT_EQ(write_entry(bset, "0 0\n"), -EPERM) << "the module capability is needed too";
    }
    EXPECT_EQ(write_entry(bset, "4294967294\t63\n"), 0);
    // Asks for bit 0 back and for one more high bit. The write succeeds but is masked with the
    // current set: 4294967295 & 4294967294 = 4294967294 and 127 & 63 = 63.
    EXPECT_EQ(write_entry(bset, "4294967295 127"), 0);
    EXPECT_EQ(read_entry(bset), "4294967294\t63\n") << "bits only go";
    EXPECT_EQ(write_entry(bset, "12 x"), -EINVAL);
    // 4294967296 is 2^32, one more than a 32-bit word can hold, so it is refused rather than cut
    // down to 0.
    EXPECT_EQ(write_entry(bset, "4294967296 0"), -EINVAL);
    EXPECT_EQ(read_entry(bset), "4294967294\t63\n") << "a refused write changes nothing";
    EXPECT_EQ(read_entry(inheritable), "4294967295\t63\n") << "the sets are separate";
    memcpy(usermodehelper_bset, saved_bset, sizeof(saved_bset));
    memcpy(usermodehelper_inheritable, saved_inh, sizeof(saved_inh));
}

}  // namespace
}  // namespace kworktest
