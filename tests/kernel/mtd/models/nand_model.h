// A command-level model of one raw NAND chip, for the host tests and the test image: the bus
// sees command bytes, address cycles and data, as from a controller, and the model answers as
// the chip would.
//
// What it models, from the NAND Parts: reset; read ID at 0x00 (the configured ID bytes), 0x20
// ("ONFI") and 0x40 ("JEDEC"); the parameter page (three ONFI copies, or three JEDEC copies at
// address 0x40); large-page read (00-addr-30, change column 05-addr-E0), program (80-addr-data-10,
// change column 85), block erase (60-row-D0), status (70); get and set features (EE/EF); the
// Hynix OTP read sequence (36 / register writes / 16, then 17 04 19 and a read of page 0x21F);
// Micron on-die ECC behind feature 0x90.
//
// What it chose where the Parts leave the chip open:
// - Pages are large (at least 2048 bytes) with 5 address cycles (2 column, 3 row) or, for
//   chips with more than 16 row bits not set, 2 row cycles; the column counts bytes (8-bit bus).
// - Programming ANDs into the page: bits only clear until the block is erased. At most
//   `nop` programs a page between erases (0: unlimited); one more sets the fail bit and changes
//   nothing.
// - Factory bad blocks carry 0x00 in OOB byte 0 of their first page from the start.
// - Injection: `flip_seed` with `flips_per_read` flips that many data bits of every page read
//   (positions from a small generator seeded per read, no two in one 256-byte step unless asked);
//   `fail_program_page` / `fail_erase_block` set the fail bit for that page or block; a power
//   cut after the Nth program or erase (`cut_after`, counting both) leaves that operation torn
//   (the first half of a program lands, an erase erases the first half of the block) and the
//   chip dead afterwards (reads give 0x00, status never ready); `cut_here`, when set, may
//   choose the operation to cut as it comes.
// - Status: 0x40 ready, 0x80 not write protected, 0x01 after a failed program or erase.
#pragma once

#include <varnu/types.h>

namespace varnu::test {

struct nand_model {
    // Geometry.
    u32 pagesize;
    u32 oobsize;
    u32 pages_per_block;
    u32 blocks;
    u32 row_cycles;  // 2 or 3
    // Every row address taken modulo the chip's pages: a small chip that stands in for a
    // larger one at the same bus cost (the benchmarks' replay, nand_replay.h).
    bool wrap_rows;
    u8 id[8];
    // Parameter pages: ONFI copies (3 x 256) and JEDEC copies (3 x 512); empty when unset.
    u8 onfi[3 * 256];
    bool has_onfi;
    u8 jedec[3 * 512];
    bool has_jedec;
    // Features: four bytes at each of 256 addresses.
    u8 features[256][4];
    // Hynix OTP contents (read as page 0x21F in OTP mode).
    u8 otp[784];
    bool hynix_otp;
    // Micron on-die ECC: feature 0x90 byte 0 bit 3 turns it on; reads then report `ondie_status`.
    bool micron_ondie;
    bool ondie_always_on;
    u8 ondie_status;
    // Injection.
    u32 nop;
    u32 flip_seed;
    u32 flips_per_read;
    bool flips_once;  // flip only in the next read
    s64 fail_program_page;
    s64 fail_erase_block;
    s64 cut_after;  // programs and erases allowed before the cut; -1 never
    // Asked at each program and erase that counts against the cut, before it: true cuts the
    // power during this one.
    bool (*cut_here)(void* arg);
    void* cut_here_arg;
    bool dead;
    // Counters a test can look at.
    u32 programs;
    u32 erases;
    u32 page_reads;
    u32 resets;
    // The storage: blocks x pages x (page + OOB) bytes, and programs per page since erase.
    u8* array;
    u8* program_counts;

    // Bus state.
    u8 cmd;
    u8 addr[8];
    u32 naddr;
    u32 column;
    u32 row;
    u8 status;
    u8* reg;  // page register: page + OOB
    int data_mode;
    u32 data_pos;
    bool otp_mode;
    u32 hynix_stage;
    u8 hynix_reg;
};

// Sets up an erased chip; false when memory ran out.
[[nodiscard]] bool nand_model_init(nand_model* m, u32 pagesize, u32 oobsize, u32 pages_per_block, u32 blocks,
                                   const u8 id[8]);
void nand_model_release(nand_model* m);

// Fills the three ONFI copies with a valid page for the model's geometry (model name "VARNU
// SIM NAND", the given ECC bits, timing modes 0-3); `page` (256 bytes) receives the page when
// the test wants to change it and recompute the CRC with nand_model_onfi_crc.
void nand_model_make_onfi(nand_model* m, u8 ecc_bits);
void nand_model_onfi_crc(u8* page);

// The bus.
void nand_model_cmd(nand_model* m, u8 cmd);
void nand_model_addr(nand_model* m, u8 cycle);
void nand_model_read(nand_model* m, u8* buf, u32 len);
void nand_model_write(nand_model* m, const u8* buf, u32 len);
bool nand_model_ready(const nand_model* m);

// Direct access for tests: a page's bytes (page + OOB) and marking a block factory-bad.
u8* nand_model_page(nand_model* m, u32 page);
void nand_model_mark_bad(nand_model* m, u32 block);

}  // namespace varnu::test
