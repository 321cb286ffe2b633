// MTD concatenation: devices of one kind laid end to end as one device.
#pragma once

#include <varnu/mtd/mtd.h>

namespace varnu {

// The combined device (registered by the caller like any other), or null when the devices do
// not fit together or memory ran out. `name` is kept, not copied.
[[nodiscard]] mtd_device* mtd_concat_create(mtd_device* subdev[], int num_devs, const char* name);
void mtd_concat_destroy(mtd_device* mtd);

}  // namespace varnu
