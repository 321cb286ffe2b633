// The PowerQUICC MDIO controller over a model of its MII management block: where each
// compatible's registers and TBI address register are, the bus identifier, read and write
// cycles, and the timeouts of a controller that stays busy.
#include "mdio_fixture.h"
#include "mii_mgmt_model.h"
#include "../of/dt_fixture.h"

#include <string>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_io.h>
#include <varnu/fsl_pq_mdio.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/qe/qe.h>

using namespace varnu;
using namespace varnu::test;

namespace {

mii_mgmt_model* current_mii;

void* map_model(unsigned long phys, size_t size) { return current_mii->map(phys, size); }

class FslPqMdioTest : public MdioTest {
protected:
    mii_mgmt_model mii;
    platform_device* pdev = nullptr;
    mii_bus* mdio = nullptr;  // the probed bus

    void SetUp() override
    {
        MdioTest::SetUp();
        phy_features_build();
        current_mii = &mii;
        host::ioremap_hook = map_model;
    }
    void TearDown() override
    {
        if (mdio)
            EXPECT_EQ(fsl_pq_mdio_driver.remove(pdev), 0);
        if (pdev)
            platform_device_unregister(pdev);
        host::ioremap_hook = nullptr;
        qe_immr = nullptr;
        fsl_pq_mdio_reset_for_test();
        MdioTest::TearDown();
        dt_test::reset_live_tree();
    }
    // Probes the node /mdio of a tree holding `node` (named mdio@...); the bus on success.
    int probe(const std::string& node)
    {
        dt_test::make_live_tree(
            dt_test::compile_dts("/ { #address-cells = <1>; #size-cells = <1>; " + node + " };"));
        of_node* np = nullptr;
        for (of_node* c = of_get_next_child(of_root, nullptr); c; c = of_get_next_child(of_root, c))
            if (of_node_name_eq(c, "mdio"))
                np = c;
        EXPECT_NE(np, nullptr);
        pdev = platform_device_alloc("mdio-test", -1);
        pdev->dev.of_node = np;
        EXPECT_EQ(platform_device_add(pdev), 0);
        long live = host::alloc_live;
        int rc = fsl_pq_mdio_driver.probe(pdev);
        if (!rc)
            mdio = static_cast<mii_bus*>(platform_get_drvdata(pdev));
        else
            EXPECT_EQ(host::alloc_live, live) << "a failed probe keeps nothing";
        return rc;
    }
};

TEST_F(FslPqMdioTest, EachCompatibleFindsItsBlockAndTbiRegister)
{
    struct {
        const char* what;
        const char* node;
        unsigned long base;  // of the model's memory
        size_t mii_at;       // the MII block in it
        long tbipa_at;       // the TBI address register in it, -1 for none
        const char* id;
    } cases[] = {
        {"gianfar MDIO: TBI register in the MAC block before the window",
         R"(mdio@24520 { compatible = "fsl,gianfar-mdio"; reg = <0x24520 0x20>;)", 0x24000, 0x520, 0x30,
         "mdio@24520"},
        {"gianfar TBI", R"(mdio@ffe24520 { compatible = "fsl,gianfar-tbi"; reg = <0xffe24520 0x20>;)", 0xffe24000,
         0x520, 0x30, "mdio@ffe24520"},
        {"old gianfar node of type mdio",
         R"(mdio@24000 { device_type = "mdio"; compatible = "gianfar"; reg = <0x24000 0x1000>;)", 0x24000, 0x520,
         0x30, "mdio@24000"},
        {"eTSEC2 MDIO", R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x1000>;)", 0xb0000, 0x520, 0,
         "mdio@b0000"},
        {"eTSEC2 TBI", R"(mdio@b1000 { compatible = "fsl,etsec2-tbi"; reg = <0xb1000 0x1000>;)", 0xb1000, 0x520, 0,
         "mdio@b1000"},
        {"eTSEC2 with a second window for the TBI register",
         R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x600 0xb0800 4>;)", 0xb0000, 0x520, 0x800,
         "mdio@b0000"},
        {"UCC MDIO", R"(mdio@2120 { compatible = "fsl,ucc-mdio"; reg = <0x2120 0x38>;)", 0x2000, 0x120, 0x154,
         "mdio@2120"},
        {"old UCC node of type mdio",
         R"(mdio@3120 { device_type = "mdio"; compatible = "ucc_geth_phy"; reg = <0x3120 0x38>;)", 0x3000, 0x120,
         0x154, "mdio@3120"},
        {"FMan: no TBI set-up", R"(mdio@e1120 { compatible = "fsl,fman-mdio"; reg = <0xe1120 0x18>;)", 0xe1000,
         0x120, -1, "mdio@e1120"},
    };
    for (const auto& c : cases) {
        mii.init(&model, c.base, 0x1000, c.mii_at);
        model.add_c22(1, 0x001cc916);
        std::string node = std::string(c.node) + R"(
            #address-cells = <1>; #size-cells = <0>;
            phy@1 { reg = <1>; };
            tbi@1f { reg = <0x1f>; device_type = "tbi-phy"; compatible = "ethernet-phy-id0000.0000"; };
        };)";
        ASSERT_EQ(probe(node), 0) << c.what << test_log;
        EXPECT_STREQ(mdio->id, c.id) << c.what;
        EXPECT_STREQ(mdio->name, "Freescale PowerQUICC MII Bus") << c.what;
        EXPECT_EQ(mdio->parent, &pdev->dev) << c.what;
        // The PHY was identified through the block the compatible places.
        phy_device* phy = mdiobus_get_phy(mdio, 1);
        ASSERT_NE(phy, nullptr) << c.what << test_log;
        EXPECT_EQ(phy->phy_id, 0x001cc916u) << c.what;
        EXPECT_EQ(mii.cfg_writes, (std::vector<uint32_t>{0x80000000, 7})) << c.what;
        if (c.tbipa_at >= 0)
            EXPECT_EQ(mii.word(size_t(c.tbipa_at)), 0x1fu) << c.what;
        else
            for (size_t off : {size_t(0), size_t(0x30), size_t(0x154)})
                EXPECT_EQ(mii.word(off), 0u) << c.what << " at " << off;

        EXPECT_EQ(fsl_pq_mdio_driver.remove(pdev), 0);
        mdio = nullptr;
        platform_device_unregister(pdev);
        pdev = nullptr;
        dt_test::reset_live_tree();
        model = mdio_model{};
        mii.~mii_mgmt_model();
        new (&mii) mii_mgmt_model();
    }
}

