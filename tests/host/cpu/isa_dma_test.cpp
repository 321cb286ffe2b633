// The ISA DMA channel registry: the cascade channel held from the start, claims refused
// without changing the owner, out-of-range numbers, double frees, and the /proc/dma text.
#include <gtest/gtest.h>

#include <string>

#include <varnu/errno.h>
#include <varnu/isa_dma.h>
#include <varnu/seq_file.h>

#include <host_console.h>
#include <host_hooks.h>

using namespace varnu;

namespace {

class IsaDma : public ::testing::Test {
protected:
    void SetUp() override { isa_dma_test_reset(); }
    void TearDown() override { isa_dma_test_reset(); }

    static std::string proc_text()
    {
        char buf[256];
        seq_file m = {buf, sizeof(buf), 0, 0};
        EXPECT_EQ(proc_dma_show(&m, nullptr), 0);
        return std::string(buf, m.count);
    }
};

TEST_F(IsaDma, CascadeIsTheOnlyOwnerAtStartAndHoldsUntilFreed)
{
    EXPECT_EQ(proc_text(), " 4: cascade\n");
    EXPECT_EQ(request_dma(4, "floppy"), -EBUSY);
    EXPECT_EQ(proc_text(), " 4: cascade\n");  // the owner did not change
    free_dma(4);
    EXPECT_EQ(proc_text(), "");
    EXPECT_EQ(request_dma(4, "floppy"), 0);
    EXPECT_EQ(proc_text(), " 4: floppy\n");
}

TEST_F(IsaDma, ClaimsAreListedInChannelOrderAndRefusedTwice)
{
    EXPECT_EQ(request_dma(7, "sound"), 0);
    EXPECT_EQ(request_dma(0, "tape"), 0);
    EXPECT_EQ(request_dma(7, "other"), -EBUSY);
    EXPECT_EQ(proc_text(), " 0: tape\n 4: cascade\n 7: sound\n");
}

TEST_F(IsaDma, BadNumbersAndDoubleFreesWarnAndChangeNothing)
{
    host::console_capture log;
    EXPECT_EQ(request_dma(8, "x"), -EINVAL);
    free_dma(8);
    EXPECT_TRUE(log.has("Trying to free DMA8\n")) << log.text();
    free_dma(2);
    EXPECT_TRUE(log.has("Trying to free free DMA2\n")) << log.text();
    EXPECT_EQ(proc_text(), " 4: cascade\n");
    EXPECT_EQ(request_dma(2, "after"), 0);  // still free and claimable
}

}  // namespace
