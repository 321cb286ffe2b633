// Capability searches over lists as devices present them, well-formed or not: the walks find
// what is there, stop at the list's end markers and always end, however the list is linked.
#include "pm_fixture.h"

#include <functional>

namespace varnu::test {
namespace {

namespace cfg = pcicfg;

using capability_search = pm_fixture;

struct standard_case {
    const char* name;
    // Lays out the capability list on a fresh function; the entries are chained in the order of
    // the cap() calls unless link_cap() redirects one.
    std::function<void(pci_model&, pci_model_fn&)> build;
    u8 sought;
    // The offset of the entry found, or 0 for none.
    u8 expected;
};

const standard_case standard_cases[] = {
    {"second_in_chain",
     [](pci_model& m, pci_model_fn& f) {
         m.cap(f, 0x40, cfg::cap_id_msi, 16);
         m.cap(f, 0x50, cfg::cap_id_pm, 8);
     },
     cfg::cap_id_pm, 0x50},
    {"absent", [](pci_model& m, pci_model_fn& f) { m.cap(f, 0x40, cfg::cap_id_msi, 16); }, cfg::cap_id_pm, 0},
    {"loop_without_match_ends",
     [](pci_model& m, pci_model_fn& f) {
         m.cap(f, 0x40, cfg::cap_id_msi, 16);
         m.cap(f, 0x50, cfg::cap_id_vndr, 8);
         // Closes the chain 0x40, 0x50, 0x40. The id sought is in neither entry, so only a limit
         // on the number of steps can end the walk.
         m.link_cap(f, 0x50, 0x40);
     },
     cfg::cap_id_pm, 0},
    {"self_loop_ends",
     [](pci_model& m, pci_model_fn& f) {
         m.cap(f, 0x40, cfg::cap_id_msi, 16);
         m.link_cap(f, 0x40, 0x40);
     },
     cfg::cap_id_pm, 0},
    {"pointer_into_header_ends",
     [](pci_model& m, pci_model_fn& f) {
         m.cap(f, 0x40, cfg::cap_id_msi, 16);
         // 0x20 lies inside the 64-byte standard header, where no capability can be, so the walk
         // has to treat it as an end.
         m.link_cap(f, 0x40, 0x20);
         // Plants the sought id at that offset: a walk that followed the pointer would answer 0x20
         // instead of 0.
         f.set8(0x20, cfg::cap_id_pm);
     },
     cfg::cap_id_pm, 0},
    {"id_ff_ends",
     [](pci_model& m, pci_model_fn& f) {
         // Id 0xff ends the walk although a matching entry follows at 0x50.
         m.cap(f, 0x40, 0xff, 4);
         m.cap(f, 0x50, cfg::cap_id_pm, 8);
     },
     cfg::cap_id_pm, 0},
    {"low_pointer_bits_ignored",
     [](pci_model& m, pci_model_fn& f) {
         m.cap(f, 0x40, cfg::cap_id_msi, 16);
         m.cap(f, 0x50, cfg::cap_id_pm, 8);
         // The two low bits of a pointer are masked off: 0x53 & ~3 = 0x50, the real entry.
         m.link_cap(f, 0x40, 0x53);
     },
     cfg::cap_id_pm, 0x50},
    {"no_list_bit_in_status",
     [](pci_model& m, pci_model_fn& f) {
         m.cap(f, 0x40, cfg::cap_id_pm, 8);
         // The list itself stays intact; with the status bit clear it must not be entered, even
         // though its first entry would match.
         f.set16(cfg::status, f.get16(cfg::status) & ~cfg::status_cap_list);
     },
     cfg::cap_id_pm, 0},
};

class standard_walk : public pm_fixture, public ::testing::WithParamInterface<standard_case> {};

TEST_P(standard_walk, finds_or_ends)
{
    const standard_case& c = GetParam();
    pci_model_fn& f = model.add(0, 0x08, 0x1af4, 0x1000);
    c.build(model, f);
    pci_dev* d = record(&root.bus, 0x08);
    // Drops the reads made while the function was built and recorded, so that the limit below
    // covers one search.
    f.reads = 0;
    EXPECT_EQ(pci_find_capability(d, c.sought), c.expected);
    // Status, the pointer, then one entry per step: a looping list costs its budget, no more.
    EXPECT_LE(f.reads, 2 + 48);
    // The same search by bus and devfn, without the device record, has to give the same answer.
    EXPECT_EQ(pci_bus_find_capability(&root.bus, 0x08, c.sought), c.expected);
}

// The row's name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(lists, standard_walk, ::testing::ValuesIn(standard_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(capability_search, list_start_follows_header_type)
{
    pci_model_fn& bridge = model.add_bridge(0, 0x10);
    model.cap(bridge, 0x40, cfg::cap_id_ssvid, 8);
    // A CardBus bridge keeps its list pointer at another offset than the other two header types,
    // so this list is written by hand instead of with cap().
    pci_model_fn& cardbus = model.add(0, 0x18, 0x104c, 0xac50, 0x060700, cfg::header_type_cardbus);
    cardbus.set8(cfg::cb_capability_list, 0x80);
    // Setting the bit by hand is needed, because a search gives up when status announces no list.
    cardbus.set16(cfg::status, cardbus.get16(cfg::status) | cfg::status_cap_list);
    cardbus.set16(0x80, cfg::cap_id_pm);  // id, next 0
    cardbus.set8(cfg::capability_list, 0x90);  // a type-0 offset: must not be read
    // A decoy with the same id: reading the wrong pointer register would answer 0x90 instead of
    // 0x80.
    cardbus.set16(0x90, cfg::cap_id_pm);

    // No record yet: the header type is read from the function.
    EXPECT_EQ(pci_bus_find_capability(&root.bus, 0x10, cfg::cap_id_ssvid), 0x40);
    EXPECT_EQ(pci_bus_find_capability(&root.bus, 0x18, cfg::cap_id_pm), 0x80);
    // 3 is none of the header types that have a list pointer, so there is no start and the answer
    // is 0.
    EXPECT_EQ(pci_bus_capability_list_start(&root.bus, 0x18, 3), 0) << "unknown header type";
}

// The scan's set-up asks for a dozen capabilities in a row: until the function is added they
// come from one walk; an added function's searches read the list again.
TEST_F(capability_search, set_up_searches_share_one_walk)
{
    pci_model_fn& f = model.add(0, 0x08, 0x1af4, 0x1000);
    model.cap(f, 0x40, cfg::cap_id_msi, 16);
    model.cap(f, 0x50, cfg::cap_id_pm, 8);
    model.cap(f, 0x58, cfg::cap_id_msi, 16);  // a second of one id: the first one counts
    pci_dev* d = record(&root.bus, 0x08);
    f.reads = 0;
    EXPECT_EQ(pci_find_capability(d, cfg::cap_id_pm), 0x50);
    EXPECT_EQ(pci_find_capability(d, cfg::cap_id_msi), 0x40);
    EXPECT_EQ(pci_find_capability(d, cfg::cap_id_exp), 0);
    EXPECT_EQ(pci_find_capability(d, cfg::cap_id_af), 0);
    // Four searches, two of them for absent ids, cost five reads together, so misses are answered
    // from the shared walk too.
    EXPECT_EQ(f.reads, 2 + 3) << "status, pointer and three entries, once";

    // Marks the function as added, after which the result of the earlier walk may no longer be
    // used.
    d->core_flags |= PCI_DEV_ADDED;
    // Cuts off the entries at 0x50 and 0x58. A remembered answer would still be 0x50, while a new
    // walk finds no power management entry.
    model.link_cap(f, 0x40, 0);  // the list now ends after its first entry
    EXPECT_EQ(pci_find_capability(d, cfg::cap_id_pm), 0);
    EXPECT_EQ(pci_find_capability(d, cfg::cap_id_msi), 0x40);
}

TEST_F(capability_search, next_continues_after_position)
{
    pci_model_fn& f = model.add(0, 0x08, 0x1af4, 0x1000);
    model.cap(f, 0x40, cfg::cap_id_vndr, 16);
    model.cap(f, 0x50, cfg::cap_id_msix, 12);
    model.cap(f, 0x60, cfg::cap_id_vndr, 16);
    pci_dev* d = record(&root.bus, 0x08);
    EXPECT_EQ(pci_find_capability(d, cfg::cap_id_vndr), 0x40);
    // The search starts behind the given entry, so 0x40 is not returned again and the other id at
    // 0x50 is passed over.
    EXPECT_EQ(pci_find_next_capability(d, 0x40, cfg::cap_id_vndr), 0x60);
    EXPECT_EQ(pci_find_next_capability(d, 0x60, cfg::cap_id_vndr), 0);
}

// ---- extended capabilities ----

struct extended_case {
    const char* name;
    std::function<void(pci_model&, pci_model_fn&)> build;
    // Sixteen bits for id and offset, since extended capabilities start at 0x100 and do not fit a
    // u8.
    u16 sought;
    u16 expected;
};

const extended_case extended_cases[] = {
    {"first", [](pci_model& m, pci_model_fn& f) { m.ext_cap(f, 0x100, cfg::ext_cap_id_err, 2, 0x48); },
     cfg::ext_cap_id_err, 0x100},
    {"third",
     [](pci_model& m, pci_model_fn& f) {
         m.ext_cap(f, 0x100, cfg::ext_cap_id_err, 2, 0x48);
         m.ext_cap(f, 0x150, cfg::ext_cap_id_vc, 1, 0x20);
         m.ext_cap(f, 0x200, cfg::ext_cap_id_ltr, 1, 8);
     },
     cfg::ext_cap_id_ltr, 0x200},
    {"empty_space", [](pci_model&, pci_model_fn&) {}, cfg::ext_cap_id_err, 0},
    {"self_loop_ends",
     [](pci_model& m, pci_model_fn& f) {
         m.ext_cap(f, 0x100, cfg::ext_cap_id_err, 2, 0x48);
         // The first entry names itself as its successor, so the walk must stop without ever
         // meeting the sought id.
         m.link_ext_cap(f, 0x100, 0x100);
     },
     cfg::ext_cap_id_ltr, 0},
    {"loop_of_two_ends",
     [](pci_model& m, pci_model_fn& f) {
         m.ext_cap(f, 0x100, cfg::ext_cap_id_err, 2, 0x48);
         m.ext_cap(f, 0x180, cfg::ext_cap_id_vc, 1, 0x20);
         // Links the second entry back to the first, a loop that comparing an entry with its own
         // successor would not notice.
         m.link_ext_cap(f, 0x180, 0x100);
     },
     cfg::ext_cap_id_ltr, 0},
    {"next_into_standard_space_ends",
     [](pci_model& m, pci_model_fn& f) {
         m.ext_cap(f, 0x100, cfg::ext_cap_id_err, 2, 0x48);
         // A successor below 0x100 is outside extended space and ends the walk. The sought id
         // written at 0x40 next would be found by a walk that went there.
         m.link_ext_cap(f, 0x100, 0x40);
         f.set32(0x40, cfg::ext_cap_id_ltr);
     },
     cfg::ext_cap_id_ltr, 0},
};

class extended_walk : public pm_fixture, public ::testing::WithParamInterface<extended_case> {};

TEST_P(extended_walk, finds_or_ends)
{
    const extended_case& c = GetParam();
    pci_model_fn& f = model.add(0, 0x08, 0x1af4, 0x1000, 0, cfg::header_type_normal, pci_ext_space::full);
    c.build(model, f);
    pci_dev* d = record(&root.bus, 0x08);
    f.reads = 0;
    EXPECT_EQ(pci_find_ext_capability(d, c.sought), c.expected);
    // Bounds a looping chain: one read plus at most 480 steps.
    EXPECT_LE(f.reads, 1 + 480);
    // The unchecked variant must agree wherever the extended space is present.
    EXPECT_EQ(pci_find_ext_capability_unchecked(d, c.sought), c.expected);
}

INSTANTIATE_TEST_SUITE_P(lists, extended_walk, ::testing::ValuesIn(extended_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(capability_search, extended_needs_extended_space)
{
    pci_model_fn& f = model.add(0, 0x08, 0x1af4, 0x1000, 0, cfg::header_type_normal, pci_ext_space::full);
    model.ext_cap(f, 0x100, cfg::ext_cap_id_err, 2, 0x48);
    pci_dev* d = record(&root.bus, 0x08);
    d->config_size = 256;  // as the scan sizes a function whose extended space it cannot trust
    f.reads = 0;
    EXPECT_EQ(pci_find_ext_capability(d, cfg::ext_cap_id_err), 0);
    // The size is checked before the function is touched, so the refusal costs no read.
    EXPECT_EQ(f.reads, 0);
    // The unchecked search ignores config_size and finds the entry that the checked one refused to
    // look for.
    EXPECT_EQ(pci_find_ext_capability_unchecked(d, cfg::ext_cap_id_err), 0x100);
}

TEST_F(capability_search, next_extended_skips_start)
{
    pci_model_fn& f = model.add(0, 0x08, 0x1af4, 0x1000, 0, cfg::header_type_normal, pci_ext_space::full);
    model.ext_cap(f, 0x100, cfg::ext_cap_id_vndr, 1, 0x10);
    model.ext_cap(f, 0x140, cfg::ext_cap_id_err, 2, 0x48);
    model.ext_cap(f, 0x200, cfg::ext_cap_id_vndr, 1, 0x10);
    pci_dev* d = record(&root.bus, 0x08);
    // Position 0 means from the head of the list, so the first entry itself can be returned.
    EXPECT_EQ(pci_find_next_ext_capability(d, 0, cfg::ext_cap_id_vndr), 0x100);
    EXPECT_EQ(pci_find_next_ext_capability(d, 0x100, cfg::ext_cap_id_vndr), 0x200);
    EXPECT_EQ(pci_find_next_ext_capability(d, 0x200, cfg::ext_cap_id_vndr), 0);
}

// ---- HyperTransport ----

struct ht_case {
    const char* name;
    u8 type_byte;  // byte 3 of the capability
    u8 sought;
    bool found;
};

// The mask depends on the type sought: 0x00 and 0x20 are compared under 0xe0, the others under
// 0xf8. For the mapping row, 0xab & 0xf8 = 0xa8. The low bits left out of the comparison may hold
// anything.
const ht_case ht_cases[] = {
    {"slave_under_e0", 0x1f, 0x00, true},        // 0x1f & 0xe0 = 0x00
    {"host_under_e0", 0x3f, 0x20, true},         // 0x3f & 0xe0 = 0x20
    {"msi_mapping_under_f8", 0xa8 | 0x03, 0xa8, true},
    {"irq_type_not_under_e0", 0x80 | 0x07, 0x80, true},  // 0x87 & 0xf8 = 0x80
    {"eight_not_masked_with_e0", 0x0f, 0x08, true},  // 0x0f & 0xf8 = 0x08, & 0xe0 would be 0
    {"other_type", 0xa8, 0x80, false},
    {"slave_is_not_host", 0x1f, 0x20, false},
};

class ht_search : public pm_fixture, public ::testing::WithParamInterface<ht_case> {};

TEST_P(ht_search, compares_under_type_mask)
{
    const ht_case& c = GetParam();
    pci_model_fn& f = model.add(0, 0x08, 0x1022, 0x7450);
    // A capability of another kind comes first, so the search has to step over it to reach 0x48.
    model.cap(f, 0x40, cfg::cap_id_pm, 8);
    model.cap(f, 0x48, cfg::cap_id_ht, 8);
    // The type is in byte 3 of the entry, here at 0x4b.
    f.set8(0x48 + cfg::ht_cap_type, c.type_byte);
    pci_dev* d = record(&root.bus, 0x08);
    EXPECT_EQ(pci_find_ht_capability(d, c.sought), c.found ? 0x48 : 0);
}

INSTANTIATE_TEST_SUITE_P(types, ht_search, ::testing::ValuesIn(ht_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(capability_search, ht_next_skips_other_types_and_loops_end)
{
    pci_model_fn& f = model.add(0, 0x08, 0x1022, 0x7450);
    model.cap(f, 0x40, cfg::cap_id_ht, 8);
    f.set8(0x40 + cfg::ht_cap_type, 0xa8);
    model.cap(f, 0x50, cfg::cap_id_ht, 8);
    // Same capability id but a different type, so the search for the next 0xa8 must pass over 0x50
    // and reach 0x60.
    f.set8(0x50 + cfg::ht_cap_type, 0x80);
    model.cap(f, 0x60, cfg::cap_id_ht, 8);
    f.set8(0x60 + cfg::ht_cap_type, 0xa8);
    pci_dev* d = record(&root.bus, 0x08);
    EXPECT_EQ(pci_find_ht_capability(d, 0xa8), 0x40);
    EXPECT_EQ(pci_find_next_ht_capability(d, 0x40, 0xa8), 0x60);
    EXPECT_EQ(pci_find_next_ht_capability(d, 0x60, 0xa8), 0);
    // Turns the list into a ring of three entries; the type sought next is in none of them.
    model.link_cap(f, 0x60, 0x40);
    f.reads = 0;
    EXPECT_EQ(pci_find_ht_capability(d, 0x20), 0) << "a looping list ends";
    EXPECT_LE(f.reads, 2 + 3 * 48);  // pointer, entry and type byte per hit
}

}  // namespace
}  // namespace varnu::test
