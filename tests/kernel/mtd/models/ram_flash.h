// A RAM flash: an MTD device over memory that keeps flash rules, for the host tests and the
// test image. Erasing sets whole erase blocks to 0xFF; programming only clears bits.
//
// What the model chose where real chips differ:
// - With MTD_BIT_WRITEABLE (NOR that programs single bits) a write ANDs into what is there,
//   any number of times. Without it, a byte may be programmed once after an erase: writing a
//   byte that is no longer 0xFF fails with -EIO and changes nothing.
// - Erase and write take any range inside the device; erases must be whole blocks (-EINVAL).
// - A test may set `read_bitflips` (reported as the largest per-step count of every read, with
//   `ecc_strength` making it count), `read_error`, `erase_fail_at` and `write_error` to see
//   how callers handle them. Reads count them in the device's ECC totals as a driver would.
#pragma once

#include <varnu/mtd/mtd.h>
#include <varnu/types.h>

namespace varnu::test {

struct ram_flash {
    mtd_device mtd;
    u8* mem;
    bool owns_mem;
    int read_bitflips;  // what every read reports as corrected bits
    int read_error;     // non-zero: every read fails with it (after copying)
    u64 erase_fail_at;  // an erase that covers this offset fails there with -EIO
    int write_error;    // non-zero: every write fails with it
    unsigned erases;    // blocks erased
    unsigned writes;    // write calls

    ram_flash() = default;
    NONCOPYABLE(ram_flash);
};

// Sets up the device over `mem` (allocated and erased when null): type NOR, writeable, the
// given extra flags. 0 or -ENOMEM.
[[nodiscard]] int ram_flash_init(ram_flash* rf, const char* name, u64 size, u32 erasesize, u32 writesize,
                                 u32 extra_flags, u8* mem);
void ram_flash_release(ram_flash* rf);

}  // namespace varnu::test
