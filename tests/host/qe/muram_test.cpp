// The multi-user RAM allocator over the tree's MURAM ranges: blocks by offset (zeroed, aligned,
// at a fixed place in any range), freeing by offset, the address conversions, the set-up
// failures and a retry after one, and the communication processors' start-up.
#include "qe_fixture.h"

#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu::test {
namespace {

using Muram = QeTest;

constexpr unsigned long NOMEM = static_cast<unsigned long>(-ENOMEM);

TEST_F(Muram, BlocksAreHandedOutByOffsetFromTheFirstFreeByte)
{
    tree();
    EXPECT_EQ(cpm_muram_alloc(0x400, 0x1000), 0u);  // offset 0 is a block like any other
    EXPECT_EQ(cpm_muram_alloc(0x10, 0x8), 0x400u);
    EXPECT_EQ(cpm_muram_alloc(0x10, 0x100), 0x500u);
    EXPECT_EQ(cpm_muram_alloc(0x8000, 0x8), NOMEM);  // more than is left
    EXPECT_EQ(cpm_muram_alloc(0x10, 3), NOMEM);      // not a power of two
    EXPECT_EQ(log, "");
}

TEST_F(Muram, FixedBlocksTakeExactlyTheirPlace)
{
    tree();
    EXPECT_EQ(cpm_muram_alloc_fixed(0x100, 0x20), 0x100u);
    EXPECT_EQ(cpm_muram_alloc_fixed(0x100, 0x20), NOMEM);
    EXPECT_EQ(cpm_muram_alloc_fixed(0x110, 0x20), NOMEM);  // overlaps the first
    EXPECT_EQ(cpm_muram_alloc_fixed(0x120, 0x20), 0x120u);
    EXPECT_EQ(cpm_muram_alloc_fixed(0x7ff0, 0x20), NOMEM);  // runs past the end
}

TEST_F(Muram, SeveralRangesAreOnePoolWithAHoleBetween)
{
    tree("", R"(
        muram@10000 {
            #address-cells = <1>; #size-cells = <1>;
            ranges = <0x0 0x10000 0x8000>;
            data-only@0 { compatible = "fsl,cpm-muram-data"; reg = <0x0 0x1000 0x2000 0x1000>; };
        };)");
    EXPECT_EQ(cpm_muram_alloc_fixed(0x2100, 0x20), 0x2100u);  // in the second range
    EXPECT_EQ(cpm_muram_alloc_fixed(0x100, 0x20), 0x100u);    // and in the first
    EXPECT_EQ(cpm_muram_alloc_fixed(0x1800, 0x20), NOMEM);    // in the hole
    EXPECT_EQ(cpm_muram_alloc_fixed(0xff0, 0x20), NOMEM);     // across the first range's end
    // The mapping covers both ranges from MURAM's start.
    EXPECT_EQ(cpm_muram_addr(0x2100), model->regs + qe_model::MURAM_OFFSET + 0x2100);
    EXPECT_EQ(cpm_muram_dma(cpm_muram_addr(0x2100)), qe_model::QE_BASE + qe_model::MURAM_OFFSET + 0x2100);
    EXPECT_EQ(cpm_muram_offset(cpm_muram_addr(0x2100)), 0x2100u);
}

TEST_F(Muram, FreeingByOffsetReturnsTheSizeOnce)
{
    tree();
    unsigned long a = cpm_muram_alloc(64, 8);
    unsigned long b = cpm_muram_alloc(32, 8);
    EXPECT_EQ(cpm_muram_free(a), 64u);
    EXPECT_EQ(cpm_muram_free(a), 0u);
    EXPECT_EQ(cpm_muram_free(0x4000), 0u);  // never handed out
    EXPECT_EQ(cpm_muram_alloc(64, 8), a);   // the freed place is found again
    EXPECT_EQ(cpm_muram_free(b), 32u);
}

TEST_F(Muram, ABlockHandedOutAgainReadsZeros)
{
    tree();
    unsigned long a = cpm_muram_alloc(0x40, 8);
    auto* p = static_cast<u8*>(cpm_muram_addr(a));
    memset(p, 0xa5, 0x40);
    ASSERT_EQ(cpm_muram_free(a), 0x40u);
    ASSERT_EQ(cpm_muram_alloc(0x40, 8), a);
    for (unsigned i = 0; i < 0x40; i++)
        ASSERT_EQ(p[i], 0) << i;
}

TEST_F(Muram, SetUpFailuresAreReportedAndALaterCallTriesAgain)
{
    const struct {
        const char* name;
        std::string children;
        bool refuse_map;
        int result;
        const char* message;
    } cases[] = {
        {"no MURAM node", "", false, -ENODEV, "Cannot find CPM muram data node"},
        {"an address that does not translate", R"(
        muram { #address-cells = <1>; #size-cells = <1>;
            data-only@0 { reg = <0x0 0x1000>; }; };)",
         false, -ENODEV, "Cannot translate zero through CPM muram node"},
        {"no mapping", default_muram, true, -ENOMEM, "Cannot map QE muram"},
        {"no ranges", R"(
        muram@10000 { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x10000 0x8000>;
            data-only@0 { }; };)",
         false, -ENOMEM, "Cannot map QE muram"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpm_muram_host_reset();
        log.clear();
        tree("", c.children);
        refuse_muram_map = c.refuse_map;
        EXPECT_EQ(cpm_muram_setup(), c.result);
        EXPECT_TRUE(logged(c.message)) << log;
        EXPECT_EQ(cpm_muram_alloc(0x10, 8), NOMEM);
        // Once the tree (or the mapping) is sound, the next call sets MURAM up.
        refuse_muram_map = false;
        tree();
        EXPECT_EQ(cpm_muram_alloc(0x10, 8), 0u);
        EXPECT_EQ(cpm_muram_setup(), 0);
    }
}

TEST_F(Muram, TheCommunicationProcessorsStartUpSetsMuramUp)
{
    tree("", default_muram, false);
    EXPECT_EQ(cpm_muram_host_start(), -ENODEV);
    EXPECT_EQ(log, "");
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
    #address-cells = <1>; #size-cells = <1>;
    cpm@e0100000 {
        #address-cells = <1>; #size-cells = <1>;
        compatible = "fsl,cpm2";
        ranges = <0x0 0xe0100000 0x100000>;
        muram@10000 { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x10000 0x8000>;
            data-only@0 { reg = <0x0 0x800>; }; };
    };
};)"));
    EXPECT_EQ(cpm_muram_host_start(), 0);
    EXPECT_EQ(cpm_muram_dma(cpm_muram_addr(0)), qe_model::QE_BASE + qe_model::MURAM_OFFSET);
    EXPECT_EQ(cpm_muram_alloc(0x800, 8), 0u);
    EXPECT_EQ(cpm_muram_alloc(0x1, 1), NOMEM);
}

}  // namespace
}  // namespace varnu::test
