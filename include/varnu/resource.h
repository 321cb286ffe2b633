// The soft/hard limit pair kept per process in its signal record, per resource number.
#pragma once

#include <uapi/varnu/resource.h>

namespace varnu {

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

}  // namespace varnu
