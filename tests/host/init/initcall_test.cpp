// The initcall runner: results pass through, and an initcall that leaves interrupts off is
// reported and repaired.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>

#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/start.h>

using namespace varnu;

namespace {

struct InitcallTest : ::testing::Test {
    std::string log;
    std::optional<varnu::host::console_capture> capture;
    void SetUp() override
    {
        capture.emplace(&log);
        local_irq_enable();
    }
    void TearDown() override
    {
        initcall_debug = false;
        capture.reset();
    }
};

int returns_minus_five()
{
    return -5;
}

int leaves_interrupts_off()
{
    local_irq_disable();
    return 0;
}

TEST_F(InitcallTest, ResultPassesThroughQuietly)
{
    EXPECT_EQ(run_initcall(returns_minus_five), -5);
    EXPECT_EQ(log, "");
}

TEST_F(InitcallTest, InterruptsLeftOffAreWarnedAboutAndEnabled)
{
    EXPECT_EQ(run_initcall(leaves_interrupts_off), 0);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_NE(log.find("returned with disabled interrupts \n"), std::string::npos) << log;
}

TEST_F(InitcallTest, DebugPrintsCallAndDuration)
{
    initcall_debug = true;
    run_initcall(returns_minus_five);
    EXPECT_NE(log.find("calling  "), std::string::npos) << log;
    EXPECT_NE(log.find(" @ 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("returned -5 after "), std::string::npos) << log;
    EXPECT_NE(log.find(" usecs\n"), std::string::npos) << log;
}

}  // namespace
