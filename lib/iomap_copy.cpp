// Copies between memory and device memory in 32-bit words, in ascending address order, for
// devices whose windows take whole-word accesses only. No barriers between the words: the
// caller orders the copy against the device's other registers.
#include <varnu/io.h>

namespace varnu {

void __iowrite32_copy(void __iomem* to, const void* from, size_t count)
{
    auto* dst = static_cast<volatile u32*>(to);
    const u32* src = static_cast<const u32*>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}

void __ioread32_copy(void* to, const void __iomem* from, size_t count)
{
    u32* dst = static_cast<u32*>(to);
    auto* src = static_cast<const volatile u32*>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}

void __iowrite64_copy(void __iomem* to, const void* from, size_t count)
{
    __iowrite32_copy(to, from, count * 2);
}

}  // namespace varnu
