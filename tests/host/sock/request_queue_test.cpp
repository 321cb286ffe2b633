// The end of a Fast Open request: which requests go at once and which stay on the
// listener's reset list for 60 seconds.
#include "sock_fixture.h"

#include <net/request_sock.h>
#include <varnu/jiffies.h>
#include <varnu/slab.h>

namespace varnu::socktest {
namespace {

struct RequestQueueTest : SockTest {
    int fd = -1;
    sock* listener = nullptr;
    // The queue belongs to the test and not to the listener; the function under test is given its
    // address directly.
    inet_accept_queue queue{};
    // Static, because the destructor callback receives just the request and has no way back to the
    // fixture.
    static inline int destroyed = 0;
    static void note_destroy(request_sock*) { destroyed++; }
    static inline const request_sock_methods ops = {.family = 2, .obj_size = sizeof(request_sock), .destructor = note_destroy};

    void SetUp() override
    {
        SockTest::SetUp();
        fd = make();
        ASSERT_GE(fd, 0);
        listener = sk_of(fd);
        listener->sk_state = TCP_LISTEN;
        request_queue_init(&queue);
        destroyed = 0;
    }
    void TearDown() override
    {
        // Reap what the reset list kept.
        while (request_sock* r = queue.fastopenq.rskq_rst_head) {
            // The head moves on before the put, since dropping the list's reference may free r and
            // its link.
            queue.fastopenq.rskq_rst_head = r->queue_next;
            reqsk_put(r);
        }
        listener->sk_state = TCP_CLOSE;
        close(fd);
        SockTest::TearDown();
    }
    request_sock* fastopen_request(sock* child)
    {
        auto* req = static_cast<request_sock*>(kzalloc(sizeof(request_sock), GFP_KERNEL));
        EXPECT_NE(req, nullptr);
        refcount_set(&req->common.sk_refcnt, 1);
        // Pairs with the reference that is dropped when the request is freed.
        sock_hold(listener);
        req->common.rsk_listener = listener;
        req->req_methods = &ops;
        // A null child says that the connection was already accepted; a child still present says
        // that the accept path has yet to take it.
        req->req_child = child;
        req->fastopen_listener = true;
        // Counts the request as pending, which reqsk_fastopen_unlink expects and takes back.
        queue.fastopenq.qlen++;
        return req;
    }
};

TEST_F(RequestQueueTest, WhereAnEndedFastOpenRequestGoes)
{
    struct {
        const char* what;
        bool accepted;
        bool reset;
        u8 listener_state;
        bool freed;
        bool on_reset_list;
    } cases[] = {
        {"child not yet accepted", false, true, TCP_LISTEN, false, false},
        {"accepted, closed normally", true, false, TCP_LISTEN, true, false},
        {"accepted, reset while listening", true, true, TCP_LISTEN, false, true},
        {"accepted, reset after the listener closed", true, true, TCP_CLOSE, true, false},
    };
    jiffies = 1000;
    for (auto& c : cases) {
        destroyed = 0;
        listener->sk_state = c.listener_state;
        // Its address is all that matters: it makes the request look unaccepted.
        sock dummy_child{};
        request_sock* req = fastopen_request(c.accepted ? nullptr : &dummy_child);
        // Plays the part of the child's pointer to its request, which the call must clear in every
        // case.
        request_sock* child_link = req;
        int qlen = queue.fastopenq.qlen;
        reqsk_fastopen_unlink(&queue.fastopenq, &child_link, req, c.reset);
        EXPECT_EQ(child_link, nullptr) << c.what;
        EXPECT_EQ(destroyed, c.freed ? 1 : 0) << c.what;
        EXPECT_EQ(queue.fastopenq.rskq_rst_tail == req && queue.fastopenq.rskq_rst_head, c.on_reset_list) << c.what;
        // A request on the reset list is still counted: one comes off for ending and one goes on
        // again for waiting.
        EXPECT_EQ(queue.fastopenq.qlen, qlen - 1 + (c.on_reset_list ? 1 : 0)) << c.what;
        if (c.on_reset_list) {
            // 60 seconds at 250 ticks are 15000, so with jiffies at 1000 the entry expires at
            // 16000.
            EXPECT_EQ(req->synack_timer.expires, 1000u + 15000u) << c.what;
            EXPECT_FALSE(req->fastopen_listener) << c.what;
        }
        if (!c.freed && !c.on_reset_list) {
            queue.fastopenq.qlen = 0;
            // An unaccepted request keeps its reference after the unlink, so the test has to drop
            // it.
            reqsk_put(req);  // the accept path's drop
        }
    }
    listener->sk_state = TCP_LISTEN;
}

}  // namespace
}  // namespace varnu::socktest