TEST_F(FslPqMdioTest, ProbeErrors)
{
    struct {
        const char* what;
        const char* node;
        int rc;
        const char* message;
    } cases[] = {
        {"window smaller than the MII offset", R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x500>; };)",
         -EINVAL, "invalid register map"},
        {"window ends inside the MII block", R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x520>; };)",
         -EINVAL, "invalid register map"},
        {"no match", R"(mdio@b0000 { compatible = "acme,mdio"; reg = <0xb0000 0x1000>; };)", -ENODEV,
         "Failed to match device"},
        {"gianfar without type mdio", R"(mdio@b0000 { compatible = "gianfar"; reg = <0xb0000 0x1000>; };)", -ENODEV,
         "Failed to match device"},
        {"no address", R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; };)", -EINVAL,
         "could not obtain address information"},
        {"registers not mappable", R"(mdio@c0000 { compatible = "fsl,etsec2-mdio"; reg = <0xc0000 0x1000>; };)",
         -ENOMEM, ""},
        {"TBI child without reg",
         R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x1000>; tbi { device_type = "tbi-phy"; }; };)",
         -EBUSY, "missing 'reg' property in node /mdio@b0000/tbi"},
        {"bus registration fails",
         R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x1000>; status = "disabled"; };)", -ENODEV,
         "cannot register Freescale PowerQUICC MII Bus as MDIO bus"},
    };
    for (const auto& c : cases) {
        mii.init(&model, 0xb0000, 0x1000, 0x520);
        test_log.clear();
        EXPECT_EQ(probe(c.node), c.rc) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what << ": " << test_log;
        EXPECT_EQ(platform_get_drvdata(pdev), nullptr) << c.what;
        platform_device_unregister(pdev);
        pdev = nullptr;
        dt_test::reset_live_tree();
        mii.~mii_mgmt_model();
        new (&mii) mii_mgmt_model();
    }
}

TEST_F(FslPqMdioTest, TbiRegisterPastTheWindowIsReportedNotWritten)
{
    mii.init(&model, 0x2000, 0x1000, 0x120);
    mii.set_word(0x154, 0xa5a5a5a5);
    ASSERT_EQ(probe(R"(mdio@2120 { compatible = "fsl,ucc-mdio"; reg = <0x2120 0x20>;
        tbi-phy@5 { device_type = "tbi-phy"; reg = <5>; }; };)"), 0) << test_log;
    EXPECT_TRUE(logged("invalid register map (should be at least 0x0038 to contain TBI address)")) << test_log;
    EXPECT_EQ(mii.word(0x154), 0xa5a5a5a5u);
}

