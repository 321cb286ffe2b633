// The 16550 early driver over a register block of ordinary memory: the divisor it programs
// for a speed and clock, and the speed it reads back from the divisor latch. The early
// console is put back on the tree's stdout UART before anything is checked.
#include <asm/udbg.h>
#include <varnu/irqflags.h>
#include <varnu/of_address.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr unsigned DLL = 0, DLM = 1, LSR = 5;
constexpr u8 LSR_THRE = 0x20;

u8 regs[8];

// Runs `step` with the early driver on `regs`. Interrupts stay masked meanwhile, and the
// transmitter reads as empty, so that a message printed in between lands in the block
// instead of waiting on it.
template <typename Step>
void on_memory_uart(Step step)
{
    irq_save_guard irq;
    memset(regs, 0, sizeof(regs));
    regs[LSR] = LSR_THRE;
    uart16550_early_init_mmio(regs, 1);
    step();
    u32 shift = 0;
    (void)of_property_read_u32(of_stdout, "reg-shift", &shift);
    uart16550_early_init_mmio(of_iomap(of_stdout, 0), 1u << shift);
}

// A speed above clock / 16 would give divisor 0, which stops the UART: the driver takes the
// fastest the clock can do, divisor 1, instead.
void divisor_for_speed_and_clock()
{
    struct {
        unsigned speed, clock;
        unsigned divisor;
        unsigned probed;
    } cases[] = {
        {115200, 400000000, 217, 115207},
        {0, 0, 12, 9600},                      // the defaults: 9600 baud, 1.8432 MHz
        {30000000, 400000000, 1, 25000000},    // above clock / 16
    };
    for (const auto& c : cases) {
        unsigned divisor = 0, probed = 0;
        on_memory_uart([&] {
            uart16550_early_setup(c.speed, c.clock);
            divisor = unsigned(regs[DLM]) << 8 | regs[DLL];
            probed = uart16550_probe_speed(c.clock ? c.clock : 1843200);
        });
        KTEST_EXPECT(divisor == c.divisor);
        KTEST_EXPECT(probed == c.probed);
    }
}

// A divisor latch that reads 0 is taken as 9600 baud.
void zero_divisor_probes_as_9600()
{
    unsigned probed = 0;
    on_memory_uart([&] { probed = uart16550_probe_speed(400000000); });
    KTEST_EXPECT(probed == 9600);
}

}  // namespace

extern const test_case udbg_cases[] = {
    {"udbg_divisor_for_speed_and_clock", divisor_for_speed_and_clock},
    {"udbg_zero_divisor_probes_as_9600", zero_divisor_probes_as_9600},
};
extern const unsigned udbg_case_count = sizeof(udbg_cases) / sizeof(udbg_cases[0]);

}  // namespace varnu::ktest
