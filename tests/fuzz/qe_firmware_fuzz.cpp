// QE microcode blobs from outside, as a driver hands a firmware file to the upload, against
// the QE block model. The harness judges each blob itself from the file format: the upload
// must accept exactly the blobs whose header, length, code ranges and CRC hold, must write no
// register for any other, and for an accepted one must feed the instruction RAM exactly the
// code words of its records, in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <varnu/byteorder.h>
#include <varnu/qe/qe.h>

#include "../host/qe/qe_model.h"

using namespace varnu;

namespace {

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// The CRC the format asks for: reflected CRC-32, seed 0, no final inversion.
u32 reference_crc(const u8* p, size_t n)
{
    u32 crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
    }
    return crc;
}

// Whether the blob (of `have` bytes, at least its length field's worth) is sound.
bool reference_accepts(const u8* b)
{
    if (b[4] != 'Q' || b[5] != 'E' || b[6] != 'F' || b[7] != 1 || b[71] < 1 || b[71] > 4)
        return false;
    unsigned count = b[71];
    unsigned long long length = be32(b);
    if (length < 124 + 120ull * count + 4)
        return false;
    unsigned long long size = 124 + 120ull * count;
    for (unsigned i = 0; i < count; i++)
        size += 4ull * be32(b + 124 + 120 * i + 104);
    if (length != size + 4)
        return false;
    for (unsigned i = 0; i < count; i++) {
        const u8* r = b + 124 + 120 * i;
        if (be32(r + 108) && be32(r + 108) + 4ull * be32(r + 104) > size)
            return false;
    }
    return reference_crc(b, size) == be32(b + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static test::qe_model model;
    static bool ready;
    if (!ready) {
        test::qe_model_init(&model);
        ready = true;
    }
    // The caller holds at least the header and as many bytes as the length field says; a
    // longer claim than the input is met with zeros, up to a bound that keeps runs short.
    size_t have = size < sizeof(qe_firmware_blob) ? sizeof(qe_firmware_blob) : size;
    std::vector<u8> blob(have);
    memcpy(blob.data(), data, size);
    u32 length = be32(blob.data());
    if (length > have) {
        if (length > 0x100000)
            return 0;
        blob.resize(length);
    }

    qe_immr = model.regs;
    model.stores = 0;
    model.idata.clear();
    int ret = qe_upload_firmware(reinterpret_cast<const qe_firmware_blob*>(blob.data()));
    bool accepted = ret == 0;
    if (accepted != reference_accepts(blob.data()))
        __builtin_trap();
    if (!accepted) {
        if (model.stores)
            __builtin_trap();  // a refused blob wrote a register
        return 0;
    }
    std::vector<u32> code;
    for (unsigned i = 0; i < blob[71]; i++) {
        const u8* r = blob.data() + 124 + 120 * i;
        u32 offset = be32(r + 108);
        if (offset)
            for (u32 k = 0; k < be32(r + 104); k++)
                code.push_back(be32(blob.data() + offset + 4 * k));
    }
    if (code != model.idata)
        __builtin_trap();
    return 0;
}
