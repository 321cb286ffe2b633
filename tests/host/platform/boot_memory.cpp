// Host stand-in for boot memory's linear map: the whole 32-bit physical space is a window of
// host address space, reserved without backing so that only the pages tests touch (allocated
// blocks, grown list arrays) take memory.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <varnu/memblock.h>

namespace varnu {

namespace {

// A 32-bit host cannot reserve the whole space: it gets the first GiB, which holds the boards'
// memory.
constexpr size_t WINDOW_SIZE = sizeof(size_t) == 8 ? size_t(u64(1) << 32) : size_t(1) << 30;
char* window;

char* window_base()
{
    if (!window) {
        void* p = ::mmap(nullptr, WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (p == MAP_FAILED) {
            ::perror("boot memory window");
            ::abort();
        }
        window = static_cast<char*>(p);
    }
    return window;
}

}  // namespace

void* memblock_phys_to_virt(phys_addr_t p) { return window_base() + p; }

// Host heap addresses (slab arrays) lie outside the window; their "physical address" only
// ever appears in trace lines.
phys_addr_t memblock_virt_to_phys(const void* v)
{
    const char* c = static_cast<const char*>(v);
    char* w = window_base();
    if (c >= w && c < w + WINDOW_SIZE)
        return phys_addr_t(c - w);
    return phys_addr_t(reinterpret_cast<uintptr_t>(v));
}

}  // namespace varnu
