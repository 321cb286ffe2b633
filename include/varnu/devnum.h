// Device numbers: a 12-bit major above a 20-bit minor.
#pragma once

#include <varnu/types.h>

namespace varnu {

using dev_t = u32;

constexpr unsigned MINORBITS = 20;
constexpr dev_t MINORMASK = (1u << MINORBITS) - 1;

constexpr unsigned MAJOR(dev_t dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(dev_t dev) { return dev & MINORMASK; }
constexpr dev_t MKDEV(unsigned ma, unsigned mi) { return (dev_t(ma) << MINORBITS) | mi; }

}  // namespace varnu
