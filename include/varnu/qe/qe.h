// The QUICC Engine's core service (drivers/soc/fsl/qe/qe.cpp) and its multi-user RAM allocator
// (drivers/soc/fsl/qe/qe_common.cpp): the register block, commands to the QE RISC, thread serial
// numbers, baud-rate generators, clock names and microcode upload.
//
// Nothing here may touch a register before qe_start has mapped the block (qe_immr non-null).
#pragma once

#include <varnu/compiler.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace varnu {

struct of_node;

// ---- the register block ----

constexpr size_t QE_IMMR_SIZE = 0x100000;

// Offsets from qe_immr; every register is big-endian, 32 bits unless named otherwise.
constexpr u32 QE_IADD = 0x000;    // instruction RAM address (auto-increment, write mode)
constexpr u32 QE_IDATA = 0x004;   // instruction RAM data
constexpr u32 QE_IREADY = 0x00c;  // instruction RAM ready
constexpr u32 QE_CECR = 0x100;    // command register
constexpr u32 QE_CECDR = 0x108;   // command data register
constexpr u32 QE_CERCR = 0x138;   // RISC configuration, 16 bits
constexpr u32 QE_CMXGCR = 0x400;  // mux general configuration
constexpr u32 QE_CMXSI1CR_L = 0x404;
constexpr u32 QE_CMXSI1CR_H = 0x408;
constexpr u32 QE_CMXSI1SYR = 0x40c;
constexpr u32 QE_CMXUCR1 = 0x410;  // CMXUCR1..4 at 4-byte steps
constexpr u32 QE_SDMR = 0x4004;
constexpr u32 QE_SDEBCR = 0x4044;
constexpr u32 qe_brgc(unsigned n) { return 0x640 + 4 * (n - 1); }  // n = 1..16
constexpr u32 qe_risc_trap(unsigned risc, unsigned j) { return 0x4100 + 0x100 * risc + 4 * j; }
constexpr u32 qe_risc_eccr(unsigned risc) { return 0x41f0 + 0x100 * risc; }
// The extended mode register of UCC n (0..7), 8 bits.
constexpr u32 qe_guemr(unsigned n)
{
    return (n % 2 ? 0x3000 : 0x2000) + 0x200 * (n / 2) + 0x90;
}

constexpr u32 QE_IADD_AUTO_WRITE = 0x80080000;
constexpr u32 QE_IREADY_READY = 0x80000000;
constexpr u32 QE_CR_FLG = 0x00010000;  // CECR busy flag
constexpr u16 QE_CERCR_CIR = 0x0800;   // shared (non-split) instruction RAM
constexpr u32 QE_SDMR_VALUE = 0x80002000;  // global mode, one channel enabled
constexpr u32 QE_SDEBCR_BA_MASK = 0x01ffffff;
constexpr u32 QE_BRGC_ENABLE = 0x00010000;
constexpr u32 QE_BRGC_DIV16 = 0x1;
constexpr unsigned QE_NUM_BRGS = 16;

// Command codes with an encoding of their own, and the USB sub-block.
constexpr u32 QE_RESET = 0x80000000;
constexpr u32 QE_ASSIGN_PAGE = 0x12;
constexpr u32 QE_ASSIGN_RISC = 0x10;
constexpr u32 QE_CR_SUBBLOCK_USB = 0x03200000;

// The mapping of the register block: null until qe_engine_reset has run.
extern u8 __iomem* qe_immr;
// Serialises read-modify-write of CMXGCR.
extern spinlock cmxgcr_lock;

// ---- clocks ----

// Clock numbers as the device tree names them (qe_clock_source) and as the UCC routing takes
// them: 0 none, BRG1..BRG16, CLK1..CLK24, the two sync pins, and "invalid".
enum qe_clock : int {
    QE_CLK_NONE = 0,
    QE_BRG1 = 1,
    QE_BRG16 = 16,
    QE_CLK1 = 17,
    QE_CLK24 = 40,
    QE_RSYNC_PIN = 41,
    QE_TSYNC_PIN = 42,
    QE_CLK_DUMMY = 43,
};
constexpr qe_clock qe_brg(unsigned n) { return qe_clock(QE_BRG1 - 1 + int(n)); }
constexpr qe_clock qe_clk(unsigned n) { return qe_clock(QE_CLK1 - 1 + int(n)); }

