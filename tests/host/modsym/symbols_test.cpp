// Export lookup and resolution between modules, the lookups by name and by address, and the
// text forms of the module list.
#include "modsym_fixture.h"

#include <varnu/extable.h>
#include <varnu/seq_file.h>
#include <varnu/fs.h>
#include <host_alloc.h>

namespace modsym {
namespace {

using SymbolsTest = ModsymTest;

// The kernel's table: sorted by name in byte order (capitals first, a byte above 0x7f last).
const kernel_symbol kernel_table[] = {
    {0x1000, "Kcaps", nullptr}, {0x1004, "k_alpha", nullptr}, {0x1008, "k_beta", nullptr},
    {0x100c, "shared", nullptr}, {0x1010, "\xc3\xa9t\xc3\xa9", nullptr},
};

// Four modules' worth of sources compete here. "shared" sits in the kernel's table and in newer's,
// and the kernel's 0x100c wins with a null owner. "dup" sits in older and newer; make() links
// records at the head of module_list, so the walk meets newer first and 0x3000 wins over 0x2000.
TEST_F(SymbolsTest, ExportsComeFromTheKernelFirstThenTheNewestModule)
{
    host::set_kernel_exports(kernel_table, kernel_table + ARRAY_SIZE(kernel_table));
    // The tables are static because the records keep bare pointers to them and stay listed until
    // TearDown, which runs after the locals of this body are gone.
    static const kernel_symbol older_a[] = {{0x2000, "dup", nullptr}, {0x2004, "o_fn", nullptr}};
    static const kernel_symbol older_b[] = {{0x2008, "o_gpl", nullptr}};
    static const kernel_symbol older_c[] = {{0x200c, "o_future", nullptr}};
    static const kernel_symbol newer_a[] = {{0x3000, "dup", nullptr}, {0x3004, "shared", nullptr}};
    static const kernel_symbol hidden_a[] = {{0x4000, "h_fn", nullptr}};
    module* older = make("older");
    older->exports = older_a;
    older->num_exports = 2;
    older->exports_b = older_b;
    older->num_exports_b = 1;
    older->exports_c = older_c;
    older->num_exports_c = 1;
    module* newer = make("newer");
    newer->exports = newer_a;
    newer->num_exports = 2;
    module* hidden = make("hidden");
    hidden->exports = hidden_a;
    hidden->num_exports = 1;
    // This record is at the head of module_list, so the "h_fn" row can only fail because an
    // unformed module is passed over.
    hidden->state = MODULE_STATE_UNFORMED;

    // "k_al" is a prefix of "k_alpha" and "k_alphab" extends it, so both rows check that whole
    // names are compared. The name starting with byte 0xc3 is last in the table only when bytes
    // compare as unsigned; a signed comparison would disagree with the table's order.
    struct {
        const char* name;
        bool found;
        module* owner;
        unsigned long value;
    } cases[] = {
        {"Kcaps", true, nullptr, 0x1000},       {"k_beta", true, nullptr, 0x1008},
        {"\xc3\xa9t\xc3\xa9", true, nullptr, 0x1010}, {"shared", true, nullptr, 0x100c},
        {"dup", true, newer, 0x3000},           {"o_fn", true, older, 0x2004},
        {"o_gpl", true, older, 0x2008},         {"o_future", true, older, 0x200c},
        {"h_fn", false, nullptr, 0},            {"k_al", false, nullptr, 0},
        {"k_alphab", false, nullptr, 0},        {"", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        // The name goes in, and the owner and symbol come back in the same record. It is built
        // anew for each row, so no result carries over from the row before.
        module_symbol_search s = {c.name, nullptr, nullptr};
        ASSERT_EQ(module_find_export(&s), c.found) << c.name;
        if (!c.found)
            continue;
        EXPECT_EQ(s.owner, c.owner) << c.name;
        EXPECT_EQ(s.sym->value, c.value) << c.name;
    }
}

// Three resolutions against one owner must leave a single link record, which is threaded on the
// owner's users_list and the user's uses_list at the same time and stands for a single reference.
TEST_F(SymbolsTest, OneLinkAndOneReferencePerPairOfModules)
{
    host::set_kernel_exports(kernel_table, kernel_table + ARRAY_SIZE(kernel_table));
    static const kernel_symbol owner_a[] = {{0x2000, "first", nullptr}, {0x2004, "second", nullptr}};
    module* owner = make("owner");
    owner->exports = owner_a;
    owner->num_exports = 2;
    module* user = make("user");
    object_info obj({});

    char who[MODULE_NAME_LEN] = "untouched";
    // A name nobody exports gives null, while a refused one gives an error pointer. The two are
    // different results, which is why the successful calls below are checked with IS_ERR_OR_NULL.
    EXPECT_EQ(module_resolve_symbol(user, &obj.info, "missing", who), nullptr);
    EXPECT_STREQ(who, "untouched") << "nothing found, nothing named";

    const kernel_symbol* k = module_resolve_symbol(user, &obj.info, "k_alpha", who);
    ASSERT_FALSE(IS_ERR_OR_NULL(k));
    EXPECT_EQ(k->value, 0x1004u);
    EXPECT_STREQ(who, "kernel");
    EXPECT_TRUE(list_empty(&user->uses_list)) << "the kernel is no module to link";

    // The second name comes from an owner already linked, and the third call repeats a symbol
    // already resolved. Both must find the existing link and add nothing.
    for (const char* name : {"first", "second", "first"}) {
        const kernel_symbol* s = module_resolve_symbol(user, &obj.info, name, who);
        ASSERT_FALSE(IS_ERR_OR_NULL(s)) << name;
        EXPECT_STREQ(who, "owner");
    }
    // These two checks are assertions because list_first_entry on an empty list would turn the
    // list head itself into a bogus link pointer.
    ASSERT_TRUE(list_is_singular(&owner->users_list));
    ASSERT_TRUE(list_is_singular(&user->uses_list));
    module_use_link* link = list_first_entry(&owner->users_list, &module_use_link::users_link);
    EXPECT_EQ(link, list_first_entry(&user->uses_list, &module_use_link::uses_link));
    EXPECT_EQ(link->user_module, user);
    EXPECT_EQ(link->used_module, owner);
    // module_refcount leaves out the base reference. make() stores 1, the link raises that to 2,
    // and the count reported is 1.
    EXPECT_EQ(module_refcount(owner), 1u) << "one reference for the pair";

    // The links are undone from the user's side: each one leaves both lists and gives back the
    // owner's reference, so the reported count falls to 0 while the base reference stays.
    module_unuse_all(user);
    EXPECT_TRUE(list_empty(&owner->users_list));
    EXPECT_TRUE(list_empty(&user->uses_list));
    EXPECT_EQ(module_refcount(owner), 0u);
}

// Every row gets a fresh owner and user, and makes one resolution. Whatever the outcome, the
// owner's name must have been written to the caller's buffer, and a refusal must leave neither a
// link nor a reference.
TEST_F(SymbolsTest, ResolutionErrorsStillNameTheOwner)
{
    static const kernel_symbol owner_a[] = {{0x2000, "fn", nullptr}, {0x2004, "ns_fn", "NS_A"}};
    // In the namespace rows the matching "import_ns" tag comes second, so looking at the first tag
    // alone would not do. "NS_AB" merely begins with "NS_A" and must not count as importing it.
    struct {
        const char* what;
        module_state owner_state;
        const char* sym;
        std::vector<std::string> modinfo;
        long fail_after;  // allocations that succeed before one fails; -1: none fails
        long expect;      // 0: the export
        bool linked;
    } cases[] = {
        {"live owner", MODULE_STATE_LIVE, "fn", {}, -1, 0, true},
        {"namespace imported", MODULE_STATE_LIVE, "ns_fn", {"import_ns=NS_B", "import_ns=NS_A"}, -1, 0, true},
        {"namespace not imported", MODULE_STATE_LIVE, "ns_fn", {"import_ns=NS_B", "import_ns=NS_AB"}, -1, -EINVAL,
         false},
        {"owner still coming", MODULE_STATE_COMING, "fn", {}, -1, -EBUSY, false},
        {"owner going", MODULE_STATE_GOING, "fn", {}, -1, -ENOENT, false},
        {"no memory for the link", MODULE_STATE_LIVE, "fn", {}, 0, -ENOMEM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        module* owner = make("owner");
        owner->exports = owner_a;
        owner->num_exports = 2;
        owner->state = c.owner_state;
        module* user = make("user");
        object_info obj(c.modinfo);
        // The log has to start empty for each row: the message from the row without the import
        // would otherwise still be found in the rows after it, which expect it to be absent.
        test_log.clear();
        char who[MODULE_NAME_LEN] = "";
        // The limit is set after both records and the object information have been allocated, so
        // that with 0 the first allocation inside the resolution fails. It is lifted before any
        // check, since a failed assertion leaves the body at once and would keep allocations
        // failing.
        host::alloc_fail_after = c.fail_after;
        const kernel_symbol* s = module_resolve_symbol(user, &obj.info, c.sym, who);
        host::alloc_fail_after = -1;
        if (c.expect) {
            ASSERT_TRUE(IS_ERR(s));
            EXPECT_EQ(PTR_ERR(s), c.expect);
        } else {
            ASSERT_FALSE(IS_ERR_OR_NULL(s));
            EXPECT_STREQ(s->name, c.sym);
        }
        EXPECT_STREQ(who, "owner");
        EXPECT_EQ(list_empty(&user->uses_list), !c.linked);
        // The raw counter is read here, base reference included: 1 from make() plus 1 for the link
        // gives 2, and a refused link leaves 1.
        EXPECT_EQ(atomic_read(&owner->refcnt), c.linked ? 2 : 1) << "a refused link holds nothing";
        EXPECT_EQ(logged("user: module uses symbol (ns_fn) from namespace NS_A, but does not import it."),
                  c.expect == -EINVAL);
        // Gone again for the next case.
        discard(user);
        // The user had to go first: discarding it unlinks it from the owner's users_list while the
        // owner's record still exists. Both pointers stay in made, but TearDown's discard finds
        // them no longer listed and leaves them alone.
        discard(owner);
    }
}

// The same call is made twice around the owner's change of state. The first answer, -EBUSY, means
// try again later and is not final; the second succeeds with nothing to clean up in between.
TEST_F(SymbolsTest, AWaitingLoaderGetsTheLinkOnceTheOwnerIsLive)
{
    static const kernel_symbol owner_a[] = {{0x2000, "fn", nullptr}};
    module* owner = make("owner");
    owner->exports = owner_a;
    owner->num_exports = 1;
    owner->state = MODULE_STATE_COMING;
    module* user = make("user");
    object_info obj({});
    char who[MODULE_NAME_LEN];
    EXPECT_EQ(PTR_ERR(module_resolve_symbol(user, &obj.info, "fn", who)), -EBUSY);
    owner->state = MODULE_STATE_LIVE;  // what the loader's retry after the wake-up sees
    // The result is the entry in the owner's own table, not a copy, so it can be compared by
    // address.
    EXPECT_EQ(module_resolve_symbol(user, &obj.info, "fn", who), &owner_a[0]);
    EXPECT_TRUE(list_is_singular(&owner->users_list));
}

// The unformed "alpha" was made later and stands nearer the head of module_list. The search meets
// it first, and must go on past a matching name to reach the formed record.
TEST_F(SymbolsTest, FindModuleSkipsUnformedAndMatchesWholeNames)
{
    module* a = make("alpha");
    module* b = make("alpha");  // a second record of the name, still being loaded
    b->state = MODULE_STATE_UNFORMED;
    make("alphabet");
    // The lookups walk module_list, so the mutex is held across all of them and across the change
    // of state in between.
    mutex_lock(&module_mutex);
    EXPECT_EQ(find_module("alpha"), a);
    EXPECT_EQ(find_module("alph"), nullptr);
    EXPECT_EQ(find_module("beta"), nullptr);
    a->state = MODULE_STATE_COMING;
    EXPECT_EQ(find_module("alpha"), a) << "a coming module is found";
    mutex_unlock(&module_mutex);
}

// A get takes a reference on the exporting module and a put drops it, whether the put is by name
// or by address. Each pair must bring the count back to 0.
TEST_F(SymbolsTest, SymbolGetHoldsTheOwnerUntilThePut)
{
    host::set_kernel_exports(kernel_table, kernel_table + ARRAY_SIZE(kernel_table));
    module* owner = make("owner");
    // The entry is not const because its value depends on where the core area was allocated, and
    // is filled in once that is known.
    static kernel_symbol owner_a[] = {{0, "fn", nullptr}};
    owner_a[0].value = addr(owner->core_area, 0x100);  // in its text
    owner->exports = owner_a;
    owner->num_exports = 1;

    EXPECT_EQ(__symbol_get("fn"), reinterpret_cast<void*>(owner_a[0].value));
    EXPECT_EQ(module_refcount(owner), 1u);
    __symbol_put("fn");
    EXPECT_EQ(module_refcount(owner), 0u);

    // A kernel symbol has no owning module, so there is no reference to give back and no put
    // follows. The address 0x1008 is only compared, not read through.
    EXPECT_EQ(__symbol_get("k_beta"), reinterpret_cast<void*>(0x1008));
    EXPECT_EQ(__symbol_get("nothing"), nullptr);

    void* p = __symbol_get("fn");
    symbol_put_addr(p);
    EXPECT_EQ(module_refcount(owner), 0u) << "the put by address finds the owner";

    // An owner that is not live yields null although the export exists. No reference is taken, so
    // a caller that got null owes no put.
    owner->state = MODULE_STATE_COMING;
    EXPECT_EQ(__symbol_get("fn"), nullptr);
    owner->state = MODULE_STATE_GOING;
    EXPECT_EQ(__symbol_get("fn"), nullptr);
    EXPECT_EQ(module_refcount(owner), 0u);

    static unsigned char kernel_text[64];
    const unsigned long kt = reinterpret_cast<unsigned long>(kernel_text);
    // The array stands in for kernel text so that an address inside it belongs to the kernel and
    // not to a module. The ranges are global and are emptied again right after the put, or later
    // cases would still see this array as kernel text.
    kernel_text_ranges_set({kt, kt + sizeof(kernel_text), 0, 0});
    symbol_put_addr(kernel_text + 8);  // the kernel's own: nothing to drop
    kernel_text_ranges_set({0, 0, 0, 0});
    EXPECT_EQ(module_refcount(owner), 0u);
}

// EXPECT_DEATH runs each statement in a child process, so the fatal stop leaves this process and
// its module list as they were. The empty pattern accepts whatever the child prints.
TEST_F(SymbolsTest, PutsOfUnknownSymbolsAndAddressesAreFatal)
{
    module* owner = make("owner");
    EXPECT_DEATH(__symbol_put("never_exported"), "");
    // Offset 0x900 is inside the core area but past its 0x800 bytes of text, so being in a module
    // is not enough for a put by address.
    EXPECT_DEATH(symbol_put_addr(reinterpret_cast<void*>(addr(owner->core_area, 0x900))), "")
        << "data, not text";
}

// Both areas are half-open ranges with text at the front: the core's text ends at 0x7ff and its
// data at 0xfff, the init area's at 0xff and 0x1ff. The rows just past an end expect null, which
// relies on the two areas not lying directly against each other.
TEST_F(SymbolsTest, AddressLookupsAtTheAreaEdges)
{
    module* mod = make("edges", 0x1000, 0x800, 0x200, 0x100);
    struct {
        const char* what;
        unsigned long address;
        bool in_module, in_text;
    } cases[] = {
        {"core start", addr(mod->core_area, 0), true, true},
        {"last text byte", addr(mod->core_area, 0x7ff), true, true},
        {"first data byte", addr(mod->core_area, 0x800), true, false},
        {"last core byte", addr(mod->core_area, 0xfff), true, false},
        {"one past the core", addr(mod->core_area, 0x1000), false, false},
        {"before the core", addr(mod->core_area, 0) - 1, false, false},
        {"init start", addr(mod->init_area, 0), true, true},
        {"init data", addr(mod->init_area, 0x100), true, false},
        {"one past the init area", addr(mod->init_area, 0x200), false, false},
        {"zero", 0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(module_find_by_address(c.address), c.in_module ? mod : nullptr) << c.what;
        EXPECT_EQ(module_of_text_address(c.address), c.in_text ? mod : nullptr) << c.what;
        EXPECT_EQ(module_is_text_address(c.address), c.in_text) << c.what;
    }

    // The bounds answer first: outside them no module is even looked at.
    module_addr_highest = addr(mod->core_area, 0x100);
    // The bounds are narrowed to the first 0x100 bytes of the core, well inside the module, to
    // separate what the bounds refuse from what the area check refuses.
    module_addr_lowest = addr(mod->core_area, 0);
    EXPECT_EQ(module_find_by_address(addr(mod->core_area, 0x100)), mod) << "the highest end is inclusive";
    // Offset 0x101 is still inside the core area, so null can only come from the narrowed bounds.
    EXPECT_EQ(module_find_by_address(addr(mod->core_area, 0x101)), nullptr);
    EXPECT_EQ(module_find_by_address(addr(mod->core_area, 0) - 1), nullptr);
    // widen() only ever moves the bounds outwards, so these calls bring both areas back inside
    // them. TearDown restores the values from before the test.
    widen(mod->core_area);
    widen(mod->init_area);

    // The same address was found in the first row of the table, so its disappearance is due to the
    // state alone.
    mod->state = MODULE_STATE_UNFORMED;
    EXPECT_EQ(module_find_by_address(addr(mod->core_area, 0)), nullptr);
    EXPECT_FALSE(module_is_text_address(addr(mod->core_area, 0)));
}

TEST_F(SymbolsTest, ExceptionEntriesOfTheModuleHoldingTheAddress)
{
    module* mod = make("fixups");
    module* plain = make("plain");
    // Two entries in the module's data, sorted, pointing into its text.
    auto* table = reinterpret_cast<exception_table_entry*>(addr(mod->core_area, 0x900));
    // The offsets rise with the index, which keeps the table sorted by instruction address.
    const unsigned long insns[] = {addr(mod->core_area, 0x10), addr(mod->core_area, 0x20)};
    for (int i = 0; i < 2; i++) {
        // Each field holds the distance from its own address to its target, not the target itself.
        // A field at offset 0x900 pointing to offset 0x10 holds 0x10 - 0x900 = -0x8f0. Everything
        // is within one area of 0x1000 bytes, so the distance fits 32 bits.
        table[i].insn = s32(insns[i] - reinterpret_cast<unsigned long>(&table[i].insn));
        table[i].fixup = s32(addr(mod->core_area, 0x400) - reinterpret_cast<unsigned long>(&table[i].fixup));
    }
    mod->exception_table = table;
    mod->num_exception_entries = 2;

    EXPECT_EQ(module_search_exception_tables(insns[1]), &table[1]);
    EXPECT_EQ(module_search_exception_tables(insns[0]), &table[0]);
    // Offset 0x14 lies between the two entries: only an exact instruction address matches, not the
    // nearest one below.
    EXPECT_EQ(module_search_exception_tables(insns[0] + 4), nullptr);
    EXPECT_EQ(module_search_exception_tables(addr(plain->core_area, 0x10)), nullptr) << "a module without entries";
    EXPECT_EQ(module_search_exception_tables(0x10), nullptr);
}

// The taint letters come first, in a fixed order that does not depend on how the bits are
// combined, then "+" for coming or "-" for going. A live module without taint bits gives an empty
// text, but any bit at all brings the brackets, hence "()" for a bit that has no letter here.
TEST_F(SymbolsTest, FlagText)
{
    module* mod = make("flags");
    struct {
        unsigned long taints;
        module_state state;
        const char* text;
    } cases[] = {
        {0, MODULE_STATE_LIVE, ""},
        {1ul << TAINT_OOT_MODULE, MODULE_STATE_LIVE, "(O)"},
        {(1ul << TAINT_UNSIGNED_MODULE) | (1ul << TAINT_PROPRIETARY_MODULE) | (1ul << TAINT_OOT_MODULE),
         MODULE_STATE_LIVE, "(POE)"},
        {1ul << TAINT_CPU_OUT_OF_SPEC, MODULE_STATE_LIVE, "()"},  // not a per-module taint
        {0, MODULE_STATE_GOING, "(-)"},
        {0, MODULE_STATE_COMING, "(+)"},
        {(1ul << TAINT_CRAP) | (1ul << TAINT_RANDSTRUCT), MODULE_STATE_COMING, "(CT+)"},
    };
    for (const auto& c : cases) {
        mod->taint_bits = c.taints;
        mod->state = c.state;
        char buf[MODULE_FLAG_TEXT_LEN];
        EXPECT_STREQ(module_flag_text(mod, buf), c.text);
    }
    // Every per-module taint and a state fit the buffer.
    mod->taint_bits = ~0ul;
    // The state is still COMING from the last row, which is where the "+" comes from. The text is
    // 11 characters long, so the buffer needs at least 12 bytes.
    char buf[MODULE_FLAG_TEXT_LEN];
    EXPECT_STREQ(module_flag_text(mod, buf), "(PFCOEKXT+)");
    mod->state = MODULE_STATE_UNFORMED;
    // An unformed module has no text form and asking for one is fatal, so code that walks
    // module_list has to skip such records first.
    EXPECT_DEATH(module_flag_text(mod, buf), "");
}

// The records of /proc/modules, read through a record file.
std::string proc_modules()
{
    // The initializer of a function's static runs once, so seq_file_init is called on the first
    // use only, however many cases read the file.
    static bool ready = [] {
        seq_file_init();
        return true;
    }();
    (void)ready;
    filp file{};
    EXPECT_EQ(seq_open(&file, &modules_seq_ops), 0);
    std::string out;
    char buf[256];
    for (;;) {
        // A read returns at most one buffer's worth. Passing the file's own position lets the next
        // call go on where this one stopped, until 0 marks the end.
        varnu::ssize_t n = seq_read(&file, buf, sizeof(buf), &file.f_pos);
        EXPECT_GE(n, 0);
        // A negative result has to stop the loop too: converted to size_t below it would become a
        // huge length.
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    seq_release(nullptr, &file);
    return out;
}

// Lines run from the newest module to the oldest and leave out the unformed one. The size adds
// both areas, so base shows 0x1000 + 0x200 = 4608. The count is the raw counter less the base
// reference: 2 gives 1 for coming, 0 gives -1 for going.
TEST_F(SymbolsTest, ProcModulesLines)
{
    static const kernel_symbol base_a[] = {{0x2000, "base_fn", nullptr}};
    module* base = make("base", 0x1000, 0x800, 0x200, 0x100);
    base->exports = base_a;
    base->num_exports = 1;
    base->exit_fn = [] {};
    module* user = make("user", 0x2000);
    link_use(user, base, "base_fn");
    module* perm = make("perm");
    // An init function without an exit function makes the module "[permanent]". base has an exit
    // function and user has neither, so both go without the mark.
    perm->init_fn = [] { return 0; };
    module* coming = make("coming");
    coming->state = MODULE_STATE_COMING;
    coming->taint_bits = 1ul << TAINT_OOT_MODULE;
    atomic_set(&coming->refcnt, 2);  // the loader's reference
    make("hidden")->state = MODULE_STATE_UNFORMED;
    module* going = make("going");
    going->state = MODULE_STATE_GOING;
    atomic_set(&going->refcnt, 0);

    // The addresses are expected as zeros, padded to the width of a pointer, so the text does not
    // depend on where the areas were allocated.
    const std::string null_ptr = "0x" + std::string(2 * sizeof(void*), '0');
    EXPECT_EQ(proc_modules(), "going 4096 -1 - Unloading " + null_ptr + "\n" +
                                  "coming 4096 1 - Loading " + null_ptr + " (O+)\n" +
                                  "perm 4096 0 [permanent], Live " + null_ptr + "\n" +
                                  "user 8192 0 - Live " + null_ptr + "\n" +
                                  "base 4608 1 user, Live " + null_ptr + "\n");
}

// The newest module is named first and the unformed one is left out. SetUp empties
// last_unloaded_module, so the first line must end right after the last module, which the newline
// in the expected text checks.
TEST_F(SymbolsTest, ReportLineNamesTheFormedModulesAndTheLastUnloaded)
{
    module* a = make("first");
    a->taint_bits = 1ul << TAINT_OOT_MODULE;
    make("hidden")->state = MODULE_STATE_UNFORMED;
    make("second")->state = MODULE_STATE_COMING;
    modules_print_loaded();
    EXPECT_TRUE(logged("Modules linked in: second(+) first(O)\n")) << test_log;
    test_log.clear();
    (void)strscpy(last_unloaded_module, "gone", sizeof(last_unloaded_module));
    modules_print_loaded();
    EXPECT_TRUE(logged("Modules linked in: second(+) first(O) [last unloaded: gone]\n")) << test_log;
}

}  // namespace
}  // namespace modsym
