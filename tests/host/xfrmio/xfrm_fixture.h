// IPsec input and output fixture: the data-path fixture, one device in the initial namespace,
// IPv4 family records of the test's own (the receive glue's extract and finish steps, an input
// callback that records what it is told) and the null transform in the IPv4 ESP slot.
// Packets are built byte by byte: an outer IPv4 header, the null header (SPI, sequence), the
// payload and the null trailer, with the data at the null header as the receive glue hands it.
#pragma once

#include "../netpath/netpath_fixture.h"

#include <utility>
#include <vector>

#include <net/dst.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/in.h>

#include "../../kernel/net/xfrm_null.h"

namespace varnu::xfrmtest {

using nettest::bare_dev;

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }
constexpr u32 HOST_A = addr(10, 0, 0, 1);
constexpr u32 HOST_B = addr(10, 0, 0, 2);
constexpr u32 INNER_A = addr(192, 168, 1, 1);
constexpr u32 INNER_B = addr(192, 168, 2, 1);

// What the family's records saw.
struct family_log {
    std::vector<std::pair<int, int>> callbacks;  // (protocol, error) of the input callback
    std::vector<skbuff*> finished;               // packets handed to transport_finish (kept)
    std::vector<int> finish_async;
    u32 extract_inputs = 0;
    u32 extract_outputs = 0;
};
extern family_log flog;

class XfrmTest : public nettest::NetpathTest {
protected:
    bare_dev d0{"eth0"};
    int dev_refs = 0;  // the device's reference count (one processor)
    ipv4_route rt{};  // the packets' borrowed route
    std::vector<xfrm_state*> states;
    xfrm_state_afinfo afinfo4{};
    xfrm_input_afinfo input4{};

    void SetUp() override;
    void TearDown() override;

    // A valid association in the database: IPv4, null transform, the given mode.
    xfrm_state* add_state(u32 spi, u8 mode, u32 daddr = HOST_B, u32 saddr = HOST_A, u16 sel_family = AF_INET);

    // Outer header (protocol 50) + null header + payload + trailer naming `next`; the data at
    // the null header, the network header at the outer one.
    skbuff* esp_packet(u32 spi, u32 seq, u8 next, const std::vector<u8>& payload, u32 daddr = HOST_B,
                       u8 outer_tos = 0);
    // An IPv4 header of `len` bytes in all (header included) carrying `proto`.
    static std::vector<u8> ipv4(u8 proto, u32 saddr, u32 daddr, unsigned len, u8 tos = 0);
    // The null transform's wrapping of `inner` for `spi`, as another layer's payload.
    static std::vector<u8> null_wrap(u32 spi, u32 seq, u8 next, const std::vector<u8>& inner);
};

}  // namespace varnu::xfrmtest
