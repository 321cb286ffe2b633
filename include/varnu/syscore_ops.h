// System-core operations: suspend, resume and shutdown callbacks of code that is not a device
// (interrupt controllers, clocks).
#pragma once

#include <varnu/list.h>

namespace varnu {

struct syscore_ops {
    list_head node;
    int (*suspend)();
    void (*resume)();
    void (*shutdown)();
};

void register_syscore_ops(syscore_ops* ops);
void unregister_syscore_ops(syscore_ops* ops);
// Calls every shutdown callback, the last registered first.
void syscore_run_shutdown();

}  // namespace varnu
