// The "get route" request's checks: the header, the strict mode's rules with their messages,
// and the attribute sizes, which lenient parsing checks too (a short RTA_SRC, RTA_DST, RTA_IIF
// or port must not be read past its end).
#include "route_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <net/netlink.h>

namespace varnu::routetest {
namespace {

struct attr {
    u16 type;
    std::vector<u8> payload;
};

std::vector<u8> get_request(rt_route_header rtm, const std::vector<attr>& attrs, size_t header_bytes = sizeof(rt_route_header))
{
    std::vector<u8> b(sizeof(nlmsg_header));
    const u8* h = reinterpret_cast<const u8*>(&rtm);
    b.insert(b.end(), h, h + header_bytes);
    while (b.size() % 4)
        b.push_back(0);
    for (const attr& a : attrs) {
        nla_header nh{u16(4 + a.payload.size()), a.type};
        const u8* p = reinterpret_cast<const u8*>(&nh);
        b.insert(b.end(), p, p + 4);
        b.insert(b.end(), a.payload.begin(), a.payload.end());
        while (b.size() % 4)
            b.push_back(0);
    }
    nlmsg_header nlh{};
    nlh.msg_len = u32(b.size());
    nlh.msg_type = RTM_GETROUTE;
    nlh.msg_flags = NLM_F_REQUEST;
    memcpy(b.data(), &nlh, sizeof(nlh));
    return b;
}

std::vector<u8> word(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

rt_route_header header(u8 dst_len = 32, u8 src_len = 0, u32 flags = 0)
{
    rt_route_header r{};
    r.family = 2;
    r.dst_len = dst_len;
    r.src_len = src_len;
    r.flags = flags;
    return r;
}

struct parse_case {
    const char* what;
    bool strict;
    std::vector<u8> msg;
    int error;
    const char* message;  // the extended-ack text, or null for none expected
};

TEST(RouteGetRequest, Checks)
{
    rt_route_header with_table = header();
    with_table.table = RT_TABLE_MAIN;
    const parse_case cases[] = {
        {"a truncated route header", false, get_request(header(), {}, 8), -EINVAL,
         "ipv4: Invalid header for route get request"},
        {"strict: destination length 24", true, get_request(header(24), {{RTA_DST, word(ip(10, 0, 0, 1))}}), -EINVAL,
         "ipv4: Invalid values in header for route get request"},
        {"strict: a table in the header", true, get_request(with_table, {}), -EINVAL,
         "ipv4: Invalid values in header for route get request"},
        {"strict: the equalize flag", true, get_request(header(32, 0, RTM_F_EQUALIZE), {}), -EINVAL,
         "ipv4: Unsupported rtm_flags for route get request"},
        {"strict: a destination with length 0", true, get_request(header(0), {{RTA_DST, word(ip(10, 0, 0, 1))}}),
         -EINVAL, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4"},
        {"strict: a gateway attribute", true, get_request(header(), {{RTA_GATEWAY, word(ip(10, 0, 0, 1))}}), -EINVAL,
         "ipv4: Unsupported attribute in route get request"},
        {"strict: a well-formed fib-match query", true,
         get_request(header(32, 32, RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE),
                     {{RTA_DST, word(ip(10, 0, 0, 1))}, {RTA_SRC, word(ip(10, 0, 0, 2))}, {RTA_OIF, word(2)},
                      {RTA_IP_PROTO, {6}}, {RTA_DPORT, {0, 80}}}),
         0, nullptr},
        {"lenient: the header is not checked", false, get_request(header(24, 0, RTM_F_EQUALIZE), {}), 0, nullptr},
        {"lenient: a two-byte source", false, get_request(header(), {{RTA_SRC, {10, 0}}}), -EINVAL, nullptr},
        {"lenient: a one-byte destination", false, get_request(header(), {{RTA_DST, {10}}}), -EINVAL, nullptr},
        {"lenient: a two-byte input interface", false, get_request(header(), {{RTA_IIF, {1, 0}}}), -EINVAL, nullptr},
        {"lenient: a one-byte port", false, get_request(header(), {{RTA_SPORT, {80}}}), -EINVAL, nullptr},
        {"strict: a three-byte destination", true, get_request(header(), {{RTA_DST, {10, 0, 0}}}), -EINVAL, nullptr},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> msg = c.msg;
        nla_header* tb[RTA_MAX + 1] = {};
        nl_ext_ack ack{};
        EXPECT_EQ(route_get_parse(reinterpret_cast<nlmsg_header*>(msg.data()), c.strict, tb, &ack), c.error);
        if (c.message) {
            ASSERT_NE(ack.msg, nullptr);
            EXPECT_STREQ(ack.msg, c.message);
        }
        if (c.error == 0 && c.strict) {
            ASSERT_NE(tb[RTA_DST], nullptr);
            EXPECT_EQ(nla_read_u32(tb[RTA_DST]), ip(10, 0, 0, 1));
        }
    }
}

}  // namespace
}  // namespace varnu::routetest
