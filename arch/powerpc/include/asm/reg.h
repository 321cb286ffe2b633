// e500 special-purpose registers and the bits the kernel uses. Shared by assembly and C++.
#pragma once

// Save/restore pairs of the four interrupt levels.
#define SPRN_SRR0 26
#define SPRN_SRR1 27
// An interrupt at a higher level stores its return address and MSR in its own pair, so it can
// arrive before a lower-level prolog has saved SRR0 and SRR1. A fault taken inside the higher
// handler can still overwrite the lower pairs, which is why level_save_area has room for them.
#define SPRN_CSRR0 58
#define SPRN_CSRR1 59
#define SPRN_DSRR0 574
#define SPRN_DSRR1 575
#define SPRN_MCSRR0 570
#define SPRN_MCSRR1 571
#define SPRN_MCSR 572

#define SPRN_DEAR 61
#define SPRN_ESR 62
#define SPRN_IVPR 63
#define SPRN_PID 48
#define SPRN_PID1 633
#define SPRN_PID2 634
#define SPRN_DEC 22
#define SPRN_TSR 336
#define SPRN_TCR 340
#define SPRN_DBSR 304
#define SPRN_DBCR0 308
#define SPRN_PVR 287
#define SPRN_SVR 1023
#define SPRN_SPEFSCR 512

#define SPRN_SPRG0 272
#define SPRN_SPRG1 273
#define SPRN_SPRG2 274
#define SPRN_SPRG3 275
#define SPRN_SPRG9 605

// A vector's address joins the upper half of IVPR with the offset in its IVOR. The SPR numbers are
// not contiguous: IVOR15 is 415, but IVOR32 is 528.
#define SPRN_IVOR0 400
#define SPRN_IVOR1 401
#define SPRN_IVOR2 402
#define SPRN_IVOR3 403
#define SPRN_IVOR4 404
#define SPRN_IVOR5 405
#define SPRN_IVOR6 406
#define SPRN_IVOR7 407
#define SPRN_IVOR8 408
#define SPRN_IVOR9 409
#define SPRN_IVOR10 410
#define SPRN_IVOR11 411
#define SPRN_IVOR12 412
#define SPRN_IVOR13 413
#define SPRN_IVOR14 414
#define SPRN_IVOR15 415
#define SPRN_IVOR32 528
#define SPRN_IVOR33 529
#define SPRN_IVOR34 530
#define SPRN_IVOR35 531

// TLB instructions and TLB misses pass their operands through these registers, so a handler that
// interrupts a TLB update must put them back; level_save_area keeps MAS0 to MAS3 and MAS6.
#define SPRN_MAS0 624
#define SPRN_MAS1 625
#define SPRN_MAS2 626
#define SPRN_MAS3 627
#define SPRN_MAS4 628
#define SPRN_MAS6 630
#define SPRN_MAS7 944
#define SPRN_MMUCSR0 1012
#define SPRN_MMUCFG 1015
#define SPRN_TLB0CFG 688
#define SPRN_TLB1CFG 689
#define SPRN_TLB1PS 345

#define SPRN_HID0 1008
#define SPRN_HID1 1009
#define SPRN_L1CSR0 1010
#define SPRN_L1CSR1 1011
#define SPRN_L1CFG0 515
#define SPRN_BUCSR 1013

// Machine state.
#define MSR_SPE 0x02000000
#define MSR_WE 0x00040000
#define MSR_CE 0x00020000
#define MSR_EE 0x00008000
#define MSR_PR 0x00004000
#define MSR_FP 0x00002000
#define MSR_ME 0x00001000
#define MSR_DE 0x00000200
#define MSR_IS 0x00000020
#define MSR_DS 0x00000010
#define MSR_RI 0x00000002  // software "recoverable" bit
#define MSR_LE 0x00000001

// EE is clear, so external interrupts stay masked; SPE is clear too, so an SPE instruction traps.
#define MSR_KERNEL 0x00021002        // CE | ME | RI
#define MSR_KERNEL_IRQ 0x00029002    // MSR_KERNEL | EE
#define MSR_LEVEL_HANDLER 0x00000002 // RI only: level handlers run with everything masked

