// Requests to a kernel socket: the request loop and its acknowledgements (plain, trimmed,
// extended with text, offset and cookie), strict checking, dumps resumed across receive
// sizes with their NLMSG_DONE, a second dump while one runs, notifications.
#include "nl_fixture.h"

#include <memory>

#include <varnu/netdevice.h>

namespace varnu::nltest {
namespace {

using RequestTest = NlTest;

// One user socket bound automatically to the test protocol.
struct Requester {
    int fd;
    u32 portid;
    // Binding to 0 lets the kernel pick the port, which is read back so that tests can compare it
    // with msg_pid in the answers. There is no destructor, so each test closes fd itself.
    explicit Requester(NlTest&)
    {
        fd = NlTest::nl_socket();
        EXPECT_EQ(NlTest::nl_bind(fd, 0), 0);
        portid = NlTest::nl_name(fd).portid;
    }
};

// Sends every case over one socket and compares the handler count and the queued acknowledgements.
// The count is read straight after the send without waiting, so the test relies on requests being
// handled inside the send call.
TEST_F(RequestTest, AckOnlyWhenAskedOrFailed)
{
    Requester r(*this);
    struct {
        const char* name;
        // Where msg gets a fifth argument, the header carries that length instead of the real one:
        // 400 claims far more than the 16 bytes sent, and 8 is less than the header itself.
        // Neither is answered although an ack was asked for.
        request req;
        std::vector<std::pair<u32, int>> acks;  // (sequence, error) in order
        int handled;
    } cases[] = {
        {"ok without ack", request().msg(T_OK, NLM_F_REQUEST, 1), {}, 1},
        {"ok with ack", request().msg(T_OK, NLM_F_REQUEST | NLM_F_ACK, 2), {{2, 0}}, 1},
        {"failure is always answered", request().msg(T_FAIL, NLM_F_REQUEST, 3, attr(1, {1, 2, 3, 4})), {{3, -EINVAL}}, 1},
        {"two requests, first acked",
         request().msg(T_OK, NLM_F_REQUEST | NLM_F_ACK, 4).msg(T_OK, NLM_F_REQUEST, 5),
         {{4, 0}},
         2},
        {"two requests, second fails",
         request().msg(T_OK, NLM_F_REQUEST | NLM_F_ACK, 6).msg(T_FAIL, NLM_F_REQUEST, 7, attr(1, {})),
         {{6, 0}, {7, -EINVAL}},
         2},
        {"no request flag: not handled, still acked", request().msg(T_OK, NLM_F_ACK, 8), {{8, 0}}, 0},
        {"control type acked but not handled", request().msg(NLMSG_DONE, NLM_F_REQUEST | NLM_F_ACK, 9), {{9, 0}}, 0},
        {"length beyond the buffer: ignored", request().msg(T_OK, NLM_F_REQUEST | NLM_F_ACK, 10, {}, 400), {}, 0},
        {"length below a header: ignored", request().msg(T_OK, NLM_F_REQUEST | NLM_F_ACK, 11, {}, 8), {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is static and shared by all cases, so it has to restart at zero for each
        // one.
        handler_state::calls = 0;
        ASSERT_EQ(send_to(r.fd, c.req.bytes), long(c.req.bytes.size()));
        EXPECT_EQ(handler_state::calls, c.handled);
        // Each acknowledgement is expected in a receive of its own, even when both requests went
        // out in one send: sequences 6 and 7 take two receives with one message each.
        for (auto [seq, err] : c.acks) {
            long res;
            auto buf = recv_one(r.fd, 8192, &res);
            ASSERT_GT(res, 0);
            auto msgs = split(buf);
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0]->msg_type, NLMSG_ERROR);
            EXPECT_EQ(msgs[0]->msg_seq, seq);
            EXPECT_EQ(msgs[0]->msg_pid, r.portid);
            EXPECT_EQ(error_of(msgs[0]), err);
        }
        long res;
        // An empty queue here shows that nothing extra was sent, and also keeps a stray answer
        // from being taken for the next case's.
        recv_one(r.fd, 8192, &res);
        EXPECT_EQ(res, -EAGAIN) << "no further answer";
    }
    close(r.fd);
}

TEST_F(RequestTest, AckPayloadAndTrimming)
{
    Requester r(*this);
    auto payload = attr(1, {9, 9, 9, 9, 9, 9, 9, 9});
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim);
        ASSERT_EQ(set_opt(r.fd, NLO_TRIM_ACKS, trim), 0);
        auto req = request().msg(T_FAIL, NLM_F_REQUEST, 1, payload);
        send_to(r.fd, req.bytes);
        long res;
        auto buf = recv_one(r.fd, 8192, &res);
        auto msgs = split(buf);
        ASSERT_EQ(msgs.size(), 1u);
        // The request is 28 bytes: a 16-byte header, a 4-byte attribute header and 8 bytes of
        // data. A full failure ack is therefore 16 + 4 + 28 = 48 bytes, and a trimmed one, echoing
        // just the header, is 36.
        u32 echoed = trim ? 16 : u32(req.bytes.size());
        EXPECT_EQ(msgs[0]->msg_len, 16 + 4 + echoed);
        EXPECT_EQ(bool(msgs[0]->msg_flags & NLM_F_ACK_TRIMMED), trim);
        EXPECT_EQ(memcmp(static_cast<u8*>(nlmsg_payload(msgs[0])) + 4, req.bytes.data(), echoed), 0);
        // Success: always trimmed.
        send_to(r.fd, request().msg(T_OK, NLM_F_REQUEST | NLM_F_ACK, 2, payload).bytes);
        // The entries of msgs point into the receive buffer, so the buffer is stored in buf again
        // instead of being left a temporary that would die at the end of this statement.
        msgs = split(buf = recv_one(r.fd, 8192, &res));
        ASSERT_EQ(msgs.size(), 1u);
        // 16 for the header, 4 for the error and 16 for the echoed request header, in the pass
        // without the trim option too.
        EXPECT_EQ(msgs[0]->msg_len, 36u);
        EXPECT_TRUE(msgs[0]->msg_flags & NLM_F_ACK_TRIMMED);
    }
    close(r.fd);
}

