// Tasks that really sleep (the scheduler's wait fixture) with the RCU softirq opened, nothing
// pending, and the callback list empty at the start and end of each test.
#pragma once

#include <string>

#include <varnu/bottom_half.h>
#include <varnu/interrupt.h>
#include <varnu/rcupdate.h>
#include <varnu/rcupdate_wait.h>
#include <varnu/slab.h>
#include <varnu/srcu.h>

#include "../sched/wait_fixture.h"
#include "../../../kernel/rcu/rcu.h"

namespace rcutest {

using namespace varnu;
using schedtest::test_task;

inline std::string* trace;

struct tagged_head {
    rcu_head head;
    char tag;
};

inline void record(rcu_head* h) { *trace += container_of(h, &tagged_head::head)->tag; }

class RcuTest : public schedtest::WaitTest {
protected:
    std::string order;

    void SetUp() override
    {
        WaitTest::SetUp();
        trace = &order;
        set_softirq_pending(0);
        ksoftirqd = nullptr;
        softirq_register_action(RCU_SOFTIRQ, rcu_softirq);
    }
    void TearDown() override
    {
        rcu_barrier();  // nothing left for the next test
        set_softirq_pending(0);
        WaitTest::TearDown();
    }

    // What an interrupt exit or a bottom-half enable does with the pending softirqs.
    static void run_softirqs()
    {
        local_bh_disable();
        local_bh_enable();
    }
};

}  // namespace rcutest
