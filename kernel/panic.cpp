// Warnings.
#include <varnu/bug.h>
#include <varnu/printk.h>

namespace varnu {

void __warn_printk(const char* fmt, ...)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

}  // namespace varnu
