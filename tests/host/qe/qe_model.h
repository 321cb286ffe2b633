// A register-level model of the QUICC Engine's block behind the QE host tests and the microcode
// fuzz harness.
//
// The whole 1 MiB block is memory, held big-endian as the bus shows it, so the BRGs, the mux
// registers (CMXGCR, CMXSI1CR_L/H, CMXSI1SYR, CMXUCR1..4), the traps, the ECCRs, CERCR, the
// serial DMA registers and the UCC fast register blocks read back what was written. MURAM is
// plain memory inside the block at MURAM_OFFSET, as on the SoC. The model acts on:
// - CECR: a write with the busy flag is recorded as a command; the flag clears after
//   `busy_reads` further reads of CECR (0: at once), never while `stuck`.
// - IADD/IDATA/IREADY: with IADD's auto-increment write mode, each IDATA write lands in the
//   instruction RAM at the next word, starting at the byte address in IADD's low 16 bits (the
//   unit is not documented; the model chose bytes); IREADY's ready bit is counted.
// It counts every store to the block, so a test can tell that nothing was written. A
// controller model (ucc_geth_model.h) may take each command as it arrives.
#pragma once

#include <varnu/types.h>

#include <asm/io.h>

#include <vector>

namespace varnu::test {

struct qe_model {
    static constexpr u64 QE_BASE = 0xe0100000;
    static constexpr u32 MURAM_OFFSET = 0x10000;
    static constexpr u32 MURAM_SIZE = 0x8000;
    static constexpr u32 IRAM_WORDS = 0x4000;

    struct command {
        u32 cecr;
        u32 cecdr;
    };

    u8* regs;  // QE_IMMR_SIZE bytes
    u32 iram[IRAM_WORDS];
    u32 iram_next;  // word index of the next IDATA write
    bool iram_auto;
    u32 iready_writes;
    std::vector<u32> idata;  // every word written to IDATA, in order
    u32 stores;
    u32 busy_reads;
    u32 busy_left;
    bool stuck;
    std::vector<command> commands;
    // Called for every command as it is recorded, so a controller model can act on it.
    void (*command_hook)(void* ctx, const command& c);
    // Called after every other store, with the store's offset, for registers that do more
    // than hold what was written.
    void (*store_hook)(void* ctx, u32 offset, unsigned width);
    void* hook_ctx;
    host::mmio_window window;
};

// MURAM of the default tree: one range over the model's whole MURAM.
inline const char* const default_muram = R"(
        muram@10000 {
            #address-cells = <1>; #size-cells = <1>;
            compatible = "fsl,qe-muram", "fsl,cpm-muram";
            ranges = <0x0 0x10000 0x8000>;
            data-only@0 {
                compatible = "fsl,qe-muram-data", "fsl,cpm-muram-data";
                reg = <0x0 0x8000>;
            };
        };)";

void qe_model_init(qe_model* m);
void qe_model_release(qe_model* m);
// Register values as the kernel sees them (the memory is big-endian).
u32 qe_model_get(const qe_model* m, u32 offset);
void qe_model_set(qe_model* m, u32 offset, u32 value);
u16 qe_model_get16(const qe_model* m, u32 offset);
u8 qe_model_get8(const qe_model* m, u32 offset);

}  // namespace varnu::test
