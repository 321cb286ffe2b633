// Microcode blobs for the QE tests: the header, the records and their code laid out as the
// firmware file format has them, sealed with the CRC word. Tests then edit a field and reseal
// (or not) to make the blob they need.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/qe/qe.h>

namespace varnu::test {

struct blob_microcode {
    std::string id;
    std::vector<u32> code;  // none: the record has no code (offset 0)
    u32 iram_offset = 0;
    u32 traps[16] = {};
    u32 eccr = 0;
    u8 major = 0, minor = 0, revision = 0;
};

struct blob_spec {
    std::string id = "test microcode";
    u8 split = 0;
    u16 soc_model = 0;
    u8 soc_major = 0, soc_minor = 0;
    u64 extended_modes = 0;
    u32 vtraps[8] = {};
    std::vector<blob_microcode> microcode;
};

// Offsets of fields a test edits.
constexpr size_t BLOB_COUNT = 71;
constexpr size_t blob_record(unsigned i) { return sizeof(qe_firmware_blob) + sizeof(qe_microcode_entry) * i; }
constexpr size_t RECORD_COUNT = 104;
constexpr size_t RECORD_CODE_OFFSET = 108;

inline void put32(std::vector<u8>& b, size_t at, u32 v) { put_unaligned_be32(v, b.data() + at); }
inline u32 get32(const std::vector<u8>& b, size_t at) { return get_unaligned_be32(b.data() + at); }

// The CRC word over everything before it, as the length field places it.
inline void reseal(std::vector<u8>& b)
{
    size_t covered = get32(b, 0) - 4;
    put32(b, covered, crc32_le(0, b.data(), covered));
}

inline std::vector<u8> make_blob(const blob_spec& s)
{
    size_t words = 0;
    for (const auto& m : s.microcode)
        words += m.code.size();
    size_t code_at = blob_record(unsigned(s.microcode.size()));
    std::vector<u8> b(code_at + 4 * words + 4);
    put32(b, 0, u32(b.size()));
    b[4] = 'Q';
    b[5] = 'E';
    b[6] = 'F';
    b[7] = 1;
    memcpy(b.data() + 8, s.id.data(), std::min<size_t>(s.id.size(), 62));
    b[70] = s.split;
    b[71] = u8(s.microcode.size());
    put_unaligned_be16(s.soc_model, b.data() + 72);
    b[74] = s.soc_major;
    b[75] = s.soc_minor;
    put_unaligned_be64(s.extended_modes, b.data() + 80);
    for (unsigned i = 0; i < 8; i++)
        put32(b, 88 + 4 * i, s.vtraps[i]);
    for (unsigned i = 0; i < s.microcode.size(); i++) {
        const blob_microcode& m = s.microcode[i];
        size_t r = blob_record(i);
        memcpy(b.data() + r, m.id.data(), std::min<size_t>(m.id.size(), 32));
        for (unsigned j = 0; j < 16; j++)
            put32(b, r + 32 + 4 * j, m.traps[j]);
        put32(b, r + 96, m.eccr);
        put32(b, r + 100, m.iram_offset);
        put32(b, r + RECORD_COUNT, u32(m.code.size()));
        put32(b, r + RECORD_CODE_OFFSET, m.code.empty() ? 0 : u32(code_at));
        b[r + 112] = m.major;
        b[r + 113] = m.minor;
        b[r + 114] = m.revision;
        for (u32 w : m.code) {
            put32(b, code_at, w);
            code_at += 4;
        }
    }
    reseal(b);
    return b;
}

inline const qe_firmware_blob* as_blob(const std::vector<u8>& b)
{
    return reinterpret_cast<const qe_firmware_blob*>(b.data());
}

}  // namespace varnu::test
