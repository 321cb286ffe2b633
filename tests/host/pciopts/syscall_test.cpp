// System calls 198 and 199 where no function answers: the errors and what a failed read leaves
// in the caller's buffer (all-ones of its width; nothing for a width the call does not know).
#include <gtest/gtest.h>

#include <host_cred.h>

#include <cstring>

#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/pci.h>

using namespace varnu;

namespace {

// A bus number no host bridge of the test reaches.
constexpr unsigned long ABSENT_BUS = 0xa5;

struct read_case {
    const char* name;
    bool admin;
    unsigned long bus;
    unsigned long len;
    long result;
    u8 expect[6];  // the buffer afterwards (filled with 0x5a before)
};

TEST(PciConfigSyscalls, FailedReadsLeaveAllOnesOfTheirWidth)
{
    const read_case cases[] = {
        {"absent function, byte", true, ABSENT_BUS, 1, -ENODEV, {0xff, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}},
        {"absent function, word", true, ABSENT_BUS, 2, -ENODEV, {0xff, 0xff, 0x5a, 0x5a, 0x5a, 0x5a}},
        {"absent function, dword", true, ABSENT_BUS, 4, -ENODEV, {0xff, 0xff, 0xff, 0xff, 0x5a, 0x5a}},
        {"absent function, length 3", true, ABSENT_BUS, 3, -ENODEV, {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}},
        {"bus beyond 8 bits", true, 0x100, 2, -ENODEV, {0xff, 0xff, 0x5a, 0x5a, 0x5a, 0x5a}},
        {"no administrator", false, 0, 4, -EPERM, {0xff, 0xff, 0xff, 0xff, 0x5a, 0x5a}},
        {"no administrator, length 5", false, 0, 5, -EPERM, {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        host::cred_scope as;
        if (!c.admin)
            as.playing.cap_effective = __cap_empty_set;
        u8 buf[6];
        memset(buf, 0x5a, sizeof(buf));
        EXPECT_EQ(sys_pciconfig_read(c.bus, 0, 0, c.len, buf), c.result);
        EXPECT_EQ(memcmp(buf, c.expect, sizeof(buf)), 0)
            << std::hex << int(buf[0]) << " " << int(buf[1]) << " " << int(buf[2]) << " " << int(buf[3]);
    }
}

TEST(PciConfigSyscalls, WritesNeedAnAdministratorAndAFunction)
{
    u32 v = 0x12345678;
    {
        host::cred_scope as;
        as.playing.cap_effective = __cap_empty_set;
        EXPECT_EQ(sys_pciconfig_write(0, 0, 4, 4, &v), -EPERM);
    }
    EXPECT_EQ(sys_pciconfig_write(ABSENT_BUS, 0, 4, 4, &v), -ENODEV);
    EXPECT_EQ(v, 0x12345678u);
}

}  // namespace
