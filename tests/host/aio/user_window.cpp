// The user window of the AIO fixture: host memory at the first free low address among a few
// candidates. Kept apart from the kernel headers, whose user-ABI definitions the host C
// library's memory-mapping header would meet.
#include <sys/mman.h>

namespace varnu::aio_test {

unsigned long map_user_window(unsigned long size)
{
    static const unsigned long candidates[] = {0x50000000ul, 0x60000000ul, 0x70000000ul,
                                               0x30000000ul, 0x10000000ul};
    for (unsigned long cand : candidates) {
        void* p = ::mmap(reinterpret_cast<void*>(cand), size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (p == reinterpret_cast<void*>(cand))
            return cand;
        if (p != MAP_FAILED)
            ::munmap(p, size);
    }
    return 0;
}

}  // namespace varnu::aio_test
