// The initramfs unpacker with the host tests' reset (host_hooks.h).
#include "init/initramfs.cpp"

#include <host_hooks.h>

namespace varnu {

void initramfs_test_reset() { retain_initrd = false; }

}  // namespace varnu
