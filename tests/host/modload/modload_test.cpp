// The module loader over small objects written here: the ELF and table checks, the layout
// of sections into the core and init areas, symbol fix-ups and relocations, the record's
// entry into the module list, parameters, and the unwinding that leaves nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <host_console.h>
#include <host_cred.h>
#include <host_module.h>
#include <host_uaccess.h>
#include <host_vmalloc.h>
#include <asm/export.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/sysctl.h>
#include <varnu/panic.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>
#include <varnu/module_sysfs.h>

#include "../../../kernel/module/internal.h"
#include "../base/fixture.h"
#include "elf_writer.h"
#include "module_world.h"

using namespace varnu;
using modtest::module_object;

namespace varnu {
// Declared here so that tests can point it at their own string; TearDown() sets it back to null.
extern char* module_blacklist;
}

namespace {

// What the linked hook saw of the module, copied while it still exists.
struct linked_view {
    // Stays false when a load is refused before linking, which is how tests tell an early refusal
    // from a load stopped by the hook.
    bool seen = false;
    // Kept for comparing addresses. Once the load has unwound, the record it points to is gone.
    module* mod = nullptr;
    module_area_layout core{}, init{};
    bool in_list = false;
    int state = -1;
    // Both vectors have one entry per section header, so the indices returned by add() work on
    // them directly.
    std::vector<unsigned long> addr;                 // each section's address
    std::vector<std::vector<unsigned char>> bytes;  // each loaded section's bytes
    unsigned long taint_bits = 0;
    std::function<void(module*, const Elf32_Shdr*)> extra;
    const char* block_args = nullptr;  // made unreadable once linked
};

// Runs inside the load, after symbols and relocations are done. It copies what the tests check
// into the linked_view passed as arg, then may set the trap that makes the load fail at its next
// step, the reading of the arguments.
void on_linked(module* mod, const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, void* arg)
{
    auto v = static_cast<linked_view*>(arg);
    v->seen = true;
    v->mod = mod;
    v->core = mod->core_area;
    v->init = mod->init_area;
    v->state = mod->state;
    v->taint_bits = mod->taint_bits;
    // The hook takes the list lock itself, so it has to be called without that lock held.
    mutex_lock(&module_mutex);
    for (module* m : list_entries(&module_list, &module::list_link))
        if (m == mod)
            v->in_list = true;
    mutex_unlock(&module_mutex);
    for (unsigned i = 0; i < hdr->e_shnum; i++) {
        v->addr.push_back(sechdrs[i].sh_addr);
        // At this point sh_addr is the section's place in memory, no longer an offset in the file.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(uintptr_t(sechdrs[i].sh_addr));
        // Sections without the allocate flag are not in module memory, so nothing is read from
        // them. They still get an empty entry, which keeps the vector in step with the section
        // indices.
        if (sechdrs[i].sh_flags & SHF_ALLOC)
            v->bytes.emplace_back(p, p + sechdrs[i].sh_size);
        else
            v->bytes.emplace_back();
    }
    if (v->extra)
        v->extra(mod, sechdrs);
    if (v->block_args) {
        // One unreadable byte at the start of the string is enough: the copy of the arguments
        // fails with -EFAULT and the loader unwinds a fully linked module.
        host::user_unmapped = v->block_args;
        host::user_unmapped_len = 1;
    }
}

// Every load is stopped once it is linked, unless a case asks otherwise: the linked hook
// makes the argument string unreadable, so the load unwinds from there.
class ModuleLoadTest : public test::DeviceModelTest {
protected:
    std::string& log = test::test_log;
    linked_view view;
    unsigned long pages_before = 0;
    // Holds the arguments for the whole call, since the hook blocks this exact address.
    std::string args_buf;
    // Set before load() by cases that need the arguments read; otherwise a load that reaches
    // linking ends in -EFAULT.
    bool run_to_the_end = false;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        modtest::module_world_once();
        host::module_linked_hook = on_linked;
        host::module_linked_arg = &view;
        // Counted after the shared module world is set up, so its own allocations do not show up
        // as a leak.
        pages_before = vmalloc_pages_total();
    }
    void TearDown() override
    {
        // The hook's argument points into this fixture and the other settings are global, so all
        // of them are reset before the next test gets a new fixture.
        host::module_linked_hook = nullptr;
        host::module_linked_arg = nullptr;
        module_blacklist = nullptr;
        modules_disabled = 0;
        host::set_kernel_exports(nullptr, nullptr);
        DeviceModelTest::TearDown();
    }

    long load(const std::vector<unsigned char>& img, const char* args = "")
    {
        args_buf = args;
        // Taken after the assignment above, which may have moved the buffer. The hook compares
        // nothing and simply blocks this address.
        view.block_args = run_to_the_end ? nullptr : args_buf.c_str();
        long r = module_syscall_load(const_cast<unsigned char*>(img.data()), img.size(), args_buf.c_str());
        // Lifted after each call, so that a test can load several times and a later load does not
        // trip over the address blocked by an earlier one.
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        return r;
    }
    // Nothing of a refused module stays: no list entry, no module memory, no file image.
    void expect_nothing_left()
    {
        // The page count must return to the exact value from SetUp(), so this can be called only
        // once the test has no module loaded and no list entry of its own.
        EXPECT_TRUE(list_empty(&module_list));
        EXPECT_EQ(vmalloc_pages_total(), pages_before);
    }
    // at() throws when the hook did not run, as the vector is then empty; tests therefore assert
    // view.seen first.
    unsigned long sec_addr(unsigned index) const { return view.addr.at(index); }
    // The end is exclusive: in an area of 16 bytes, base + 15 is inside and base + 16 is not. An
    // area that was not allocated has a null base and contains nothing.
    bool in_area(const module_area_layout& a, unsigned long addr) const
    {
        unsigned long base = reinterpret_cast<unsigned long>(a.base);
        return a.base && addr >= base && addr < base + a.size;
    }
};

