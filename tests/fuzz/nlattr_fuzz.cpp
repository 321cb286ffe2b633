// Netlink attribute streams as a peer sends them, validated and indexed against a policy of
// every kind (nests three deep, nested arrays, strings, ranges, bit fields). The first byte
// picks the validation flags; the stream follows in an exact-size copy, so that any read past
// it is caught. Every indexed attribute must lie inside the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/netlink.h>

using namespace varnu;

namespace {

constexpr int MAXTYPE = 12;

nla_policy_entry inner[MAXTYPE + 1];
nla_policy_entry middle[MAXTYPE + 1];
nla_policy_entry outer[MAXTYPE + 1];

void fill(nla_policy_entry* p, const nla_policy_entry* nested)
{
    p[1] = nla_policy_range(NLA_KIND_U8, 1, 10);
    p[2] = nla_policy_of(NLA_KIND_U32);
    p[3] = nla_policy_of(NLA_KIND_STRING, 8);
    p[4] = nla_policy_of(NLA_KIND_NUL_STRING, 8);
    p[5] = nla_policy_of(NLA_KIND_FLAG);
    p[6] = nested ? nla_policy_nested(NLA_KIND_NESTED, MAXTYPE, nested) : nla_policy_of(NLA_KIND_NESTED);
    p[7] = nested ? nla_policy_nested(NLA_KIND_NESTED_ARRAY, MAXTYPE, nested) : nla_policy_of(NLA_KIND_BINARY, 16);
    p[8] = nla_policy_range(NLA_KIND_S16, -100, 100);
    p[9].kind = NLA_KIND_BITFIELD32;
    p[9].bitfield32_valid = 0xff;
    p[10] = nla_policy_of(NLA_KIND_EXACT_LEN_WARN, 6);
    p[11] = nla_policy_of(NLA_KIND_U64);
    p[11].check = NLA_CHECK_MAX;
    p[11].max = 1000;
    p[12] = nla_policy_of(NLA_KIND_MIN_LEN, 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static bool ready = [] {
        fill(inner, nullptr);
        fill(middle, inner);
        fill(outer, middle);
        outer[0].strict_start_type = 9;
        return true;
    }();
    (void)ready;
    const unsigned modes[] = {0, NLV_DEPRECATED, NLV_STRICT, NLV_NESTED | NLV_UNSPEC};
    const unsigned flags = modes[data[0] & 3];
    std::vector<uint8_t> copy(data + 1, data + size);
    const auto* head = reinterpret_cast<const nla_header*>(copy.data());
    nla_header* tb[MAXTYPE + 1];
    nl_ext_ack ack{};
    int err = __nla_parse(tb, MAXTYPE, copy.empty() ? nullptr : head, int(copy.size()), outer, flags, &ack);
    if (err > 0)
        abort();
    if (!err) {
        const uint8_t* lo = copy.data();
        const uint8_t* hi = copy.data() + copy.size();
        for (auto* a : tb) {
            if (!a)
                continue;
            const auto* p = reinterpret_cast<const uint8_t*>(a);
            if (p < lo || p + a->attr_len > hi)
                abort();
        }
    }
    if (ack.bad_attr) {
        const auto* p = reinterpret_cast<const uint8_t*>(ack.bad_attr);
        if (p < copy.data() || p >= copy.data() + copy.size())
            abort();
    }
    return 0;
}
