// Cross calls: run a function on one processor, on each, or on those that pass a test. With
// one processor every form runs the function on the caller, with interrupts disabled around
// it (as the function would find them on another processor's interrupt), and has finished
// when it returns, whatever `wait` says.
#pragma once

#include <varnu/gfp.h>
#include <varnu/llist.h>
#include <varnu/types.h>

namespace varnu {

using smp_call_func_t = void (*)(void* info);
using smp_cond_func_t = bool (*)(int cpu, void* info);

// The record of the asynchronous form.
struct call_single_record {
    llist_link llist;
    smp_call_func_t func;
    void* info;
    unsigned flags;
};

inline int smp_processor_id() { return 0; }
inline int raw_smp_processor_id() { return 0; }
inline int get_cpu() { return 0; }
inline void put_cpu() {}

// 0; a processor other than 0 is reported as a warning and the call made all the same.
int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
int smp_call_function_single_async(int cpu, call_single_record* csd);
void on_each_cpu(smp_call_func_t func, void* info, int wait);
// Runs only when bit 0 of `mask` is set.
void on_each_cpu_mask(const unsigned long* mask, smp_call_func_t func, void* info, bool wait);
// Runs when `cond_func(0, info)` is true; the mask of the second form is not consulted.
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void* info, bool wait,
                      gfp_t gfp_flags);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void* info,
                           bool wait, gfp_t gfp_flags, const unsigned long* mask);
// The function's result for processor 0, with interrupts enabled; -ENXIO for any other.
int smp_call_on_cpu(unsigned cpu, int (*func)(void* info), void* par, bool phys);

}  // namespace varnu
