// The accept list and the SYN-ACK timer over a listener of the test's own: accept's errors
// and hand-over (a Fast Open request stays with its child), and the timer's resend, backoff
// and expiry of a request in the SYN queue.
#include "tcpconn_fixture.h"

#include <varnu/slab.h>
#include <varnu/timer.h>
#include <varnu/wait.h>

namespace tcpconntest {
namespace {

// Passed as the flags argument of accept. Where a test passes 0 instead, it first sets sk_rcvtimeo
// to 0, because SetUp leaves the longest time-out there and an accept on an empty list would then
// wait.
constexpr int O_NONBLOCK_FLAG = 0x800;

// These are file-level because the stub is a plain function in the operations table and gets no
// pointer to the fixture. SetUp zeroes both, so an error chosen by one test does not reach the
// next.
int resends;
int resend_result;
// Counts each attempt, including those that return an error; the request's own synack_resends is
// checked separately and stays at 0 when the send fails.
int rtx_syn_ack_stub(const sock*, request_sock*)
{
    resends++;
    return resend_result;
}

struct test_tcp_sock {
    std::unique_ptr<tcp_sock> tp = std::make_unique<tcp_sock>();
    sock* sk() { return &tp->inet_conn.icsk_inet.sk; }
};

// A listener built by hand, field by field, with a reference count of 1 as the baseline. Each
// request from new_request() adds one, so a test that ends by reading 1 again proves that its
// requests were released together with their hold on the listener.
struct AcceptTest : TcpConnTest {
    test_tables tables;
    proto& prot = tables.prot;
    socket_wq wq{};
    test_tcp_sock l;
    request_sock_methods ops{};

    void SetUp() override
    {
        TcpConnTest::SetUp();
        resends = 0;
        resend_result = 0;
        sock* sk = l.sk();
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_prot = &prot;
        sk->sk_protocol = IPPROTO_TCP;
        sk->sk_state = TCP_ST_LISTEN;
        sk->sk_max_ack_backlog = 5;
        sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
        refcount_set(&sk->sk_refcnt, 1);
        init_waitqueue_head(&sk->sk_lock.wq);
        init_waitqueue_head(&wq.wait);
        sk->sk_wq = &wq;
        ops.rtx_syn_ack = rtx_syn_ack_stub;
    }