// The extended-ack attributes after the echoed request.
std::vector<std::pair<u16, std::vector<u8>>> ack_attrs(const nlmsg_header* h, bool trimmed)
{
    std::vector<std::pair<u16, std::vector<u8>>> out;
    const u8* p = static_cast<const u8*>(nlmsg_payload(h)) + 4;
    const nlmsg_header* req = reinterpret_cast<const nlmsg_header*>(p);
    // A trimmed ack echoes only the 16-byte header, but msg_len in that header still gives the
    // full length of the request. Skipping by msg_len would then jump past the attributes, so the
    // caller has to say which form it has.
    p += trimmed ? 16 : nlmsg_round(req->msg_len);
    const u8* end = reinterpret_cast<const u8*>(h) + h->msg_len;
    while (p + 4 <= end) {
        nla_header a;
        memcpy(&a, p, 4);
        // A length below 4 cannot cover the attribute's own header, and zero would keep the loop
        // in place forever; one that passes the end would read outside the message. Parsing stops
        // at either and returns what was collected so far.
        if (a.attr_len < 4 || p + a.attr_len > end)
            break;
        out.push_back({a.attr_type, std::vector<u8>(p + 4, p + a.attr_len)});
        // Attributes start on 4-byte boundaries while attr_len leaves out the padding: a length of
        // 14 moves on by 16.
        p += nla_round(a.attr_len);
    }
    return out;
}

