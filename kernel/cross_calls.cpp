// Cross calls on the one processor: each form runs its function here and now.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/smp.h>

namespace varnu {

namespace {

// On another processor the function would run from an interrupt: keep it that way here, and
// give the caller back the interrupt state it had.
void call_here(smp_call_func_t func, void* info)
{
    irq_save_guard irq;
    func(info);
}

}  // namespace

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait)
{
    WARN_ON(cpu != 0);
    call_here(func, info);
    return 0;
}

int smp_call_function_single_async(int cpu, call_single_record* csd)
{
    call_here(csd->func, csd->info);
    return 0;
}

void on_each_cpu(smp_call_func_t func, void* info, int wait)
{
    call_here(func, info);
}

void on_each_cpu_mask(const unsigned long* mask, smp_call_func_t func, void* info, bool wait)
{
    if (*mask & 1)
        call_here(func, info);
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void* info,
                           bool wait, gfp_t gfp_flags, const unsigned long* mask)
{
    irq_save_guard irq;
    if (cond_func(0, info))
        func(info);
}

void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void* info, bool wait,
                      gfp_t gfp_flags)
{
    on_each_cpu_cond_mask(cond_func, func, info, wait, gfp_flags, nullptr);
}

int smp_call_on_cpu(unsigned cpu, int (*func)(void* info), void* par, bool phys)
{
    if (cpu != 0)
        return -ENXIO;
    return func(par);
}

}  // namespace varnu