    // A request as the connection-request path leaves it before hashing.
    request_sock* new_request()
    {
        // On the heap, because the last reqsk_put releases it. The reference count is left at
        // zero: a test either sets it by hand or lets inet_csk_reqsk_queue_hash_add set it, and
        // then drops the caller's share.
        auto* req = static_cast<request_sock*>(kzalloc(sizeof(request_sock), GFP_KERNEL));
        req->req_methods = &ops;
        req->common.sk_state = TCP_ST_NEW_SYN_RECV;
        req->common.sk_net = &init_net;
        req->common.sk_prot = &prot;
        // Pairs with rsk_listener below: the request owns this reference and gives it back when it
        // is released.
        sock_hold(l.sk());
        req->common.rsk_listener = l.sk();
        return req;
    }
};

TEST_F(AcceptTest, ErrorsOfAnEmptyOrClosedListener)
{
    int err = 0;
    EXPECT_EQ(inet_csk_accept(l.sk(), O_NONBLOCK_FLAG, &err, false), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    l.sk()->sk_rcvtimeo = 0;
    err = 0;
    EXPECT_EQ(inet_csk_accept(l.sk(), 0, &err, false), nullptr);
    EXPECT_EQ(err, -EAGAIN) << "a zero receive time-out does not wait";
    // The socket is closed while its accept list is still empty, so -EINVAL here shows that the
    // state is judged before the empty list would give -EAGAIN.
    l.sk()->sk_state = TCP_ST_CLOSE;
    EXPECT_EQ(inet_csk_accept(l.sk(), O_NONBLOCK_FLAG, &err, false), nullptr);
    EXPECT_EQ(err, -EINVAL);
    // The failing calls must leave the socket lock released too.
    EXPECT_FALSE(sock_owned_by_user(l.sk()));
}

TEST_F(AcceptTest, AcceptTakesTheOldestChildAndReleasesItsRequest)
{
    test_tcp_sock c1, c2;
    request_sock* r1 = new_request();
    request_sock* r2 = new_request();
    // One reference each, the accept list's. Accept drops it, which releases the request and its
    // hold on the listener: 1 + 2 requests = 3, then 2 after the first accept and 1 after the
    // second.
    refcount_set(&r1->common.sk_refcnt, 1);
    refcount_set(&r2->common.sk_refcnt, 1);
    ASSERT_EQ(inet_csk_reqsk_queue_add(l.sk(), r1, c1.sk()), c1.sk());
    ASSERT_EQ(inet_csk_reqsk_queue_add(l.sk(), r2, c2.sk()), c2.sk());
    EXPECT_EQ(l.sk()->sk_ack_backlog, 2u);
    EXPECT_EQ(refcount_read(&l.sk()->sk_refcnt), 3u);

    int err = 0;
    EXPECT_EQ(inet_csk_accept(l.sk(), O_NONBLOCK_FLAG, &err, false), c1.sk());
    EXPECT_EQ(l.sk()->sk_ack_backlog, 1u);
    EXPECT_EQ(refcount_read(&l.sk()->sk_refcnt), 2u) << "the request went, with its listener reference";
    EXPECT_EQ(inet_csk_accept(l.sk(), O_NONBLOCK_FLAG, &err, false), c2.sk());
    EXPECT_EQ(l.sk()->sk_ack_backlog, 0u);
    // The tail must be cleared with the last entry, or the next add would link behind a request
    // that is already gone.
    EXPECT_EQ(inet_csk(l.sk())->accept_queue.rskq_accept_tail, nullptr);
    EXPECT_EQ(inet_csk_accept(l.sk(), O_NONBLOCK_FLAG, &err, false), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_EQ(refcount_read(&l.sk()->sk_refcnt), 1u);
}

TEST_F(AcceptTest, FastOpenRequestStaysWithItsChild)
{
    test_tcp_sock child;
    request_sock* req = new_request();
    refcount_set(&req->common.sk_refcnt, 2);  // the child's and the accept list's
    req->fastopen_listener = true;
    child.tp->fastopen_req_sock = req;
    ASSERT_EQ(inet_csk_reqsk_queue_add(l.sk(), req, child.sk()), child.sk());
    int err = 0;
    EXPECT_EQ(inet_csk_accept(l.sk(), O_NONBLOCK_FLAG, &err, false), child.sk());
    EXPECT_EQ(req->req_child, nullptr) << "detached, kept for the end of the handshake";
    // Unlike an ordinary request, accept does not drop the list's reference here, so both are
    // still there for the two puts below.
    EXPECT_EQ(refcount_read(&req->common.sk_refcnt), 2u);
    // The handshake's end releases it (twice: the child's and the list's references).
    reqsk_put(req);
    reqsk_put(req);
    EXPECT_EQ(refcount_read(&l.sk()->sk_refcnt), 1u);
}

// The wheel takes a timer off before it runs the callback.
void expire(request_sock* req)
{
    ASSERT_TRUE(timer_pending(&req->synack_timer));
    // With the timer off the wheel, a timer found pending afterwards was armed again by the
    // callback. The clock is not moved, so the expected expiry is the unchanged jiffies plus the
    // new wait.
    del_timer(&req->synack_timer);
    inet_reqsk_timer_fire(&req->synack_timer);
}

// The established table's reference, when a table took the request (this binary may run
// without the lookup tables; then the drop finds it in none and that reference stays).
u32 untabled_ref(const request_sock* req) { return hlist_nulls_unhashed(&req->common.sk_node) ? 1 : 0; }

TEST_F(AcceptTest, SynAckTimerResendsWithBackoffThenExpires)
{
    // With two retries allowed, the first two expiries resend and wait 500 and then 1000 ticks,
    // doubling each time; the third only drops.
    init_net.ipv4.sysctl_tcp_synack_retries = 2;
    request_sock* req = new_request();
    inet_csk_reqsk_queue_hash_add(l.sk(), req, TCP_TIMEOUT_INIT);
    reqsk_put(req);  // the caller's
    EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 1);
    EXPECT_EQ(req->synack_timer.expires, u32(jiffies + TCP_TIMEOUT_INIT));

    expire(req);
    EXPECT_EQ(resends, 1);
    EXPECT_EQ(req->synack_resends, 1);
    EXPECT_EQ(req->req_timeouts, 1);
    EXPECT_EQ(atomic_read(&inet_csk(l.sk())->accept_queue.young), 0) << "no longer young";
    EXPECT_EQ(req->synack_timer.expires, u32(jiffies + 500));
    expire(req);
    EXPECT_EQ(resends, 2);
    EXPECT_EQ(req->synack_timer.expires, u32(jiffies + 1000));

    // The third expiry reaches the two retries: dropped without a resend, the timer's and
    // the table's references released.
    refcount_inc(&req->common.sk_refcnt);  // ours, to look at it afterwards
    // Worked out before the expiry, while the node still shows whether a table holds the request.
    // Three references exist now: the timer's, the table's and ours. A tabled request ends at 3 -
    // 2 = 1; an untabled one loses only the timer's and ends at 2.
    u32 stays = 1 + untabled_ref(req);
    bool in_table = !untabled_ref(req);
    expire(req);
    EXPECT_EQ(resends, 2);
    EXPECT_FALSE(timer_pending(&req->synack_timer));
    EXPECT_EQ(refcount_read(&req->common.sk_refcnt), stays);
    if (in_table)
        EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 0);
    // Stops at one so that the count is never read after the release; the put after the loop is
    // the one that frees the request.
    while (refcount_read(&req->common.sk_refcnt) > 1)
        reqsk_put(req);
    reqsk_put(req);
    EXPECT_EQ(refcount_read(&l.sk()->sk_refcnt), 1u);
}

TEST_F(AcceptTest, FailedResendDropsUnlessAcknowledged)
{
    // From here on each resend fails, so what becomes of a request depends on req_acked alone.
    resend_result = -ENOMEM;
    request_sock* acked = new_request();
    acked->req_acked = 1;
    inet_csk_reqsk_queue_hash_add(l.sk(), acked, TCP_TIMEOUT_INIT);
    reqsk_put(acked);
    expire(acked);
    EXPECT_TRUE(timer_pending(&acked->synack_timer)) << "kept: the peer acknowledged it";
    EXPECT_EQ(acked->synack_resends, 0);

    request_sock* plain = new_request();
    inet_csk_reqsk_queue_hash_add(l.sk(), plain, TCP_TIMEOUT_INIT);
    reqsk_put(plain);
    refcount_inc(&plain->common.sk_refcnt);
    u32 stays = 1 + untabled_ref(plain);
    expire(plain);
    EXPECT_FALSE(timer_pending(&plain->synack_timer)) << "dropped";
    EXPECT_EQ(refcount_read(&plain->common.sk_refcnt), stays);

    // A listener that stopped listening drops at the next expiry, whatever the request.
    l.sk()->sk_state = TCP_ST_CLOSE;
    refcount_inc(&acked->common.sk_refcnt);
    // The acknowledged request outlived its failed resend above, so its timer is still armed and
    // it still has the timer's and the table's references to lose.
    u32 acked_stays = 1 + untabled_ref(acked);
    expire(acked);
    EXPECT_FALSE(timer_pending(&acked->synack_timer));
    EXPECT_EQ(refcount_read(&acked->common.sk_refcnt), acked_stays);
    for (request_sock* r : {plain, acked}) {
        while (refcount_read(&r->common.sk_refcnt) > 1)
            reqsk_put(r);
        reqsk_put(r);
    }
    EXPECT_EQ(refcount_read(&l.sk()->sk_refcnt), 1u);
}


TEST_F(AcceptTest, LongDeferredAcceptDoesNotWrapTheExpiryCount)
{
    // A deferral this long keeps an acknowledged request alive past the 127 expiries its counter
    // can hold.
    inet_csk(l.sk())->accept_queue.defer_accept = 255;
    request_sock* req = new_request();
    req->req_acked = 1;
    inet_csk_reqsk_queue_hash_add(l.sk(), req, TCP_TIMEOUT_INIT);
    reqsk_put(req);
    req->req_timeouts = 127;  // as many as seven bits hold
    // Hashing counted the request as young, so this brings the count to 0. If the expiry counter
    // wrapped to 0, the request could pass for a fresh one and be taken off again, giving -1
    // below.
    atomic_dec(&inet_csk(l.sk())->accept_queue.young);  // it left "young" at its first expiry
    expire(req);
    EXPECT_EQ(req->req_timeouts, 127);
    EXPECT_EQ(atomic_read(&inet_csk(l.sk())->accept_queue.young), 0);
    EXPECT_TRUE(timer_pending(&req->synack_timer));
    // The wait is capped; doubling it 127 times would overflow.
    EXPECT_EQ(req->synack_timer.expires, u32(jiffies + 30000));
    refcount_inc(&req->common.sk_refcnt);
    u32 stays = 1 + untabled_ref(req);
    // The request is still queued with its timer armed, so the test has to drop it explicitly
    // before releasing the remaining references.
    inet_csk_reqsk_queue_drop(l.sk(), req);
    EXPECT_EQ(refcount_read(&req->common.sk_refcnt), stays);
    while (refcount_read(&req->common.sk_refcnt) > 1)
        reqsk_put(req);
    reqsk_put(req);
}


// Results the two stubs return, set per row. A non-zero get_port means the port is refused and
// becomes -EADDRINUSE, while an error from hash is passed on as it is.
int get_port_result;
int hash_result;
int get_port_stub(sock*, unsigned short) { return get_port_result; }
int hash_stub(sock*) { return hash_result; }

TEST_F(AcceptTest, ListenStartKeepsSettingsAndMapsPortFailures)
{
    prot.get_port = get_port_stub;
    prot.hash = hash_stub;
    struct {
        const char* name;
        int get_port, hash, result;
        u8 state;
    } cases[] = {
        {"listening", 0, 0, 0, TCP_ST_LISTEN},
        {"port taken", 1, 0, -EADDRINUSE, TCP_ST_CLOSE},
        {"hashing fails", 0, -ENOMEM, -ENOMEM, TCP_ST_CLOSE},
    };
    for (auto& c : cases) {
        get_port_result = c.get_port;
        hash_result = c.hash;
        sock* sk = l.sk();
        // The rows share one listener, so each one starts again from a closed socket with stale
        // values in it.
        sk->sk_state = TCP_ST_CLOSE;
        sk->sk_num = 8080;
        inet_accept_queue* q = &inet_csk(sk)->accept_queue;
        // Set by socket options before listen.
        q->defer_accept = 3;
        q->fastopenq.max_qlen = 16;
        // A live count, unlike the limit above it: listen must zero this one, the backlog of 7 and
        // the ping-pong count, yet keep defer_accept and max_qlen, even when it fails.
        q->fastopenq.qlen = 2;
        sk->sk_ack_backlog = 7;
        inet_csk(sk)->ack_pingpong = 3;
        EXPECT_EQ(inet_csk_listen_start(sk, 5), c.result) << c.name;
        EXPECT_EQ(sk->sk_state, c.state) << c.name;
        EXPECT_EQ(q->defer_accept, 3) << c.name;
        EXPECT_EQ(q->fastopenq.max_qlen, 16) << c.name;
        EXPECT_EQ(q->fastopenq.qlen, 0) << c.name;
        EXPECT_EQ(sk->sk_ack_backlog, 0u) << c.name;
        EXPECT_EQ(inet_csk(sk)->ack_pingpong, 0) << c.name;
        if (c.result == 0)
            EXPECT_EQ(inet_sk(sk)->source_port, cpu_to_be16(8080));
    }
}

}  // namespace
}  // namespace tcpconntest