constexpr const char* INVALID = "Module has invalid ELF structures";

// --- entry checks ------------------------------------------------------------------------

TEST_F(ModuleLoadTest, EntryChecksComeFirst)
{
    // One byte less than the 52 bytes of an ELF32 header. The zeros below have the full length but
    // no magic, so they get as far as the ELF checks and their message.
    std::vector<unsigned char> short_img(51, 0);
    EXPECT_EQ(load(short_img), -ENOEXEC);
    EXPECT_FALSE(logged(INVALID)) << "a short buffer is refused before the ELF checks";

    std::vector<unsigned char> zeros(52, 0);
    EXPECT_EQ(load(zeros), -ENOEXEC);
    EXPECT_TRUE(logged(INVALID));

    module_object obj("entry");
    auto img = obj.build();
    {
        // The scope ends the unprivileged state, so the -EPERM checks that follow are down to
        // modules_disabled alone.
        host::cred_scope cred;
        cred.unprivileged();
        EXPECT_EQ(load(img), -EPERM);
    }
    modules_disabled = 1;
    EXPECT_EQ(load(img), -EPERM);
    // With loading disabled, the descriptor call fails with -EPERM; once it is enabled again, the
    // flag value 4 is what gets refused, with -EINVAL.
    EXPECT_EQ(module_syscall_load_fd(0, "", 0), -EPERM);
    modules_disabled = 0;
    EXPECT_EQ(module_syscall_load_fd(0, "", 4), -EINVAL);
    EXPECT_FALSE(view.seen);
    expect_nothing_left();
}

TEST_F(ModuleLoadTest, UnreadableImageIsAFault)
{
    module_object obj("fault");
    auto img = obj.build();
    {
        // Offset 60 lies past the 52-byte header, so the header itself can be read and the fault
        // strikes within the rest of the image. The result must be -EFAULT, not a complaint about
        // the format.
        host::fault_window w(img.data() + 60, 4);
        EXPECT_EQ(load(img), -EFAULT);
    }
    EXPECT_FALSE(view.seen);
    expect_nothing_left();
}

// --- ELF and table checks ------------------------------------------------------------------

struct elf_case {
    const char* what;
    // Changes the finished image in place, so everything except the damaged field stays as the
    // writer made it.
    std::function<void(std::vector<unsigned char>&)> damage;
    const char* detail;  // the message before the general one, or null
};

// Finds the symbol table by name and hands entry i to the callback. In the cases below entry 2 is
// "local", after the null symbol and the section symbol.
void set_sym(std::vector<unsigned char>& img, unsigned i, const std::function<void(Elf32_Sym&)>& f)
{
    Elf32_Shdr* st = modtest::shdr(img, modtest::shdr_index(img, ".symtab"));
    auto* s = reinterpret_cast<Elf32_Sym*>(img.data() + st->sh_offset) + i;
    f(*s);
}

