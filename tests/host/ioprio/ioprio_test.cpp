// The explicit I/O priority checks: class, level and the administrator's real-time class.
#include <gtest/gtest.h>

#include <varnu/errno.h>
#include <varnu/ioprio.h>

#include "host_cred.h"

namespace varnu {
namespace {

// Neither argument is masked or range-checked, so a level such as 8 reaches the validator exactly
// as the case gives it.
constexpr int prio(int cls, int data) { return (cls << IOPRIO_CLASS_SHIFT) | data; }

struct prio_case {
    const char* what;
    int ioprio;
    // False drops the capabilities before the check; true keeps the credentials the scope starts
    // with.
    bool admin;
    int want;
};

TEST(Ioprio, ClassesLevelsAndTheRealTimeCapability)
{
    // The invalid real-time level, unknown class and negative value run as administrator, so a
    // missing capability cannot account for their errors.
    const prio_case cases[] = {
        {"no priority", 0, false, 0},
        {"data without a class", prio(IOPRIO_CLASS_NONE, 1), false, -EINVAL},
        {"best effort, lowest level", prio(IOPRIO_CLASS_BE, 7), false, 0},
        {"best effort, level 8", prio(IOPRIO_CLASS_BE, 8), false, -EINVAL},
        {"idle takes any data", prio(IOPRIO_CLASS_IDLE, 0x1fff), false, 0},
        {"real time without the capability", prio(IOPRIO_CLASS_RT, 0), false, -EPERM},
        {"real time, administrator", prio(IOPRIO_CLASS_RT, 3), true, 0},
        {"real time, administrator, level 8", prio(IOPRIO_CLASS_RT, 8), true, -EINVAL},
        {"an unknown class", prio(4, 0), true, -EINVAL},
        {"negative", -1, true, -EINVAL},
    };
    for (const prio_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case: the real-time case expecting 0 directly follows one that gave
        // up its capabilities.
        host::cred_scope scope;
        if (!c.admin)
            scope.unprivileged();
        EXPECT_EQ(ioprio_validate(c.ioprio), c.want);
    }
}

}  // namespace
}  // namespace varnu
