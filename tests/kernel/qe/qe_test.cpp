// The QUICC Engine's start-up on the running e500. On the emulated board's own tree there is
// no QE node: nothing is mapped and MURAM is not set up. With the runner's --qe (RAM standing
// for the QE block, booted with "ktest.qe"), the subsys-level start-up has mapped the block,
// written the reset command and the serial DMA registers in the bus's byte order, read the
// SNUM table and the firmware node from the tree, and set MURAM up over its range.
#include "../ktest.h"

#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/qe/qe.h>
#include <varnu/string.h>

#include <asm/io.h>

namespace varnu::ktest {

namespace {

void qe_follows_the_tree()
{
    of_node* qe = qe_find_node();
    if (!qe) {
        KTEST_EXPECT(qe_immr == nullptr);
        KTEST_EXPECT(qe_get_firmware_info() == nullptr);
        KTEST_EXPECT(qe_get_num_of_risc() == 0);
        return;
    }
    KTEST_EXPECT(qe_immr != nullptr);
    if (!qe_immr)
        return;
    // RAM keeps the busy flag the reset command set.
    KTEST_EXPECT(ioread32be(qe_immr + QE_CECR) == 0x80010000);
    KTEST_EXPECT(qe_immr[QE_CECR] == 0x80);  // big-endian on the bus
    KTEST_EXPECT(ioread32be(qe_immr + QE_SDMR) == 0x80002000);
    KTEST_EXPECT(ioread32be(qe_immr + QE_SDEBCR) == 0);

    KTEST_EXPECT(qe_get_num_of_snums() == 3);
    KTEST_EXPECT(qe_get_snum() == 0x10);
    KTEST_EXPECT(qe_get_snum() == 0x20);
    qe_put_snum(0x10);
    qe_put_snum(0x20);
    KTEST_EXPECT(qe_get_num_of_risc() == 1);

    qe_firmware_details* info = qe_get_firmware_info();
    KTEST_EXPECT(info && !strcmp(info->id, "boot loader microcode"));

    KTEST_EXPECT(qe_get_brg_clk() == 133333000);
    KTEST_EXPECT(qe_setbrg(1, 9600, 16) == 0);
    KTEST_EXPECT(ioread32be(qe_immr + qe_brgc(1)) == 0x000106c6);

    // MURAM is the block's RAM from +0x10000, mapped on its own. The serial DMA buffer holds
    // its first KiB; the next block follows it, zeroed, which the register block's mapping
    // of the same bytes shows too.
    auto* muram = static_cast<u8*>(cpm_muram_addr(0));
    resource res;
    KTEST_EXPECT(of_address_to_resource(qe, 0, &res) == 0);
    KTEST_EXPECT(cpm_muram_dma(muram) == res.start + 0x10000);
    memset(muram + 0x400, 0xa5, 0x40);
    KTEST_EXPECT(qe_immr[0x10400] == 0xa5);
    unsigned long offset = cpm_muram_alloc(0x40, 8);
    KTEST_EXPECT(offset == 0x400);
    bool zero = true;
    for (unsigned i = 0; i < 0x40; i++)
        zero = zero && muram[0x400 + i] == 0 && qe_immr[0x10400 + i] == 0;
    KTEST_EXPECT(zero);
    KTEST_EXPECT(cpm_muram_offset(cpm_muram_addr(offset)) == offset);
    KTEST_EXPECT(cpm_muram_free(offset) == 0x40);
}

}  // namespace

extern const test_case qe_cases[] = {
    {"qe_follows_the_tree", qe_follows_the_tree},
};
extern const unsigned qe_case_count = sizeof(qe_cases) / sizeof(qe_cases[0]);

}  // namespace varnu::ktest
