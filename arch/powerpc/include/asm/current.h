// The running task: r2 holds its record whenever kernel code runs.
#pragma once

namespace varnu {

struct task_struct;

// Bound to r2 itself, so that the compiler addresses the record from r2 rather than from a
// copy; the empty statement only tells it that r2 holds the value.
inline task_struct* get_current()
{
    register task_struct* t __asm__("r2");
    __asm__("" : "=r"(t));
    return t;
}

}  // namespace varnu

#define current (::varnu::get_current())