TEST_F(ModuleLoadTest, BrokenObjectsAreRefusedAndLeaveNothing)
{
    using modtest::ehdr;
    using modtest::shdr;
    using modtest::shdr_index;
    // Section numbers in the cases follow from the writer: 1 is the record, 2 .modinfo, 3 .text, 4
    // .data and 7 .symtab. Each case breaks one thing and, where a detail is given, expects the
    // message of the check that should catch it, so a refusal for another reason does not pass.
    const elf_case cases[] = {
        {"bad magic", [](auto& img) { img[1] = 'X'; }, nullptr},
        {"executable type", [](auto& img) { ehdr(img)->e_type = ET_EXEC; }, nullptr},
        {"other machine", [](auto& img) { ehdr(img)->e_machine = 3; }, nullptr},
        {"header entry size", [](auto& img) { ehdr(img)->e_shentsize = 44; }, nullptr},
        {"headers start past the end", [](auto& img) { ehdr(img)->e_shoff = Elf32_Off(img.size()); }, nullptr},
        {"headers run past the end", [](auto& img) { ehdr(img)->e_shnum += 1; }, nullptr},
        {"no name table", [](auto& img) { ehdr(img)->e_shstrndx = 0; }, nullptr},
        {"name table index too big", [](auto& img) { ehdr(img)->e_shstrndx = ehdr(img)->e_shnum; }, nullptr},
        {"name table past the end",
         [](auto& img) { shdr(img, ehdr(img)->e_shstrndx)->sh_size = Elf32_Word(img.size()); }, nullptr},
        {"name table size wraps",
         [](auto& img) { shdr(img, ehdr(img)->e_shstrndx)->sh_size = 0xfffffff0u; }, nullptr},
        {"name table not terminated",
         [](auto& img) {
             // Overwrites the NUL of the last name, so that reading this name would run past the
             // end of the table.
             Elf32_Shdr* s = shdr(img, ehdr(img)->e_shstrndx);
             img[s->sh_offset + s->sh_size - 1] = 'x';
         },
         nullptr},
        {"section 0 not null", [](auto& img) { shdr(img, 0)->sh_size = 4; }, nullptr},
        {"symbol table without link", [](auto& img) { shdr(img, shdr_index(img, ".symtab"))->sh_link = 0; },
         "Invalid ELF section in module (section 7 type 2)"},
        {"symbol table link past the count",
         [](auto& img) { shdr(img, shdr_index(img, ".symtab"))->sh_link = ehdr(img)->e_shnum; },
         "Invalid ELF section in module (section 7 type 2)"},
        {"truncated section", [](auto& img) { shdr(img, 4)->sh_size = Elf32_Word(img.size()); },
         "Invalid ELF section in module (section 4 type 1)"},
        {"section range wraps", [](auto& img) { shdr(img, 4)->sh_offset = 0xfffffff8u; },
         "Invalid ELF section in module (section 4 type 1)"},
        {"section name past the table", [](auto& img) { shdr(img, 3)->sh_name = 0x10000; },
         "Invalid ELF section name in module (section 3 type 1)"},
        {"two sections share bytes", [](auto& img) { shdr(img, 4)->sh_offset = shdr(img, 3)->sh_offset; },
         "Module sections overlap"},
        {"a section over the headers",
         [](auto& img) { shdr(img, 4)->sh_offset = ehdr(img)->e_shoff; shdr(img, 4)->sh_size = 8; },
         "Module sections overlap"},
        {"a section over the ELF header", [](auto& img) { shdr(img, 4)->sh_offset = 16; },
         "Module sections overlap"},
        {"symbol entry size", [](auto& img) { shdr(img, shdr_index(img, ".symtab"))->sh_entsize = 24; },
         "Invalid symbol table in module"},
        {"symbol table size", [](auto& img) { shdr(img, shdr_index(img, ".symtab"))->sh_size -= 4; },
         "Invalid symbol table in module"},
        {"symbol strings not terminated",
         [](auto& img) {
             Elf32_Shdr* s = shdr(img, shdr_index(img, ".strtab"));
             img[s->sh_offset + s->sh_size - 1] = 'x';
         },
         "Invalid symbol string table"},
        {"symbol section past the count", [](auto& img) { set_sym(img, 2, [](Elf32_Sym& s) { s.st_shndx = 200; }); },
         "Invalid symbol 2 in module"},
        {"symbol in an unknown reserved section",
         [](auto& img) { set_sym(img, 2, [](Elf32_Sym& s) { s.st_shndx = 0xffff; }); }, "Invalid symbol 2 in module"},
        {"symbol name past the strings",
         [](auto& img) { set_sym(img, 2, [](Elf32_Sym& s) { s.st_name = 0x1000; }); }, "Invalid symbol 2 in module"},
        {"relocation section linked elsewhere",
         [](auto& img) { shdr(img, shdr_index(img, ".rela.data"))->sh_link = 3; },
         "Invalid relocation section in module"},
        {"relocation target past the count",
         [](auto& img) { shdr(img, shdr_index(img, ".rela.data"))->sh_info = 0x7fff; },
         "Invalid relocation section in module"},
        {"relocation section size",
         [](auto& img) { shdr(img, shdr_index(img, ".rela.data"))->sh_size -= 4; },
         "Invalid relocation section in module"},
        {"relocation names a symbol past the table",
         [](auto& img) {
             auto r = reinterpret_cast<Elf32_Rela*>(img.data() + shdr(img, shdr_index(img, ".rela.data"))->sh_offset);
             // The table holds three symbols, so index 50 is far outside it while the relocation
             // type stays a valid one.
             r->r_info = (50u << 8) | R_PPC_ADDR32;
         },
         "names symbol 50 of"},
        {"relocation past its target",
         [](auto& img) {
             auto r = reinterpret_cast<Elf32_Rela*>(img.data() + shdr(img, shdr_index(img, ".rela.data"))->sh_offset);
             r->r_offset = 14;  // four bytes at 14 of a 16-byte section
         },
         "lies outside its target"},
        {"record of the wrong size", [](auto& img) { shdr(img, 1)->sh_size -= 8; }, "Invalid module record"},
        {"record not aligned for its type", [](auto& img) { shdr(img, 1)->sh_offset -= alignof(module) / 2; },
         "Invalid module record"},
        {"record of the null type", [](auto& img) { shdr(img, 1)->sh_type = SHT_NULL; }, "Invalid module record"},
        {"record name not terminated",
         [](auto& img) { memset(img.data() + shdr(img, 1)->sh_offset + offsetof(module, name), 'a', MODULE_NAME_LEN); },
         "Invalid module record"},
        {"alignment not a power of two", [](auto& img) { shdr(img, 4)->sh_addralign = 12; },
         "Invalid section alignment"},
    };
    // Each case starts from a freshly built object, so damage does not add up from one case to the
    // next.
    for (const elf_case& c : cases) {
        SCOPED_TRACE(c.what);
        module_object obj("broken");
        // Gives the object a symbol 2 and a .rela.data section, which the symbol and relocation
        // cases need.
        unsigned local = obj.sym("local", 4, Elf32_Half(obj.data), STB_LOCAL);
        obj.rela(obj.data, 0, local, R_PPC_ADDR32);
        auto img = obj.build();
        // The numbers in the expected messages depend on this. A section added to module_object
        // would shift them, and this stops the test with a clear reason.
        ASSERT_EQ(modtest::shdr_index(img, ".symtab"), 7u) << "the cases name sections by index";
        c.damage(img);
        // The log and the view are cleared per case; otherwise the general message of one case
        // would satisfy the check of the next.
        log.clear();
        view = linked_view{};
        EXPECT_EQ(load(img), -ENOEXEC);
        EXPECT_TRUE(logged(INVALID)) << log;
        if (c.detail) {
            EXPECT_TRUE(logged(c.detail)) << log;
        }
        expect_nothing_left();
    }
}

