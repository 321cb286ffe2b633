// What the wireless-extensions files share among themselves: the command descriptors, the
// commit step and the private-command call.
#pragma once

#include <net/wext.h>
#include <varnu/types.h>

namespace varnu {

// How a command's payload travels and what its event carries.
enum wext_header_type : u8 {
    WEXT_HEADER_NONE = 0,
    WEXT_HEADER_CHAR = 2,   // the protocol name, 16 bytes
    WEXT_HEADER_UINT = 4,   // one 32-bit value
    WEXT_HEADER_FREQ = 5,
    WEXT_HEADER_ADDR = 6,   // a 16-byte socket address
    WEXT_HEADER_POINT = 8,  // a user buffer
    WEXT_HEADER_PARAM = 9,
    WEXT_HEADER_QUAL = 10,
};

constexpr u32 WEXT_DESCR_DUMP = 0x1;
constexpr u32 WEXT_DESCR_EVENT = 0x2;       // a successful set sends an event
constexpr u32 WEXT_DESCR_RESTRICT = 0x4;    // the event carries no payload
constexpr u32 WEXT_DESCR_NOMAX = 0x8;       // gets may ask for more than the maximum

struct wext_cmd_descr {
    u8 header_type;
    u16 token_size;
    u16 min_tokens;
    u16 max_tokens;
    u32 flags;
};

// The descriptor of a standard (0x8B00..0x8B36) or event-only (0x8C00..0x8C09) code; null
// for any other.
const wext_cmd_descr* wext_descr_of(unsigned cmd);
// The event length of a header type, the 4-byte event header included (0: no such type).
int wext_event_payload_len(unsigned header_type);

inline bool wext_is_set(unsigned cmd) { return !(cmd & 1); }

// A handler's -EINPROGRESS becomes the commit's result: standard handler 0 when the device is
// up and has one, else 0. Other results pass through.
int wext_commit_result(net_device* dev, wext_request_info* info, int ret);

// Runs private command `cmd` (0x8BE0..0x8BFF) with the driver's handler.
int wext_call_private(net_device* dev, wext_request* req, unsigned cmd, wext_request_info* info,
                      wext_handler handler);

// The records of /proc/net/wireless.
struct seq_operations;
extern const seq_operations wext_proc_seq_ops;

}  // namespace varnu
