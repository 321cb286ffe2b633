// A fake SCSI pass-through driver for the host tests of the SCSI ioctls (tests/host/scsi;
// passthrough_standin.cpp stands in for block/blk_passthrough_placeholder.cpp there). Requests
// come from the stand-in with their SCSI part initialised; mapping a buffer records it;
// executing a request notes what the driver was sent, moves the data between the buffers and
// the device's answer and sets the result, sense and residue the case chose.
#pragma once

#include <cstddef>
#include <vector>

#include <varnu/scsi_ioctl.h>

namespace varnu::host {

// One executed request as the driver saw it.
struct passthrough_sent {
    u32 op;                   // BIO_OP_SCSI_IN or BIO_OP_SCSI_OUT
    bool at_head;
    u32 timeout;              // jiffies
    int retries;
    std::vector<u8> cmd;      // cmd_len bytes
    std::vector<u8> data_out; // what the buffers carried to the device
    size_t mapped;            // bytes of buffer mapped (user or kernel)
    unsigned user_segments;   // segments of a mapped user vector (1 for one buffer, 0 kernel or none)
};

// What the device answers to the next requests.
struct passthrough_answer {
    int result = 0;
    std::vector<u8> data_in;  // copied to the buffers of a SCSI-in request
    std::vector<u8> sense;
    unsigned resid = 0;
};

struct passthrough_device {
    passthrough_answer answer;
    std::vector<passthrough_sent> sent;
    int get_error = 0;        // blk_get_request fails with it when nonzero
    int map_error = 0;        // the mapping calls fail with it when nonzero
    int got = 0;              // requests handed out
    int live = 0;             // requests got and not yet put
    int mapped_bios = 0;      // mappings not yet unmapped
};

// The device the stand-in serves for the scope's lifetime.
struct passthrough_scope {
    passthrough_device dev;
    passthrough_scope();
    ~passthrough_scope();
    passthrough_scope(const passthrough_scope&) = delete;
    passthrough_scope& operator=(const passthrough_scope&) = delete;
};

}  // namespace varnu::host
