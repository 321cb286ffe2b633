// The SoC I2C controller of the MPC52xx/512x/83xx/85xx family ("mpc-i2c"): its registers,
// the per-controller record, and the driver's entry points, for the driver and its tests.
#pragma once

#include <varnu/i2c.h>
#include <varnu/interrupt.h>
#include <varnu/io.h>
#include <varnu/platform_device.h>
#include <varnu/wait.h>

namespace varnu {

// 8-bit registers at a 4-byte stride from the first "reg" region.
constexpr unsigned MPC_I2C_FDR = 0x04;
constexpr unsigned MPC_I2C_CR = 0x08;
constexpr unsigned MPC_I2C_SR = 0x0c;
constexpr unsigned MPC_I2C_DR = 0x10;
constexpr unsigned MPC_I2C_DFSRR = 0x14;

// Control bits.
constexpr u8 CCR_MEN = 0x80;   // module enable
constexpr u8 CCR_MIEN = 0x40;  // interrupt enable
constexpr u8 CCR_MSTA = 0x20;  // master: START when it rises, STOP when it falls
constexpr u8 CCR_MTX = 0x10;   // transmit
constexpr u8 CCR_TXAK = 0x08;  // no acknowledge on the next received byte
constexpr u8 CCR_RSTA = 0x04;  // repeated START
constexpr u8 CCR_RSVD = 0x02;  // reserved; the A-004447 sequence sets it

// Status bits.
constexpr u8 CSR_MCF = 0x80;   // transfer complete
constexpr u8 CSR_MAAS = 0x40;
constexpr u8 CSR_MBB = 0x20;   // bus busy
constexpr u8 CSR_MAL = 0x10;   // arbitration lost
constexpr u8 CSR_SRW = 0x04;
constexpr u8 CSR_MIF = 0x02;   // interrupt pending
constexpr u8 CSR_RXAK = 0x01;  // no acknowledge received

struct mpc_i2c {
    device* dev;
    u8 __iomem* base;
    u32 interrupt;  // SR as the handler captured it; 0 once the waiter took it
    wait_queue_head queue;
    i2c_adapter adap;
    int irq;  // 0: polled
    u32 real_clk;
    bool has_errata_A004447;
};

extern platform_driver mpc_i2c_driver;
extern const i2c_algorithm mpc_i2c_algorithm;

[[nodiscard]] int mpc_i2c_probe(platform_device* op);
int mpc_i2c_remove(platform_device* op);
irqreturn_t mpc_i2c_isr(int irq, void* dev_id);
[[nodiscard]] int mpc_i2c_wait_byte(mpc_i2c* i2c, int timeout, bool writing);
[[nodiscard]] int mpc_i2c_xfer(i2c_adapter* adap, i2c_msg* msgs, int num);
int mpc_i2c_recover_bus(i2c_adapter* adap);

// The requested clock that leaves the divider as the boot loader set it.
constexpr u32 MPC_I2C_CLOCK_PRESERVE = ~0u;
// The 8xxx divider set-up (exposed for the tests): programs FDR and DFSRR for `clock` and sets
// i2c->real_clk.
void mpc_i2c_setup_8xxx(of_node* node, mpc_i2c* i2c, u32 clock);

}  // namespace varnu
