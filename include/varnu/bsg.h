// bsg: a character device per registered request queue ("bsg/NAME") through which user space
// sends SCSI commands with the version-4 SG_IO header (block/bsg.cpp).
#pragma once

#include <uapi/varnu/bsg.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct request;
struct request_queue;

// How a queue's flavour of pass-through checks a header, fills and completes a request.
struct bsg_proto_ops {
    int (*check_header)(sg_io_v4_header* hdr);
    int (*fill_request)(request* rq, sg_io_v4_header* hdr, u32 mode);
    int (*complete_request)(request* rq, sg_io_v4_header* hdr);
    void (*free_request)(request* rq);
};

constexpr int BSG_MAX_DEVS = 32768;
constexpr int BSG_DEFAULT_MAX_QUEUE = 64;

// Registers the queue's device under `name` with `ops`: 0 or an error.
[[nodiscard]] int bsg_add_queue(request_queue* q, device* parent, const char* name, const bsg_proto_ops* ops);
// A queue carrying SCSI requests, named after its parent device.
[[nodiscard]] int bsg_scsi_register_queue(request_queue* q, device* parent);
void bsg_unregister_queue(request_queue* q);

// Start-up: the class, the device numbers and the character device.
int bsg_init();

}  // namespace varnu