TEST_F(ModuleLoadTest, CheckedObjectPassesTheElfChecks)
{
    // The same object as in the broken cases, undamaged. If it failed here, those refusals would
    // prove nothing about the damage.
    module_object obj("fine");
    unsigned local = obj.sym("local", 4, Elf32_Half(obj.data), STB_LOCAL);
    obj.rela(obj.data, 0, local, R_PPC_ADDR32);
    auto img = obj.build();
    module_load_info info = {};
    info.hdr = modtest::ehdr(img);
    info.len = img.size();
    EXPECT_EQ(module_elf_check(&info), 0) << log;
    // The check fills in pointers into the image it was given, without copying, so the image has
    // to outlive the info structure.
    EXPECT_EQ(info.sechdrs, modtest::shdr(img, 0));
    EXPECT_STREQ(info.secstrings + info.sechdrs[obj.text].sh_name, ".text");
}

TEST_F(ModuleLoadTest, MissingSymbolsOrRecordNameTheModule)
{
    {
        module_object obj("nosyms");
        auto img = obj.build();
        // With its type changed, the section remains well formed but no longer counts as a symbol
        // table. The refusal is then the loader's own, without the general ELF message, and it can
        // already name the module.
        modtest::shdr(img, modtest::shdr_index(img, ".symtab"))->sh_type = SHT_PROGBITS;
        EXPECT_EQ(load(img), -ENOEXEC);
        EXPECT_TRUE(logged("nosyms: module has no symbols (stripped?)")) << log;
    }
    {
        module_object obj("norecord", std::string("license=x") + '\0');
        // The record is renamed before building, and .modinfo has no name tag either, so neither
        // source of a name is left and the message uses its placeholder text.
        obj.at(obj.record).name = ".data.rec";
        auto img = obj.build();
        EXPECT_EQ(load(img), -ENOEXEC);
        EXPECT_TRUE(logged("(missing .modinfo section or name field): No module found in object")) << log;
    }
    EXPECT_FALSE(logged(INVALID));
    expect_nothing_left();
}

// --- naming, blacklist, information tags -----------------------------------------------------

TEST_F(ModuleLoadTest, BlacklistMatchesWholeNamesOfTheInformationTag)
{
    // The list is split at commas and compared by whole name: "infonam" is too short, "nfoname"
    // lacks the first letter and "infoname2" is too long, so none of them blocks "infoname".
    struct {
        const char* info;  // ".modinfo" texts
        const char* blacklist;
        bool refused;
    } cases[] = {
        {"name=infoname", "infoname", true},
        {"name=infoname", "a,infoname,b", true},
        {"name=infoname", "recname", false},  // the tag names the module, not the record
        {"name=infoname", "infonam,nfoname,infoname2", false},
        {"license=x", "recname", true},  // without a tag the record names it
        {"license=x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.info) + " / " + c.blacklist);
        module_object obj("recname", std::string(c.info) + '\0');
        auto img = obj.build();
        // The global points into this string, so the string must live until the load returns, and
        // the pointer is cleared before the string goes away at the end of the pass.
        std::string list = c.blacklist;
        module_blacklist = list.data();
        view = linked_view{};
        log.clear();
        long r = load(img);
        if (c.refused) {
            EXPECT_EQ(r, -EPERM);
            EXPECT_FALSE(view.seen);
            EXPECT_EQ(log, "") << "a blacklisted module is refused quietly";
        } else {
            // A module that is not blocked still fails with -EFAULT, because the hook stops it
            // after linking. The test therefore checks for the absence of -EPERM and that linking
            // was reached.
            EXPECT_NE(r, -EPERM);
            EXPECT_TRUE(view.seen);
        }
        module_blacklist = nullptr;
        expect_nothing_left();
    }
}

TEST_F(ModuleLoadTest, ModinfoTagsAreMatchedExactlyAndInOrder)
{
    // Between the two proper values are a longer tag that starts the same and a text without an
    // equals sign; neither may match. The last text has no NUL before the section ends.
    std::string texts = std::string("name=tags") + '\0' + "aliasx=no" + '\0' + "alias=one" + '\0' + "alias" + '\0' +
                        "alias=two" + '\0' + "alias=unterminated";
    module_object obj("tags", texts);
    auto img = obj.build();
    module_load_info info = {};
    info.hdr = modtest::ehdr(img);
    info.len = img.size();
    ASSERT_EQ(module_elf_check(&info), 0);
    info.info_index = module_find_section(&info, ".modinfo");
    ASSERT_EQ(info.info_index, obj.modinfo);
    const char* v = module_get_modinfo(&info, "alias");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "one");
    // Passing the previous value continues the search behind it, which is how repeated tags are
    // walked: "one", then "two", then null.
    v = module_get_modinfo(&info, "alias", v);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "two");
    EXPECT_EQ(module_get_modinfo(&info, "alias", v), nullptr) << "a text without its end is not read";
    // A shortened tag must not match either, although "name=" begins with it.
    EXPECT_EQ(module_get_modinfo(&info, "nam"), nullptr);
    EXPECT_EQ(module_find_section(&info, ".strtab"), 0u) << "only allocated sections are found";
}

