// Generic netlink: family registration (ids, fixed numbers, group numbers, refusals), request
// dispatch by command with the policy's parsing, dumps, and the controller "nlctrl": lookups
// by name and id, the family dump, and its notifications.
#include "nl_fixture.h"

#include <net/genetlink.h>

#include <host_kmod.h>

#include <algorithm>
#include <map>
#include <memory>

namespace varnu::nltest {
namespace {

// Fixture for the cases below. It adds the start of generic netlink to NlTest and keeps track of
// registered families, so that a case that stops at a failed assertion does not leave a family
// behind for the next one.
struct GenlTest : NlTest {
    static void SetUpTestSuite()
    {
        NlTest::SetUpTestSuite();
        // A function-local static runs the start once per binary, even if the suite is set up
        // again. The assertion then checks the remembered result each time.
        static const int once = genl_start_up();
        ASSERT_EQ(once, 0);
    }
    void SetUp() override
    {
        NlTest::SetUp();
        // The group bitmap and the protocol's listener record only grow: grow them once, so
        // that no case's registrations leave anything allocated behind them.
        static bool warmed = false;
        // The flag is set before the work, so a failed assertion in the warm-up is not retried by
        // the next case.
        if (!warmed) {
            warmed = true;
            static genl_group wide[64];
            for (int i = 0; i < 64; i++)
                snprintf(wide[i].name, sizeof(wide[i].name), "w%d", i);
            // 64 groups in one family are more than a case here holds at once: 30 families of two
            // groups make 60, and the widest single family has 40.
            long before = host::alloc_live;
            static genl_family warm = {};
            // Eight bytes are the seven letters and the terminating zero.
            memcpy(warm.name, "warm_up", 8);
            warm.mcgrps = wide;
            warm.n_mcgrps = 64;
            // Twice: what the first round's tables free lazily is gone after the second.
            for (int round = 0; round < 2; round++) {
                ASSERT_EQ(genl_register_family(&warm), 0);
                ASSERT_EQ(genl_unregister_family(&warm), 0);
                settle();
            }
            // What the warm-up leaves allocated is added to the baseline, so it does not count as
            // a leak of the first case.
            live_before += host::alloc_live - before;
        }
    }
    // Families live on the heap for the whole case, so that TearDown can unregister them.
    std::vector<std::unique_ptr<genl_family>> owned;
    // Plain pointers, not owners: static families such as test_family are listed here too.
    // TearDown expects every entry to unregister with 0, so a case that unregisters a family
    // itself must either not use reg() or clear this list.
    std::vector<genl_family*> registered;
    // Copies the family to the heap. The returned pointer stays valid when the vector grows, since
    // only the unique_ptr moves. The copy is shallow: the ops, policy and group arrays must
    // outlive the registration.
    genl_family* fam(genl_family f)
    {
        owned.push_back(std::make_unique<genl_family>(f));
        return owned.back().get();
    }
    void TearDown() override
    {
        // The first pass checks that each recorded family is still registered. The second ignores
        // the result, because families that were refused or already removed are in `owned` as
        // well. The objects themselves live until the fixture is destroyed, after this method.
        for (genl_family* f : registered)
            EXPECT_EQ(genl_unregister_family(f), 0);
        registered.clear();
        // What a failed assertion left registered (a family no longer registered is refused).
        for (auto& f : owned)
            (void)genl_unregister_family(f.get());
        settle();
        NlTest::TearDown();
    }
    // Registers and records the family only on success, so an expected refusal such as -EEXIST
    // adds nothing for TearDown to undo. The error goes back to the case unchanged.
    int reg(genl_family* f)
    {
        int err = genl_register_family(f);
        if (!err)
            registered.push_back(f);
        return err;
    }
};

// Test family operations: command 1 answers with its attribute 1's value, command 2 dumps
// `rows` messages, command 3 has a dump without checks, command 4 is command 1 for
// administrators, command 5 is command 1 parsed liberally.
inline int rows = 0;
inline int doit_calls = 0;

// Returns the attribute's value as the handler's result, so the number in the acknowledgement
// proves which value was parsed: 7 in the request comes back as 7, and 0 is a plain success. A
// request without attribute 1 gives -ENODATA.
int echo_doit(skbuff* skb, genl_request_info* info)
{
    doit_calls++;
    return info->attrs[1] ? int(nla_read_u32(info->attrs[1])) : -ENODATA;
}

// cb->args[0] is the index of the next row and survives between calls. When a message no longer
// fits, the loop stops and the positive skb->len asks for another call; 0 means that all rows are
// written, even if this call added some of them.
int rows_dump(skbuff* skb, nl_callback* cb)
{
    // Declared here because the definition comes later: test_family points to test_ops, which
    // points to this function.
    extern genl_family test_family;
    while (cb->args[0] < rows) {
        void* hdr = genlmsg_put(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, &test_family, NLM_F_MULTI, 2);
        if (!hdr)
            break;
        genlmsg_end(skb, hdr);
        // The index moves only after a complete message, so a row that did not fit is written
        // first in the next part.
        cb->args[0]++;
    }
    return cb->args[0] < rows ? int(skb->len) : 0;
}

// Indexed by attribute number, so it needs maxattr + 1 entries, with slot 0 empty. Attribute 1 is
// a u32 from 0 to 10, both included: 10 passes and 11 gives -ERANGE.
const nla_policy_entry test_policy[3] = {{}, nla_policy_range(NLA_KIND_U32, 0, 10), nla_policy_of(NLA_KIND_U8)};
// The initializers are positional: the request handler is first, the dump handler third, the
// command fifth, the permission flags seventh and the parsing flags last. Command 2 has no request
// handler, which the dispatch case relies on.
const genl_op test_ops[] = {
    {echo_doit, nullptr, nullptr, nullptr, 1, 0, 0, 0},
    {nullptr, nullptr, rows_dump, nullptr, 2, 0, 0, 0},
    {nullptr, nullptr, rows_dump, nullptr, 3, 0, 0, GENL_OP_NO_DUMP_CHECK},
    {echo_doit, nullptr, nullptr, nullptr, 4, 0, GENL_OP_ADMIN, 0},
    {echo_doit, nullptr, nullptr, nullptr, 5, 0, 0, GENL_OP_LIBERAL},
};
// A family's groups get consecutive numbers from mcgrp_offset in array order: at offset 2, "first"
// is group 2 and "second" is group 3.
const genl_group two_groups[] = {{"first"}, {"second"}};

// Builds a family that shares the static tables above. The struct is zeroed first and at most size
// - 1 bytes are copied, so the name is terminated even when it is cut. The counts are written by
// hand and must follow the arrays: n_ops, n_mcgrps, and maxattr as the policy's last index.
genl_family make_family(const char* name)
{
    genl_family f = {};
    strncpy(f.name, name, sizeof(f.name) - 1);
    f.version = 3;
    f.maxattr = 2;
    f.policy = test_policy;
    f.netnsok = true;
    f.ops = test_ops;
    f.n_ops = 5;
    f.mcgrps = two_groups;
    f.n_mcgrps = 2;
    return f;
}
// Shared by several cases, each of which registers it anew. Its id and group offset are therefore
// read after reg(), not kept from one case to another.
genl_family test_family = make_family("tst_family");

// A generic request: netlink header, generic header, attributes.
std::vector<u8> genl_request(u16 type, u16 flags, u8 cmd, std::vector<u8> attrs = {}, u32 seq = 1)
{
    // The generic header is the command, version 1 and two reserved bytes. With one u32 attribute
    // of 8 bytes the message length is 16 + 4 + 8 = 28.
    std::vector<u8> payload = {cmd, 1, 0, 0};
    payload.insert(payload.end(), attrs.begin(), attrs.end());
    return request().msg(type, flags, seq, payload).bytes;
}

// Joins the bytes without padding. Results of attr() are already rounded to 4, so an attribute
// appended to one starts aligned, while a tail such as {0, 0} stays as two loose bytes.
std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<u8> u32_bytes(u32 v)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

// The top-level attributes of a generic message (after the 4-byte generic header).
std::map<u16, std::vector<u8>> genl_attrs(const nlmsg_header* h)
{
    std::map<u16, std::vector<u8>> out;
    const u8* p = static_cast<const u8*>(nlmsg_payload(h)) + 4;
    const u8* end = reinterpret_cast<const u8*>(h) + h->msg_len;
    // Stops at the first attribute whose length is below its own header or runs past the message.
    // A length of exactly 4 is valid and gives an empty value.
    while (p + 4 <= end) {
        nla_header a;
        memcpy(&a, p, 4);
        if (a.attr_len < 4 || p + a.attr_len > end)
            break;
        // The flag bits are masked off, so a nested attribute is found under its plain number. If
        // a number repeats, the last value wins.
        out[a.attr_type & NLA_TYPE_BITS] = std::vector<u8>(p + 4, p + a.attr_len);
        // The stored value excludes padding but the step includes it: a length of 6 stores 2 bytes
        // and moves on by 8.
        p += nla_round(a.attr_len);
    }
    return out;
}

// The nests inside a nest's payload, by number, each as its own attribute map.
std::map<u16, std::map<u16, std::vector<u8>>> nests(const std::vector<u8>& payload)
{
    std::map<u16, std::map<u16, std::vector<u8>>> out;
    size_t at = 0;
    // The outer attribute's type is the position of the entry in the list and the inner types are
    // its fields. An entry without inner attributes creates no key, so the size of the result
    // counts only entries that have content.
    while (at + 4 <= payload.size()) {
        nla_header a;
        memcpy(&a, payload.data() + at, 4);
        if (a.attr_len < 4 || at + a.attr_len > payload.size())
            break;
        EXPECT_FALSE(a.attr_type & NLA_F_NESTED) << "the controller's nests are unmarked";
        size_t in = at + 4;
        while (in + 4 <= at + a.attr_len) {
            nla_header b;
            memcpy(&b, payload.data() + in, 4);
            if (b.attr_len < 4)
                break;
            out[a.attr_type][b.attr_type] =
                std::vector<u8>(payload.begin() + long(in) + 4, payload.begin() + long(in) + b.attr_len);
            in += size_t(nla_round(b.attr_len));
        }
        at += size_t(nla_round(a.attr_len));
    }
    return out;
}

// Reads up to four bytes in host order. An empty vector gives 0, which is also what an absent
// attribute reads as, since looking it up in the map with [] creates an empty value.
u32 as_u32(const std::vector<u8>& b)
{
    u32 v = 0;
    memcpy(&v, b.data(), b.size() < 4 ? b.size() : 4);
    return v;
}

// The terminating zero is part of the value: "nlctrl" has 7 bytes, so the attribute's length is
// 11, padded to 12.
std::vector<u8> name_attr(const char* name)
{
    return attr(GENL_CTRL_ATTR_NAME, std::vector<u8>(name, name + strlen(name) + 1));
}

TEST_F(GenlTest, RegistrationRefusals)
{
    genl_family* a = fam(make_family("dup_name"));
    genl_family* b = fam(make_family("dup_name"));
    ASSERT_EQ(reg(a), 0);
    EXPECT_EQ(reg(b), -EEXIST);

    const genl_op same_cmd[] = {{echo_doit, nullptr, nullptr, nullptr, 1, 0, 0, 0},
                                {echo_doit, nullptr, nullptr, nullptr, 1, 0, 0, 0}};
    // This family and its operation tables are locals, which is fine only because each
    // registration is refused. The final -ENOENT confirms that neither attempt left it registered.
    genl_family c = make_family("same_cmd");
    c.ops = same_cmd;
    c.n_ops = 2;
    EXPECT_EQ(reg(&c), -EINVAL);
    const genl_op no_handler[] = {{nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0}};
    c.ops = no_handler;
    c.n_ops = 1;
    EXPECT_EQ(reg(&c), -EINVAL);
    EXPECT_EQ(genl_unregister_family(&c), -ENOENT);
}

TEST_F(GenlTest, FixedAndAllocatedNumbers)
{
    genl_family* dq = fam(make_family("VFS_DQUOT"));
    // Changes only the heap copy: one group instead of two, to go with the single fixed group
    // number 17 checked below.
    dq->n_mcgrps = 1;
    ASSERT_EQ(reg(dq), 0);
    EXPECT_EQ(dq->id, 17);
    EXPECT_EQ(dq->mcgrp_offset, 17u);
    EXPECT_EQ(reg(fam(make_family("VFS_DQUOT"))), -EEXIST);

    genl_family* f = fam(make_family("ordinary"));
    ASSERT_EQ(reg(f), 0);
    // The exact id is left open; only the range and, further down, the difference between two
    // families are checked. Group offsets are exact: the first family takes 2 and 3, so the next
    // starts at 4.
    EXPECT_GE(f->id, 19);
    EXPECT_LE(f->id, 1023);
    EXPECT_EQ(f->mcgrp_offset, 2u) << "the first free run in the group bitmap: 2 and 3";
    genl_family* g = fam(make_family("another"));
    ASSERT_EQ(reg(g), 0);
    EXPECT_EQ(g->mcgrp_offset, 4u);
    EXPECT_NE(g->id, f->id);
}

TEST_F(GenlTest, ManyGroupsGrowTheBitmapAndTheSocketsGroupCount)
{
    // The names live in this function's vector, which is gone before TearDown runs. That is why
    // the case unregisters the family itself at its end.
    std::vector<genl_group> groups(40);
    for (size_t i = 0; i < groups.size(); i++)
        snprintf(groups[i].name, sizeof(groups[i].name), "g%zu", i);
    genl_family* f = fam(make_family("wide"));
    f->mcgrps = groups.data();
    f->n_mcgrps = u32(groups.size());
    ASSERT_EQ(reg(f), 0);
    // The 40 numbers are consecutive, so the last is the offset plus 39. Even from the lowest
    // offset seen above, 2, that would be 41.
    u32 last = f->mcgrp_offset + 39;
    EXPECT_GT(last, 32u);
    // A socket can join the last group, which is past the first 32.
    int s = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(s, 0), 0);
    EXPECT_EQ(set_opt(s, NLO_JOIN_GROUP, last), 0);
    EXPECT_TRUE(netlink_has_listeners(genl_socket_of(&init_net), last));
    close(s);
    ASSERT_EQ(genl_unregister_family(f), 0);  // before the group names go
    // Without this, TearDown would unregister the family a second time and fail on the refusal.
    registered.clear();
}

TEST_F(GenlTest, DispatchByCommandWithThePolicy)
{
    ASSERT_EQ(reg(&test_family), 0);
    int s = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(s, 0), 0);
    ASSERT_EQ(set_opt(s, NLO_EXTENDED_ACKS, 1), 0);
    u16 id = u16(test_family.id);
    // Each row is a request and the code expected in its acknowledgement. Two loose bytes after a
    // u32 attribute make a length of 16 + 4 + 8 + 2 = 30; the builder's padding to 32 is not
    // counted, so the parser sees just those two. The short request has length 18, below the 20 of
    // both headers.
    struct {
        const char* name;
        std::vector<u8> req;
        int err;
    } cases[] = {
        {"ok", genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 1, attr(1, u32_bytes(0))), 0},
        {"the handler's error", genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 1, attr(1, u32_bytes(7))), 7},
        {"out of the policy's range", genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 1, attr(1, u32_bytes(11))),
         -ERANGE},
        {"unknown attribute under strict parsing", genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 1, attr(9, {})),
         -EINVAL},
        {"unknown attribute under liberal parsing",
         genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 5, cat(attr(9, {}), attr(1, u32_bytes(3)))), 3},
        {"trailing bytes under liberal parsing",
         genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 5, cat(attr(1, u32_bytes(4)), {0, 0})), 4},
        {"trailing bytes under strict parsing",
         genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 1, cat(attr(1, u32_bytes(4)), {0, 0})), -EINVAL},
        {"the policy still holds under liberal parsing",
         genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 5, attr(1, u32_bytes(11))), -ERANGE},
        {"unknown command", genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 99), -EOPNOTSUPP},
        {"no request handler", genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 2), -EOPNOTSUPP},
        {"unknown type", genl_request(1000, NLM_F_REQUEST | NLM_F_ACK, 1), -ENOENT},
        {"short of the generic header", request().msg(id, NLM_F_REQUEST | NLM_F_ACK, 1, {1, 1}).bytes, -EINVAL},
    };
    // With NLM_F_ACK a success is also answered by an NLMSG_ERROR message, with code 0, so the
    // same checks serve every row. Exactly one message per request also shows that nothing is left
    // queued for the next row.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(send_to(s, c.req), long(c.req.size()));
        long res;
        auto buf = recv_one(s, 4096, &res);
        auto msgs = split(buf);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0]->msg_type, NLMSG_ERROR);
        EXPECT_EQ(error_of(msgs[0]), c.err);
    }
    {
        // The inner block ends this scope before the socket is closed. The attribute's value is 0,
        // which the handler would return as success, so -EPERM must come from the permission
        // check.
        host::cred_scope scope;
        scope.unprivileged();
        auto req = genl_request(id, NLM_F_REQUEST | NLM_F_ACK, 4, attr(1, u32_bytes(0)));
        send_to(s, req);
        long res;
        auto buf = recv_one(s, 4096, &res);
        EXPECT_EQ(error_of(split(buf).at(0)), -EPERM) << "an admin operation";
    }
    close(s);
}

