// "Get route" requests as a peer sends them: the first byte picks strict checking, the message
// follows in an exact-size copy (its length word set to the copy's size, so that any read past
// it is caught). An accepted request's attributes must lie inside it and be at least as long as
// the query reads them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/netlink.h>
#include <uapi/varnu/in_route.h>

#include "../../net/ipv4/route_internal.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + sizeof(nlmsg_header) || size > 4096)
        return 0;
    bool strict = data[0] & 1;
    std::vector<uint8_t> msg(data + 1, data + size);
    auto* nlh = reinterpret_cast<nlmsg_header*>(msg.data());
    nlh->msg_len = u32(msg.size());
    nla_header* tb[RTA_MAX + 1] = {};
    nl_ext_ack ack{};
    if (route_get_parse(nlh, strict, tb, &ack) != 0)
        return 0;
    const uint8_t* begin = msg.data();
    const uint8_t* end = begin + msg.size();
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        const auto* a = reinterpret_cast<const uint8_t*>(tb[i]);
        if (a < begin || a + tb[i]->attr_len > end)
            abort();
        int need = 0;
        switch (i) {
        case RTA_DST: case RTA_SRC: case RTA_IIF: case RTA_OIF: case RTA_MARK: case RTA_UID:
            need = 4;
            break;
        case RTA_SPORT: case RTA_DPORT:
            need = 2;
            break;
        case RTA_IP_PROTO:
            need = 1;
            break;
        }
        if (nla_payload_len(tb[i]) < need)
            abort();
    }
    return 0;
}
