// The stack protector's report: a function whose canary was overwritten ends here. The image
// is built without the protector so far; the host build keeps its C library's own hook and
// leaves this file out.
#include <varnu/panic.h>

extern "C" void __stack_chk_fail()
{
    varnu::panic("stack-protector: Kernel stack is corrupted in: %pB",
                 __builtin_return_address(0));
}
