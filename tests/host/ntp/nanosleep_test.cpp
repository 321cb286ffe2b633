// nanosleep's checks before any sleep, and the report of the time left in the layout the
// restart record names.
#include <gtest/gtest.h>

#include <cstring>

#include <varnu/errno.h>
#include <varnu/nanosleep.h>
#include <varnu/sched.h>
#include <varnu/signal_types.h>

#include <host_uaccess.h>

using namespace varnu;

namespace {

TEST(Nanosleep, InvalidRequestsFailWithoutSleeping)
{
    const struct {
        int sec, nsec;
        long want;
    } cases[] = {
        {0, 1000000000, -EINVAL},
        {0, -1, -EINVAL},  // compared unsigned: far beyond a second
        {-1, 0, -EINVAL},
    };
    for (const auto& c : cases) {
        timespec32_record rq = {c.sec, c.nsec};
        EXPECT_EQ(sys_nanosleep(&rq, nullptr), c.want) << c.sec << " " << c.nsec;
    }
    // One second is a valid request, so the error can come only from reading the record, which the
    // fault window covers.
    timespec32_record rq = {1, 0};
    host::fault_window w(&rq, sizeof(rq));
    EXPECT_EQ(sys_nanosleep(&rq, nullptr), -EFAULT);
}

TEST(Nanosleep, RemainingTimeIsReportedInTheRecordsLayout)
{
    // The record picks both the layout, through sleep_type, and the destination, through
    // sleep_rmtp; the same 7.25 s left is reported twice, changing just those two.
    syscall_restart restart;
    memset(&restart, 0, sizeof(restart));
    timespec64 left = {7, 250000000};

    // Both fields start at -1, so a report that wrote nothing would fail the checks below.
    timespec64_record r64 = {-1, -1};
    restart.sleep_type = SLEEP_REPORT_TIMESPEC64;
    restart.sleep_rmtp = &r64;
    // A report that succeeds returns the restart code, not 0; the last check shows -EFAULT taking
    // its place when the copy out fails.
    EXPECT_EQ(nanosleep_report(&restart, &left), -ERESTART_RESTARTBLOCK);
    EXPECT_EQ(r64.sec, 7);
    EXPECT_EQ(r64.nsec, 250000000);

    timespec32_record r32 = {-1, -1};
    restart.sleep_type = SLEEP_REPORT_OLD_TIMESPEC32;
    restart.sleep_rmtp = &r32;
    EXPECT_EQ(nanosleep_report(&restart, &left), -ERESTART_RESTARTBLOCK);
    EXPECT_EQ(r32.sec, 7);
    EXPECT_EQ(r32.nsec, 250000000);

    host::fault_window w(&r32, sizeof(r32));
    EXPECT_EQ(nanosleep_report(&restart, &left), -EFAULT);
}

}  // namespace
