// The SoC I2C controller on the emulated board ("ktest.i2c", booted with an EEPROM at 0x50 of
// 256 bytes): the adapter the tree's controller registers, the tree's RTC client, SMBus
// byte-data reads and writes of the RTC, an EEPROM written and read back, and an empty address, first
// in interrupt mode and then polled, the controller re-probed from its node with the
// "interrupts" property hidden (the tree variant without it).
//
// Also the figure of `make bench` ("ktest.bench"): an SMBus byte-data read of the RTC's
// seconds register in interrupt mode, in guest instructions (-icount shift=0: one
// instruction per nanosecond).
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/i2c.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/sort.h>
#include <varnu/string.h>

#include <asm/io.h>
#include <asm/time.h>

#include "../../../drivers/i2c/busses/i2c-mpc.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr u16 EEPROM_ADDR = 0x50;
constexpr u16 EMPTY_ADDR = 0x3a;

of_node* controller_node() { return of_find_node_by_path("/soc@e0000000/i2c@3000"); }

mpc_i2c* controller()
{
    of_node* np = controller_node();
    if (!np)
        return nullptr;
    platform_device* pdev = of_find_device_by_node(np);
    of_node_put(np);
    if (!pdev)
        return nullptr;
    auto* i2c = static_cast<mpc_i2c*>(platform_get_drvdata(pdev));
    put_device(&pdev->dev);
    return i2c;
}

bool is_bcd(int v, int max) { return v >= 0 && (v & 0xf) < 10 && (v >> 4) < 10 && (v >> 4) * 10 + (v & 0xf) <= max; }

// What must hold in either mode on adapter i2c-0.
void check_bus(i2c_adapter* adap, u8 pattern)
{
    // The tree's RTC, client 0-0068: its seconds and minutes registers in BCD.
    of_node* rtc_node = of_find_node_by_path("/soc@e0000000/i2c@3000/rtc@68");
    i2c_client* rtc = rtc_node ? of_find_i2c_device_by_node(rtc_node) : nullptr;
    of_node_put(rtc_node);
    if (KTEST_EXPECT(rtc != nullptr)) {
        KTEST_EXPECT(!strcmp(dev_name(&rtc->dev), "0-0068"));
        KTEST_EXPECT(rtc->adapter == adap);
        int sec = i2c_smbus_read_byte_data(rtc, 0);
        KTEST_EXPECT(is_bcd(sec & 0x7f, 59));
        // Its battery-backed RAM (0x08-0x3f) keeps what is written.
        KTEST_EXPECT(i2c_smbus_write_byte_data(rtc, 0x08, pattern) == 0);
        KTEST_EXPECT(i2c_smbus_read_byte_data(rtc, 0x08) == pattern);
        int min = i2c_smbus_read_byte_data(rtc, 1);
        KTEST_EXPECT(is_bcd(min & 0x7f, 59));
        put_device(&rtc->dev);
    }

    // The EEPROM (the emulator's model takes a two-byte word address at every size): bytes
    // written by a plain message and by an SMBus I2C-block write, read back by a combined
    // write-then-read and one byte at a time.
    i2c_client* eeprom = i2c_new_dummy_device(adap, EEPROM_ADDR);
    if (KTEST_EXPECT(!IS_ERR(eeprom))) {
        u8 out[10] = {0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, pattern};
        i2c_msg wr = {EEPROM_ADDR, 0, sizeof(out), out};
        KTEST_EXPECT(i2c_transfer(adap, &wr, 1) == 1);
        u8 at[2] = {0x00, 0x40};
        u8 in[8] = {};
        i2c_msg rd[2] = {{EEPROM_ADDR, 0, 2, at}, {EEPROM_ADDR, I2C_MSG_READ, sizeof(in), in}};
        KTEST_EXPECT(i2c_transfer(adap, rd, 2) == 2);
        KTEST_EXPECT(!memcmp(in, out + 2, sizeof(in)));

        // Command 0x00 is the high address byte: the block lands at 0x0080.
        const u8 block[4] = {0x80, u8(pattern ^ 0xff), pattern, 0x3c};
        KTEST_EXPECT(i2c_smbus_write_i2c_block_data(eeprom, 0x00, sizeof(block), block) == 0);
        u8 at2[2] = {0x00, 0x80};
        KTEST_EXPECT(i2c_transfer_buffer_flags(eeprom, reinterpret_cast<char*>(at2), 2, 0) == 2);
        for (unsigned i = 1; i < sizeof(block); i++) {
            u8 one = 0;
            KTEST_EXPECT(i2c_transfer_buffer_flags(eeprom, reinterpret_cast<char*>(&one), 1, I2C_MSG_READ) == 1);
            KTEST_EXPECT(one == block[i]);
        }
        i2c_unregister_device(eeprom);
    }

    // Nobody answers at an empty address: the address byte is not acknowledged. (The
    // emulator's controller raises no flag for it: the answer comes after the byte's timeout.)
    // The adapter's timeout is shortened for these two: polled, each wait of the whole
    // second is a second of the processor spinning, which an emulator under load takes
    // long to run.
    i2c_client* empty = i2c_new_dummy_device(adap, EMPTY_ADDR);
    if (KTEST_EXPECT(!IS_ERR(empty))) {
        int timeout = adap->timeout;
        adap->timeout = HZ / 20 > 0 ? HZ / 20 : 1;
        KTEST_EXPECT(i2c_smbus_read_byte_data(empty, 0) == -ENXIO);
        KTEST_EXPECT(i2c_smbus_write_byte_data(empty, 0, 0) == -ENXIO);
        adap->timeout = timeout;
        i2c_unregister_device(empty);
    }
    // The controller is idle again, enabled, between transfers.
    mpc_i2c* i2c = controller();
    if (KTEST_EXPECT(i2c != nullptr))
        KTEST_EXPECT(ioread8(i2c->base + MPC_I2C_CR) == CCR_MEN);
}

