// Merged lookup and reading, copy-up and removal as a process sees them through the overlay.
#include "overlay_fixture.h"

namespace varnu::overlay_test {
namespace {

using Merge = overlay_fixture;

TEST_F(Merge, LowerFilesReadThroughAndWritesCopyUp)
{
    layers();
    ASSERT_EQ(put("/l/a", "lower a"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(get("/m/a"), "lower a");
    EXPECT_FALSE(exists("/u/a")) << "reading copies nothing up";
    ASSERT_EQ(put("/m/a", "new a"), 0);
    EXPECT_EQ(get("/m/a"), "new a");
    EXPECT_EQ(get("/u/a"), "new a");
    EXPECT_EQ(get("/l/a"), "lower a") << "the lower layer is never written";
}

}  // namespace
}  // namespace varnu::overlay_test
