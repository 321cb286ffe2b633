// The eTSEC register model's host environment (etsec_model.h).
#include "etsec_model.h"

#include "../../../kernel/dma/internal.h"

namespace varnu::test {

namespace {

// Connects the register model to the host harness; the constructor passes the model itself as
// context, so frames and interrupts find their way back to it.
void* host_dma(void*, u32 phys) { return dma_phys_to_kaddr(phys_addr_t(phys)); }

void host_wire(void* ctx, const u8* frame, size_t len)
{
    static_cast<etsec_model*>(ctx)->sent.emplace_back(frame, frame + len);
}

void host_raise(void* ctx)
{
    auto* m = static_cast<etsec_model*>(ctx);
    if (m->raise)
        m->raise();
}

}  // namespace

etsec_model::etsec_model()
{
    env = {this, host_dma, host_wire, host_raise, nullptr};
    reset();
    window = window_for();
    // The destructor unwatches this same address, so the window must not move.
    host::mmio_watch(&window);
}

etsec_model::~etsec_model() { host::mmio_unwatch(&window); }

}  // namespace varnu::test
