// Module records built by hand, as the loader leaves them once linked: each record sits at
// the start of a core area from module_area_alloc (so that the teardown frees it as it would
// a loaded one), is linked at the head of module_list and widens the address bounds. A
// case's object information (the ".modinfo" texts and a "__bug_table") is a small ELF image
// of section headers only.
#pragma once

#include "../base/fixture.h"

#include <string>
#include <vector>

#include <uapi/varnu/elf.h>
#include <asm/export.h>
#include <host_vmalloc.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>

#include "../../../kernel/module/internal.h"

namespace modsym {

using namespace varnu;
using namespace varnu::test;

// The section headers of an object: null, ".modinfo" (texts given) and, when asked,
// "__bug_table" at a given address.
struct object_info {
    std::vector<char> image;
    module_load_info info{};

    explicit object_info(const std::vector<std::string>& modinfo, const bug_entry* bugs = nullptr, unsigned nbugs = 0)
    {
        static const char names[] = "\0.modinfo\0__bug_table";
        std::string texts;
        for (const std::string& t : modinfo)
            texts.append(t).push_back('\0');
        const size_t shoff = sizeof(Elf32_Ehdr), strs = shoff + 3 * sizeof(Elf32_Shdr);
        const size_t text_at = strs + sizeof(names);
        image.assign(text_at + texts.size(), 0);
        auto* hdr = reinterpret_cast<Elf32_Ehdr*>(image.data());
        auto* sh = reinterpret_cast<Elf32_Shdr*>(image.data() + shoff);
        memcpy(image.data() + strs, names, sizeof(names));
        memcpy(image.data() + text_at, texts.data(), texts.size());
        hdr->e_shnum = bugs ? 3 : 2;
        sh[1].sh_name = 1;
        sh[1].sh_type = SHT_PROGBITS;
        sh[1].sh_offset = Elf32_Off(text_at);
        sh[1].sh_size = Elf32_Word(texts.size());
        sh[2].sh_name = 10;
        sh[2].sh_type = SHT_PROGBITS;
        sh[2].sh_flags = SHF_ALLOC;
        sh[2].sh_addr = Elf32_Addr(reinterpret_cast<uintptr_t>(bugs));
        sh[2].sh_size = Elf32_Word(nbugs * sizeof(bug_entry));
        info.hdr = hdr;
        info.len = image.size();
        info.sechdrs = sh;
        info.secstrings = image.data() + strs;
        info.info_index = 1;
    }
};

class ModsymTest : public DeviceModelTest {
protected:
    std::vector<module*> made;
    unsigned long saved_lowest = 0, saved_highest = 0;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        host::vmalloc_boot_once();
        static bool started;
        if (!started) {
            ASSERT_EQ(module_sysfs_init(), 0);
            started = true;
        }
        saved_lowest = module_addr_lowest;
        saved_highest = module_addr_highest;
        last_unloaded_module[0] = '\0';
        events.clear();
    }

    // Records the case left behind go, torn down as far as they were set up.
    void TearDown() override
    {
        // Newest first: users go before the modules they use.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            discard(*it);
        host::set_kernel_exports(nullptr, nullptr);
        module_addr_lowest = saved_lowest;
        module_addr_highest = saved_highest;
        DeviceModelTest::TearDown();
    }

    // A record made here goes, undone as far as it was set up; one no longer listed (freed
    // by the code under test) is left alone.
    static void discard(module* mod)
    {
        if (!listed(mod))
            return;
        if (mod->sysfs_node.kobj.kobject_state.initialized)
            module_sysfs_teardown(mod);
        module_unuse_all(mod);
        list_unlink(&mod->list_link);
        module_bug_list_remove(mod);
        module_area_free(mod->init_area.base);
        module_area_free(mod->core_area.base);
    }

    static bool listed(const module* mod)
    {
        for (module* m : list_entries(&module_list, &module::list_link))
            if (m == mod)
                return true;
        return false;
    }

    static void widen(const module_area_layout& a)
    {
        unsigned long base = reinterpret_cast<unsigned long>(a.base);
        if (base < module_addr_lowest)
            module_addr_lowest = base;
        if (base + a.size > module_addr_highest)
            module_addr_highest = base + a.size;
    }

    // A live record with only the base reference: core area of `core_size` bytes whose first
    // `core_text` are text; an init area when `init_size` is not 0.
    module* make(const char* name, unsigned core_size = 0x1000, unsigned core_text = 0x800, unsigned init_size = 0,
                 unsigned init_text = 0)
    {
        void* core = module_area_alloc(core_size);
        EXPECT_NE(core, nullptr);
        memset(core, 0, core_size);
        module* mod = static_cast<module*>(core);
        (void)strscpy(mod->name, name, sizeof(mod->name));
        mod->state = MODULE_STATE_LIVE;
        atomic_set(&mod->refcnt, 1);
        list_init(&mod->users_list);
        list_init(&mod->uses_list);
        __mutex_init(&mod->param_lock, "&mod->param_lock", nullptr);
        mod->core_area = {core, core_size, core_text, core_text, core_text};
        if (init_size) {
            void* init = module_area_alloc(init_size);
            memset(init, 0, init_size);
            mod->init_area = {init, init_size, init_text, init_text, init_text};
            widen(mod->init_area);
        }
        widen(mod->core_area);
        object_info none({});
        module_bug_table_locate(&none.info, mod);
        list_push_front_rcu(&mod->list_link, &module_list);
        made.push_back(mod);
        return mod;
    }

    // Records that `user` uses `owner`, as resolving one of owner's exports does.
    static void link_use(module* user, module* owner, const char* sym_name)
    {
        object_info none({});
        char owner_name[MODULE_NAME_LEN];
        const kernel_symbol* s = module_resolve_symbol(user, &none.info, sym_name, owner_name);
        ASSERT_FALSE(IS_ERR_OR_NULL(s)) << sym_name;
    }

    static unsigned long addr(const module_area_layout& a, unsigned off)
    {
        return reinterpret_cast<unsigned long>(a.base) + off;
    }
};

}  // namespace modsym