// Exception syndrome.
#define ESR_PIL 0x08000000  // illegal instruction
#define ESR_PPR 0x04000000  // privileged instruction
#define ESR_PTR 0x02000000  // trap instruction
#define ESR_FP 0x01000000
#define ESR_ST 0x00800000   // the access was a store
#define ESR_DLK 0x00200000  // data cache locking
#define ESR_ILK 0x00100000  // instruction cache locking
#define ESR_PUO 0x00040000  // unimplemented operation

#define DBCR0_IDM 0x40000000
#define DBCR0_RST_CHIP 0x20000000
#define DBSR_IC 0x08000000
#define DBSR_BT 0x04000000
#define TSR_DIS 0x08000000
#define BUCSR_INIT 0x01400201  // invalidate the BTB; keep prediction, link stack, segment cache

// MMU assist registers.
#define MAS0_TLBSEL1 0x10000000
// Entry 5 of TLB1 is selected by MAS0_TLBSEL1 | (5 << 16), which is 0x10050000.
#define MAS0_ESEL_SHIFT 16
#define MAS0_ESEL_MASK 0x0fff0000
#define MAS1_VALID 0x80000000
#define MAS1_IPROT 0x40000000
// A TID of 0 matches whatever the PID registers hold.
#define MAS1_TID_MASK 0x3fff0000
#define MAS1_TS 0x00001000
// The page size is 4 to the power TSIZE, in KB: 1 gives 4 KB, and 8 gives 65536 KB, or 64 MB.
#define MAS1_TSIZE_MASK 0x00000f00
#define MAS1_TSIZE_SHIFT 8
#define MAS1_TSIZE_4K 0x00000100
#define MAS1_TSIZE_64M 0x00000800
#define MAS2_WIMGE_MASK 0x0000001f
#define MAS3_SX 0x10
#define MAS3_SW 0x04
#define MAS3_SR 0x01
// SX | SW | SR: 0x10 + 0x04 + 0x01, with no user permission.
#define MAS3_SUPER_RWX 0x15
#define MAS4_DEFAULT 0x00000100
#define MMUCSR0_FLASH_ALL 0x66
#define MMUCFG_MAVN 0x3
#define MMUCFG_NPIDS_MASK 0x00007c00
#define MMUCFG_NPIDS_SHIFT 11
#define TLBCFG_NENTRY_MASK 0x00000fff

#define L1CSR0_CPE 0x00010000
#define L1CSR0_CLFC 0x00000100
#define L1CSR0_DCFI 0x00000002
#define L1CSR0_DCE 0x00000001
#define L1CSR1_CPE 0x00010000
#define L1CSR1_ICLFR 0x00000100
#define L1CSR1_ICFI 0x00000002
#define L1CSR1_ICE 0x00000001
#define HID0_DOZE 0x00800000
#define HID0_NAP 0x00400000
#define HID0_SLEEP 0x00200000
#define HID0_DCFA 0x00000040
#define HID1_RFXE 0x00020000

#ifndef __ASSEMBLY__
#include <varnu/types.h>

namespace varnu {

// The SPR number is encoded in the instruction, so rn must be a compile-time constant. Volatile
// keeps repeated reads from being merged, since a register such as DEC changes by itself.
#define mfspr(rn)                                                  \
    ({                                                             \
        unsigned long __v;                                         \
        __asm__ __volatile__("mfspr %0, %1" : "=r"(__v) : "i"(rn)); \
        __v;                                                       \
    })
// The memory clobber stops the compiler from moving memory accesses across the write. It does not
// synchronise the core: where the next instructions depend on the new value, follow it with
// isync().
#define mtspr(rn, v) __asm__ __volatile__("mtspr %0, %1" ::"i"(rn), "r"((unsigned long)(v)) : "memory")

inline unsigned long mfmsr()
{
    unsigned long v;
    __asm__ __volatile__("mfmsr %0" : "=r"(v));
    return v;
}

// Replaces the whole MSR, so changing one bit means starting from mfmsr(). The clobber keeps the
// compiler from moving memory accesses out of a region that runs with interrupts masked.
inline void mtmsr(unsigned long v)
{
    __asm__ __volatile__("mtmsr %0" ::"r"(v) : "memory");
}

// Later instructions are fetched again in the context set by earlier ones; it does not wait for
// earlier stores to reach memory, as sync() does.
inline void isync()
{
    __asm__ __volatile__("isync" ::: "memory");
}

inline void sync()
{
    __asm__ __volatile__("sync" ::: "memory");
}

}  // namespace varnu
#endif