TEST_F(FslPqMdioTest, ReadAndWriteCycles)
{
    mii.init(&model, 0xb0000, 0x1000, 0x520);
    model.add_c22(3, 0x01410e11).regs[4] = 0x01e1;
    ASSERT_EQ(probe(R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x1000>; };)"), 0);
    mii.frames.clear();
    mii.busy_reads = 5;

    EXPECT_EQ(mdiobus_read(mdio, 3, 4), 0x01e1);
    EXPECT_EQ(mii.word(0x520 + 0x08), (3u << 8) | 4);
    EXPECT_EQ(mdiobus_write(mdio, 3, 9, 0x0300), 0);
    EXPECT_EQ(model.reg(3, 9), 0x0300);
    EXPECT_EQ(mdiobus_read(mdio, 3, 9), 0x0300);
    EXPECT_EQ(mdiobus_read(mdio, 7, 2), 0xffff);  // nobody there: the bus's pull-up
    EXPECT_EQ(mii.frames, (std::vector<mii_mgmt_model::frame>{
                              {false, 3, 4, 0}, {true, 3, 9, 0x0300}, {false, 3, 9, 0}, {false, 7, 2, 0}}));
    // A read waits out "not valid" too: a PHY that never answers.
    model.faults[{3, 1}] = -EIO;
    EXPECT_EQ(mdiobus_read(mdio, 3, 1), -ETIMEDOUT);
}

TEST_F(FslPqMdioTest, StuckBusyTimesOutAfterAThousandPolls)
{
    mii.init(&model, 0xb0000, 0x1000, 0x520);
    ASSERT_EQ(probe(R"(mdio@b0000 { compatible = "fsl,etsec2-mdio"; reg = <0xb0000 0x1000>; };)"), 0);
    mii.stuck_busy = true;
    struct {
        const char* what;
        int (*run)(mii_bus* bus);
        int rc;
    } cases[] = {
        {"read", [](mii_bus* b) { return mdiobus_read(b, 1, 2); }, -ETIMEDOUT},
        {"write", [](mii_bus* b) { return mdiobus_write(b, 1, 0, 0x8000); }, -ETIMEDOUT},
        {"reset", [](mii_bus* b) { return b->reset(b); }, -EBUSY},
    };
    for (const auto& c : cases) {
        mii.indicator_reads = 0;
        EXPECT_EQ(c.run(mdio), c.rc) << c.what;
        EXPECT_EQ(mii.indicator_reads, 1000u) << c.what;
    }
    EXPECT_TRUE(logged("timeout waiting for MII bus")) << test_log;
    // Busy for the last poll but one still succeeds.
    mii.stuck_busy = false;
    mii.busy_reads = 999;
    mii.indicator_reads = 0;
    EXPECT_EQ(mdiobus_write(mdio, 1, 0, 0x8000), 0);
    EXPECT_EQ(mii.indicator_reads, 1000u);
}

TEST_F(FslPqMdioTest, QeMiiMasterIsChosenOnceByTheControllerHoldingTheBlock)
{
    alignas(4) static u8 qe_regs[0x1000];
    memset(qe_regs, 0, sizeof(qe_regs));
    auto mux = [] { return (__builtin_bswap32(*reinterpret_cast<u32*>(qe_regs + QE_CMXGCR)) >> 12) & 7; };
    const std::string uccs = R"(
        ucc@2000 { compatible = "ucc_geth"; reg = <0x2000 0x200>; cell-index = <2>; };
        ucc@3000 { compatible = "ucc_geth"; reg = <0x3000 0x200>; device-id = <4>; };
        ucc@4000 { compatible = "ucc_geth"; };
    )";
    // Before the QE is mapped nothing is chosen, and the next probe still may.
    mii.init(&model, 0x3000, 0x1000, 0x120);
    ASSERT_EQ(probe(uccs + R"(mdio@3120 { compatible = "fsl,ucc-mdio"; reg = <0x3120 0x38>; };)"), 0) << test_log;
    EXPECT_EQ(fsl_pq_mdio_driver.remove(pdev), 0);
    mdio = nullptr;
    platform_device_unregister(pdev);
    pdev = nullptr;
    dt_test::reset_live_tree();

    qe_immr = qe_regs;
    ASSERT_EQ(probe(uccs + R"(mdio@3120 { compatible = "fsl,ucc-mdio"; reg = <0x3120 0x38>; };)"), 0) << test_log;
    EXPECT_EQ(mux(), 3u);  // device-id 4: UCC 3
    EXPECT_EQ(fsl_pq_mdio_driver.remove(pdev), 0);
    mdio = nullptr;
    platform_device_unregister(pdev);
    pdev = nullptr;
    dt_test::reset_live_tree();

    // A second QE bus, inside the other controller: the master stays.
    mii.~mii_mgmt_model();
    new (&mii) mii_mgmt_model();
    mii.init(&model, 0x2000, 0x1000, 0x120);
    ASSERT_EQ(probe(uccs + R"(mdio@2120 { compatible = "fsl,ucc-mdio"; reg = <0x2120 0x38>; };)"), 0) << test_log;
    EXPECT_EQ(mux(), 3u);
}

}  // namespace