TEST_F(ModuleLoadTest, StagingTaintsAndLivepatchIsRefused)
{
    {
        module_object obj("stage", std::string("name=stage") + '\0' + "staging=Y" + '\0');
        auto img = obj.build();
        (void)load(img);
        ASSERT_TRUE(view.seen);
        // The taint is recorded twice, on the module and for the whole kernel; the first is read
        // from the hook's copy, as the module no longer exists here.
        EXPECT_TRUE(view.taint_bits & (1ul << TAINT_CRAP));
        EXPECT_TRUE(test_taint(TAINT_CRAP));
        EXPECT_TRUE(logged("stage: module is from the staging directory, the quality is unknown, you have been warned."));
    }
    // The staging load set view.seen, so it is reset before checking that the livepatch module
    // does not get as far as linking.
    view = linked_view{};
    {
        module_object obj("lp", std::string("name=lp") + '\0' + "livepatch=Y" + '\0');
        auto img = obj.build();
        EXPECT_EQ(load(img), -ENOEXEC);
        EXPECT_FALSE(view.seen);
        EXPECT_TRUE(logged("lp: module is marked as livepatch module, but livepatch support is disabled"));
    }
    expect_nothing_left();
}

// --- layout -----------------------------------------------------------------------------------

TEST_F(ModuleLoadTest, SectionsAreLaidOutByClassAndInitName)
{
    // The added sections cover each class the layout tells apart, with sizes and alignments chosen
    // so that padding shows in the offsets checked below.
    module_object obj("layout");
    unsigned rodata = obj.add(".rodata", SHF_ALLOC, std::vector<unsigned char>(8, 0x11), 8);
    unsigned roai = obj.add(".data..ro_after_init", SHF_ALLOC | SHF_WRITE, std::vector<unsigned char>(4, 0x22), 4);
    unsigned bss = obj.add_nobits(".bss", SHF_ALLOC | SHF_WRITE, 64, 32);
    unsigned itext = obj.add(".init.text", SHF_ALLOC | SHF_EXECINSTR | SHF_WRITE, std::vector<unsigned char>(12, 0x33));
    unsigned idata = obj.add(".initfoo", SHF_ALLOC | SHF_WRITE, std::vector<unsigned char>(4, 0x44));
    unsigned other = obj.add(".comment", 0, std::vector<unsigned char>(4, 0x55), 1);
    // Has "init" inside its name but not at the start, so it belongs to the core area.
    unsigned mid = obj.add(".xinit.data", SHF_ALLOC | SHF_WRITE, std::vector<unsigned char>(4, 0x66));
    auto img = obj.build();
    (void)load(img);
    ASSERT_TRUE(view.seen) << log;
    EXPECT_TRUE(view.in_list);
    // While it is being linked, a module is already in the list but not yet formed, which reserves
    // its name against a second load.
    EXPECT_EQ(view.state, MODULE_STATE_UNFORMED);

    const module_area_layout& c = view.core;
    unsigned long core = reinterpret_cast<unsigned long>(c.base);
    // Core: text (.text, .plt), read-only (.modinfo lost its flag; .rodata), read-only
    // after init, then writable (record, .data, .bss, .xinit.data) in index order.
    EXPECT_EQ(sec_addr(obj.text), core);
    // .text has 32 bytes and the empty .plt, aligned to 16, adds nothing. .rodata then runs from
    // 32 to 40 and the read-only-after-init section from 40 to 44.
    EXPECT_EQ(c.text_end, 32u);
    EXPECT_EQ(sec_addr(rodata), core + 32);
    EXPECT_EQ(c.ro_end, 40u);
    EXPECT_EQ(sec_addr(roai), core + 40);
    EXPECT_EQ(c.ro_after_init_end, 44u);
    // The record needs an alignment of 8, so it starts at 48 instead of 44.
    EXPECT_EQ(sec_addr(obj.record), core + 48);
    // The loader has switched from the record in the file image to the one in the core area, which
    // is the one that stays.
    EXPECT_EQ(view.mod, reinterpret_cast<module*>(core + 48)) << "the record used is the core copy";
    EXPECT_EQ(sec_addr(obj.data), core + 48 + sizeof(module));
    EXPECT_EQ(sec_addr(bss) % 32, 0u);
    EXPECT_GT(sec_addr(mid), sec_addr(bss));
    // The size ends at the last byte of the last section and is not rounded up to a page.
    EXPECT_EQ(c.size, sec_addr(mid) + 4 - core);
    // Init: ".init.text" although writable, and any name starting with ".init".
    EXPECT_TRUE(in_area(view.init, sec_addr(itext)));
    EXPECT_TRUE(in_area(view.init, sec_addr(idata)));
    // .init.text starts the area even though it is also writable, so executable sections are
    // sorted before writable ones. Its 12 bytes and the 4 of .initfoo make up the size of 16.
    EXPECT_EQ(sec_addr(itext), reinterpret_cast<unsigned long>(view.init.base));
    EXPECT_EQ(view.init.text_end, 12u);
    EXPECT_EQ(view.init.size, 16u);
    // Not loaded: the information section and a section without the allocate flag.
    EXPECT_FALSE(in_area(c, sec_addr(obj.modinfo)) || in_area(view.init, sec_addr(obj.modinfo)));
    EXPECT_FALSE(in_area(c, sec_addr(other)));
    // Copied bytes; no-bits sections zero.
    EXPECT_EQ(view.bytes[rodata], std::vector<unsigned char>(8, 0x11));
    EXPECT_EQ(view.bytes[itext], std::vector<unsigned char>(12, 0x33));
    EXPECT_EQ(view.bytes[bss], std::vector<unsigned char>(64, 0));
    // These two bounds cover every module area, so they may reach further than this module and are
    // compared as inequalities.
    EXPECT_LE(module_addr_lowest, std::min(core, reinterpret_cast<unsigned long>(view.init.base)));
    EXPECT_GE(module_addr_highest, core + c.size);
    expect_nothing_left();
}

