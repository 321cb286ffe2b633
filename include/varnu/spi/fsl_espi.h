// The SoC's enhanced SPI controller: its register block (32-bit big-endian registers) as the
// driver and the controller's test model both see it.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct platform_driver;
extern platform_driver fsl_espi_driver;  // "fsl_espi"

constexpr u32 ESPI_SPMODE = 0x00;
constexpr u32 ESPI_SPIE = 0x04;
constexpr u32 ESPI_SPIM = 0x08;
constexpr u32 ESPI_SPCOM = 0x0c;
constexpr u32 ESPI_SPITF = 0x10;
constexpr u32 ESPI_SPIRF = 0x14;
constexpr u32 ESPI_SPMODE0 = 0x20;
constexpr u32 ESPI_SPMODEx(unsigned cs) { return ESPI_SPMODE0 + 4 * cs; }

constexpr unsigned ESPI_FIFO_SIZE = 32;
// One transaction's length field holds length - 1 in 16 bits.
constexpr u32 ESPI_MAX_TRANSACTION = 65536;

// Mode register.
constexpr u32 SPMODE_ENABLE = 1u << 31;
constexpr u32 SPMODE_LOOP = 1u << 30;
constexpr u32 SPMODE_INIT_VAL = 0x8000040f;  // enabled; the controller's own low settings

// Event register; the mask register enables the same bits.
constexpr u32 SPIE_RXCNT(u32 events) { return (events >> 24) & 0x3f; }
constexpr u32 SPIE_TXCNT(u32 events) { return (events >> 16) & 0x3f; }
constexpr u32 SPIE_DON = 1u << 14;
constexpr u32 SPIE_RXT = 1u << 13;
constexpr u32 SPIM_DON = SPIE_DON;
constexpr u32 SPIM_RXT = SPIE_RXT;

// Command register.
constexpr u32 SPCOM_CS(u32 cs) { return cs << 30; }
constexpr u32 SPCOM_DO = 1u << 28;
constexpr u32 SPCOM_RXSKIP(u32 n) { return n << 16; }
constexpr u32 SPCOM_TRANLEN(u32 len_minus_1) { return len_minus_1 & 0xffff; }

// Chip-select mode registers.
constexpr u32 CSMODE_CI_INACTIVEHIGH = 1u << 31;  // clock polarity
constexpr u32 CSMODE_CP_BEGIN_EDGECLK = 1u << 30; // clock phase
constexpr u32 CSMODE_REV = 1u << 29;              // most significant bit first
constexpr u32 CSMODE_DIV16 = 1u << 28;
constexpr u32 CSMODE_PM(u32 pm) { return (pm & 0xf) << 24; }
constexpr u32 CSMODE_PM_MASK = 0xfu << 24;
constexpr u32 CSMODE_POL_1 = 1u << 20;
constexpr u32 CSMODE_LEN(u32 bits_minus_1) { return (bits_minus_1 & 0xf) << 16; }
constexpr u32 CSMODE_LEN_MASK = 0xfu << 16;
constexpr u32 CSMODE_BEF(u32 n) { return n << 12; }
constexpr u32 CSMODE_AFT(u32 n) { return n << 8; }
constexpr u32 CSMODE_CG(u32 n) { return (n & 0x1f) << 3; }
constexpr u32 CSMODE_INIT_VAL = CSMODE_POL_1 | CSMODE_BEF(0) | CSMODE_AFT(0) | CSMODE_CG(1);
static_assert(CSMODE_INIT_VAL == 0x00100008);

}  // namespace varnu
