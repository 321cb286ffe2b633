// The running task: r2 holds its record whenever kernel code runs.
#pragma once

namespace varnu {

struct task_struct;

inline task_struct* get_current()
{
    task_struct* t;
    __asm__("mr %0, 2" : "=r"(t));
    return t;
}

}  // namespace varnu

#define current (::varnu::get_current())
