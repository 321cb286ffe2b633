// The tests' console: a fresh log (no timestamps) and one registered console that hands
// every printed line to the test's write function, so that a test sees exactly what it caused.
#pragma once

#include <string.h>

#include <varnu/console.h>
#include <varnu/printk.h>

#include "../../../../kernel/printk/internal.h"

namespace varnu::host {

inline void console_capture_start(console* c, void (*write)(console*, const char*, unsigned))
{
    printk_test_reset();
    printk_time = 0;
    *c = {};
    strcpy(c->name, "test");
    c->write = write;
    c->flags = CONSOLE_ENABLED;
    register_console(c);
}

}  // namespace varnu::host
