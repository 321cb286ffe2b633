// Knobs of the host twin of asm/cpuinfo.h.
#pragma once

#include <varnu/cacheinfo.h>
#include <varnu/errno.h>

namespace varnu {

// The texts the host's speculation reports give.
inline constexpr char host_spectre_v1_text[] = "Mitigation: host v1\n";
inline constexpr char host_spectre_v2_text[] = "Mitigation: host v2\n";

// The cache leaves the host platform reports: with count < 0 the hooks answer that error
// (the default is this system's answer); otherwise fill copies `leaves` into the
// processor's array and marks it populated when `populated`, or returns `fill_error`.
struct host_cacheinfo_knob {
    int count = -ENOENT;
    const cache_leaf* leaves = nullptr;
    bool populated = true;
    int fill_error = 0;
};
extern host_cacheinfo_knob host_cacheinfo;
void host_cacheinfo_reset();

}  // namespace varnu
