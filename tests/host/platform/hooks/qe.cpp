// The QUICC Engine core with the host tests' hooks (host_hooks.h): back to the state before
// start-up, and the start-up initcall.
#include "drivers/soc/fsl/qe/qe.cpp"

#include <host_hooks.h>

namespace varnu {

void qe_host_reset()
{
    qe_immr = nullptr;
    qe_phys_base = ~u64(0);
    qe_snum_count = QE_DEFAULT_SNUMS;
    memset(qe_snum_values, 0, sizeof(qe_snum_values));
    bitmap_zero(qe_snum_busy, QE_MAX_SNUMS);
    qe_brg_clock_hz = 0;
    qe_sdma_buffer_offset = static_cast<unsigned long>(-ENOMEM);
    memset(&qe_firmware_info, 0, sizeof(qe_firmware_info));
    qe_firmware_uploaded = false;
    qe_firmware_info_read = false;
}

int qe_host_start() { return qe_start(); }

unsigned qe_host_snums_taken() { return unsigned(bitmap_weight(qe_snum_busy, QE_MAX_SNUMS)); }

}  // namespace varnu
