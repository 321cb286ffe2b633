// The quirk hooks' records as the image's linker lays them out: each pass's records inside that
// pass's section, reached by the dispatcher like every other record.
#include <varnu/pci.h>

#include "../ktest.h"

// Each pair bounds one pass's records as a half-open range: start is the first record, stop is one
// past the last. They are declared as arrays of unknown size so that the bare name is the address.
extern "C" const varnu::pci_fixup __start_pci_fixup_early[], __stop_pci_fixup_early[];
extern "C" const varnu::pci_fixup __start_pci_fixup_header[], __stop_pci_fixup_header[];
extern "C" const varnu::pci_fixup __start_pci_fixup_final[], __stop_pci_fixup_final[];
extern "C" const varnu::pci_fixup __start_pci_fixup_enable[], __stop_pci_fixup_enable[];
extern "C" const varnu::pci_fixup __start_pci_fixup_resume[], __stop_pci_fixup_resume[];
extern "C" const varnu::pci_fixup __start_pci_fixup_resume_early[], __stop_pci_fixup_resume_early[];
extern "C" const varnu::pci_fixup __start_pci_fixup_suspend[], __stop_pci_fixup_suspend[];

namespace varnu::ktest {

namespace {

struct section {
    pci_fixup_pass pass;
    const pci_fixup* start;
    const pci_fixup* stop;
};

// Looked up by the pass value, not by index, so the order of the rows is free.
const section sections[] = {
    {PCI_FIXUP_EARLY, __start_pci_fixup_early, __stop_pci_fixup_early},
    {PCI_FIXUP_HEADER, __start_pci_fixup_header, __stop_pci_fixup_header},
    {PCI_FIXUP_FINAL, __start_pci_fixup_final, __stop_pci_fixup_final},
    {PCI_FIXUP_ENABLE, __start_pci_fixup_enable, __stop_pci_fixup_enable},
    {PCI_FIXUP_RESUME, __start_pci_fixup_resume, __stop_pci_fixup_resume},
    {PCI_FIXUP_RESUME_EARLY, __start_pci_fixup_resume_early, __stop_pci_fixup_resume_early},
    {PCI_FIXUP_SUSPEND, __start_pci_fixup_suspend, __stop_pci_fixup_suspend},
};

void quirk_records_lie_in_their_passes_sections()
{
    for (const pci_quirk_pass_records& p : pci_quirk_records) {
        const section* s = nullptr;
        for (const section& c : sections)
            if (c.pass == p.pass)
                s = &c;
        KTEST_EXPECT(s != nullptr);
        // A failed expectation does not leave the function, so this keeps a pass without a row
        // from dereferencing null below.
        if (!s)
            continue;
        // Strict, so a pass listed with no records fails here.
        KTEST_EXPECT(p.first < p.end);
        // Both ends are exclusive, so p.end may equal s->stop.
        KTEST_EXPECT(p.first >= s->start && p.end <= s->stop);
    }
}

// Records that act on the function record alone, so that no configuration cycle leaves the
// processor for a function that is not there.
void dispatcher_reaches_the_quirk_hooks()
{
    // Static storage starts zeroed, so the radio's flags are clear before its hooks run.
    static pci_dev triton, radio;
    // The problem mask is global to the kernel; it is put back below so that this made-up device
    // leaves no flag behind.
    u32 problems = pci_pci_problems;
    triton.vendor = 0x8086;
    triton.device = 0x122d;
    triton.class_code = 0x060000;
    pci_fixup_device(PCI_FIXUP_FINAL, &triton);
    KTEST_EXPECT(pci_pci_problems & PCIPP_TRITON);
    pci_pci_problems = problems;

    radio.vendor = 0x168c;
    radio.device = 0x0030;
    radio.class_code = 0x028000;
    pci_fixup_device(PCI_FIXUP_HEADER, &radio);
    KTEST_EXPECT(radio.quirk_flags & PCI_QUIRK_NO_BUS_RESET);
    // A sibling flag that must stay clear, so setting every flag would not pass.
    KTEST_EXPECT(!(radio.quirk_flags & PCI_QUIRK_NO_FLR));
}

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes the table visible to
// other translation units.
extern const test_case pci_quirk_cases[] = {
    {"pci quirk records lie in their passes' sections", quirk_records_lie_in_their_passes_sections},
    {"pci dispatcher reaches the quirk hooks", dispatcher_reaches_the_quirk_hooks},
};
extern const unsigned pci_quirk_case_count = ARRAY_SIZE(pci_quirk_cases);

}  // namespace varnu::ktest
