// The discipline registry with the host tests' reset (host_hooks.h).
#include "net/sched/sch_api.cpp"

#include <host_hooks.h>

namespace varnu {

void qdisc_registry_reset_for_test()
{
    qdisc_base = nullptr;
    Qdisc_ops* builtin[] = {&fq_codel_qdisc_ops, &pfifo_qdisc_ops,    &bfifo_qdisc_ops,    &pfifo_head_drop_qdisc_ops,
                            &mq_qdisc_ops,       &noqueue_qdisc_ops, &blackhole_qdisc_ops};
    for (Qdisc_ops* ops : builtin)
        ops->next = nullptr;
    register_builtin_kinds();
    (void)blackhole_init();
}

}  // namespace varnu
