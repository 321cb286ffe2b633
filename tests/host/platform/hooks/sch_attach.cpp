// Attachment of disciplines with the host tests' reset (host_hooks.h).
#include "net/sched/sch_attach.cpp"

#include <host_hooks.h>

namespace varnu {

void qdisc_attach_reset_for_test()
{
    default_qdisc_ops = &fq_codel_qdisc_ops;
    tx_watchdog_reported = false;
}

}  // namespace varnu