// ---- the microcode blob ----
//
// As the firmware file holds it: big-endian, no padding between fields, so the records are
// byte arrays read through the unaligned accessors.

struct qe_microcode_entry {
    char id[32];
    u8 traps[16][4];
    u8 eccr[4];
    u8 iram_offset[4];
    u8 count[4];        // 32-bit words of code
    u8 code_offset[4];  // from the blob's start; 0: no code
    u8 major;
    u8 minor;
    u8 revision;
    u8 padding;
    u8 reserved[4];
};
static_assert(sizeof(qe_microcode_entry) == 120);

struct qe_firmware_blob {
    u8 length[4];  // the whole blob, CRC word included
    u8 magic[3];
    u8 version;
    char id[62];
    u8 split;  // 0: the RISCs share one instruction RAM
    u8 count;  // microcode records, 1..4
    u8 soc_model[2];
    u8 soc_major;
    u8 soc_minor;
    u8 padding[4];
    u8 extended_modes[8];
    u8 vtraps[8][4];
    u8 reserved[4];
    qe_microcode_entry microcode[];
};
static_assert(sizeof(qe_firmware_blob) == 124);

constexpr unsigned QE_FIRMWARE_MAX_RECORDS = 4;

struct qe_firmware_details {
    char id[64];
    u32 vtraps[8];
    u64 extended_modes;
};

// ---- operations ----

// Issues a command to the QE RISC and waits up to 100 microseconds for it: 1 done, 0 when the
// busy flag did not clear.
int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input);

// A free thread serial number, or -EBUSY; and giving one back (a value not handed out changes
// nothing).
[[nodiscard]] int qe_get_snum();
void qe_put_snum(u8 snum);
unsigned qe_get_num_of_snums();
unsigned qe_get_num_of_risc();

// The BRG input clock in Hz (0 when the tree has none), and programming BRG n (1..16) for a
// rate: 0, or -EINVAL for a BRG that does not exist.
unsigned qe_get_brg_clk();
[[nodiscard]] int qe_setbrg(unsigned brg, unsigned rate, unsigned multiplier);
// A clock name of the device tree ("brg3", "CLK12", "rsync_pin", "none") as its number;
// QE_CLK_DUMMY for anything else.
qe_clock qe_clock_source(const char* source);

// Loads the microcode. The caller holds at least the blob's header and as many bytes as its
// length field says; everything else is checked before any register is written: 0, or
// -EINVAL, -EPERM, -EIO for a blob that is refused.
[[nodiscard]] int qe_upload_firmware(const qe_firmware_blob* firmware);
// What was loaded, here or by the boot loader (a "firmware" node under the QE node); null when
// nothing is known.
qe_firmware_details* qe_get_firmware_info();

// The first node compatible with "fsl,qe", else of device type "qe"; null when none.
of_node* qe_find_node();
// Maps the block (first use), rebuilds the SNUM table, resets the engine, sets up MURAM and
// the serial DMA.
void qe_engine_reset();

// ---- multi-user RAM ----
//
// Blocks are named by their offset from the start of MURAM, which is how the QE is programmed;
// an allocation's result at or above the unsigned value of -4095 is an error.

[[nodiscard]] int cpm_muram_setup();
[[nodiscard]] unsigned long cpm_muram_alloc(unsigned long size, unsigned long align);
[[nodiscard]] unsigned long cpm_muram_alloc_fixed(unsigned long offset, unsigned long size);
// The size freed; 0 when the offset was not allocated.
unsigned long cpm_muram_free(unsigned long offset);
void __iomem* cpm_muram_addr(unsigned long offset);
unsigned long cpm_muram_offset(const void __iomem* addr);
phys_addr_t cpm_muram_dma(void __iomem* addr);

}  // namespace varnu
