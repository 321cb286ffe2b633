// The SoC's Integrated Flash Controller: its register layout, the one controller record that
// the core driver publishes through fsl_ifc_ctrl_dev, and the helpers its NAND driver and
// other code use. Registers are 32-bit, big-endian unless the node says "little-endian".
#pragma once

#include <varnu/io.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct device;

// Global registers (from the global base).
constexpr u32 IFC_REVISION = 0x000;
constexpr u32 IFC_CS_PROPERTY(int n) { return 0x010 + 12 * u32(n); }
constexpr u32 IFC_CS_OPTION(int n) { return 0x130 + 12 * u32(n); }
constexpr u32 IFC_CS_OPTION_EXT(int n) { return 0x134 + 12 * u32(n); }
constexpr u32 IFC_CM_EVENT_STATUS = 0x418;
constexpr u32 IFC_CM_EVENT_ENABLE = 0x424;
constexpr u32 IFC_CM_EVENT_IRQ_ENABLE = 0x430;
constexpr u32 IFC_CM_ERATTR0 = 0x43c;
constexpr u32 IFC_ERADDR = 0x440;

constexpr u32 IFC_CS_VALID = 0x1;
constexpr u32 IFC_CS_MACHINE_MASK = 0x6;
constexpr u32 IFC_CS_MACHINE_NAND = 0x4;  // machine select 2
constexpr u32 IFC_CS_PORT_16 = 0x100;
constexpr u32 IFC_CS_BASE_MASK = 0xffff0000;
constexpr u32 IFC_OPT_ECC_ENABLE = 0x04000000;
constexpr u32 IFC_OPT_ECC_MODE_MASK = 0x30000000;
constexpr u32 IFC_OPT_PAGE_MASK = 0x00180000;
constexpr u32 IFC_OPT_PAGE_SHIFT = 19;
constexpr u32 IFC_CM_TRANSACTION_ERROR = 0x80000000;

// Runtime (NAND) registers (from the runtime base).
constexpr u32 IFC_NAND_CONFIG = 0x000;
constexpr u32 IFC_NAND_CMD_BYTES = 0x014;
constexpr u32 IFC_NAND_ROW0 = 0x03c;
constexpr u32 IFC_NAND_COL0 = 0x044;
constexpr u32 IFC_NAND_ROW3 = 0x06c;
constexpr u32 IFC_NAND_BYTE_COUNT = 0x108;
constexpr u32 IFC_NAND_INSTR0 = 0x110;
constexpr u32 IFC_NAND_INSTR1 = 0x114;
constexpr u32 IFC_NAND_CHIP_SELECT = 0x15c;
constexpr u32 IFC_NAND_SEQ_START = 0x164;
constexpr u32 IFC_NAND_EVENT_STATUS = 0x16c;
constexpr u32 IFC_NAND_EVENT_ENABLE = 0x180;
constexpr u32 IFC_NAND_EVENT_IRQ_ENABLE = 0x18c;
constexpr u32 IFC_NAND_FLASH_STATUS = 0x1e0;
constexpr u32 IFC_NAND_ECC_STATUS(int k) { return 0x1e8 + 4 * u32(k); }

constexpr u32 IFC_NAND_SRAM_INIT = 0x20000000;
constexpr u32 IFC_NAND_COL_SPARE = 0x80000000;
constexpr u32 IFC_NAND_START = 0x80000000;
constexpr u32 IFC_NAND_EVENT_COMPLETE = 0x80000000;
constexpr u32 IFC_NAND_EVENT_TIMEOUT = 0x08000000;
constexpr u32 IFC_NAND_EVENT_WP = 0x04000000;
constexpr u32 IFC_NAND_EVENT_ECC = 0x02000000;

constexpr int IFC_VERSION_1_0 = 0x01000000;
constexpr int IFC_VERSION_1_1 = 0x01010000;
constexpr int IFC_VERSION_2_0 = 0x02000000;

struct ifc_controller {
    device* dev;
    void __iomem* gregs;
    void __iomem* rregs;
    unsigned irq;
    unsigned nand_irq;
    void* nand_shared;  // the NAND driver's ifc_nand_shared, null until a chip binds
    int version;
    int banks;
    u32 nand_stat;  // the last non-zero NAND event status; 0 while an operation runs
    wait_queue_head nand_wait;
    bool little_endian;
};

// The bound controller, or null.
extern ifc_controller* fsl_ifc_ctrl_dev;

u32 fsl_ifc_reg_read(const void __iomem* addr);
void fsl_ifc_reg_write(u32 value, void __iomem* addr);
inline u32 ifc_gread(const ifc_controller* c, u32 off)
{
    return fsl_ifc_reg_read(static_cast<const u8*>(c->gregs) + off);
}
inline void ifc_gwrite(const ifc_controller* c, u32 off, u32 v)
{
    fsl_ifc_reg_write(v, static_cast<u8*>(c->gregs) + off);
}
inline u32 ifc_rread(const ifc_controller* c, u32 off)
{
    return fsl_ifc_reg_read(static_cast<const u8*>(c->rregs) + off);
}
inline void ifc_rwrite(const ifc_controller* c, u32 off, u32 v)
{
    fsl_ifc_reg_write(v, static_cast<u8*>(c->rregs) + off);
}

// The bank of a physical address: -ENODEV before the controller binds, -ENOENT for none.
int fsl_ifc_find(u64 addr_base);
inline u64 convert_ifc_address(u64 addr_base) { return addr_base & 0xffff0000; }
u32 fsl_ifc_poll_nand_events(ifc_controller* ctrl);
int fsl_ifc_nand_event_irq(int irq, void* data);
int fsl_ifc_error_irq(int irq, void* data);

struct platform_device;
struct platform_driver;
// The controller driver "fsl-ifc" (match "fsl,ifc"), registered once at start-up.
extern platform_driver ifc_platform_driver;
[[nodiscard]] int fsl_ifc_core_probe(platform_device* pdev);
int fsl_ifc_core_remove(platform_device* pdev);
[[nodiscard]] int fsl_ifc_nand_probe(platform_device* pdev);
int fsl_ifc_nand_unbind(platform_device* pdev);

}  // namespace varnu
