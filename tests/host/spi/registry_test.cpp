// The registry: bus numbers from aliases and the free map, refused registrations that give
// their number back, devices from tree children (each child's faults stay its own), the
// per-device setup rules, chip-select driving, matching and the device files.
#include "spi_fixture.h"

#include <varnu/cdev.h>
#include <varnu/gpio/legacy.h>

#include "../gpio/gpio_model.h"

namespace spitest {
namespace {

using RegistryTest = SpiTest;

// Only spi@0 and spi@2 carry an alias, so the highest aliased number is 2 and automatic numbers
// start at 3. spi@9 is the node without an alias: the 9 in its name plays no part in the
// numbering.
constexpr const char* ALIASED_TREE = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    aliases {
        spi0 = &s0;
        spi2 = &s2;
    };
    s0: spi@0 { compatible = "test,spi"; };
    s2: spi@2 { compatible = "test,spi"; };
    spi@9 { compatible = "test,spi"; };
};
)";

TEST_F(RegistryTest, BusNumbersComeFromAliasesThenAboveTheHighestAlias)
{
    // The tree has to be live before the nodes are looked up by path and before registration reads
    // the aliases. load_tree also sets the flag that makes TearDown reset the tree, so the aliases
    // do not leak into later cases.
    load_tree(ALIASED_TREE);
    body([&] {
        model_ctlr& plain = model();
        plain.ctlr->dev.of_node = of_find_node_by_path("/spi@9");
        model_ctlr& aliased = model();
        aliased.ctlr->dev.of_node = of_find_node_by_path("/spi@2");
        model_ctlr& second = model();
        // The order of the three registrations matters. The controller without an alias goes
        // first, while nothing holds number 2 yet, and must still skip it; the last one, with no
        // node at all, then takes the next free number after 3.
        ASSERT_EQ(add(plain.ctlr), 0);
        ASSERT_EQ(add(aliased.ctlr), 0);
        ASSERT_EQ(add(second.ctlr), 0);
        EXPECT_EQ(plain.ctlr->bus_num, 3) << "one above spi2, spi0 and spi2 stay reserved for their nodes";
        EXPECT_EQ(aliased.ctlr->bus_num, 2);
        EXPECT_EQ(second.ctlr->bus_num, 4);
        EXPECT_STREQ(dev_name(&second.ctlr->dev), "spi4");

        // The lookup hands back a counted reference, which is dropped below. The registration
        // keeps its own, so the controller stays usable until TearDown. An unknown number gives
        // null, with nothing to put.
        spi_controller* found = spi_busnum_to_master(2);
        EXPECT_EQ(found, aliased.ctlr);
        spi_controller_put(found);
        EXPECT_EQ(spi_busnum_to_master(7), nullptr);
    });
}

TEST_F(RegistryTest, AFixedNumberInUseIsBusyAndARefusedControllerGivesItsNumberBack)
{
    body([&] {
        model_ctlr& first = model();
        first.ctlr->bus_num = 5;
        ASSERT_EQ(add(first.ctlr), 0);
        model_ctlr& clash = model();
        clash.ctlr->bus_num = 5;
        EXPECT_EQ(add(clash.ctlr), -EBUSY);
        EXPECT_NE(console.find("couldn't get idr"), std::string::npos);
        // add() records only controllers that registered, so TearDown knows nothing of a refused
        // one. The reference from spi_alloc_master is still the case's own and is dropped by hand
        // here and for the other refusals below.
        spi_controller_put(clash.ctlr);

        // Refused after the number was taken: the next automatic number is the same one.
        model_ctlr& no_cs = model();
        // Without a chip select the registration fails, but only after an automatic number has
        // been assigned, which is why bus_num can be read afterwards.
        no_cs.ctlr->num_chipselect = 0;
        EXPECT_EQ(add(no_cs.ctlr), -EINVAL);
        // Read before the put, which may free the controller. If the failed registration had kept
        // the number, the next controller would get a higher one and the comparison below would
        // fail.
        int freed = no_cs.ctlr->bus_num;
        spi_controller_put(no_cs.ctlr);
        model_ctlr& next = model();
        ASSERT_EQ(add(next.ctlr), 0);
        EXPECT_EQ(next.ctlr->bus_num, freed);

        // Refused before any number: no parent, no way to move data.
        model_ctlr& orphan = model();
        orphan.ctlr->dev.parent = nullptr;
        EXPECT_EQ(add(orphan.ctlr), -ENODEV);
        // The parent is taken away only for the registration attempt and put back before the last
        // reference goes, so the release sees the controller as it was allocated.
        orphan.ctlr->dev.parent = parent;
        spi_controller_put(orphan.ctlr);
        model_ctlr& mute = model();
        // The model fills in no other transfer callback, so clearing this one leaves the core
        // nothing to run a message with.
        mute.ctlr->transfer_one = nullptr;
        EXPECT_EQ(add(mute.ctlr), -EINVAL);
        spi_controller_put(mute.ctlr);
    });
}

