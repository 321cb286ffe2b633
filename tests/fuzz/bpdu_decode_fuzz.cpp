// Configuration BPDUs as a neighbour sends them: the decoder reads exactly the input's length
// (a copy of that size, so a read past it is caught), refuses anything shorter than 35 bytes or
// with another header, and what it accepts must survive encoding and decoding again unchanged:
// the times it yields are ticks that the encoder maps back to the 1/256 s the decoder rounds up
// from, the flags and ids as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../net/bridge/br_private.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 128)
        return 0;
    u8* exact = static_cast<u8*>(malloc(size ? size : 1));
    memcpy(exact, data, size);
    br_stp_config_info info;
    memset(&info, 0xa5, sizeof(info));
    int err = br_bpdu_config_decode(exact, unsigned(size), &info);
    bool valid = size >= BR_CONFIG_BPDU_LEN && !exact[0] && !exact[1] && !exact[2] && exact[3] == BPDU_TYPE_CONFIG;
    if ((err == 0) != valid)
        abort();
    if (err == 0) {
        u8 again[BR_CONFIG_BPDU_LEN];
        br_bpdu_config_encode(&info, again);
        br_stp_config_info second;
        if (br_bpdu_config_decode(again, sizeof(again), &second))
            abort();
        if (second.topology_change != info.topology_change || second.topology_change_ack != info.topology_change_ack ||
            memcmp(&second.root_id, &info.root_id, 8) || memcmp(&second.bridge_id, &info.bridge_id, 8) ||
            second.root_path_cost != info.root_path_cost || second.port_id != info.port_id ||
            second.message_age != info.message_age || second.max_age != info.max_age ||
            second.hello_time != info.hello_time || second.forward_delay != info.forward_delay)
            abort();
        // Only the two flag bits are kept; the fields after the header are copied through.
        if ((again[4] & ~0x81) || memcmp(again + 5, exact + 5, 22))
            abort();
    }
    free(exact);
    return 0;
}