TEST_F(GenlTest, DumpsRunThroughTheCoreAndNoCheckDumpsSkipValidation)
{
    ASSERT_EQ(reg(&test_family), 0);
    int s = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(s, 0), 0);
    // Each row is only the two headers, 20 bytes, so 300 rows make 6000 bytes of messages.
    rows = 300;
    u16 id = u16(test_family.id);
    for (u8 cmd : {u8(2), u8(3)}) {
        SCOPED_TRACE(int(cmd));
        // Malformed attributes: refused by the checked dump, ignored by the unchecked one.
        auto req = genl_request(id, NLM_F_REQUEST | NLM_F_DUMP, cmd, attr(1, u32_bytes(99)));
        ASSERT_EQ(send_to(s, req), long(req.size()));
        int got = 0;
        bool done = false;
        // Starts at a value neither branch below expects, so a dump that never ends cannot pass as
        // a success.
        int err = 1;
        // The guard bounds the loop if no end message arrives; a nonblocking receive with nothing
        // queued leaves it earlier.
        for (int guard = 0; guard < 100 && !done; guard++) {
            long res;
            auto buf = recv_one(s, 8192, &res);
            if (res <= 0)
                break;
            // A refused dump ends with NLMSG_ERROR and a completed one with NLMSG_DONE. Both start
            // their payload with an int, so error_of reads either.
            for (auto* h : split(buf)) {
                if (h->msg_type == id)
                    got++;
                else if (h->msg_type == NLMSG_DONE || h->msg_type == NLMSG_ERROR) {
                    done = true;
                    err = error_of(h);
                }
            }
        }
        EXPECT_TRUE(done);
        if (cmd == 2) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(err, -ERANGE);
        } else {
            EXPECT_EQ(got, 300);
            EXPECT_EQ(err, 0);
        }
    }
    close(s);
}

