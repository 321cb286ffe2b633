// Firmware requests over a ramfs root: the directories' order and "firmware_class.path",
// errors of the direct load, shared and private images, the sysfs fallback driven through
// its attribute handlers as the helper program would (the protocol on "loading", "data"
// across pages, the uevent keys, the class's "timeout"), asynchronous requests through the
// workqueue, and the reboot abort.
#include "firmware_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>

#include <varnu/jiffies.h>
#include <varnu/module.h>
#include <varnu/notifier.h>
#include <varnu/reboot.h>
#include <varnu/sysctl.h>
#include <varnu/workqueue.h>

namespace varnu::ramfs_test {
namespace {

// Requests firmware over the fixture's ramfs root, first from files in a fixed order of
// directories, then through the sysfs fallback where the settings allow it. A waiting request runs
// the next entry of helper_steps inside its own sleep, so a step must be queued before the request
// it is to answer. Such a step plays the helper by writing "loading" and "data", and its own
// checks run before the request returns. The outcome is judged by the returned image, the log, the
// uevents and the list of sleeps. Asynchronous requests run only when a case runs the pending
// work.
constexpr const char* NAME = "acme/dsp.bin";

using FirmwareDirectTest = FirmwareTest;

TEST_F(FirmwareDirectTest, EachDirectoryHidesTheOnesAfterIt)
{
    // From the last directory tried to the first: each new file must win over all before it.
    const std::string rel = release();
    // In the third round, for example, "plain" and "release" are still in place, and the request
    // must return "updates".
    const std::pair<std::string, std::string> dirs[] = {
        {"lib/firmware", "plain"},
        {"lib/firmware/" + rel, "release"},
        {"lib/firmware/updates", "updates"},
        {"lib/firmware/updates/" + rel, "updates-release"},
        {"opt/fw", "parameter"},
    };
    // Set from the start although /opt/fw appears only in the last round: until then a missing
    // parameter directory must not stop the search.
    fw_path("/opt/fw");
    for (const auto& [dir, text] : dirs) {
        put_file(dir + "/" + NAME, text);
        const firmware* fw = nullptr;
        ASSERT_EQ(request_firmware(&fw, NAME, nullptr), 0) << dir;
        EXPECT_EQ(bytes_of(fw), text);
        // A directly loaded image has no page array, unlike the one the fallback gathers page by
        // page in a later case.
        EXPECT_EQ(fw->pages, nullptr);
        // Needed before the next round: while an image is held, a request for the same name shares
        // it and would return the old text.
        release_firmware(fw);
    }
    // Missing files on the way are no news.
    EXPECT_EQ(test::test_log, "");
    EXPECT_TRUE(test::events.empty());
}

TEST_F(FirmwareDirectTest, AnUnreadableEntryIsReportedAndTheNextDirectoryTried)
{
    // A directory where the file should be is not a regular file.
    put_file(std::string("lib/firmware/updates/") + NAME + "/x", "");
    // The file x placed above turned dsp.bin itself into a directory under updates, so the search
    // meets an entry of the right name but the wrong kind before it reaches this file.
    put_file(std::string("lib/firmware/") + NAME, "found");
    const firmware* fw = nullptr;
    ASSERT_EQ(request_firmware(&fw, NAME, nullptr), 0);
    EXPECT_EQ(bytes_of(fw), "found");
    release_firmware(fw);
    // -22 is -EINVAL. It is logged because the entry exists but cannot be read, while a merely
    // missing file is passed over in silence.
    EXPECT_TRUE(logged("loading /lib/firmware/updates/acme/dsp.bin failed with error -22\n")) << test::test_log;
}

TEST_F(FirmwareDirectTest, DirectRequestOfAMissingFileFailsQuietly)
{
    // Starts as a non-null value so that the null check below proves the failed call cleared it.
    const firmware* fw = reinterpret_cast<const firmware*>(0x1);
    EXPECT_EQ(request_firmware_direct(&fw, "missing.bin", nullptr), -ENOENT);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(test::test_log, "");
    EXPECT_TRUE(test::events.empty());
    // The fixture forces the fallback on, so an empty list shows that a direct request leaves it
    // out whatever the settings say.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(fallback_dev("missing.bin"), nullptr);
}

TEST_F(FirmwareDirectTest, WithoutTheFallbackAPlainRequestWarns)
{
    // With the fixture's setting of 1 these requests would go on to wait for a helper.
    fw_fallback_config.force_sysfs_fallback = 0;
    const firmware* fw = nullptr;
    EXPECT_EQ(request_firmware(&fw, "missing.bin", nullptr), -ENOENT);
    EXPECT_EQ(test::test_log, "Direct firmware load for missing.bin failed with error -2\n");
    EXPECT_EQ(firmware_request_nowarn(&fw, "missing.bin", nullptr), -ENOENT);
    // The log is compared whole with the same single line, so the second request must have added
    // nothing.
    EXPECT_EQ(test::test_log, "Direct firmware load for missing.bin failed with error -2\n");
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(FirmwareDirectTest, IgnoringTheFallbackWinsOverForcingIt)
{
    // The fixture has already set force_sysfs_fallback to 1, so both switches are on and the
    // request must still end without a wait.
    fw_fallback_config.ignore_sysfs_fallback = 1;
    const firmware* fw = nullptr;
    EXPECT_EQ(request_firmware(&fw, "missing.bin", nullptr), -ENOENT);
    EXPECT_EQ(request_firmware(&fw, "missing.bin", nullptr), -ENOENT);
    // The notice comes once per boot (an earlier case of this run may have had it).
    const std::string notice = "Ignoring firmware sysfs fallback due to sysctl knob\n";
    size_t first = test::test_log.find(notice);
    // Looks for a second notice just behind the first. Finding none at all is accepted too, as an
    // earlier case may have used it up.
    EXPECT_TRUE(first == std::string::npos || test::test_log.find(notice, first + 1) == std::string::npos);
    EXPECT_FALSE(logged("Falling back"));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(test::events.empty());
}

TEST_F(FirmwareDirectTest, SysctlSwitchesTakeOnlyZeroOrOne)
{
    // Calls the table's handler as a write to the sysctl file would, with 1 meaning write. The
    // text is copied first because the handler takes a buffer it may change.
    auto write = [](sysctl_table* t, const char* text) {
        std::string buf = text;
        size_t len = buf.size();
        s64 pos = 0;
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    };
    sysctl_table* force = &firmware_config_table[0];
    sysctl_table* ignore = &firmware_config_table[1];
    ASSERT_STREQ(force->procname, "force_sysfs_fallback");
    ASSERT_STREQ(ignore->procname, "ignore_sysfs_fallback");
    EXPECT_NE(write(force, "2"), 0);
    EXPECT_NE(write(ignore, "2"), 0);
    // The fixture starts with 1 and 0, so these values show that a refused 2 was neither stored
    // nor cut down to 1.
    EXPECT_EQ(fw_fallback_config.force_sysfs_fallback, 1u);
    EXPECT_EQ(fw_fallback_config.ignore_sysfs_fallback, 0u);
    // Switched off, a plain request of a missing file no longer waits for user space.
    EXPECT_EQ(write(force, "0"), 0);
    EXPECT_EQ(fw_fallback_config.force_sysfs_fallback, 0u);
    const firmware* fw = nullptr;
    EXPECT_EQ(request_firmware(&fw, "missing.bin", nullptr), -ENOENT);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(FirmwareDirectTest, BadArgumentsAndTooLongPaths)
{
    const firmware* fw = reinterpret_cast<const firmware*>(0x1);
    EXPECT_EQ(request_firmware(nullptr, NAME, nullptr), -EINVAL);
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        fw = reinterpret_cast<const firmware*>(0x1);
        EXPECT_EQ(request_firmware(&fw, name, nullptr), -EINVAL);
        EXPECT_EQ(fw, nullptr);
    }
    // "/lib/firmware/updates/<release>/" and the name make more than 4095 characters.
    std::string longname(4096 - 23 - release().size(), 'n');
    // "/lib/firmware/updates/" has 22 characters and the slash after the release is one more, so
    // with this name the path has 4096 characters. After pop_back it has 4095, which leaves room
    // for the terminating zero in 4096 bytes.
    fw = reinterpret_cast<const firmware*>(0x1);
    EXPECT_EQ(request_firmware_direct(&fw, longname.c_str(), nullptr), -ENAMETOOLONG);
    EXPECT_EQ(fw, nullptr);
    // One character less fits: the file is then merely missing.
    longname.pop_back();
    EXPECT_EQ(request_firmware_direct(&fw, longname.c_str(), nullptr), -ENOENT);
    long before = host::alloc_live;
    // Releasing null must do nothing, which lets a caller release without checking; note_async
    // below relies on it.
    release_firmware(nullptr);
    EXPECT_EQ(host::alloc_live, before);
}

TEST_F(FirmwareDirectTest, RequestsShareTheImageWhileItIsHeld)
{
    put_file(std::string("lib/firmware/") + NAME, "first");
    const firmware* a = nullptr;
    const firmware* b = nullptr;
    ASSERT_EQ(request_firmware(&a, NAME, nullptr), 0);
    // Changes the file while its first image is held, so the text of the next request tells
    // whether it came from memory or from the file.
    put_file(std::string("lib/firmware/") + NAME, "second");
    ASSERT_EQ(request_firmware(&b, NAME, nullptr), 0);
    // Each request gets a firmware record of its own, but both records point to one image through
    // priv.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->priv, b->priv);
    EXPECT_EQ(a->data, b->data);
    EXPECT_EQ(bytes_of(b), "first");
    // Drops only one of the two holds, so b's bytes must stay readable.
    release_firmware(a);
    EXPECT_EQ(bytes_of(b), "first");
    release_firmware(b);
    // After the last release the file is read again.
    ASSERT_EQ(request_firmware(&a, NAME, nullptr), 0);
    EXPECT_EQ(bytes_of(a), "second");
    release_firmware(a);
}

TEST_F(FirmwareDirectTest, AllocationFailuresOfADirectLoadLeaveNoRecord)
{
    put_file(std::string("lib/firmware/") + NAME, "bytes");
    bool loaded = false;
    // Each round lets the failure come one allocation later. The first success means that the load
    // needed no more than n allocations, so every earlier point has failed once.
    for (long n = 0; n < 100 && !loaded; n++) {
        host::alloc_fail_after = n;
        const firmware* fw = reinterpret_cast<const firmware*>(0x1);
        int ret = request_firmware_direct(&fw, NAME, nullptr);
        // Switched off before the result is looked at, since the checks and the release must not
        // meet the planned failure.
        host::alloc_fail_after = -1;
        if (ret == 0) {
            EXPECT_EQ(bytes_of(fw), "bytes");
            release_firmware(fw);
            loaded = true;
        } else {
            EXPECT_EQ(ret, -ENOMEM) << n;
            EXPECT_EQ(fw, nullptr) << n;
        }
    }
    // Tells a finished sweep from one that merely ran into the limit of 100 rounds.
    EXPECT_TRUE(loaded);
}

TEST_F(FirmwareDirectTest, IntoBufReadsIntoTheCallersBufferAndSharesNothing)
{
    fw_fallback_config.force_sysfs_fallback = 0;
    put_file(std::string("lib/firmware/") + NAME, std::string(800, 'a'));
    put_file("lib/firmware/big.bin", std::string(2000, 'b'));
    std::vector<char> buf(1000, 0);
    const firmware* fw = nullptr;
    // 2000 bytes do not fit in 1000: the request is refused outright instead of returning the part
    // that fits.
    EXPECT_EQ(request_firmware_into_buf(&fw, "big.bin", nullptr, buf.data(), buf.size()), -EFBIG);
    EXPECT_EQ(fw, nullptr);

    ASSERT_EQ(request_firmware_into_buf(&fw, NAME, nullptr, buf.data(), buf.size()), 0);
    EXPECT_EQ(static_cast<const void*>(fw->data), buf.data());
    // The size is the file's 800 bytes and not the 1000 of the buffer.
    EXPECT_EQ(bytes_of(fw), std::string(800, 'a'));
    // A plain request does not find the private image.
    const firmware* other = nullptr;
    ASSERT_EQ(request_firmware(&other, NAME, nullptr), 0);
    // Were the private image shared, the plain request would hold a pointer into buf, memory that
    // belongs to another caller.
    EXPECT_NE(other->priv, fw->priv);
    EXPECT_NE(static_cast<const void*>(other->data), buf.data());
    // Nor does a private request find a shared one.
    std::vector<char> buf2(1000, 0);
    const firmware* mine = nullptr;
    ASSERT_EQ(request_firmware_into_buf(&mine, NAME, nullptr, buf2.data(), buf2.size()), 0);
    EXPECT_EQ(static_cast<const void*>(mine->data), buf2.data());
    release_firmware(mine);
    release_firmware(other);
    release_firmware(fw);
    // Hands back no image, so there is nothing to release here.
    EXPECT_EQ(firmware_request_cache(nullptr, NAME), 0);
}

// ---- the sysfs fallback ----

using FirmwareFallbackTest = FirmwareTest;

TEST_F(FirmwareFallbackTest, PagedImageOfTwoPagesThroughLoadingAndData)
{
    std::string image(5000, '\0');
    // The pattern repeats every 23 bytes, which does not divide a page of 4096: byte 0 is 'A' but
    // byte 4096 is 'C', so swapped or repeated pages would show.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = char('A' + i % 23);
    // Runs inside request_firmware below, during its wait. The references to locals are valid
    // because the request returns before this body ends.
    helper_steps.push_back([&] {
        kobject* dev = fallback_dev(NAME);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(loading_now(dev), "0\n");
        EXPECT_EQ(loading(dev, "1\n"), 2);
        EXPECT_EQ(loading_now(dev), "1\n");
        // The second write starts inside the first page and ends in the second.
        EXPECT_EQ(data_write(dev, image.substr(0, 3000), 0), 3000);
        // Of these 2000 bytes, 1096 fill the first page up to 4096 and 904 go to the second.
        EXPECT_EQ(data_write(dev, image.substr(3000), 3000), 2000);
        std::string back;
        // Bytes 4090 to 4109 span the page border: 6 come from the first page and 14 from the
        // second.
        EXPECT_EQ(data_read(dev, 4090, 20, &back), 20);
        EXPECT_EQ(back, image.substr(4090, 20));
        // Only 10 bytes are left between 4990 and the end at 5000, so the read is cut short; one
        // that starts behind the end gives 0 and no error.
        EXPECT_EQ(data_read(dev, 4990, 100, &back), 10);
        EXPECT_EQ(data_read(dev, 5001, 10, &back), 0);
        {
            host::cred_scope creds;
            creds.unprivileged();
            EXPECT_EQ(data_write(dev, "x", 0), -EPERM);
        }
        // Ends the load. A value is accepted with or without a newline, and the result is the
        // length written: 1 here, 2 for "1\n" above.
        EXPECT_EQ(loading(dev, "0"), 1);
        // Done: the files answer no more.
        EXPECT_EQ(data_read(dev, 0, 10, &back), -ENODEV);
        EXPECT_EQ(data_write(dev, "x", 0), -ENODEV);
        EXPECT_EQ(loading_now(dev), "0\n");
    });
    const firmware* fw = nullptr;
    ASSERT_EQ(request_firmware(&fw, NAME, nullptr), 0);
    EXPECT_EQ(bytes_of(fw), image);
    ASSERT_NE(fw->pages, nullptr);
    // 5000 bytes need two pages, 4096 and 904.
    EXPECT_EQ(static_cast<fw_image*>(fw->priv)->nr_pages, 2);
    release_firmware(fw);

    EXPECT_TRUE(helper_steps.empty());
    // One sleep only: the helper finished the load during it, so the request had no reason to wait
    // again.
    EXPECT_EQ(sleeps, std::vector<long>{60 * long(HZ)});
    EXPECT_EQ(fallback_dev(NAME), nullptr);
    EXPECT_TRUE(logged("Direct firmware load for acme/dsp.bin failed with error -2\n"));
    EXPECT_TRUE(logged("Falling back to sysfs fallback for: acme/dsp.bin\n"));
    ASSERT_FALSE(test::events.empty());
    const test::event& add = test::events.front();
    // rfind with position 0 can only match at the start, so this asks whether the header begins
    // with "add@".
    EXPECT_EQ(add.header.rfind("add@", 0), 0u) << add.header;
    EXPECT_TRUE(add.has("FIRMWARE=acme/dsp.bin"));
    EXPECT_TRUE(add.has("TIMEOUT=60"));
    EXPECT_TRUE(add.has("ASYNC=0"));
}

TEST_F(FirmwareFallbackTest, AllocationFailuresLeaveNoRecordNorLock)
{
    // Every allocation of a fallback load fails in turn: each attempt either loads the whole
    // image or fails without a record; the fixture checks that nothing stays allocated, and
    // a held helper lock would make the disable below wait for ever.
    const std::string image(6000, 'q');
    bool loaded = false;
    for (long n = 0; n < 400 && !loaded; n++) {
        // A round that fails before it waits leaves its step unused; without this the steps would
        // pile up, and a later request would run an old one.
        helper_steps.clear();
        helper_steps.push_back([&] {
            kobject* dev = fallback_dev(NAME);
            // The planned failure may have struck while the device was being made. The results
            // below are dropped for the same reason, as any of these writes may fail.
            if (!dev)
                return;
            (void)loading(dev, "1");
            (void)data_write(dev, image, 0);
            (void)loading(dev, "0");
        });
        host::alloc_fail_after = n;
        const firmware* fw = reinterpret_cast<const firmware*>(0x1);
        int ret = request_firmware(&fw, NAME, nullptr);
        host::alloc_fail_after = -1;
        if (ret == 0) {
            EXPECT_EQ(bytes_of(fw), image) << n;
            release_firmware(fw);
            loaded = true;
        } else {
            // The error code is only printed, since it depends on which allocation failed. What
            // must hold in each round is that no image is returned.
            EXPECT_EQ(fw, nullptr) << n << ": " << ret;
        }
        EXPECT_EQ(fallback_dev(NAME), nullptr) << n;
        // Runs work this round may have queued, so that it does not carry over into the next one.
        workqueue_host_run_pending();
    }
    EXPECT_TRUE(loaded);
    ASSERT_EQ(usermodehelper_disable(), 0);
    usermodehelper_enable();
}

TEST_F(FirmwareFallbackTest, AbortingValuesFailTheRequest)
{
    // The last row uses the value that normally ends a load. Without a "1" before it there is no
    // load to end, so it aborts the request like an unknown value.
    struct {
        const char* value;
        const char* message;  // or null
    } const cases[] = {
        {"-1", nullptr},
        {"2", "firmware_loading_store: unexpected value (2)\n"},
        {"0", "firmware_loading_store: unexpected value (0)\n"},  // 0 before 1
    };
    for (const auto& c : cases) {
        test::test_log.clear();
        helper_steps.push_back([&] {
            kobject* dev = fallback_dev(NAME);
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(data_write(dev, "abc", 0), 3);
            // The write succeeds with its full length even though it aborts the load: the failure
            // is for the request, not for the helper.
            EXPECT_EQ(loading(dev, c.value), varnu::ssize_t(strlen(c.value)));
            // An aborted image takes writes to "loading" and ignores them.
            EXPECT_EQ(loading(dev, "1"), 1);
            EXPECT_EQ(loading_now(dev), "0\n");
            // Were this 0 judged again, it would log an unexpected value, and the "-1" row
            // requires a log without one.
            EXPECT_EQ(loading(dev, "0"), 1);
        });
        const firmware* fw = reinterpret_cast<const firmware*>(0x1);
        EXPECT_EQ(request_firmware(&fw, NAME, nullptr), -ENOENT) << c.value;
        EXPECT_EQ(fw, nullptr);
        EXPECT_TRUE(helper_steps.empty());
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << test::test_log;
        else
            EXPECT_FALSE(logged("unexpected value")) << test::test_log;
        EXPECT_EQ(fallback_dev(NAME), nullptr);
    }
}

TEST_F(FirmwareFallbackTest, NobodyAnswersWithinTheTimeout)
{
    const firmware* fw = reinterpret_cast<const firmware*>(0x1);
    // No step is queued, so the sleep returns 0 time left. This gives -ETIMEDOUT, whereas an abort
    // by the helper gives -ENOENT.
    EXPECT_EQ(request_firmware(&fw, NAME, nullptr), -ETIMEDOUT);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(sleeps, std::vector<long>{60 * long(HZ)});
    EXPECT_EQ(fallback_dev(NAME), nullptr);
}

TEST_F(FirmwareFallbackTest, ClassTimeoutSetsTheWait)
{
    EXPECT_EQ(class_file("timeout"), "60\n");
    // A negative number is accepted and stored as 0, which means no limit and not a wait that ends
    // at once.
    EXPECT_EQ(class_write("timeout", "-5"), 2);
    EXPECT_EQ(class_file("timeout"), "0\n");
    const firmware* fw = nullptr;
    EXPECT_EQ(request_firmware(&fw, NAME, nullptr), -ETIMEDOUT);
    EXPECT_EQ(class_write("timeout", "7\n"), 2);
    EXPECT_EQ(request_firmware(&fw, NAME, nullptr), -ETIMEDOUT);
    // 0 waits the longest delay there is; 7 seconds are 7 * 250 ticks.
    EXPECT_EQ(sleeps, (std::vector<long>{long(MAX_JIFFY_OFFSET), 7 * long(HZ)}));
    ASSERT_EQ(test::events.size() >= 2, true);
    bool saw7 = false;
    // Searches all events because the first request sent its own with another timeout, and
    // removing a device may send more.
    for (const auto& e : test::events)
        saw7 |= e.has("TIMEOUT=7");
    EXPECT_TRUE(saw7);
}

TEST_F(FirmwareFallbackTest, ConcurrentRequestsShareOneDeviceAndImage)
{
    const firmware* second = nullptr;
    // Starts as 1, neither success nor a negative error, so a second request that never ran cannot
    // pass for one that did.
    int second_ret = 1;
    // The steps nest as the sleeps do: the first request's sleep runs this step, whose own request
    // then sleeps and runs the inner one. The inner step has to be queued before that second
    // request, or its sleep would find the queue empty and time out.
    helper_steps.push_back([&] {
        // The second request sleeps on the first one's image; meanwhile the helper loads it.
        helper_steps.push_back([&] {
            kobject* dev = fallback_dev(NAME);
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(loading(dev, "1"), 1);
            EXPECT_EQ(data_write(dev, "shared bytes", 0), 12);
            EXPECT_EQ(loading(dev, "0"), 1);
        });
        second_ret = request_firmware(&second, NAME, nullptr);
    });
    const firmware* first = nullptr;
    ASSERT_EQ(request_firmware(&first, NAME, nullptr), 0);
    ASSERT_EQ(second_ret, 0);
    EXPECT_EQ(bytes_of(first), "shared bytes");
    EXPECT_EQ(bytes_of(second), "shared bytes");
    EXPECT_EQ(first->priv, second->priv);
    // The first slept with the timeout, the second without a limit; one device, one event.
    EXPECT_EQ(sleeps, (std::vector<long>{60 * long(HZ), MAX_SCHEDULE_TIMEOUT}));
    int adds = 0;
    for (const auto& e : test::events)
        adds += e.header.rfind("add@", 0) == 0;
    EXPECT_EQ(adds, 1);
    // Both requests hold the one image, so each record needs its own release.
    release_firmware(second);
    release_firmware(first);
}

TEST_F(FirmwareFallbackTest, AFailedLoadFailsTheRequestsWaitingOnIt)
{
    const firmware* second = reinterpret_cast<const firmware*>(0x1);
    int second_ret = 1;
    helper_steps.push_back([&] {
        // The abort is written while both requests sleep, and it must end both: the second inside
        // the first one's step, the first once that step returns.
        helper_steps.push_back([&] { EXPECT_EQ(loading(fallback_dev(NAME), "-1"), 2); });
        second_ret = request_firmware(&second, NAME, nullptr);
    });
    const firmware* first = nullptr;
    EXPECT_EQ(request_firmware(&first, NAME, nullptr), -ENOENT);
    EXPECT_EQ(second_ret, -ENOENT);
    EXPECT_EQ(second, nullptr);
}

TEST_F(FirmwareFallbackTest, CallersBufferTakesAtMostItsSize)
{
    char buf[16] = {};
    helper_steps.push_back([&] {
        kobject* dev = fallback_dev(NAME);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(loading(dev, "1"), 1);
        EXPECT_EQ(data_write(dev, "0123456789", 0), 10);
        // 10 bytes are stored and 10 more would end at 20, behind the 16 of the buffer. The write
        // is refused whole, and the load stays open: the next 6 bytes end exactly at 16.
        EXPECT_EQ(data_write(dev, "0123456789", 10), -ENOMEM);
        EXPECT_EQ(data_write(dev, "abcdef", 10), 6);
        EXPECT_EQ(loading(dev, "0"), 1);
    });
    const firmware* fw = nullptr;
    ASSERT_EQ(request_firmware_into_buf(&fw, NAME, nullptr, buf, sizeof(buf)), 0);
    EXPECT_EQ(static_cast<const void*>(fw->data), buf);
    EXPECT_EQ(bytes_of(fw), "0123456789abcdef");
    // The bytes went straight into the caller's buffer, so there are no pages to gather.
    EXPECT_EQ(fw->pages, nullptr);
    release_firmware(fw);
}

TEST_F(FirmwareFallbackTest, ARestartedLoadDiscardsTheEarlierPages)
{
    helper_steps.push_back([&] {
        kobject* dev = fallback_dev(NAME);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(loading(dev, "1"), 1);
        EXPECT_EQ(data_write(dev, std::string(6000, 'x'), 0), 6000);
        // A second "1" starts the load again and drops the two pages that the 6000 bytes took.
        EXPECT_EQ(loading(dev, "1"), 1);
        EXPECT_EQ(data_write(dev, "new", 0), 3);
        EXPECT_EQ(loading(dev, "0"), 1);
    });
    const firmware* fw = nullptr;
    ASSERT_EQ(request_firmware(&fw, NAME, nullptr), 0);
    EXPECT_EQ(bytes_of(fw), "new");
    // The page count is checked besides the text: a page left over from the first try would not
    // show in the three bytes of "new".
    EXPECT_EQ(static_cast<fw_image*>(fw->priv)->nr_pages, 1);
    release_firmware(fw);
}

TEST_F(FirmwareFallbackTest, RebootAbortsTheWaitingRequests)
{
    helper_steps.push_back([&] {
        kobject* dev = fallback_dev(NAME);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(loading(dev, "1"), 1);
        // Calls the reboot notifier directly while the request still waits. The list must be empty
        // at once, before the request has woken.
        EXPECT_EQ(fw_abort_pending(nullptr, SYS_RESTART, nullptr), NOTIFY_DONE);
        EXPECT_TRUE(list_empty(&fw_pending_list));
        // A helper that finishes too late gets its write accepted, but the request below must
        // still fail.
        EXPECT_EQ(loading(dev, "0"), 1);
    });
    const firmware* fw = nullptr;
    EXPECT_EQ(request_firmware(&fw, NAME, nullptr), -ENOENT);
    EXPECT_TRUE(helper_steps.empty());
}

TEST_F(FirmwareFallbackTest, DisabledHelpersRefuseTheFallback)
{
    ASSERT_EQ(usermodehelper_disable(), 0);
    const firmware* fw = nullptr;
    // The result is kept and the helpers are enabled again before any check. The fixture enables
    // them only once per run, so leaving them off would break the cases that follow.
    int ret = request_firmware(&fw, NAME, nullptr);
    usermodehelper_enable();
    EXPECT_EQ(ret, -EAGAIN);
    EXPECT_TRUE(logged("firmware: acme/dsp.bin will not be loaded\n")) << test::test_log;
    EXPECT_EQ(fallback_dev(NAME), nullptr);
}

// ---- asynchronous requests ----

struct async_result {
    // Counts the calls so that a case can tell a callback that never ran from one that ran twice.
    int calls = 0;
    std::string bytes;
    void* context = nullptr;
};
// Global because the callback receives nothing but a context pointer, and that pointer is itself
// one of the things checked.
async_result async_seen;

// Copies the bytes before the release, after which the image may be gone. A failed load arrives as
// null and is noted as "(none)".
void note_async(const firmware* fw, void* context)
{
    async_seen.calls++;
    async_seen.bytes = fw ? std::string(reinterpret_cast<const char*>(fw->data), fw->size) : "(none)";
    async_seen.context = context;
    release_firmware(fw);
}

class FirmwareAsyncTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // The record outlives a case, so each one starts it afresh; otherwise calls would carry on
        // from the case before.
        async_seen = {};
    }
};

TEST_F(FirmwareAsyncTest, TheWorkLoadsAndCallsBack)
{
    put_file(std::string("lib/firmware/") + NAME, "async");
    // Only its address matters, which the callback must receive unchanged; the value is never
    // read.
    int ctx;
    ASSERT_EQ(request_firmware_nowait(nullptr, true, NAME, nullptr, GFP_KERNEL, &ctx, note_async), 0);
    // The request only queues the work, so nothing may have been called back before the pending
    // work runs.
    EXPECT_EQ(async_seen.calls, 0);
    workqueue_host_run_pending();
    EXPECT_EQ(async_seen.calls, 1);
    EXPECT_EQ(async_seen.bytes, "async");
    EXPECT_EQ(async_seen.context, &ctx);
}

TEST_F(FirmwareAsyncTest, TheOwnerIsHeldUntilTheCallbackAndAGoingOneIsRefused)
{
    put_file(std::string("lib/firmware/") + NAME, "async");
    static module owner;
    owner.state = MODULE_STATE_LIVE;
    // 1 is the starting count. The queued request raises it to 2, so the module cannot go away
    // before its callback has run, and the end of the work brings it back to 1.
    atomic_set(&owner.refcnt, 1);
    ASSERT_EQ(request_firmware_nowait(&owner, true, NAME, nullptr, GFP_KERNEL, nullptr, note_async), 0);
    EXPECT_EQ(atomic_read(&owner.refcnt), 2);
    workqueue_host_run_pending();
    EXPECT_EQ(async_seen.calls, 1);
    EXPECT_EQ(atomic_read(&owner.refcnt), 1);

    owner.state = MODULE_STATE_GOING;
    // A module on its way out cannot be held, so the request fails at once. The count of calls
    // stays at 1 after the pending work has run, which shows that nothing was queued.
    EXPECT_EQ(request_firmware_nowait(&owner, true, NAME, nullptr, GFP_KERNEL, nullptr, note_async), -EFAULT);
    workqueue_host_run_pending();
    EXPECT_EQ(async_seen.calls, 1);
    EXPECT_EQ(atomic_read(&owner.refcnt), 1);
}

TEST_F(FirmwareAsyncTest, AnnouncedFallbackSaysAsyncAndAFailureCallsBackWithNone)
{
    helper_steps.push_back([&] { EXPECT_EQ(loading(fallback_dev(NAME), "-1"), 2); });
    // Returns 0 although the load will fail: the result covers only the queuing, and the failure
    // reaches the callback as a null image.
    ASSERT_EQ(request_firmware_nowait(nullptr, true, NAME, nullptr, GFP_KERNEL, nullptr, note_async), 0);
    workqueue_host_run_pending();
    EXPECT_EQ(async_seen.calls, 1);
    EXPECT_EQ(async_seen.bytes, "(none)");
    ASSERT_FALSE(test::events.empty());
    EXPECT_TRUE(test::events.front().has("ASYNC=1"));
}

TEST_F(FirmwareAsyncTest, UnannouncedFallbackRunsEvenWhenNotForcedAndWaitsWithoutLimit)
{
    // Here a plain request would end after the direct load. Passing false as the second argument
    // below asks for the fallback by itself, so it runs even so.
    fw_fallback_config.force_sysfs_fallback = 0;
    helper_steps.push_back([&] {
        kobject* dev = fallback_dev(NAME);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(loading(dev, "1"), 1);
        EXPECT_EQ(data_write(dev, "quiet", 0), 5);
        EXPECT_EQ(loading(dev, "0"), 1);
    });
    ASSERT_EQ(request_firmware_nowait(nullptr, false, NAME, nullptr, GFP_KERNEL, nullptr, note_async), 0);
    workqueue_host_run_pending();
    EXPECT_EQ(async_seen.bytes, "quiet");
    // The same wait as a class timeout of 0, although the fixture sets 60: without an announcement
    // a helper cannot be expected to answer in a given time.
    EXPECT_EQ(sleeps, std::vector<long>{long(MAX_JIFFY_OFFSET)});
    // Other events are allowed; only the "add@" that would announce the device must be absent.
    for (const auto& e : test::events)
        EXPECT_NE(e.header.rfind("add@", 0), 0u) << e.header;
}

}  // namespace
}  // namespace varnu::ramfs_test
