// The register file of a 16550-compatible UART: register indexes (before the port's register
// shift is applied) and the bits of each register, under the chip's published register names.
// Several indexes name two registers: which one a read or write reaches depends on the
// direction and on LCR (DLAB selects the divisor latch, 0xBF the enhanced bank, 0xE0 the
// NatSemi bank).
#pragma once

#include <varnu/types.h>

namespace varnu::uart {

// ---- register indexes ----
constexpr unsigned RBR = 0;  // read: receive buffer
constexpr unsigned THR = 0;  // write: transmit holding
constexpr unsigned DLL = 0;  // DLAB set: divisor latch, low byte
constexpr unsigned IER = 1;
constexpr unsigned DLM = 1;  // DLAB set: divisor latch, high byte
constexpr unsigned IIR = 2;  // read
constexpr unsigned FCR = 2;  // write
constexpr unsigned EFR = 2;  // LCR 0xBF: enhanced features
constexpr unsigned LCR = 3;
constexpr unsigned MCR = 4;
constexpr unsigned LSR = 5;
constexpr unsigned MSR = 6;
constexpr unsigned SCR = 7;
// 16C950: the indexed control registers are reached by writing the index to SCR and the
// value to ICR (write-only, at LSR's index); ACR bit 0x40 makes ICR readable there.
constexpr unsigned ICR = 5;
// XR16850 in the enhanced bank: FIFO control and the trigger register.
constexpr unsigned FCTR = 1;
constexpr unsigned TRG = 0;
// Sleep/EFR shadow of chips whose EFR sits at register 9.
constexpr unsigned XR_EFR = 9;
// Nuvoton: receive time-out register (SCR's slot).
constexpr unsigned NPCM_TOR = 7;
// Altera: transmit FIFO low-water control.
constexpr unsigned ALTR_AFR = 0x40;
constexpr unsigned ALTR_TX_LOW = 0x41;
// TI DA8xx: power and emulation management.
constexpr unsigned DA830_PWREMU = 0x0C;
constexpr u32 DA830_PWREMU_ENABLE = 0x6001;

// Indexes of the 16C950's indexed registers.
constexpr u8 IDX_ACR = 0x00;
constexpr u8 IDX_ID1 = 0x08;
constexpr u8 IDX_ID2 = 0x09;
constexpr u8 IDX_ID3 = 0x0A;
constexpr u8 IDX_REV = 0x0B;
constexpr u8 IDX_CSR = 0x0C;

// ---- IER ----
constexpr u8 IER_RDI = 0x01;    // received data available
constexpr u8 IER_THRI = 0x02;   // transmit holding register empty
constexpr u8 IER_RLSI = 0x04;   // receiver line status
constexpr u8 IER_MSI = 0x08;    // modem status
constexpr u8 IER_RTOIE = 0x10;  // receive time-out (XScale)
constexpr u8 IER_SLEEP = 0x10;  // sleep mode (chips with the sleep capability)
constexpr u8 IER_UUE = 0x40;    // UART unit enable (XScale)
constexpr u8 IER_RX = IER_RDI | IER_RLSI;

// ---- IIR ----
constexpr u8 IIR_NO_INT = 0x01;
constexpr u8 IIR_ID = 0x3F;     // interrupt identification (bits 0-5)
constexpr u8 IIR_MSI = 0x00;
constexpr u8 IIR_THRI = 0x02;
constexpr u8 IIR_RDI = 0x04;
constexpr u8 IIR_RLSI = 0x06;
constexpr u8 IIR_RX_TIMEOUT = 0x0C;
constexpr u8 IIR_FIFO_BITS = 0xC0;  // FIFO state (bits 6-7)
constexpr u8 IIR_64BYTE = 0x20;     // 64-byte FIFO mode reported

// ---- FCR ----
constexpr u8 FCR_ENABLE = 0x01;
constexpr u8 FCR_CLEAR_RX = 0x02;
constexpr u8 FCR_CLEAR_TX = 0x04;
constexpr u8 FCR_DMA = 0x08;
constexpr u8 FCR_64BYTE = 0x20;
constexpr u8 FCR_TRIGGER = 0xC0;
constexpr u8 FCR_TRIGGER_SHIFT = 6;

// ---- LCR ----
constexpr u8 LCR_WORD_LENGTH = 0x03;  // 0-3: 5-8 data bits
constexpr u8 LCR_WLEN8 = 0x03;
constexpr u8 LCR_STOP2 = 0x04;
constexpr u8 LCR_PARITY = 0x08;
constexpr u8 LCR_EVEN = 0x10;
constexpr u8 LCR_STICK = 0x20;
constexpr u8 LCR_BREAK = 0x40;
constexpr u8 LCR_DLAB = 0x80;
constexpr u8 LCR_EFR_BANK = 0xBF;
constexpr u8 LCR_NATSEMI_BANK = 0xE0;

// ---- MCR ----
constexpr u8 MCR_DTR = 0x01;
constexpr u8 MCR_RTS = 0x02;
constexpr u8 MCR_OUT1 = 0x04;
constexpr u8 MCR_OUT2 = 0x08;
constexpr u8 MCR_LOOP = 0x10;
constexpr u8 MCR_AFE = 0x20;

// ---- LSR ----
constexpr u8 LSR_DR = 0x01;    // data ready
constexpr u8 LSR_OE = 0x02;    // overrun
constexpr u8 LSR_PE = 0x04;    // parity error
constexpr u8 LSR_FE = 0x08;    // framing error
constexpr u8 LSR_BI = 0x10;    // break
constexpr u8 LSR_THRE = 0x20;  // transmit holding register empty
constexpr u8 LSR_TEMT = 0x40;  // transmitter empty
constexpr u8 LSR_FIFOE = 0x80; // error in the receive FIFO
constexpr u8 LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;  // saved for the receive path
constexpr u8 LSR_BOTH_EMPTY = LSR_THRE | LSR_TEMT;

// ---- MSR ----
constexpr u8 MSR_DCTS = 0x01;
constexpr u8 MSR_DDSR = 0x02;
constexpr u8 MSR_TERI = 0x04;
constexpr u8 MSR_DDCD = 0x08;
constexpr u8 MSR_CTS = 0x10;
constexpr u8 MSR_DSR = 0x20;
constexpr u8 MSR_RNG = 0x40;  // ring indicator (MSR_RI is the processor's machine-state bit)
constexpr u8 MSR_DCD = 0x80;
constexpr u8 MSR_DELTAS = 0x0F;  // saved for the modem-status routine

// ---- EFR (LCR 0xBF) ----
constexpr u8 EFR_ENHANCED = 0x10;
constexpr u8 EFR_CTS = 0x80;  // automatic CTS flow control
constexpr u8 EFR_ST16650_PROBE = 0xA8;

// ---- 16C950 ACR ----
constexpr u8 ACR_TX_DISABLE = 0x02;
constexpr u8 ACR_ICR_READ = 0x40;

// ---- NatSemi bank (LCR 0xE0) register 4 ----
constexpr u8 NATSEMI_MODE_MASK = 0x30;
constexpr u8 NATSEMI_MODE_UART = 0x10;
constexpr u8 NATSEMI_KEEP = 0x4F;
constexpr unsigned NATSEMI_CLOCK = 921600 * 16;

}  // namespace varnu::uart
