// The base sysctl tables and where they are registered (kernel/sysctl_tables.cpp).
#pragma once

#include <varnu/sysctl.h>

namespace varnu {

struct sysctl_base_table {
    const char* path;
    sysctl_table* table;
};

// Ends with a null path.
extern const sysctl_base_table sysctl_base_tables[];

}  // namespace varnu
