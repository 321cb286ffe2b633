// The host has no linker script gathering the PCI fixup table: every pass is empty (both bounds
// at one address), and a test runs its own records through the fixup hooks (host_pci.h).
#include <varnu/pci.h>

extern "C" {

extern const varnu::pci_fixup varnu_host_empty_fixup_pass[1] = {};

#define HOST_EMPTY_FIXUP_PASS(pass)                                                                  \
    extern const varnu::pci_fixup __start_pci_fixup_##pass[1] __attribute__((alias("varnu_host_empty_fixup_pass"))); \
    extern const varnu::pci_fixup __stop_pci_fixup_##pass[1] __attribute__((alias("varnu_host_empty_fixup_pass")));
HOST_EMPTY_FIXUP_PASS(early)
HOST_EMPTY_FIXUP_PASS(header)
HOST_EMPTY_FIXUP_PASS(final)
HOST_EMPTY_FIXUP_PASS(enable)
HOST_EMPTY_FIXUP_PASS(resume)
HOST_EMPTY_FIXUP_PASS(suspend)
HOST_EMPTY_FIXUP_PASS(resume_early)
HOST_EMPTY_FIXUP_PASS(suspend_late)
#undef HOST_EMPTY_FIXUP_PASS

}  // extern "C"
