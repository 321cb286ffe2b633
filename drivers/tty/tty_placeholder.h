// PLACEHOLDER: the console device's stand-in (tty_placeholder.cpp), for its tests.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct file_operations;
struct filp;

extern const file_operations console_stub_fops;
ssize_t console_stub_read(filp* file, char __user* buf, size_t count, s64* pos);
ssize_t console_stub_write(filp* file, const char __user* buf, size_t count, s64* pos);
int console_stub_init();

}  // namespace varnu