TEST_F(RegistryTest, TreeChildrenBecomeDevicesAndABadChildDoesNotStopTheOthers)
{
    // The children are ordered so that faults sit between good ones. flash@0 takes chip select 0
    // first, noreg has no address, twin@0 asks for the select already taken, off@1 is disabled,
    // and sensor@2 comes last, so it exists only if the walk went on past all of them.
    load_tree(R"(
/ {
    gpio: gpio-controller@1 { gpio-controller; #gpio-cells = <2>; };
    spi@0 {
        compatible = "test,spi";
        #address-cells = <1>;
        #size-cells = <0>;
        cs-gpios = <&gpio 1 0>, <&gpio 2 0>, <&gpio 3 0>;
        flash@0 {
            compatible = "vendor,flash";
            reg = <0>;
            spi-max-frequency = <20000000>;
            spi-cpha;
            spi-tx-bus-width = <3>;
            spi-rx-bus-width = <4>;
        };
        noreg { compatible = "vendor,noreg"; spi-max-frequency = <1000>; };
        twin@0 { compatible = "vendor,twin"; reg = <0>; spi-max-frequency = <1000>; };
        off@1 { compatible = "vendor,off"; reg = <1>; spi-max-frequency = <1000>; status = "disabled"; };
        sensor@2 { compatible = "vendor,sensor"; reg = <2>; spi-max-frequency = <5000>; spi-cs-high; };
    };
};
)");
    body([&] {
        // The controller has to offer the phase bit that flash asks for, since setup refuses a
        // device whose phase is unsupported, and quad receive, which the mode check below expects
        // to survive.
        model_ctlr& m = model(SPI_CPHA | SPI_CS_HIGH | SPI_RX_QUAD);
        // Deliberately too small: with a count of 1, sensor@2 would be out of range. The three
        // cs-gpios entries have to raise it before the children are added.
        m.ctlr->num_chipselect = 1;
        m.ctlr->dev.of_node = of_find_node_by_path("/spi@0");
        ASSERT_EQ(add(m.ctlr), 0);
        EXPECT_EQ(m.ctlr->num_chipselect, 3) << "three cs-gpios entries";
        ASSERT_NE(m.ctlr->cs_gpios, nullptr);

        // A device found by its node comes with a reference, so each successful lookup in this
        // case is paired with spi_dev_put.
        spi_device* flash = of_find_spi_device_by_node(of_find_node_by_path("/spi@0/flash@0"));
        ASSERT_NE(flash, nullptr);
        EXPECT_STREQ(dev_name(&flash->dev), "spi0.0");
        // The modalias is the compatible string without its vendor part: "vendor,flash" becomes
        // "flash".
        EXPECT_STREQ(flash->modalias, "flash");
        EXPECT_EQ(flash->mode, SPI_CPHA | SPI_RX_QUAD) << "width 3 is warned of and adds nothing";
        EXPECT_EQ(flash->max_speed_hz, 20000000u);
        EXPECT_EQ(flash->bits_per_word, 8);
        spi_dev_put(flash);
        EXPECT_NE(console.find("spi-tx-bus-width 3 not supported"), std::string::npos);

        // The populated flag marks a node that already has a device. It must be cleared when
        // creation fails, or a later attempt would pass the node over.
        of_node* noreg = of_find_node_by_path("/spi@0/noreg");
        EXPECT_EQ(of_find_spi_device_by_node(noreg), nullptr);
        EXPECT_FALSE(of_node_check_flag(noreg, OF_POPULATED)) << "a failed child can be tried again";
        EXPECT_NE(console.find("has no valid 'reg' property"), std::string::npos);
        // This message belongs to twin@0, which collides with flash on chip select 0. The device
        // found above shows that the first holder keeps the select.
        EXPECT_NE(console.find("chipselect 0 already in use"), std::string::npos);
        EXPECT_EQ(of_find_spi_device_by_node(of_find_node_by_path("/spi@0/off@1")), nullptr);

        spi_device* sensor = of_find_spi_device_by_node(of_find_node_by_path("/spi@0/sensor@2"));
        ASSERT_NE(sensor, nullptr);
        // The reg value is the index into cs-gpios, so reg 2 picks the third entry.
        EXPECT_EQ(sensor->cs_gpio, m.ctlr->cs_gpios[2]);
        spi_dev_put(sensor);

        // Unregistering gives the nodes back: a second registration makes the devices again.
        remove(m.ctlr);
        // remove() also takes the controller out of the registered list, so TearDown does not
        // unregister it a second time. The cleared flag is what lets a new registration create the
        // flash device again.
        EXPECT_FALSE(of_node_check_flag(of_find_node_by_path("/spi@0/flash@0"), OF_POPULATED));
    });
}

// One row is a controller's mode mask, a device's request and the outcome of spi_setup. Each row
// runs as a test of its own, with a fresh controller.
struct setup_case {
    const char* name;
    u32 ctlr_bits;
    u32 mode;
    int cs_gpio;
    int expect;
    // Checked on failure too: a refused setup leaves the requested mode as it was, and only a
    // dropped bit changes it.
    u32 mode_after;
    // Text that must appear on the console, or null when the row makes no claim about messages.
    const char* message;
};

// Unsupported bits fall into two groups. Extra data lines are only an optimisation, so they are
// cleared with a warning: CPHA and TX_QUAD against a controller with CPHA leaves CPHA and returns
// 0. Phase or polarity of the select change what the device sees, so they fail. The number in the
// messages is the mask of unsupported bits in hexadecimal.
const setup_case setup_cases[] = {
    {"dual and quad transmit", SPI_TX_DUAL | SPI_TX_QUAD, SPI_TX_DUAL | SPI_TX_QUAD, SPI_CS_GPIO_NONE, -EINVAL,
     SPI_TX_DUAL | SPI_TX_QUAD, "can not select dual and quad at the same time"},
    {"three wires and quad receive", SPI_3WIRE | SPI_RX_QUAD, SPI_3WIRE | SPI_RX_QUAD, SPI_CS_GPIO_NONE, -EINVAL,
     SPI_3WIRE | SPI_RX_QUAD, nullptr},
    {"unsupported quad is dropped", SPI_CPHA, SPI_CPHA | SPI_TX_QUAD, SPI_CS_GPIO_NONE, 0, SPI_CPHA,
     "ignoring unsupported mode bits 200"},
    {"unsupported phase fails", 0, SPI_CPHA, SPI_CS_GPIO_NONE, -EINVAL, SPI_CPHA, "unsupported mode bits 1"},
    {"active high on a GPIO select", 0, SPI_CS_HIGH, 7, 0, SPI_CS_HIGH, nullptr},
    {"active high on a native select", 0, SPI_CS_HIGH, SPI_CS_GPIO_NONE, -EINVAL, SPI_CS_HIGH,
     "unsupported mode bits 4"},
    {"select per word is the core's", 0, SPI_CS_WORD, SPI_CS_GPIO_NONE, 0, SPI_CS_WORD, nullptr},
};

class SetupTest : public SpiTest, public ::testing::WithParamInterface<setup_case> {};

TEST_P(SetupTest, ModeBitsAreCheckedAgainstTheController)
{
    const setup_case& c = GetParam();
    body([&] {
        model_ctlr& m = model(c.ctlr_bits);
        ASSERT_EQ(add(m.ctlr), 0);
        // The device is allocated but not added, since adding runs setup itself and would refuse
        // the bad rows before the case could look at them. Dropping the reference at the end is
        // therefore all the cleanup it needs.
        spi_device* spi = spi_alloc_device(m.ctlr);
        ASSERT_NE(spi, nullptr);
        spi->mode = c.mode;
        spi->cs_gpio = c.cs_gpio;
        EXPECT_EQ(spi_setup(spi), c.expect);
        EXPECT_EQ(spi->mode, c.mode_after);
        if (c.message)
            EXPECT_NE(console.find(c.message), std::string::npos) << console;
        spi_dev_put(spi);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupTest, ::testing::ValuesIn(setup_cases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, and names must differ within the suite. "three
                             // wires and quad receive" becomes "three_wires_and_quad_receive"; two
                             // rows that differ only in punctuation would clash.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(RegistryTest, SetupFillsDefaultsChecksWordSizesAndDeselects)
{
    body([&] {
        model_ctlr& m = model();
        m.ctlr->max_speed_hz = 25000000;
        m.ctlr->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16);
        ASSERT_EQ(add(m.ctlr), 0);
        // The last argument asks for speed 0 in place of the helper's 1 MHz, so the controller's
        // maximum has to be filled in. Creating the device runs setup, hence the single "D" in the
        // trace.
        spi_device* spi = device_at(m.ctlr, 1, 0, 0);
        ASSERT_NE(spi, nullptr);
        EXPECT_EQ(spi->max_speed_hz, 25000000u) << "speed 0 is the controller's maximum";
        EXPECT_EQ(spi->bits_per_word, 8);
        EXPECT_EQ(m.trace, "D") << "setup leaves the device deselected";
        // 12 is in neither half of the mask, which allows 8 and 16 only. The next step uses 16, so
        // that the word-size check passes and the driver's own setup is reached and can fail.
        spi->bits_per_word = 12;
        EXPECT_EQ(spi_setup(spi), -EINVAL);
        spi->bits_per_word = 16;
        m.setup_result = -EIO;
        m.trace.clear();
        EXPECT_EQ(spi_setup(spi), -EIO);
        EXPECT_EQ(m.trace, "D") << "deselected whatever the driver's setup said";

        // Four chip selects are numbered 0 to 3, so 4 is the first one out of range.
        EXPECT_EQ(device_at(m.ctlr, 4), nullptr) << "beyond num_chipselect";
        EXPECT_NE(console.find("cs4 >= max 4"), std::string::npos);
    });
}

TEST_F(RegistryTest, TheSelectLevelFollowsPolarityAndGpioRules)
{
    // Both polarities give the same letters because the model's set_cs turns the level back into
    // "selected". For mode 0 the core passes level 0 to select, for SPI_CS_HIGH level 1, and both
    // are recorded as "S". A core that ignored the polarity would swap the letters in one pair.
    struct row {
        u32 mode;
        bool enable;
        const char* trace;  // what the native select saw
    } rows[] = {
        {0, true, "S"},
        {0, false, "D"},
        {SPI_CS_HIGH, true, "S"},
        {SPI_CS_HIGH, false, "D"},
    };
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        for (const row& r : rows) {
            spi_device* spi = spi_alloc_device(m.ctlr);
            spi->mode = r.mode;
            m.trace.clear();
            spi_set_cs(spi, r.enable);
            EXPECT_EQ(m.trace, r.trace);
            spi_dev_put(spi);
        }
        // With a GPIO select the native one is left alone unless the controller asks for both.
        m.ctlr->set_cs = [](spi_device* spi, bool level) {
            // This replacement records the bare level instead of its meaning, so the inversion
            // done by the core becomes visible.
            model_ctlr::of(spi->controller)->trace += level ? "1" : "0";
        };
        spi_device* spi = spi_alloc_device(m.ctlr);
        spi->cs_gpio = 600;  // not a valid number: the native select is used
        m.trace.clear();
        spi_set_cs(spi, true);
        EXPECT_EQ(m.trace, "0") << "active low: selected is level 0";
        spi_dev_put(spi);
    });
}

// A select on a legacy GPIO number (a "cs-gpios" entry of the old kind) is driven raw, at the
// level the select's polarity gives, and the native select is left alone unless the
// controller asks for both.
TEST_F(RegistryTest, ALegacyGpioSelectIsDrivenRawAtThePolarityLevel)
{
    body([&] {
        // The static initialiser runs once per process, so repeating the case does not initialise
        // the GPIO core twice.
        static bool started = [] {
            chrdev_init();
            return gpiolib_dev_init() == 0;
        }();
        ASSERT_TRUE(started);
        varnu::test::gpio_model gpio(8);
        ASSERT_EQ(gpiochip_register(&gpio.chip, &gpio), 0);
        // Two numberings are in use: the device names the line by its global number, base plus 3,
        // while the model's level array is indexed from the start of the chip, so the same line is
        // level[3].
        unsigned line = unsigned(gpio.chip.base) + 3;
        ASSERT_EQ(gpio_request_one(line, GPIO_REQ_INIT_HIGH, "spi-cs"), 0);

        model_ctlr& m = model();
        m.ctlr->set_cs = [](spi_device* spi, bool level) {
            model_ctlr::of(spi->controller)->trace += level ? "1" : "0";
        };
        ASSERT_EQ(add(m.ctlr), 0);
        struct row {
            u32 mode;
            u32 ctlr_flags;
            bool enable;
            int level;          // the line's level after the call
            const char* trace;  // what the native select saw
        } rows[] = {
            {0, 0, true, 0, ""},
            {0, 0, false, 1, ""},
            {SPI_CS_HIGH, 0, true, 1, ""},
            {SPI_CS_HIGH, 0, false, 0, ""},
            {0, SPI_MASTER_GPIO_SS, true, 0, "0"},
            {SPI_NO_CS, 0, true, 1, ""},  // the line is not touched
        };
        for (const row& r : rows) {
            // The starting level is chosen so that a missing write shows. Driven rows start at -1,
            // which no row expects. The SPI_NO_CS row starts at 1, because selecting an active-low
            // device would write 0, so a 1 afterwards means the line was left alone.
            gpio.level[3] = r.mode & SPI_NO_CS ? 1 : -1;
            m.ctlr->flags = r.ctlr_flags;
            spi_device* spi = spi_alloc_device(m.ctlr);
            spi->mode = r.mode;
            spi->cs_gpio = int(line);
            m.trace.clear();
            spi_set_cs(spi, r.enable);
            EXPECT_EQ(gpio.level[3], r.level) << "mode " << r.mode << " enable " << r.enable;
            EXPECT_EQ(m.trace, r.trace) << "mode " << r.mode << " enable " << r.enable;
            spi_dev_put(spi);
        }
        m.ctlr->flags = 0;
        // The line is given back before its chip is removed. Every device that named it has been
        // put by now, so the controller, which lives until TearDown, has no user of the line left.
        gpio_free(line);
        gpiochip_remove(&gpio.chip);
    });
}

// The probe callback is a plain function pointer and cannot capture, so it reaches the counter
// through the static self pointer, which must be set before the driver is registered.
struct bound_driver {
    spi_driver drv = {};
    int probes = 0;
    static inline bound_driver* self;
};

// The matching entry is second, so the search has to go past "other", and its value 7 shows in
// probe which entry was found. The empty name ends the table.
const spi_device_id model_ids[] = {{"other", 1}, {"model-dev", 7}, {"", 0}};

TEST_F(RegistryTest, DriversMatchByIdTableOrOverrideAndTheFilesShowIt)
{
    // Static storage keeps the address valid while the driver core holds it; the assignment below
    // clears what an earlier run of the case left.
    static bound_driver bd;
    bd = {};
    bound_driver::self = &bd;
    bd.drv.id_table = model_ids;
    bd.drv.driver.name = "model-drv";
    bd.drv.probe = [](spi_device* spi) {
        bound_driver::self->probes++;
        EXPECT_EQ(spi_get_device_id(spi)->driver_data, 7ul);
        return 0;
    };
    body([&] {
        // With the driver registered first, adding the device binds it at once, which is why one
        // probe is expected right after device_at.
        ASSERT_EQ(spi_register_driver(&bd.drv), 0);
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        ASSERT_NE(spi, nullptr);
        EXPECT_EQ(bd.probes, 1);
        EXPECT_EQ(spi->dev.driver, &bd.drv.driver);
        std::string dir = sysdir(&spi->dev);
        EXPECT_EQ(read(dir + "modalias"), "spi:model-dev\n");
        EXPECT_EQ(read(dir + "driver_override"), "\n");
        EXPECT_EQ(read(dir + "statistics/messages"), "0\n");
        EXPECT_EQ(read(sysdir(&m.ctlr->dev) + "statistics/bytes"), "0\n");
        EXPECT_NE(sysfs_lookup(nullptr, "class/spi_master"), nullptr);
        EXPECT_NE(sysfs_lookup(nullptr, "bus/spi/devices"), nullptr);

        // The whole write is accepted, 12 letters and a newline, but the newline is not stored:
        // the file adds one of its own when read, and a second would show in the next check.
        EXPECT_EQ(write(dir + "driver_override", "someone-else\n"), 13);
        EXPECT_EQ(read(dir + "driver_override"), "someone-else\n");
        // Writing the override does not unbind a bound device. It is released by hand so that the
        // next attach has to match again, now by the override instead of the id table.
        device_release_driver(&spi->dev);
        EXPECT_NE(device_attach(&spi->dev), 1) << "the override names another driver";
        EXPECT_EQ(spi->dev.driver, nullptr);
        // With a newline and a terminating zero, 4095 characters would not fit into a page of 4096
        // bytes when the file is read back.
        EXPECT_EQ(write(dir + "driver_override", std::string(4095, 'x')), -EINVAL);
        EXPECT_EQ(write(dir + "driver_override", "\n"), 1);
        EXPECT_EQ(spi->driver_override, nullptr) << "a bare newline clears it";
        // With the override gone the id table counts again, so the same driver binds and probe
        // runs a second time.
        EXPECT_EQ(device_attach(&spi->dev), 1);
        EXPECT_EQ(bd.probes, 2);
        // The device goes before its driver, and both go inside the body, ahead of the controller
        // that TearDown unregisters.
        spi_unregister_device(spi);
        spi_unregister_driver(&bd.drv);
    });
}

}  // namespace
}  // namespace spitest
