// fadvise64_64 on 32-bit PowerPC: the advice comes second, so that both 64-bit values land in
// aligned register pairs (r5:r6 the offset, r7:r8 the length) without a padding word.
#include <asm/syscall_arch.h>
#include <varnu/readahead.h>

namespace varnu {

long arch_fadvise64_64(int fd, int advice, s64 offset, s64 len)
{
    return ksys_fadvise64_64(fd, offset, len, advice);
}

}  // namespace varnu
