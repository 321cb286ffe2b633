// Packet ring requests as a process hands them in: the format (first byte, 0..2), the frame
// reserve (next four bytes), the ring direction (bit 0 of the sixth byte) and the 28-byte
// request. An accepted request with blocks must describe a ring whose frames all fit: whole
// pages per block, aligned frames with room for the header and the reserve, and a frame
// count that is exactly frames per block times blocks, without overflow.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../net/packet/internal.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6 + sizeof(pkt_ring_req_v2))
        return 0;
    const u32 version = data[0] % 3;
    u32 reserve;
    memcpy(&reserve, data + 1, 4);
    reserve &= 0x7fffffff;
    const bool tx = data[5] & 1;
    pkt_ring_req_v2 req;
    memcpy(&req, data + 6, sizeof(req));
    const u32 hdrlen = version == 2 ? PKT_HDRLEN_V2 : PKT_HDRLEN_V01;
    const int err = pkt_ring_check_req(version, hdrlen, reserve, &req, tx);
    if (err != 0 && err != -EINVAL)
        abort();
    if (err || !req.block_nr)
        return 0;
    if (req.block_size == 0 || req.block_size % 4096 || s32(req.block_size) <= 0)
        abort();
    if (req.frame_size % 16 || u64(req.frame_size) < u64(hdrlen) + reserve || req.frame_size > req.block_size)
        abort();
    const u64 frames = u64(req.block_size / req.frame_size) * req.block_nr;
    if (frames != req.frame_nr)
        abort();
    if (version == 2 && u64(req.block_size) < 48u + ((u64(req.sizeof_priv) + 7) & ~7ull) + hdrlen + reserve)
        abort();
    if (version == 2 && !tx && (req.block_nr > 0xffff || req.sizeof_priv > 0xffff))
        abort();
    return 0;
}
