// Stand-in for the NVMEM core until subsystem 39 builds it: nothing can be a provider yet,
// which the core reports as "not supported" (providers then go without).
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/nvmem-provider.h>

namespace varnu {

nvmem_device* nvmem_register(const nvmem_config*) { return ERR_PTR<nvmem_device>(-EOPNOTSUPP); }

void nvmem_unregister(nvmem_device*) {}

}  // namespace varnu
