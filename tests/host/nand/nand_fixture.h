// The NAND tests' fixture: a chip record over the command-level chip model behind the
// exec_op test controller, scanned as a controller driver would, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>

#include <memory>
#include <string>

#include <varnu/mtd/mtd.h>
#include <varnu/mtd/rawnand.h>
#include <varnu/string.h>

#include "../../kernel/mtd/models/nand_model.h"
#include "../../kernel/mtd/models/nand_model_ctrl.h"

namespace varnu::test {

// An 8 MiB SLC chip: 2048-byte pages, 64 OOB bytes, 64 pages a block, 64 blocks, found by
// device ID 0x01 in this table and decoded from ID byte 3 (0x15).
inline const nand_id_entry sim_ids[] = {
    {"SIM 8MiB 3,3V 8-bit", {0, 0x01}, 0, 8, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
inline const u8 sim_id[8] = {0xec, 0x01, 0x00, 0x15, 0x40, 0, 0, 0};

struct sim_nand {
    nand_model model{};
    nand_chip chip{};
    nand_model_ctrl ctrl{};

    ~sim_nand() { nand_model_release(&model); }
    mtd_device* mtd() { return nand_to_mtd(&chip); }
};

struct NandTest : ::testing::Test {
    std::string log;
    std::optional<host::console_capture> capture;
    std::unique_ptr<sim_nand> sim;
    bool scanned = false;

    void SetUp() override
    {
        capture.emplace(&log, 8);
        sim = std::make_unique<sim_nand>();
        scanned = false;
    }
    void TearDown() override
    {
        if (scanned)
            nand_cleanup(&sim->chip);
        sim.reset();
        capture.reset();
    }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
    // Builds the model (2048 + 64 bytes a page, 64 pages a block) and prepares the chip record.
    void make(u32 blocks = 64, const u8* id = sim_id)
    {
        ASSERT_TRUE(nand_model_init(&sim->model, 2048, 64, 64, blocks, id));
        nand_model* targets[] = {&sim->model};
        nand_model_ctrl_init(&sim->ctrl, &sim->chip, targets, 1);
        sim->chip.ecc.mode = NAND_ECC_SOFT;
        sim->chip.ecc.algo = NAND_ECC_HAMMING;
        sim->mtd()->name = "sim";
    }
    int scan(const nand_id_entry* ids = sim_ids)
    {
        int ret = nand_scan_with_ids(&sim->chip, 1, ids);
        scanned = ret == 0;
        return ret;
    }
    static std::vector<u8> pattern(size_t n, u8 seed)
    {
        std::vector<u8> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = u8(i * 7 + seed + (i >> 8));
        return v;
    }
};

}  // namespace varnu::test