TEST_F(RequestTest, ExtendedAcksCarryTextOffsetAndCookie)
{
    Requester r(*this);
    // Without the option: no attributes.
    auto req = request().msg(T_FAIL, NLM_F_REQUEST, 1, attr(3, {1, 1, 1, 1}));
    send_to(r.fd, req.bytes);
    long res;
    auto buf = recv_one(r.fd, 8192, &res);
    auto msgs = split(buf);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_FALSE(msgs[0]->msg_flags & NLM_F_ACK_ATTRS);
    EXPECT_TRUE(ack_attrs(msgs[0], false).empty());

    ASSERT_EQ(set_opt(r.fd, NLO_EXTENDED_ACKS, 1), 0);
    // The same bytes are sent again, so the option is the only difference between the two answers.
    send_to(r.fd, req.bytes);
    msgs = split(buf = recv_one(r.fd, 8192, &res));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0]->msg_flags & NLM_F_ACK_ATTRS);
    auto attrs = ack_attrs(msgs[0], false);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].first, NL_ACK_ATTR_MESSAGE);
    EXPECT_STREQ(reinterpret_cast<const char*>(attrs[0].second.data()), "bad thing");
    EXPECT_EQ(attrs[1].first, NL_ACK_ATTR_OFFSET);
    // The offset counts from the start of the request, so 16 is the first byte after its header,
    // where attribute 3 begins.
    u32 off;
    memcpy(&off, attrs[1].second.data(), 4);
    EXPECT_EQ(off, 16u) << "the attribute right after the request header";

    // A success with a cookie.
    send_to(r.fd, request().msg(T_COOKIE, NLM_F_REQUEST | NLM_F_ACK, 2).bytes);
    msgs = split(buf = recv_one(r.fd, 8192, &res));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(error_of(msgs[0]), 0);
    // Success acks echo only the request header, hence true here, where the failures above needed
    // false.
    attrs = ack_attrs(msgs[0], true);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].first, NL_ACK_ATTR_COOKIE);
    EXPECT_EQ(attrs[0].second, (std::vector<u8>{1, 2, 3, 4}));
    close(r.fd);
}

TEST_F(RequestTest, StrictChecksFollowTheRequestersOption)
{
    Requester r(*this);
    long res;
    send_to(r.fd, request().msg(T_STRICT, NLM_F_REQUEST | NLM_F_ACK, 1).bytes);
    EXPECT_EQ(error_of(split(recv_one(r.fd, 4096, &res))[0]), -EPROTO);
    // The same request type goes from -EPROTO to success once this option is set on the sending
    // socket.
    ASSERT_EQ(set_opt(r.fd, NLO_STRICT_GETS, 1), 0);
    send_to(r.fd, request().msg(T_STRICT, NLM_F_REQUEST | NLM_F_ACK, 2).bytes);
    EXPECT_EQ(error_of(split(recv_one(r.fd, 4096, &res))[0]), 0);
    close(r.fd);
}

// Reads a whole dump with receive calls of `size` bytes: the item messages, the buffer sizes
// of the parts, and the DONE message's error.
struct dump_read {
    std::vector<std::vector<u8>> items;
    std::vector<size_t> part_sizes;
    // Kernel results are zero or negative, so a remaining 1 tells the caller that no NLMSG_DONE
    // was read.
    int done_error = 1;
    int done_parts = 0;
    u16 done_flags = 0;
};

// Stops at the first NLMSG_DONE, so done_parts is at most 1, and callers who care about later
// messages must receive once more themselves. A failed or empty receive also ends it, leaving
// done_error at 1. Payloads are copied because each buffer lasts for one round only.
dump_read read_dump(int fd, size_t size)
{
    dump_read out;
    // The limit keeps a dump that never finishes from hanging the test.
    for (int guard = 0; guard < 1000; guard++) {
        long res;
        auto buf = NlTest::recv_one(fd, size, &res);
        if (res <= 0)
            break;
        out.part_sizes.push_back(buf.size());
        for (auto* h : NlTest::split(buf)) {
            if (h->msg_type == NLMSG_DONE) {
                out.done_error = NlTest::error_of(h);
                out.done_flags = h->msg_flags;
                out.done_parts++;
                return out;
            }
            const u8* p = static_cast<const u8*>(nlmsg_payload(h));
            out.items.emplace_back(p, p + nlmsg_payload_len(h));
        }
    }
    return out;
}