TEST_F(ModuleLoadTest, NoInitSectionsNoInitArea)
{
    // The object still has its .init.plt, but with size 0. The init area is therefore absent
    // because nothing in it takes up space, not because no section has such a name.
    module_object obj("noinit");
    // A null-typed section has no bytes in the file whatever its range says: it is laid out
    // and left zero, never read from the image.
    unsigned null_sec = obj.add(".nulltype", SHF_ALLOC | SHF_WRITE, std::vector<unsigned char>(8, 0x77), 4, SHT_NULL);
    auto img = obj.build();
    // The offset lies far beyond the image and the size exceeds the 8 bytes given above. Reading
    // the file for this section would fail, so 64 zero bytes show that its range was ignored.
    modtest::shdr(img, null_sec)->sh_offset = 0x7ffffff0;
    modtest::shdr(img, null_sec)->sh_size = 64;
    (void)load(img);
    ASSERT_TRUE(view.seen) << log;
    EXPECT_EQ(view.bytes[null_sec], std::vector<unsigned char>(64, 0));
    EXPECT_EQ(view.init.base, nullptr);
    EXPECT_EQ(view.init.size, 0u);
    EXPECT_NE(view.core.base, nullptr);
    expect_nothing_left();
}

// --- symbols and relocations --------------------------------------------------------------

TEST_F(ModuleLoadTest, SymbolsAreFixedAndDataRelocationsApplied)
{
    module_object obj("reloc");
    unsigned rodata = obj.add(".rodata", SHF_ALLOC, std::vector<unsigned char>(8, 0), 4);
    // Value 4 is an offset within .rodata; the fix-up has to turn it into the section's address
    // plus 4.
    unsigned local = obj.sym("local", 4, Elf32_Half(rodata), STB_LOCAL);
    // An absolute symbol keeps its value. Its low half is 0x8000, the smallest one for which the
    // plain and the adjusted high half differ.
    unsigned abs = obj.sym("absolute", 0x12348000, SHN_ABS, STB_LOCAL);
    unsigned weak = obj.sym("nobody_has_this", 0, SHN_UNDEF, STB_WEAK);
    // Common symbols make a load fail, except this name, which the loader must let pass.
    unsigned lto = obj.sym("__gnu_lto_slim", 4, SHN_COMMON);
    (void)lto;
    // Filled with 0xee so that a relocation that was not applied, or was applied at the wrong
    // place, does not look like a right result.
    obj.at(obj.data).bytes.assign(24, 0xee);
    obj.rela(obj.data, 0, local, R_PPC_ADDR32, 2);
    obj.rela(obj.data, 4, abs, R_PPC_ADDR16_LO);
    obj.rela(obj.data, 6, abs, R_PPC_ADDR16_HI);
    obj.rela(obj.data, 8, abs, R_PPC_ADDR16_HA);
    obj.rela(obj.data, 12, weak, R_PPC_ADDR32, 8);
    obj.rela(obj.data, 16, local, R_PPC_REL32);
    // The type is written as R_PPC_NONE + 1, which is R_PPC_ADDR32. With the null symbol's value
    // of 0, the result is the addend 0x55 alone.
    obj.rela(obj.data, 20, 0, R_PPC_NONE + 1, 0x55);  // symbol 0 is the null symbol, value 0
    auto img = obj.build();
    (void)load(img);
    ASSERT_TRUE(view.seen) << log;
    // Reads from the hook's copy of the section, since the module's own memory has been freed by
    // now.
    auto word = [&](unsigned off) {
        u32 v;
        memcpy(&v, view.bytes[obj.data].data() + off, 4);
        return v;
    };
    auto half = [&](unsigned off) {
        u16 v;
        memcpy(&v, view.bytes[obj.data].data() + off, 2);
        return v;
    };
    u32 local_addr = u32(sec_addr(rodata) + 4);
    EXPECT_EQ(word(0), local_addr + 2);
    EXPECT_EQ(half(4), 0x8000);
    EXPECT_EQ(half(6), 0x1234);
    // The adjusted high half makes up for the low half being added as a signed number: (0x12348000
    // + 0x8000) >> 16 is 0x1235, where the plain high half is 0x1234.
    EXPECT_EQ(half(8), 0x1235);
    EXPECT_EQ(word(12), 8u) << "a weak undefined symbol keeps its value";
    // A relative relocation is the symbol's address less the address of the patched word itself,
    // which is 16 bytes into .data.
    EXPECT_EQ(word(16), local_addr - u32(sec_addr(obj.data) + 16));
    EXPECT_EQ(word(20), 0x55u);
    EXPECT_FALSE(logged("Unknown symbol"));
    expect_nothing_left();
}

