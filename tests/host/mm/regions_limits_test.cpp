// Address-space limits: the address-space and data-size limits of may_expand_vm, with the
// one warning per boot.
#include "regions_fixture.h"

#include "../../../mm/region_services.h"

namespace varnu::regiontest {
namespace {

class LimitTest : public RegionTest {
protected:
    // The cases set the limits they test; the boot task's own come back at the end.
    struct rlimit saved[RLIM_NLIMITS] = {};
    void SetUp() override
    {
        RegionTest::SetUp();
        memcpy(saved, current->signal->rlim, sizeof(saved));
        for (auto& l : current->signal->rlim)
            l = {RLIM_INFINITY, RLIM_INFINITY};
    }
    void TearDown() override
    {
        memcpy(current->signal->rlim, saved, sizeof(saved));
        ignore_rlimit_data = false;
        RegionTest::TearDown();
    }
};

constexpr unsigned long DATA = VM_READ | VM_WRITE;

TEST_F(LimitTest, address_space_and_data_limits)
{
    mm.total_vm = 10;
    mm.data_vm = 4;
    struct {
        const char* name;
        unsigned long as_cur, data_cur, data_max, flags, npages;
        bool ignore, allowed;
    } cases[] = {
        {"within every limit", 20 * PG, 8 * PG, 8 * PG, DATA, 4, false, true},
        {"address-space limit reached exactly", 14 * PG, RLIM_INFINITY, RLIM_INFINITY, DATA, 4, false, true},
        {"address-space limit passed", 14 * PG, RLIM_INFINITY, RLIM_INFINITY, VM_READ, 5, false, false},
        {"a huge request does not wrap", RLIM_INFINITY - PG, RLIM_INFINITY, RLIM_INFINITY, VM_READ, ~0UL - 5, false,
         false},
        {"data limit passed", RLIM_INFINITY, 8 * PG, 8 * PG, DATA, 5, false, false},
        {"data limit passed, ignored", RLIM_INFINITY, 8 * PG, 8 * PG, DATA, 5, true, true},
        {"data limit does not apply to shared", RLIM_INFINITY, 8 * PG, 8 * PG, DATA | VM_SHARED, 5, false, true},
        {"data limit does not apply to stacks", RLIM_INFINITY, 8 * PG, 8 * PG, DATA | VM_GROWSDOWN, 5, false, true},
        {"soft limit 0 leaves the hard limit", RLIM_INFINITY, 0, 9 * PG, DATA, 5, false, true},
        {"soft limit 0, hard limit passed", RLIM_INFINITY, 0, 8 * PG, DATA, 5, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        current->signal->rlim[RLIMIT_AS].rlim_cur = c.as_cur;
        current->signal->rlim[RLIMIT_DATA] = {c.data_cur, c.data_max};
        ignore_rlimit_data = c.ignore;
        EXPECT_EQ(may_expand_vm(&mm, c.flags, c.npages), c.allowed);
    }
}

TEST_F(LimitTest, data_limit_warning_printed_once_per_boot)
{
    mm.data_vm = 4;
    current->signal->rlim[RLIMIT_DATA] = {8 * PG, 8 * PG};
    // With a soft limit of 0 and room below the hard one, nothing is printed.
    current->signal->rlim[RLIMIT_DATA] = {0, 100 * PG};
    EXPECT_TRUE(may_expand_vm(&mm, DATA, 5));
    EXPECT_EQ(out, "");

    current->signal->rlim[RLIMIT_DATA] = {8 * PG, 8 * PG};
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(may_expand_vm(&mm, DATA, 5));
    // This binary's first refusal printed it (the earlier test's, or this one's).
    EXPECT_EQ(out.find("exceed data ulimit"), out.rfind("exceed data ulimit"));
    ignore_rlimit_data = true;
    EXPECT_TRUE(may_expand_vm(&mm, DATA, 5));
    EXPECT_EQ(out.find("exceed data ulimit"), out.rfind("exceed data ulimit"));
}

}  // namespace
}  // namespace varnu::regiontest
