// Windowed minimum and maximum.
//
// The three samples split the window into sub-windows: when the best sample ages out, the
// second (taken at least a quarter window later) and third (half a window) move up, so the
// estimate follows a falling maximum with bounded delay and no history buffer.
#include <varnu/win_minmax.h>

namespace varnu {

namespace {

// The sub-window bookkeeping shared by both directions, once the new sample has been placed.
u32 subwin_update(minmax* m, u32 win, const minmax_point* val)
{
    u32 dt = val->t - m->s[0].t;

    if (dt > win) {
        // The best sample left the window: promote the later choices, twice if the second
        // one is out of the window as well.
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (val->t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        // A quarter of the window has passed without a second choice: take this one.
        m->s[2] = m->s[1] = *val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

}  // namespace

u32 minmax_running_max(minmax* m, u32 win, u32 t, u32 meas)
{
    minmax_point val = {t, meas};

    if (val.v >= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);

    if (val.v >= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v >= m->s[2].v)
        m->s[2] = val;

    return subwin_update(m, win, &val);
}

u32 minmax_running_min(minmax* m, u32 win, u32 t, u32 meas)
{
    minmax_point val = {t, meas};

    if (val.v <= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);

    if (val.v <= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v <= m->s[2].v)
        m->s[2] = val;

    return subwin_update(m, win, &val);
}

}  // namespace varnu
