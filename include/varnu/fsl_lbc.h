// The SoC's enhanced local bus controller: its register layout, the one controller record the
// driver publishes through fsl_lbc_ctrl_dev, and the helpers drivers of devices on the local bus
// use to find the chip-select bank of an address and to run a user-programmable machine's
// pattern. Registers are 32-bit big-endian.
#pragma once

#include <varnu/io.h>
#include <varnu/irqreturn.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct device;
struct platform_device;
struct platform_driver;

constexpr int LBC_BANKS = 12;
constexpr u32 LBC_BR(int n) { return 0x00 + 8 * u32(n); }
constexpr u32 LBC_OR(int n) { return 0x04 + 8 * u32(n); }
constexpr u32 LBC_MAR = 0x68;
constexpr u32 LBC_MAMR = 0x70;
constexpr u32 LBC_MBMR = 0x74;
constexpr u32 LBC_MCMR = 0x78;
constexpr u32 LBC_LTESR = 0xb0;
constexpr u32 LBC_LTEDR = 0xb4;
constexpr u32 LBC_LTEIR = 0xb8;
constexpr u32 LBC_LTEATR = 0xbc;
constexpr u32 LBC_LTEAR = 0xc0;
constexpr u32 LBC_LTECCR = 0xc4;
constexpr u32 LBC_LBCR = 0xd0;

// BRn fields.
constexpr u32 BR_BA = 0xffff8000;
constexpr u32 BR_PS = 0x00001800;
constexpr u32 BR_PS_8 = 0x00000800;
constexpr u32 BR_PS_16 = 0x00001000;
constexpr u32 BR_PS_32 = 0x00001800;
constexpr u32 BR_MSEL = 0x000000e0;
constexpr u32 BR_MS_GPCM = 0x00000000;
constexpr u32 BR_MS_UPMA = 0x00000080;
constexpr u32 BR_MS_UPMB = 0x000000a0;
constexpr u32 BR_MS_UPMC = 0x000000c0;
constexpr u32 BR_V = 0x00000001;
// ORn: the address mask.
constexpr u32 OR_AM = 0xffff8000;

// LTESR events.
constexpr u32 LTESR_BM = 0x80000000;
constexpr u32 LTESR_FCT = 0x40000000;
constexpr u32 LTESR_PAR = 0x20000000;
constexpr u32 LTESR_WP = 0x04000000;
constexpr u32 LTESR_ATMW = 0x00800000;
constexpr u32 LTESR_ATMR = 0x00400000;
constexpr u32 LTESR_CS = 0x00080000;
constexpr u32 LTESR_UPM = 0x00000002;
constexpr u32 LTESR_CC = 0x00000001;
constexpr u32 LTESR_MASK = 0xe4c80003;

// LBCR: bus monitor timeout (bits 8-15) and its prescale (bits 0-3).
constexpr u32 LBCR_BMT = 0x0000ff00;
constexpr u32 LBCR_BMTPS = 0x0000000f;

struct lbc_controller {
    device* dev;
    void __iomem* regs;
    int irq[2];  // main, optional error (0: none)
    wait_queue_head irq_wait;  // woken on command completion, FCM time-out and parity events
    u32 status;  // the last LTESR word the interrupt saw
};

struct lbc_upm {
    void __iomem* mxmr;  // the bank's UPM mode register
    int width;  // port width in bits: 8, 16 or 32
};

// The bound controller, or null.
extern lbc_controller* fsl_lbc_ctrl_dev;

// A physical base in the BR base-address format.
constexpr u32 fsl_lbc_addr(phys_addr_t addr_base) { return u32(addr_base) & BR_BA; }
// The bank that decodes an address: 0-11, -ENOENT for none, -ENODEV before the driver binds.
[[nodiscard]] int fsl_lbc_find(phys_addr_t addr_base);
[[nodiscard]] int fsl_upm_find(phys_addr_t addr_base, lbc_upm* upm);
[[nodiscard]] int fsl_upm_run_pattern(lbc_upm* upm, void __iomem* io_base, u32 mar);

// The driver "fsl-lbc", registered at the subsys level.
extern platform_driver fsl_lbc_ctrl_driver;
[[nodiscard]] int lbc_driver_probe(platform_device* pdev);
irqreturn_t lbc_error_irq_handler(int irq, void* data);
int fsl_lbc_init();

}  // namespace varnu
