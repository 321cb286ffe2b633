// printk before the log buffer exists: format one message and hand it to the early writer.
#include <varnu/printk.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {
printk_early_write_fn early_write;
}

void printk_set_early_write(printk_early_write_fn fn)
{
    early_write = fn;
}

int vprintk(const char* fmt, va_list args)
{
    char line[1024];
    int len = vscnprintf(line, sizeof(line), fmt, args);
    const char* text = line;
    // The level marker is for the log, not for the reader.
    if (len >= 2 && text[0] == '\001') {
        text += 2;
        len -= 2;
    }
    if (early_write && len > 0)
        early_write(text, size_t(len));
    return len;
}

int printk(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

}  // namespace varnu
