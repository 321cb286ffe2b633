// Microcode upload on the QE block model: what an accepted blob writes where, and that every
// refused blob (bad header, sizes that do not add up or wrap, code outside the blob, a bad CRC)
// is refused with its message before a single register is written.
#include "qe_blob.h"
#include "qe_fixture.h"

#include <functional>

#include <varnu/errno.h>

namespace varnu::test {
namespace {

using QeFirmware = QeTest;

constexpr u32 SENTINEL = 0xdeadbeef;

blob_spec two_records()
{
    blob_spec s;
    s.id = "P1010 microcode";
    s.soc_model = 1010;
    s.soc_major = 2;
    s.soc_minor = 1;
    s.extended_modes = 0x1122334455667788;
    for (unsigned i = 0; i < 8; i++)
        s.vtraps[i] = 0x100 + i;
    blob_microcode a;
    a.id = "ucode-a";
    a.code = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    a.iram_offset = 0x100;
    a.traps[0] = 0x1000;
    a.traps[5] = 0x2000;
    a.eccr = 0xaabb;
    a.major = 1;
    a.minor = 2;
    a.revision = 3;
    blob_microcode b;  // traps and ECCR only
    b.id = "ucode-b";
    b.traps[1] = 0x3000;
    b.eccr = 0xcc;
    s.microcode = {a, b};
    return s;
}

TEST_F(QeFirmware, TheMicrocodeReachesTheInstructionRamAndTheRiscRegisters)
{
    started();
    for (unsigned risc = 0; risc < 2; risc++)
        for (unsigned j = 0; j < 16; j++)
            qe_model_set(model.get(), qe_risc_trap(risc, j), SENTINEL);
    std::vector<u8> blob = make_blob(two_records());
    ASSERT_EQ(qe_upload_firmware(as_blob(blob)), 0);

    const u32 words[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(model->iram[0x40 + i], words[i]);
    EXPECT_EQ(model->iram[0x44], 0u);
    EXPECT_EQ(model->iready_writes, 1u);  // the record without code loads nothing
    EXPECT_EQ(reg(qe_risc_trap(0, 0)), 0x1000u);
    EXPECT_EQ(reg(qe_risc_trap(0, 5)), 0x2000u);
    EXPECT_EQ(reg(qe_risc_trap(0, 1)), SENTINEL);  // zero traps are not written
    EXPECT_EQ(reg(qe_risc_trap(1, 1)), 0x3000u);
    EXPECT_EQ(reg(qe_risc_trap(1, 0)), SENTINEL);
    EXPECT_EQ(reg(qe_risc_eccr(0)), 0xaabbu);
    EXPECT_EQ(reg(qe_risc_eccr(1)), 0xccu);
    EXPECT_EQ(qe_model_get16(model.get(), QE_CERCR), QE_CERCR_CIR);

    EXPECT_TRUE(logged("qe-firmware: firmware 'P1010 microcode' for 1010 V2.1\n"));
    EXPECT_TRUE(logged("qe-firmware: uploading microcode 'ucode-a' version 1.2.3\n"));
    EXPECT_FALSE(logged("ucode-b"));
    qe_firmware_details* info = qe_get_firmware_info();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "P1010 microcode");
    EXPECT_EQ(info->extended_modes, 0x1122334455667788u);
    EXPECT_EQ(info->vtraps[7], 0x107u);
}

TEST_F(QeFirmware, ASplitInstructionRamLeavesCercrAndPlainNamesArePrintedPlainly)
{
    started();
    blob_spec s;
    s.split = 1;
    blob_microcode m;
    m.id = "plain";
    m.code = {0x5a5a5a5a};
    s.microcode = {m};
    std::vector<u8> blob = make_blob(s);
    ASSERT_EQ(qe_upload_firmware(as_blob(blob)), 0);
    EXPECT_EQ(qe_model_get16(model.get(), QE_CERCR), 0u);
    EXPECT_TRUE(logged("qe-firmware: firmware 'test microcode'\n"));
    EXPECT_TRUE(logged("qe-firmware: uploading microcode 'plain'\n"));
    EXPECT_EQ(model->iram[0], 0x5a5a5a5au);
}

TEST_F(QeFirmware, IdentifiersAreReadOnlyWithinTheirFields)
{
    started();
    blob_spec s;
    s.id = std::string(62, 'A');  // fills the field: no terminator before the split byte
    s.split = 'S';
    blob_microcode m;
    m.id = std::string(32, 'B');  // the same for a record, followed by traps that read as text
    m.traps[0] = 0x43434343;
    m.code = {1};
    s.microcode = {m};
    std::vector<u8> blob = make_blob(s);
    ASSERT_EQ(qe_upload_firmware(as_blob(blob)), 0);
    EXPECT_EQ(std::string(qe_get_firmware_info()->id), std::string(62, 'A'));
    EXPECT_TRUE(logged("firmware '" + std::string(62, 'A') + "'\n"));
    EXPECT_TRUE(logged("uploading microcode '" + std::string(32, 'B') + "'\n"));
}

TEST_F(QeFirmware, ANullBlobIsRefused)
{
    started();
    EXPECT_EQ(qe_upload_firmware(nullptr), -EINVAL);
    EXPECT_TRUE(logged("qe-firmware: invalid pointer"));
    EXPECT_EQ(model->stores, 0u);
}

TEST_F(QeFirmware, RefusedBlobsWriteNothing)
{
    const size_t rec0 = blob_record(0);
    const struct {
        const char* name;
        std::function<void(std::vector<u8>&)> edit;
        int result;
        const char* message;
    } cases[] = {
        {"bad magic", [](auto& b) { b[5] = 'X'; }, -EPERM, "not a microcode"},
        {"version 2", [](auto& b) { b[7] = 2; }, -EPERM, "unsupported version"},
        {"no records", [](auto& b) { b[BLOB_COUNT] = 0; }, -EINVAL, "invalid data"},
        {"five records", [](auto& b) { b[BLOB_COUNT] = 5; }, -EINVAL, "invalid data"},
        {"one byte longer",
         [](auto& b) {
             b.push_back(0);
             put32(b, 0, u32(b.size()));
             reseal(b);
         },
         -EPERM, "invalid length"},
        {"a length short of its records", [](auto& b) { put32(b, 0, 200); }, -EPERM, "invalid length"},
        {"a bad CRC", [](auto& b) { b[b.size() - 1] ^= 1; }, -EIO, "firmware CRC is invalid"},
        {"a code byte changed", [](auto& b) { b[blob_record(2) + 3] ^= 0x80; }, -EIO, "firmware CRC is invalid"},
        // The word count is 4 x 2^30 words more than the blob holds: in 32 bits the size adds
        // up to the length field.
        {"a word count whose size wraps",
         [rec0](auto& b) {
             put32(b, rec0 + RECORD_COUNT, get32(b, rec0 + RECORD_COUNT) + 0x40000000);
             reseal(b);
         },
         -EPERM, "invalid length"},
        // Code that starts inside the blob and runs past the CRC word.
        {"code running past the blob",
         [rec0](auto& b) {
             put32(b, rec0 + RECORD_CODE_OFFSET, u32(b.size() - 8));
             reseal(b);
         },
         -EINVAL, "invalid data"},
        {"code past the end",
         [rec0](auto& b) {
             put32(b, rec0 + RECORD_CODE_OFFSET, 0x100000);
             reseal(b);
         },
         -EINVAL, "invalid data"},
        // An offset near 2^32: in 32 bits offset + size wraps to a small number.
        {"a code offset that wraps",
         [rec0](auto& b) {
             put32(b, rec0 + RECORD_CODE_OFFSET, 0xfffffff8);
             reseal(b);
         },
         -EINVAL, "invalid data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qe_host_reset();
        cpm_muram_host_reset();
        log.clear();
        started();
        std::vector<u8> blob = make_blob(two_records());
        c.edit(blob);
        // Room past the blob so that a check which reads beyond it does not fault first.
        blob.resize(blob.size() + 64);
        EXPECT_EQ(qe_upload_firmware(as_blob(blob)), c.result);
        EXPECT_TRUE(logged(std::string("qe-firmware: ") + c.message + "\n")) << log;
        EXPECT_EQ(model->stores, 0u);
        EXPECT_EQ(model->iram[0x40], 0u);
        EXPECT_EQ(qe_get_firmware_info(), nullptr);
    }
}

}  // namespace
}  // namespace varnu::test
