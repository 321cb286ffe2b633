// Boot console on the SoC's first 16550 UART, polled. The boot loader has already set the
// baud rate; we only wait for the transmitter and write.
#include <varnu/printk.h>
#include <varnu/start.h>
#include <varnu/types.h>

namespace varnu {

namespace {

// The SoC register block is mapped one to one by the entry code.
constexpr uintptr_t CCSR_BASE = 0xe0000000;
constexpr uintptr_t UART0 = CCSR_BASE + 0x4500;
constexpr unsigned UART_THR = 0;
constexpr unsigned UART_LSR = 5;
constexpr u8 LSR_THRE = 0x20;

volatile u8* const uart = reinterpret_cast<volatile u8*>(UART0);

void udbg_putc(char c)
{
    while (!(uart[UART_LSR] & LSR_THRE))
        ;
    uart[UART_THR] = u8(c);
}

void udbg_write(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\n')
            udbg_putc('\r');
        udbg_putc(s[i]);
    }
}

}  // namespace

void arch_early_console_init(void* boot_tree)
{
    printk_set_early_write(udbg_write);
}

void arch_machine_restart(const char* cmd)
{
    // Global utilities: reset control register, HRESET_REQ.
    auto rstcr = reinterpret_cast<volatile u32*>(CCSR_BASE + 0xe0000 + 0xb0);
    *rstcr = 2;
    for (;;)
        ;
}

}  // namespace varnu