TEST_F(GenlTest, ControllerResolvesFamiliesByNameAndId)
{
    ASSERT_EQ(reg(&test_family), 0);
    int s = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(s, 0), 0);
    // Binding to port 0 lets the kernel choose the number; it is read back because replies must
    // carry it.
    u32 me = nl_name(s).portid;
    // Asks without NLM_F_ACK, so a successful lookup brings the answer alone; a failed one still
    // brings an error message. Sequence 77 differs from the builder's default of 1, so the echo is
    // meaningful.
    auto ask = [&](std::vector<u8> attrs) {
        send_to(s, genl_request(GENL_CTRL_ID, NLM_F_REQUEST, GENL_CTRL_GET_FAMILY, attrs, 77));
        long res;
        return recv_one(s, 8192, &res);
    };

    auto buf = ask(name_attr("nlctrl"));
    // The result points into the buffer, so each answer is kept in its own variable for as long as
    // its messages are used.
    auto msgs = split(buf);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->msg_type, GENL_CTRL_ID);
    EXPECT_EQ(msgs[0]->msg_seq, 77u);
    EXPECT_EQ(msgs[0]->msg_pid, me);
    auto* gh = static_cast<const genl_header*>(nlmsg_payload(msgs[0]));
    EXPECT_EQ(gh->cmd, GENL_CTRL_NEW_FAMILY);
    EXPECT_EQ(gh->version, 2);
    auto a = genl_attrs(msgs[0]);
    EXPECT_STREQ(reinterpret_cast<const char*>(a[GENL_CTRL_ATTR_NAME].data()), "nlctrl");
    // The id is a 16-bit attribute, hence the mask to its low half.
    EXPECT_EQ(as_u32(a[GENL_CTRL_ATTR_ID]) & 0xffff, 16u);
    EXPECT_EQ(as_u32(a[GENL_CTRL_ATTR_VERSION]), 2u);
    EXPECT_EQ(as_u32(a[GENL_CTRL_ATTR_MAXATTR]), 7u);
    auto ops = nests(a[GENL_CTRL_ATTR_OPS]);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(as_u32(ops[1][GENL_CTRL_OP_ID]), u32(GENL_CTRL_GET_FAMILY));
    EXPECT_EQ(as_u32(ops[1][GENL_CTRL_OP_FLAGS]), u32(GENL_OP_CAN_DO | GENL_OP_CAN_DUMP | GENL_OP_HAS_POLICY));
    // Entries are numbered from 1, not 0. For a family with two groups, entry 2 is therefore the
    // group at mcgrp_offset + 1.
    auto groups = nests(a[GENL_CTRL_ATTR_GROUPS]);
    EXPECT_EQ(as_u32(groups[1][GENL_CTRL_GROUP_ID]), 16u);
    EXPECT_STREQ(reinterpret_cast<const char*>(groups[1][GENL_CTRL_GROUP_NAME].data()), "notify");

    // By id, the test family with its two groups.
    u16 id = u16(test_family.id);
    std::vector<u8> idb(2);
    memcpy(idb.data(), &id, 2);
    auto buf2 = ask(attr(GENL_CTRL_ATTR_ID, idb));
    msgs = split(buf2);
    ASSERT_EQ(msgs.size(), 1u);
    a = genl_attrs(msgs[0]);
    EXPECT_STREQ(reinterpret_cast<const char*>(a[GENL_CTRL_ATTR_NAME].data()), "tst_family");
    groups = nests(a[GENL_CTRL_ATTR_GROUPS]);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(as_u32(groups[2][GENL_CTRL_GROUP_ID]), test_family.mcgrp_offset + 1);

    // Unknown name: one module request for it, then ENOENT; no attribute: EINVAL.
    int requests = host::module_requests;
    auto buf3 = ask(name_attr("no_such"));
    EXPECT_EQ(host::module_requests, requests + 1);
    EXPECT_STREQ(host::last_module_request, "net-pf-16-proto-16-family-no_such");
    msgs = split(buf3);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->msg_type, NLMSG_ERROR);
    EXPECT_EQ(error_of(msgs[0]), -ENOENT);
    auto buf4 = ask({});
    msgs = split(buf4);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(error_of(msgs[0]), -EINVAL);
    close(s);
}

