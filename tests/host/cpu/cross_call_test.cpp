// Cross calls on the one processor: each form runs its function on the caller with
// interrupts disabled and gives back the interrupt state it found; the mask and test forms
// run only when processor 0 passes; smp_call_on_cpu refuses other processors and runs with
// interrupts enabled.
#include <gtest/gtest.h>

#include <string>

#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/smp.h>

#include <host_console.h>

using namespace varnu;

namespace {

struct probe {
    int runs = 0;
    bool irqs_off_inside = false;
};

void note(void* p)
{
    auto* pr = static_cast<probe*>(p);
    pr->runs++;
    pr->irqs_off_inside = irqs_disabled();
}

bool cpu0_test_true(int cpu, void*) { return cpu == 0; }
bool test_false(int, void*) { return false; }

struct form {
    const char* name;
    void (*call)(probe* p);
    int expected_runs;
};

const unsigned long cpu0 = 1, cpu1 = 2;
const form forms[] = {
    {"single", [](probe* p) { EXPECT_EQ(smp_call_function_single(0, note, p, 1), 0); }, 1},
    {"single_async",
     [](probe* p) {
         call_single_record csd = {{nullptr}, note, p, 0};
         EXPECT_EQ(smp_call_function_single_async(0, &csd), 0);
     },
     1},
    {"each", [](probe* p) { on_each_cpu(note, p, 0); }, 1},
    {"mask_cpu0", [](probe* p) { on_each_cpu_mask(&cpu0, note, p, true); }, 1},
    {"mask_cpu1", [](probe* p) { on_each_cpu_mask(&cpu1, note, p, true); }, 0},
    {"cond_true", [](probe* p) { on_each_cpu_cond(cpu0_test_true, note, p, true, 0); }, 1},
    {"cond_false", [](probe* p) { on_each_cpu_cond(test_false, note, p, true, 0); }, 0},
    // The mask of this form is not consulted.
    {"cond_mask", [](probe* p) { on_each_cpu_cond_mask(cpu0_test_true, note, p, true, 0, &cpu1); },
     1},
};

TEST(CrossCalls, EachFormRunsHereWithInterruptsOffAndRestoresThem)
{
    for (const form& f : forms) {
        for (bool off_before : {false, true}) {
            if (off_before)
                local_irq_disable();
            else
                local_irq_enable();
            probe p;
            f.call(&p);
            EXPECT_EQ(p.runs, f.expected_runs) << f.name;
            if (p.runs)
                EXPECT_TRUE(p.irqs_off_inside) << f.name;
            EXPECT_EQ(irqs_disabled(), off_before) << f.name;
        }
    }
    local_irq_enable();
}

TEST(CrossCalls, SingleCallToAnotherProcessorWarnsAndRunsAnyway)
{
    probe p;
    host::console_capture log;
    EXPECT_EQ(smp_call_function_single(1, note, &p, 1), 0);
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(log.has("WARNING")) << log.text();
}

int on_cpu_result(void* p)
{
    *static_cast<bool*>(p) = irqs_disabled();
    return 17;
}

TEST(CrossCalls, CallOnCpuRefusesOtherProcessors)
{
    bool irqs_off = true;
    EXPECT_EQ(smp_call_on_cpu(1, on_cpu_result, &irqs_off, false), -ENXIO);
    EXPECT_TRUE(irqs_off);  // not called
    local_irq_enable();
    EXPECT_EQ(smp_call_on_cpu(0, on_cpu_result, &irqs_off, false), 17);
    EXPECT_FALSE(irqs_off);
}

}  // namespace
