// Host-only stand-ins for the dirty-limit calls the backing-device code makes, until the
// dirty-limits code (owner: limits) is merged here. Only linking and simple set-up depend on
// them.
#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>

namespace varnu {

// owner: limits
int dirty_writeback_interval = 500;

// owner: limits
int bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio)
{
    if (min_ratio > bdi->max_ratio)
        return -EINVAL;
    bdi->min_ratio = min_ratio;
    return 0;
}

// owner: limits
int bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio)
{
    if (max_ratio > 100 || bdi->min_ratio > max_ratio)
        return -EINVAL;
    bdi->max_ratio = max_ratio;
    bdi->max_prop_frac = (1024 * max_ratio) / 100;
    return 0;
}

// owner: limits
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty)
{
    *pbackground = 100;
    *pdirty = 200;
}

// owner: limits
unsigned long wb_calc_thresh(bdi_writeback* wb, unsigned long thresh) { return thresh / 2; }

// owner: limits
void laptop_mode_timer_fn(wheel_timer* t) {}

}  // namespace varnu