void adapter_of_the_soc_controller()
{
    i2c_adapter* adap = i2c_get_adapter(0);
    if (!KTEST_EXPECT(adap != nullptr))
        return;
    KTEST_EXPECT(!strcmp(adap->name, "MPC adapter at 0xe0003000"));
    KTEST_EXPECT(!strcmp(dev_name(&adap->dev), "i2c-0"));
    KTEST_EXPECT(adap->timeout == HZ);
    mpc_i2c* i2c = controller();
    if (KTEST_EXPECT(i2c != nullptr))
        KTEST_EXPECT(&i2c->adap == adap);
    i2c_put_adapter(adap);
}

void interrupt_mode()
{
    mpc_i2c* i2c = controller();
    if (!KTEST_EXPECT(i2c != nullptr) || !KTEST_EXPECT(i2c->irq != 0))
        return;
    i2c_adapter* adap = i2c_get_adapter(0);
    if (!KTEST_EXPECT(adap != nullptr))
        return;
    check_bus(adap, 0xa5);
    i2c_put_adapter(adap);
}

// Unbinds the controller, hides or restores its "interrupts", and binds it again.
bool reprobe(bool with_interrupts)
{
    static char hidden_name[] = "interrupts-hidden-by-test";
    static char* real_name;
    of_node* np = controller_node();
    if (!np)
        return false;
    platform_device* pdev = of_find_device_by_node(np);
    bool ok = false;
    if (pdev) {
        device_release_driver(&pdev->dev);
        for (of_property* pp = np->properties; pp; pp = pp->next) {
            if (!with_interrupts && !strcmp(pp->name, "interrupts")) {
                real_name = pp->name;
                pp->name = hidden_name;
            } else if (with_interrupts && pp->name == hidden_name) {
                pp->name = real_name;
            }
        }
        ok = device_attach(&pdev->dev) == 1;
        put_device(&pdev->dev);
    }
    of_node_put(np);
    return ok;
}

void polled_mode()
{
    if (!KTEST_EXPECT(reprobe(false)))
        return;
    mpc_i2c* i2c = controller();
    if (KTEST_EXPECT(i2c != nullptr) && KTEST_EXPECT(i2c->irq == 0)) {
        i2c_adapter* adap = i2c_get_adapter(0);
        if (KTEST_EXPECT(adap != nullptr)) {
            KTEST_EXPECT(!strcmp(dev_name(&adap->dev), "i2c-0"));
            // Other bytes than the interrupt-mode round wrote, so that none is a leftover.
            check_bus(adap, 0x5a);
            i2c_put_adapter(adap);
        }
    }
    // Back to the tree as it was.
    KTEST_EXPECT(reprobe(true));
    i2c = controller();
    if (KTEST_EXPECT(i2c != nullptr))
        KTEST_EXPECT(i2c->irq != 0);
}

void rtc_seconds_read_cost()
{
    constexpr unsigned SAMPLES = 16;
    of_node* rtc_node = of_find_node_by_path("/soc@e0000000/i2c@3000/rtc@68");
    i2c_client* rtc = rtc_node ? of_find_i2c_device_by_node(rtc_node) : nullptr;
    of_node_put(rtc_node);
    mpc_i2c* i2c = controller();
    if (!KTEST_EXPECT(rtc != nullptr) || !KTEST_EXPECT(i2c != nullptr && i2c->irq != 0))
        return;
    // One read first, so that the figure is the steady one.
    KTEST_EXPECT(i2c_smbus_read_byte_data(rtc, 0) >= 0);
    u64 ns[SAMPLES];
    unsigned got = 0;
    for (unsigned n = 0; n < SAMPLES; n++) {
        u32 start = get_tbl();
        int sec = i2c_smbus_read_byte_data(rtc, 0);
        u32 end = get_tbl();
        if (!KTEST_EXPECT(sec >= 0))
            break;
        ns[got++] = tb_to_ns(end - start);
    }
    put_device(&rtc->dev);
    if (got < SAMPLES)
        return;
    // The median: a timer tick that falls into one read (some 3,000 instructions) would move a
    // mean of the sixteen by 200.
    sort(ns, SAMPLES, sizeof(ns[0]), [](const void* a, const void* b) {
        u64 x = *static_cast<const u64*>(a), y = *static_cast<const u64*>(b);
        return x < y ? -1 : x > y;
    }, nullptr);
    printk(KERN_INFO "bench: SMBus byte-data read of the RTC's seconds register through mpc-i2c in interrupt "
                     "mode: %llu instructions\n",
           (unsigned long long)((ns[SAMPLES / 2 - 1] + ns[SAMPLES / 2]) / 2));
}

}  // namespace

extern const test_case mpc_i2c_cases[] = {
    {"mpc-i2c registers i2c-0 for the SoC controller", adapter_of_the_soc_controller},
    {"mpc-i2c RTC, EEPROM and empty address in interrupt mode", interrupt_mode},
    {"mpc-i2c RTC, EEPROM and empty address polled", polled_mode},
};
extern const unsigned mpc_i2c_case_count = ARRAY_SIZE(mpc_i2c_cases);

extern const test_case mpc_i2c_bench_cases[] = {
    {"mpc-i2c RTC seconds read cost", rtc_seconds_read_cost},
};
extern const unsigned mpc_i2c_bench_case_count = ARRAY_SIZE(mpc_i2c_bench_cases);

}  // namespace varnu::ktest