TEST_F(ModuleLoadTest, UndefinedSymbolsTakeTheKernelsExports)
{
    static const kernel_symbol exports[] = {
        {0x00c0ffee, "kernel_thing", nullptr},
        {0x00001000, "kernel_zzz", nullptr},
    };
    // The second pointer is one past the last entry. The table is static, and TearDown() takes it
    // out again.
    host::set_kernel_exports(exports, exports + 2);
    module_object obj("user");
    unsigned thing = obj.sym("kernel_thing", 0, SHN_UNDEF);
    obj.rela(obj.data, 0, thing, R_PPC_ADDR32, 1);
    auto img = obj.build();
    (void)load(img);
    ASSERT_TRUE(view.seen) << log;
    u32 v;
    memcpy(&v, view.bytes[obj.data].data(), 4);
    // The export's value 0x00c0ffee plus the addend 1.
    EXPECT_EQ(v, 0x00c0ffefu);
    expect_nothing_left();
}

TEST_F(ModuleLoadTest, SymbolFailuresAreAllReportedThenRefused)
{
    module_object obj("syms");
    obj.sym("missing_one", 0, SHN_UNDEF);
    // The common symbol stands between the two missing ones, so the message for missing_two shows
    // that the loader went on after both kinds of failure before giving up.
    obj.sym("shared_common", 4, SHN_COMMON);
    obj.sym("missing_two", 0, SHN_UNDEF);
    auto img = obj.build();
    EXPECT_EQ(load(img), -ENOENT);
    EXPECT_TRUE(logged("syms: Unknown symbol missing_one (err -2)")) << log;
    EXPECT_TRUE(logged("syms: please compile with -fno-common"));
    EXPECT_TRUE(logged("syms: Unknown symbol missing_two (err -2)"));
    EXPECT_FALSE(view.seen);
    expect_nothing_left();
}

TEST_F(ModuleLoadTest, RelocationsWithoutAddendsAndUnknownTypesAreRefused)
{
    {
        module_object obj("rel");
        unsigned local = obj.sym("local", 0, Elf32_Half(obj.data), STB_LOCAL);
        obj.rela(obj.data, 0, local, R_PPC_ADDR32);
        // The same relocation that loads well in other tests, written without its addend; the
        // section type alone causes the refusal.
        obj.rel_instead_of_rela = true;
        auto img = obj.build();
        EXPECT_EQ(load(img), -ENOEXEC);
        EXPECT_TRUE(logged("module rel: REL relocation unsupported")) << log;
    }
    {
        module_object obj("badtype");
        unsigned local = obj.sym("local", 0, Elf32_Half(obj.data), STB_LOCAL);
        // 77 passes the table checks, which look at symbol and offset, and is refused when the
        // relocation is applied.
        obj.rela(obj.data, 0, local, 77);
        auto img = obj.build();
        EXPECT_EQ(load(img), -ENOEXEC);
        EXPECT_TRUE(logged("badtype: unknown ADD relocation: 77")) << log;
    }
    {
        // A relocation of a section that is not loaded is not applied.
        module_object obj("notarget");
        // Without the allocate flag this section is not loaded. The relocation uses the same
        // unknown type 77, so the load would fail if the loader tried to apply it.
        unsigned note = obj.add(".note.x", 0, std::vector<unsigned char>(4, 0));
        unsigned local = obj.sym("local", 0, Elf32_Half(obj.data), STB_LOCAL);
        obj.rela(note, 0, local, 77);
        auto img = obj.build();
        (void)load(img);
        EXPECT_TRUE(view.seen) << log;
    }
    EXPECT_FALSE(logged(INVALID));
    expect_nothing_left();
}

// --- the module list --------------------------------------------------------------------------

TEST_F(ModuleLoadTest, ALiveModuleOfTheSameNameGivesExist)
{
    // A stand-alone record on the stack, with just the name and state filled in. It is put in the
    // list by hand, so no real load is needed for the clash.
    module live;
    memset(static_cast<void*>(&live), 0, sizeof live);
    strcpy(live.name, "twice");
    live.state = MODULE_STATE_LIVE;
    mutex_lock(&module_mutex);
    list_push_front(&live.list_link, &module_list);
    mutex_unlock(&module_mutex);

    module_object obj("twice");
    auto img = obj.build();
    EXPECT_EQ(load(img), -EEXIST);
    EXPECT_FALSE(view.seen);

    mutex_lock(&module_mutex);
    // Checking the links in both directions shows that the record is the list's single entry and
    // that the refused module was taken out cleanly.
    EXPECT_EQ(module_list.next, &live.list_link) << "the first module stays as it was";
    EXPECT_EQ(live.list_link.next, &module_list);
    // The record must leave the list before the function returns, as its memory ends there; the
    // check below also expects an empty list.
    list_unlink(&live.list_link);
    mutex_unlock(&module_mutex);
    expect_nothing_left();
}

// --- arguments --------------------------------------------------------------------------------

int param_value;

