// Per-CPU-cookie lines and NMI lines on the running e500, on a chip of the test's own: a
// per-CPU request is enabled for this CPU only and hands its handler the cookie, an NMI is
// set up at the chip on request, started by enable_nmi and torn down by free_nmi, and a
// per-CPU NMI is prepared and torn down by the CPU that uses it.
#include "../ktest.h"

#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

// The chip's operations, in order, one letter each: m(ask) u(nmask) e(oi) s(et up) t(ear down).
char ops[16];
void op(char c)
{
    size_t n = strlen(ops);
    if (n + 1 < sizeof(ops))
        ops[n] = c, ops[n + 1] = 0;
}

void* seen_cookie;

irqreturn_t takes(int, void* cookie)
{
    seen_cookie = cookie;
    return IRQ_CLAIMED;
}

irq_chip make_chip()
{
    irq_chip c{};
    c.name = "ktest-nmi";
    c.irq_mask = [](irq_data*) { op('m'); };
    c.irq_unmask = [](irq_data*) { op('u'); };
    c.irq_eoi = [](irq_data*) { op('e'); };
    c.irq_nmi_setup = [](irq_data*) {
        op('s');
        return 0;
    };
    c.irq_nmi_teardown = [](irq_data*) { op('t'); };
    c.flags = CHIPF_NMI_CAPABLE;
    return c;
}

// A fresh requestable line on `chip` with `flow`, or 0.
unsigned test_line(irq_chip* chip, irq_flow_handler_t flow)
{
    int n = irq_alloc_descs(-1, 1, 1, -1);
    if (!KTEST_EXPECT(n > 0))
        return 0;
    irq_set_chip_and_handler_name(unsigned(n), chip, flow, "ktest");
    irq_clear_status_flags(unsigned(n), IRQ_NOREQUEST);
    return unsigned(n);
}

void percpu_line_hands_the_cookie()
{
    irq_chip chip = make_chip();
    unsigned irq = test_line(&chip, handle_percpu_devid_irq);
    if (!irq)
        return;
    int cookie = 0;
    KTEST_EXPECT(request_percpu_irq(irq, takes, "ktest", &cookie) == -EINVAL);  // not a per-CPU line yet
    KTEST_EXPECT(irq_set_percpu_devid(irq) == 0);
    if (KTEST_EXPECT(request_percpu_irq(irq, takes, "ktest", &cookie) == 0)) {
        ops[0] = 0;
        seen_cookie = nullptr;
        enable_percpu_irq(irq, IRQ_TYPE_NONE);
        KTEST_EXPECT(irq_percpu_is_enabled(irq));
        {
            irq_save_guard g;
            KTEST_EXPECT(generic_handle_irq(irq) == 0);
        }
        KTEST_EXPECT(seen_cookie == &cookie);
        disable_percpu_irq(irq);
        KTEST_EXPECT(!irq_percpu_is_enabled(irq));
        KTEST_EXPECT(strcmp(ops, "uem") == 0);
        free_percpu_irq(irq, &cookie);
        KTEST_EXPECT(irq_to_desc(irq)->action == nullptr);
    }
    irq_free_desc(irq);
}

void nmi_lines_are_set_up_and_torn_down_at_the_chip()
{
    irq_chip chip = make_chip();
    unsigned irq = test_line(&chip, handle_fasteoi_nmi);
    if (!irq)
        return;
    int cookie = 0;
    KTEST_EXPECT(request_nmi(irq, takes, IRQA_PERCPU, "ktest", &cookie) == -EINVAL);  // started on request
    irq_set_status_flags(irq, IRQ_NOAUTOEN);
    ops[0] = 0;
    if (KTEST_EXPECT(request_nmi(irq, takes, IRQA_PERCPU, "ktest", &cookie) == 0)) {
        KTEST_EXPECT(strcmp(ops, "s") == 0);
        enable_nmi(irq);
        seen_cookie = nullptr;
        {
            irq_save_guard g;
            generic_handle_irq(irq);
        }
        KTEST_EXPECT(seen_cookie == &cookie);
        KTEST_EXPECT(free_nmi(irq, &cookie) != nullptr);
        KTEST_EXPECT(strncmp(ops, "su", 2) == 0 && strstr(ops, "t") != nullptr);
        KTEST_EXPECT(!(irq_to_desc(irq)->istate & IRQS_NMI_LINE));
    }
    irq_free_desc(irq);

    // A per-CPU NMI: the request leaves the chip alone, each CPU prepares its own delivery.
    irq = test_line(&chip, handle_fasteoi_nmi);
    if (!irq)
        return;
    KTEST_EXPECT(irq_set_percpu_devid(irq) == 0);
    ops[0] = 0;
    if (KTEST_EXPECT(request_percpu_nmi(irq, takes, "ktest", &cookie) == 0)) {
        KTEST_EXPECT(ops[0] == 0);
        KTEST_EXPECT(prepare_percpu_nmi(irq) == 0);
        enable_percpu_nmi(irq, IRQ_TYPE_NONE);
        disable_percpu_nmi(irq);
        teardown_percpu_nmi(irq);
        KTEST_EXPECT(strcmp(ops, "sumt") == 0);
        free_percpu_nmi(irq, &cookie);
        KTEST_EXPECT(irq_to_desc(irq)->action == nullptr);
    }
    irq_free_desc(irq);
}

}  // namespace

extern const test_case irq_percpu_cases[] = {
    {"irq: a per-CPU line hands its handler the cookie", percpu_line_hands_the_cookie},
    {"irq: NMI lines are set up and torn down at the chip", nmi_lines_are_set_up_and_torn_down_at_the_chip},
};
extern const unsigned irq_percpu_case_count = ARRAY_SIZE(irq_percpu_cases);

}  // namespace varnu::ktest
