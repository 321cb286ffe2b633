// Bus recovery through GPIO lines: registration gives the generic recovery the lines' readers
// and writers, and drives SDA only when its line is an output.
#include "../gpio/gpio_fixture.h"

#include <algorithm>
#include <string>

#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/i2c.h>

using namespace varnu;
using namespace varnu::test;

namespace {

class I2cGpioRecoveryTest : public GpioTest {};

TEST_F(I2cGpioRecoveryTest, RecoveryClocksTheSclLineAndWatchesSda)
{
    struct {
        const char* what;
        unsigned sda_init;
        bool sda_driven;
    } cases[] = {
        {"SDA an output: driven along with SCL", GPIOD_REQ_DIR_SET | GPIOD_REQ_DIR_OUT | GPIOD_REQ_DIR_VAL, true},
        {"SDA an input: only watched", GPIOD_REQ_DIR_SET, false},
    };
    for (const auto& c : cases) {
        gpio_model& m = model(2);
        ASSERT_EQ(add(m), 0);
        gpio_desc* scl = gpiochip_request_own_desc(&m.chip, 0, "scl", 0, GPIOD_REQ_DIR_SET | GPIOD_REQ_DIR_OUT | GPIOD_REQ_DIR_VAL);
        gpio_desc* sda = gpiochip_request_own_desc(&m.chip, 1, "sda", 0, c.sda_init);
        ASSERT_FALSE(IS_ERR(scl)) << c.what;
        ASSERT_FALSE(IS_ERR(sda)) << c.what;
        m.input[1] = 1;  // the bus is free
        m.calls.clear();

        i2c_bus_recovery_info bri = {};
        bri.recover_bus = i2c_generic_scl_recovery;
        bri.scl_gpiod = scl;
        bri.sda_gpiod = sda;
        i2c_adapter adap{};
        adap.dev.kobj.name = "i2c-5";
        adap.bus_recovery_info = &bri;
        i2c_init_recovery(&adap);
        ASSERT_EQ(adap.bus_recovery_info, &bri) << c.what << test_log;
        EXPECT_NE(bri.get_scl, nullptr) << c.what;
        EXPECT_NE(bri.set_scl, nullptr) << c.what;
        EXPECT_NE(bri.get_sda, nullptr) << c.what;
        EXPECT_EQ(bri.set_sda != nullptr, c.sda_driven) << c.what;

        EXPECT_EQ(i2c_recover_bus(&adap), 0) << c.what;
        // One pulse on SCL: high, low, high; the output SDA followed it, the input one never moved.
        auto scl_sets = std::count_if(m.calls.begin(), m.calls.end(), [](const std::string& s) { return s.rfind("set 0=", 0) == 0; });
        EXPECT_EQ(scl_sets, 3) << c.what;
        EXPECT_EQ(m.level[0], 1) << c.what << ": SCL released";
        bool sda_moved = std::find(m.calls.begin(), m.calls.end(), "set 1=0") != m.calls.end();
        EXPECT_EQ(sda_moved, c.sda_driven) << c.what;
        adap.dev.kobj.name = nullptr;
        gpiochip_free_own_desc(scl);
        gpiochip_free_own_desc(sda);
    }
}

}  // namespace
