// Firmware images and data files for drivers: a request by name gives a read-only record with
// the file's bytes, read from the root file system's firmware directories or, failing that,
// written by a user-space helper through the "firmware" class's fallback device. Identical
// concurrent requests share one image. Every record handed out is freed with release_firmware.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct module;
struct page;

struct firmware {
    size_t size;
    const u8* data;
    page** pages;  // the page array of an image written page by page through the fallback
    void* priv;    // the shared image
};

// 0 with *fw set, or a negative error with *fw null.
[[nodiscard]] int request_firmware(const firmware** fw, const char* name, device* dev);
// As request_firmware, without warnings for a failed direct load or for the fallback.
[[nodiscard]] int firmware_request_nowarn(const firmware** fw, const char* name, device* dev);
// The file system only: no warning, no fallback device.
[[nodiscard]] int request_firmware_direct(const firmware** fw, const char* name, device* dev);
// Reads the image into the caller's buffer (at most `size` bytes); the image is the request's
// own and shared with nobody.
[[nodiscard]] int request_firmware_into_buf(const firmware** fw, const char* name, device* dev, void* buf,
                                            size_t size);
// Loads from the system workqueue and calls cont(record or null, context) when done; the
// callee releases the record. With `uevent` clear the fallback device announces nothing and
// waits without a limit. 0, -ENOMEM, or -EFAULT when `owner` is going away.
[[nodiscard]] int request_firmware_nowait(module* owner, bool uevent, const char* name, device* dev, gfp_t gfp,
                                          void* context, void (*cont)(const firmware* fw, void* context));
void release_firmware(const firmware* fw);
// Images are not kept across suspend: nothing to do.
int firmware_request_cache(device* dev, const char* name);

}  // namespace varnu