TEST_F(RequestTest, DumpResumesAcrossReceiveSizes)
{
    for (size_t size : {size_t(3840), size_t(8192), size_t(65536)}) {
        SCOPED_TRACE(size);
        Requester r(*this);
        // Each item takes 16 + 200 = 216 bytes, so a 3840-byte part holds at most 17 of them (3672
        // bytes). The 100 items cannot fit in one part, which forces the dump to resume.
        handler_state::dump_items = 100;
        handler_state::dump_item_len = 200;
        handler_state::dump_done_calls = 0;
        ASSERT_EQ(send_to(r.fd, request().msg(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 5).bytes), 16);
        dump_read d = read_dump(r.fd, size);
        ASSERT_EQ(d.items.size(), 100u);
        // Item i is filled with the byte i, and 100 items stay below 256, so a lost, repeated or
        // reordered item shows up at its index.
        for (size_t i = 0; i < d.items.size(); i++)
            ASSERT_EQ(d.items[i], std::vector<u8>(200, u8(i))) << i;
        EXPECT_EQ(d.done_parts, 1);
        EXPECT_EQ(d.done_error, 0);
        EXPECT_TRUE(d.done_flags & NLM_F_MULTI);
        EXPECT_EQ(handler_state::dump_done_calls, 1);
        // The first part is built at the standard size; after a larger read the parts grow to
        // what that read offered, up to 32,512 bytes.
        ASSERT_GE(d.part_sizes.size(), 2u);
        EXPECT_LE(d.part_sizes[0], 3840u);
        size_t biggest = 0;
        for (size_t s : d.part_sizes)
            biggest = s > biggest ? s : biggest;
        if (size == 3840)
            EXPECT_LE(biggest, 3840u);
        else
            EXPECT_GT(biggest, 3840u);
        EXPECT_LE(biggest, 32512u);
        long res;
        recv_one(r.fd, size, &res);
        EXPECT_EQ(res, -EAGAIN);
        close(r.fd);
    }
}

TEST_F(RequestTest, DoneComesAloneWhenTheLastPartIsFull)
{
    Requester r(*this);
    // An item that leaves 16 bytes of a 3840-byte part: too little for NLMSG_DONE (20).
    handler_state::dump_items = 1;
    // With its 16-byte header the item takes 3824 of the 3840 bytes.
    handler_state::dump_item_len = 3808;
    send_to(r.fd, request().msg(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 1).bytes);
    long res;
    auto buf1 = recv_one(r.fd, 3840, &res);
    auto first = split(buf1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->msg_type, T_DUMP);
    auto buf2 = recv_one(r.fd, 3840, &res);
    auto second = split(buf2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->msg_type, NLMSG_DONE);
    close(r.fd);
}

TEST_F(RequestTest, DumpErrorEndsItWithTextAndInconsistency)
{
    Requester r(*this);
    ASSERT_EQ(set_opt(r.fd, NLO_EXTENDED_ACKS, 1), 0);
    send_to(r.fd, request().msg(T_DUMP_FAIL, NLM_F_REQUEST | NLM_F_DUMP, 3).bytes);
    long res;
    auto buf1 = recv_one(r.fd, 3840, &res);
    auto first = split(buf1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->msg_type, T_DUMP_FAIL);
    // The item and the failure arrive in separate parts, and the flag may appear only in the
    // second, once an earlier generation is known.
    EXPECT_FALSE(first[0]->msg_flags & NLM_F_INCONSISTENT) << "nothing to compare with yet";
    auto buf2 = recv_one(r.fd, 3840, &res);
    auto done = split(buf2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->msg_type, NLMSG_DONE);
    EXPECT_EQ(done[0]->msg_seq, 3u);
    EXPECT_EQ(error_of(done[0]), -EIO);
    EXPECT_TRUE(done[0]->msg_flags & NLM_F_INCONSISTENT) << "the generation moved between the parts";
    EXPECT_TRUE(done[0]->msg_flags & NLM_F_ACK_ATTRS);
    // NLMSG_DONE echoes no request, so the attributes follow the 4-byte error directly and
    // ack_attrs, which skips an echo, does not fit here.
    const u8* a = static_cast<const u8*>(nlmsg_payload(done[0])) + 4;
    nla_header h;
    memcpy(&h, a, 4);
    EXPECT_EQ(h.attr_type, NL_ACK_ATTR_MESSAGE);
    EXPECT_STREQ(reinterpret_cast<const char*>(a + 4), "dump broke");
    EXPECT_EQ(done[0]->msg_len, 16 + 4 + u32(nla_round(h.attr_len)));
    close(r.fd);
}

