// The request-QoS walkers visit a chain in order and pass over the slots a policy leaves
// empty; the exit of every entry runs with the entry already off the chain.
#include <gtest/gtest.h>

#include <string>

#include "../../../block/blk-rq-qos.h"

namespace varnu {
namespace {

struct policy {
    rq_qos rqos;
    char tag;
    std::string* trace;
};

std::string* trace_of(rq_qos* r) { return container_of(r, &policy::rqos)->trace; }
char tag_of(rq_qos* r) { return container_of(r, &policy::rqos)->tag; }

void on_throttle(rq_qos* r, bio*) { *trace_of(r) += tag_of(r); }
void on_done(rq_qos* r, request*) { *trace_of(r) += char(tag_of(r) - 'a' + 'A'); }
void on_exit(rq_qos* r)
{
    // The entry is unlinked before its exit frees it.
    EXPECT_NE(r->q->rq_qos, r);
    *trace_of(r) += '~';
    *trace_of(r) += tag_of(r);
}

const rq_qos_ops throttles = {.throttle = on_throttle, .done = on_done, .exit = on_exit};
const rq_qos_ops done_only = {.done = on_done, .exit = on_exit};

TEST(RqQos, WalkersVisitTheChainInOrderAndSkipEmptySlots)
{
    std::string trace;
    request_queue q{};
    policy c{{&throttles, &q, 2, nullptr}, 'c', &trace};
    policy b{{&done_only, &q, 1, &c.rqos}, 'b', &trace};
    policy a{{&throttles, &q, 0, &b.rqos}, 'a', &trace};
    q.rq_qos = &a.rqos;

    rq_qos_throttle(&q, nullptr);
    EXPECT_EQ(trace, "ac");
    trace.clear();
    rq_qos_done(&q, nullptr);
    EXPECT_EQ(trace, "ABC");
    trace.clear();
    rq_qos_issue(&q, nullptr);  // no entry fills it
    EXPECT_EQ(trace, "");

    rq_qos_exit_all(&q);
    EXPECT_EQ(trace, "~a~b~c");
    EXPECT_EQ(q.rq_qos, nullptr);
    trace.clear();
    rq_qos_done(&q, nullptr);  // an empty chain is passed by the caller's test
    EXPECT_EQ(trace, "");
}

}  // namespace
}  // namespace varnu