TEST_F(GenlTest, ControllerDumpListsEveryFamilyAcrossParts)
{
    for (int i = 0; i < 30; i++) {
        char name[16];
        snprintf(name, sizeof(name), "dumpfam%d", i);
        ASSERT_EQ(reg(fam(make_family(name))), 0);
    }
    int s = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(s, 0), 0);
    send_to(s, genl_request(GENL_CTRL_ID, NLM_F_REQUEST | NLM_F_DUMP, GENL_CTRL_GET_FAMILY));
    std::vector<std::string> names;
    int parts = 0;
    bool done = false;
    for (int guard = 0; guard < 100 && !done; guard++) {
        long res;
        auto buf = recv_one(s, 3840, &res);
        if (res <= 0)
            break;
        // Counts receive calls that returned data, including the one that brings the end message.
        parts++;
        for (auto* h : split(buf)) {
            // The break leaves only the inner loop; `done` ends the outer one. The end message has
            // no name attribute, so it must not reach the parsing below.
            if (h->msg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            EXPECT_TRUE(h->msg_flags & NLM_F_MULTI);
            auto a = genl_attrs(h);
            names.emplace_back(reinterpret_cast<const char*>(a[GENL_CTRL_ATTR_NAME].data()));
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(parts, 2) << "30 families do not fit one part";
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "nlctrl");
    // A count of exactly one catches both a family skipped at the border between two parts and one
    // sent twice. Positions are not checked, except that the controller itself comes first.
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(std::count(names.begin(), names.end(), "dumpfam" + std::to_string(i)), 1) << i;
    close(s);
}

TEST_F(GenlTest, ControllerAnnouncesFamiliesAndGroups)
{
    int s = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(s, 0), 0);
    // Joined before the family is registered, so the first announcement is already received.
    ASSERT_EQ(set_opt(s, NLO_JOIN_GROUP, GENL_CTRL_NOTIFY_GROUP), 0);
    genl_family* f = fam(make_family("announced"));
    // Calls the core directly instead of reg(), because the case also unregisters the family and
    // TearDown must not expect to do it again.
    ASSERT_EQ(genl_register_family(f), 0);
    ASSERT_EQ(genl_unregister_family(f), 0);
    std::vector<std::pair<int, u32>> events;  // (command, group id or 0)
    for (;;) {
        long res;
        auto buf = recv_one(s, 8192, &res);
        if (res <= 0)
            break;
        for (auto* h : split(buf)) {
            auto* gh = static_cast<const genl_header*>(nlmsg_payload(h));
            auto a = genl_attrs(h);
            EXPECT_STREQ(reinterpret_cast<const char*>(a[GENL_CTRL_ATTR_NAME].data()), "announced");
            u32 g = 0;
            // Each group is announced in a message of its own, so its entry is number 1 even for
            // the family's second group. Family events keep 0.
            if (gh->cmd == GENL_CTRL_NEW_GROUP || gh->cmd == GENL_CTRL_DEL_GROUP)
                g = as_u32(nests(a[GENL_CTRL_ATTR_GROUPS])[1][GENL_CTRL_GROUP_ID]);
            events.push_back({gh->cmd, g});
        }
    }
    u32 o = f->mcgrp_offset;
    // The family is announced before its groups, and the groups are withdrawn before the family.
    // With offset 2 the group numbers are 2, 3 and again 2, 3.
    std::vector<std::pair<int, u32>> want = {{GENL_CTRL_NEW_FAMILY, 0}, {GENL_CTRL_NEW_GROUP, o},
                                             {GENL_CTRL_NEW_GROUP, o + 1}, {GENL_CTRL_DEL_GROUP, o},
                                             {GENL_CTRL_DEL_GROUP, o + 1}, {GENL_CTRL_DEL_FAMILY, 0}};
    EXPECT_EQ(events, want);
    close(s);
}