TEST_F(RequestTest, SecondDumpWhileOneRunsIsBusy)
{
    Requester r(*this);
    ASSERT_EQ(set_opt(r.fd, NLO_EXTENDED_ACKS, 0), 0);
    // At 216 bytes an item the dump needs 21,600 bytes, far more than one part, so it is still
    // running when the second request arrives.
    handler_state::dump_items = 100;
    handler_state::dump_item_len = 200;
    send_to(r.fd, request().msg(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 1).bytes);
    send_to(r.fd, request().msg(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 2).bytes);
    // The first part of dump 1, then the refusal of dump 2.
    long res;
    auto buf1 = recv_one(r.fd, 3840, &res);
    auto part = split(buf1);
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(part[0]->msg_seq, 1u);
    auto buf2 = recv_one(r.fd, 3840, &res);
    auto busy = split(buf2);
    ASSERT_FALSE(busy.empty());
    // The refusal was queued after the first part; the next part comes after the refusal.
    bool found = false;
    // The whole buffer is searched, since the check does not depend on where in it the refusal
    // stands.
    for (auto* h : busy)
        if (h->msg_type == NLMSG_ERROR) {
            EXPECT_EQ(h->msg_seq, 2u);
            EXPECT_EQ(error_of(h), -EBUSY);
            found = true;
        }
    EXPECT_TRUE(found);
    close(r.fd);
    // The count is read only after this, so the done hook need not have run by the time close
    // returns.
    settle();
    EXPECT_EQ(handler_state::dump_done_calls, 1) << "closing mid-dump runs the done hook";
}

TEST_F(RequestTest, NotifyGoesToTheGroupAndEchoesToTheRequester)
{
    Requester r(*this);
    int listener = nl_socket();
    // The mask has one bit per group starting at group 1, so 0x2 is group 2, the group notified
    // below.
    ASSERT_EQ(nl_bind(listener, 0, 0x2), 0);
    ASSERT_EQ(nl_bind(r.fd, r.portid, 0x2), 0);
    // Every call builds a new buffer, which the test never frees: it is handed over to
    // nlmsg_notify.
    auto note = [] {
        skbuff* skb = alloc_skb(24, GFP_KERNEL);
        memset(skb_put(skb, 24), 3, 24);
        return skb;
    };
    // Report: the requester gets it once (excluded from the group send), the listener too.
    EXPECT_EQ(nlmsg_notify(handler_state::ksk, note(), r.portid, 2, 1, GFP_KERNEL), 0);
    long res;
    EXPECT_EQ(recv_one(listener, 100, &res).size(), 24u);
    EXPECT_EQ(recv_one(r.fd, 100, &res).size(), 24u);
    // The requester is also a member of group 2, so without the exclusion a second copy would be
    // waiting here.
    recv_one(r.fd, 100, &res);
    EXPECT_EQ(res, -EAGAIN);
    // Nobody in group 3: no error.
    EXPECT_EQ(nlmsg_notify(handler_state::ksk, note(), 0, 3, 0, GFP_KERNEL), 0);
    close(listener);
    close(r.fd);
}

}  // namespace
}  // namespace varnu::nltest

namespace varnu::nltest {
namespace {

TEST_F(RequestTest, TapsTakeOnlyMonitorDevicesAndRemovalOfAnUnknownTapFails)
{
    auto dev = std::make_unique<net_device>();
    dev->namespace_ = &init_net;
    nl_tap tap = {};
    tap.dev = dev.get();
    dev->type = 1;  // Ethernet
    EXPECT_EQ(netlink_add_tap(&tap), -EINVAL);
    dev->type = NL_TAP_DEVICE_TYPE;
    // The type is valid by now, so -ENODEV comes from the tap not being listed: the refused add
    // left nothing behind.
    EXPECT_EQ(netlink_remove_tap(&tap), -ENODEV);
    EXPECT_NE(log.find("__netlink_remove_tap: "), std::string::npos);
    ASSERT_EQ(netlink_add_tap(&tap), 0);
    // The tap and its device are locals, so the tap must be off the list before the test returns,
    // or the list would point at dead memory.
    EXPECT_EQ(netlink_remove_tap(&tap), 0);
    EXPECT_EQ(netlink_remove_tap(&tap), -ENODEV) << "removed once";
}

}  // namespace
}  // namespace varnu::nltest
