// The "null" transform and a key manager that answers acquires: test builds only (host tests
// and the test image), since the system itself carries no transform type and no key manager.
//
// The null transform takes the ESP slot of a family. It adds an 8-byte header (SPI, sequence,
// network order) in front of the payload and a 2-byte trailer (padding length 0, next header)
// behind it, so that nested and transport-mode packets keep their inner protocol.
#pragma once

#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

constexpr unsigned XFRM_NULL_HDR_LEN = 8;
constexpr unsigned XFRM_NULL_TRAILER_LEN = 2;

// Knobs of the null transform; a case resets them with xfrm_null_reset.
struct xfrm_null_knobs {
    bool async_input;   // input answers -EINPROGRESS and keeps the packet in `held`
    bool fail_input;    // input answers -EBADMSG (an integrity failure)
    skbuff* held;       // the packet an asynchronous input keeps
    int held_nexthdr;   // the next header it will resume with
    u32 inputs;         // calls of input
    u32 outputs;        // calls of output
};
extern xfrm_null_knobs xfrm_null;
void xfrm_null_reset();

// The type record (ESP slot); register it for each family with xfrm_register_type.
extern const xfrm_type xfrm_null_type;

// The key manager: counts acquires and, when `answer` is set, adds a valid association for
// the template (SPI `next_spi`, then counting up) from a work item, as a daemon would.
struct xfrm_null_km_state {
    u32 acquires;
    u32 expired_soft;
    u32 expired_hard;
    u32 policy_events;
    bool answer;
    u32 next_spi;          // host order
    u32 answered;          // associations added
    int last_add_error;
    xfrm_state* pending;   // the larval association of the acquire being answered (held)
    xfrm_template tmpl;    // its template
    work_item answer_work;
};
extern xfrm_null_km_state xfrm_null_km;

// The key manager's own socket-policy format, taken through IP_XFRM_POLICY (and its IPv6
// twin): one policy over every flow of the socket's family, for direction `dir` (0 in, 1 out),
// with one template of `proto` (none when 0) in `mode`. Other options and lengths are not its.
struct xfrm_null_sk_policy {
    u8 dir;
    u8 action;  // XFRM_POLICY_ALLOW or XFRM_POLICY_BLOCK
    u8 proto;
    u8 mode;
    u8 optional;
    u8 pad[3];
};
extern xfrm_key_manager xfrm_null_key_manager;
// Registers the key manager (state reset); unregistration waits for the answer work.
void xfrm_null_km_register();
void xfrm_null_km_unregister();

}  // namespace varnu