TEST_F(GenlTest, UnregisterRemovesMembersOfTheFamilysGroups)
{
    genl_family* f = fam(make_family("leaving"));
    ASSERT_EQ(genl_register_family(f), 0);
    int s = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(s, 0), 0);
    ASSERT_EQ(set_opt(s, NLO_JOIN_GROUP, f->mcgrp_offset), 0);
    // Shows that the join took effect; otherwise the same check after unregistering would pass
    // without proving anything.
    EXPECT_TRUE(netlink_has_listeners(genl_socket_of(&init_net), f->mcgrp_offset));
    // The socket is still open and joined here, so it is the unregistering, not a close, that must
    // end the membership.
    ASSERT_EQ(genl_unregister_family(f), 0);
    EXPECT_FALSE(netlink_has_listeners(genl_socket_of(&init_net), f->mcgrp_offset));
    u32 words[4] = {};
    int len = sizeof(words);
    ASSERT_EQ(sys_getsockopt(s, SOL_NL, NLO_LIST_GROUPS, reinterpret_cast<char*>(words), &len), 0);
    // Group n is bit n - 1, so offset 2 is mask 2. Looking at the first word is enough for groups
    // 1 to 32, and a lone family gets a low offset.
    EXPECT_EQ(words[0] & (1u << (f->mcgrp_offset - 1)), 0u);
    close(s);
}

}  // namespace
}  // namespace varnu::nltest
