// Windowed minimum and maximum: the best value of a measurement over a sliding time window,
// kept as three samples (best, best seen after it, best seen after that) with constant work
// per measurement. Times are in the caller's unit and compared with wrap-around arithmetic.
// The owner's lock (the socket's) protects a minmax.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct minmax_point {
    u32 t;
    u32 v;
};

struct minmax {
    minmax_point s[3];
};

IMAGE_LAYOUT_ASSERT(sizeof(minmax) == 24);

inline u32 minmax_get(const minmax* m) { return m->s[0].v; }

inline u32 minmax_reset(minmax* m, u32 t, u32 meas)
{
    minmax_point val = {t, meas};
    m->s[2] = m->s[1] = m->s[0] = val;
    return meas;
}

u32 minmax_running_max(minmax* m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax* m, u32 win, u32 t, u32 meas);

}  // namespace varnu