TEST_F(ModuleLoadTest, ArgumentsSetParametersUpToTheDashes)
{
    module_object obj("args");
    // The parameter is copied into the section as raw bytes, so its pointers refer straight to
    // this test's name, operations and variable and need no relocations.
    kernel_param p = {};
    p.name = "level";
    p.ops = &param_ops_int;
    p.perm = 0;
    p.arg = &param_value;
    std::vector<unsigned char> bytes(sizeof p);
    memcpy(bytes.data(), &p, sizeof p);
    obj.add("__param", SHF_ALLOC | SHF_WRITE, bytes, alignof(kernel_param));
    auto img = obj.build();
    param_value = 0;
    run_to_the_end = true;
    // The first level sets 7 and color is reported and skipped. Everything after the dashes is
    // only logged, so the second level does not replace the 7.
    ASSERT_EQ(load(img, "level=7 color=red -- level=9 more"), 0) << log;
    EXPECT_EQ(param_value, 7);
    EXPECT_TRUE(logged("args: unknown parameter 'color' ignored")) << log;
    EXPECT_TRUE(logged("args: parameters 'level=9 more' after `--' ignored")) << log;
    // The load went through, so the module has to be deleted before the page count can match
    // again. It has no init or exit function, which both calls must cope with.
    EXPECT_EQ(module_syscall_delete("args", 0), 0);
    expect_nothing_left();
}

TEST_F(ModuleLoadTest, AnExportTheKernelHasIsRefused)
{
    static const kernel_symbol exports[] = {{0x1000, "kernel_thing", nullptr}};
    host::set_kernel_exports(exports, exports + 1);
    module_object obj("dup");
    // The first entry is new and the second clashes, so the check has to go through the whole
    // table. The message names the clashing symbol and its owner.
    kernel_symbol own[] = {{0x20, "dup_own", nullptr}, {0x24, "kernel_thing", nullptr}};
    std::vector<unsigned char> bytes(sizeof own);
    memcpy(bytes.data(), own, sizeof own);
    obj.add("__ksymtab_gpl", SHF_ALLOC, bytes, alignof(kernel_symbol));
    auto img = obj.build();
    // Keeps the arguments readable, so the failure cannot come from the hook's trap.
    run_to_the_end = true;
    EXPECT_EQ(load(img), -ENOEXEC);
    EXPECT_TRUE(logged("dup: exports duplicate symbol kernel_thing (owned by kernel)")) << log;
    EXPECT_FALSE(logged(INVALID));
    expect_nothing_left();
}

// Filled by the notifier in the order in which the events arrive; the test clears it before
// registering.
std::vector<unsigned long> module_events;
int note_event(notifier_block*, unsigned long event, void*)
{
    module_events.push_back(event);
    return 0;
}

TEST_F(ModuleLoadTest, ABadParameterUnwindsAComingModule)
{
    module_object obj("badparam");
    kernel_param p = {};
    p.name = "level";
    p.ops = &param_ops_int;
    p.arg = &param_value;
    std::vector<unsigned char> bytes(sizeof p);
    memcpy(bytes.data(), &p, sizeof p);
    obj.add("__param", SHF_ALLOC | SHF_WRITE, bytes, alignof(kernel_param));
    auto img = obj.build();
    // Lives on the stack, so it must be unregistered before the test returns.
    notifier_block nb = {note_event, nullptr, 0};
    module_events.clear();
    ASSERT_EQ(register_module_notifier(&nb), 0);
    run_to_the_end = true;
    param_value = 3;
    // "high" is not a number, so parsing fails after the module was announced as coming. The
    // variable keeps its 3.
    EXPECT_LT(load(img, "level=high"), 0);
    EXPECT_EQ(param_value, 3);
    // Listeners that were told of the module's coming must also hear that it is going, and nothing
    // in between, since it did not become live.
    EXPECT_EQ(module_events, (std::vector<unsigned long>{MODULE_EVENT_COMING, MODULE_EVENT_GOING}));
    (void)unregister_module_notifier(&nb);
    expect_nothing_left();
}

TEST_F(ModuleLoadTest, ModulesDisabledSysctlTakesOnlyOne)
{
    // The test takes the table's first entry and checks its name, so a change in the table's order
    // is noticed here.
    sysctl_table* t = &module_sysctl_table[0];
    ASSERT_STREQ(t->procname, "modules_disabled");
    // Calls the handler as a write, with the length of the text without its NUL and a fresh
    // position each time.
    auto write = [&](const char* text) {
        size_t len = std::string(text).size();
        s64 pos = 0;
        return t->proc_handler(t, 1, const_cast<char*>(text), &len, &pos);
    };
    EXPECT_EQ(write("0"), -EINVAL);
    EXPECT_EQ(write("2"), -EINVAL);
    // A refused value leaves the setting alone. After the 1 it holds until TearDown() clears the
    // variable directly, as the handler takes no 0.
    EXPECT_EQ(modules_disabled, 0);
    EXPECT_EQ(write("1"), 0);
    EXPECT_EQ(modules_disabled, 1);
    module_object obj("disabled");
    auto img = obj.build();
    EXPECT_EQ(load(img), -EPERM);
    EXPECT_FALSE(view.seen);
}

TEST_F(ModuleLoadTest, UnreadableArgumentsFailTheLoad)
{
    module_object obj("badargs");
    auto img = obj.build();
    // Here the trap used by the other tests is itself under test: the arguments are unreadable
    // from linking on, and the load must return exactly -EFAULT.
    EXPECT_EQ(load(img, "x=1"), -EFAULT);
    EXPECT_TRUE(view.seen) << "arguments are read after linking";
    expect_nothing_left();
}

}  // namespace
