// The NVMEM core over a memory-backed provider: names, the bus's "nvmem" file and its modes,
// cells from the configuration, board tables and small device trees (bad cells refused),
// reads and writes with bit offsets, lookups before and after the provider exists, and the
// provider living on while a consumer holds a cell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>
#include <varnu/nvmem-consumer.h>
#include <varnu/nvmem-provider.h>
#include <varnu/of.h>
#include <varnu/slab.h>

#include "../../../drivers/nvmem/nvmem.h"
#include "../base/fixture.h"
#include "../of/dt_fixture.h"

using namespace varnu;
using varnu::test::test_log;

namespace {

// The provider's storage, with a count of the callbacks' writes.
struct memory {
    // The size of this vector is what config() reports as the provider's size, so offsets from 64
    // upwards lie outside it. The tests' limits and the "beyond the 64 bytes" message depend on
    // it.
    std::vector<u8> bytes = std::vector<u8>(64, 0);
    // Counts only the writes that passed the range check, so a test can tell a write refused by
    // the core, which leaves it at 0, from one that reached the storage.
    int writes = 0;
};

// Read callback of the provider. It gets the memory through the configuration's priv pointer and
// returns 0 or a negative error, not a byte count; the count that nvmem_device_read returns comes
// from the core.
int mem_read(void* priv, unsigned offset, void* val, size_t n)
{
    auto* m = static_cast<memory*>(priv);
    if (offset + n > m->bytes.size())
        return -EIO;
    std::memcpy(val, m->bytes.data() + offset, n);
    return 0;
}

// Write callback, with the same range rule as mem_read. A write that would cross the end changes
// nothing, because the check comes before the copy.
int mem_write(void* priv, unsigned offset, void* val, size_t n)
{
    auto* m = static_cast<memory*>(priv);
    if (offset + n > m->bytes.size())
        return -EIO;
    std::memcpy(m->bytes.data() + offset, val, n);
    m->writes++;
    return 0;
}

// Walks the provider's own cell list and returns the entry itself, or null when no name matches.
// No reference is taken, so the result must not be given to nvmem_cell_put and is good only while
// the provider is registered.
nvmem_cell* cell_named(nvmem_device* nvmem, const char* name)
{
    for (nvmem_cell* cell : list_entries(&nvmem->cells, &nvmem_cell::node))
        if (cell->name && !std::strcmp(cell->name, name))
            return cell;
    return nullptr;
}

// Gives each test a parent device and a 64-byte storage. Providers made through add() are
// unregistered by TearDown; a test that calls nvmem_register itself must also unregister what it
// gets.
struct nvmem_core : test::DeviceModelTest {
    memory mem;
    device* parent = nullptr;
    std::vector<nvmem_device*> providers;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool bus = false;
        // The flag is static, so the bus is registered by the first test that runs and stays
        // registered for the later ones, while the parent device is made anew for each test.
        if (!bus) {
            ASSERT_EQ(bus_register(&nvmem_bus_type), 0);
            bus = true;
        }
        parent = root_device_register("nvmem-parent");
        ASSERT_FALSE(IS_ERR(parent));
    }
    void TearDown() override
    {
        // Providers go first because the parent is the device they were registered under. The tree
        // is reset after the parent is gone, since load_tree may have left parent->of_node
        // pointing into it.
        for (nvmem_device* nvmem : providers)
            nvmem_unregister(nvmem);
        root_device_unregister(parent);
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    // Fills the fields a working provider needs and leaves the others zero: no cells, no stride,
    // no word size, neither read-only nor root-only. Providers made from it share mem unless a
    // test replaces priv, so a write through one shows in the others.
    nvmem_config config(const char* name = "test", int id = -1)
    {
        nvmem_config c = {};
        c.dev = parent;
        c.name = name;
        c.id = id;
        c.reg_read = mem_read;
        c.reg_write = mem_write;
        c.size = int(mem.bytes.size());
        c.priv = &mem;
        return c;
    }
    // Registers and remembers the provider for TearDown. An error pointer is returned as it is and
    // not remembered, so callers have to test the result with IS_ERR before using it.
    nvmem_device* add(const nvmem_config& c)
    {
        nvmem_device* nvmem = nvmem_register(&c);
        if (!IS_ERR(nvmem))
            providers.push_back(nvmem);
        return nvmem;
    }
    // Takes the parent's node from a tree of "/" children: the provider node is /eeprom.
    void load_tree(const std::string& source)
    {
        // The tree has to be loaded before the provider is registered, because registration is
        // when the cells and the "read-only" mark are taken from the parent's node.
        dt_test::make_live_tree(dt_test::compile_dts(source));
        of_core_init();
        parent->of_node = of_find_node_by_path("/eeprom");
        ASSERT_NE(parent->of_node, nullptr);
    }
    // A file of the provider's directory, found through its link on the bus.
    static kernfs_node* file(nvmem_device* nvmem, const char* name)
    {
        // The bus directory holds a link named after the provider. Following it leads to the
        // provider's own directory, where the file is looked up; a missing link or a missing file
        // both give null.
        std::string path = std::string("bus/nvmem/devices/") + nvmem_dev_name(nvmem);
        kobject* kobj = sysfs_link_target(node(path.c_str()));
        return kobj ? sysfs_lookup(kobj->sd, name) : nullptr;
    }
    static std::string text(kernfs_node* kn)
    {
        alignas(PAGE_SIZE_SYSFS) char buf[PAGE_SIZE_SYSFS];  // show routines fill one whole page
        varnu::ssize_t n = sysfs_read(kn, buf);
        // An error becomes readable text instead of an empty string, so a failed comparison shows
        // the error number.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    // Calls the attribute's handler directly, with a null file, so the file's mode is not
    // consulted and only the handler's own checks count. The value -999 stands for a missing
    // attribute or handler and differs from the errors the tests expect.
    static varnu::ssize_t bin_read(kernfs_node* kn, s64 pos, size_t count, char* buf)
    {
        sysfs_bin_attr* attr = sysfs_node_bin(kn);
        if (!attr || !attr->read)
            return -999;
        return attr->read(nullptr, sysfs_node_kobj(kn), attr, buf, pos, count);
    }
    // The writing counterpart of bin_read: same direct call, same -999 when there is no handler to
    // call.
    static varnu::ssize_t bin_write(kernfs_node* kn, s64 pos, size_t count, char* buf)
    {
        sysfs_bin_attr* attr = sysfs_node_bin(kn);
        if (!attr || !attr->write)
            return -999;
        return attr->write(nullptr, sysfs_node_kobj(kn), attr, buf, pos, count);
    }
    // nvmem_cell_read hands over an allocated buffer, which is copied and freed here so that tests
    // need not release it. A failed read gives an empty vector, which never equals the non-empty
    // bytes the tests expect.
    static std::vector<u8> read_cell(nvmem_cell* cell)
    {
        size_t len = 0;
        void* buf = nvmem_cell_read(cell, &len);
        if (IS_ERR(buf))
            return {};
        std::vector<u8> v(static_cast<u8*>(buf), static_cast<u8*>(buf) + len);
        kfree(buf);
        return v;
    }
};

// An id of -1 leaves the name bare, while 2 is appended to it, so two providers can share the name
// "flash" without clashing.
TEST_F(nvmem_core, provider_names_follow_name_and_id)
{
    nvmem_device* numbered = add(config("flash", 2));
    nvmem_device* plain = add(config("flash", -1));
    nvmem_device* anonymous = add(config(nullptr, 7));
    ASSERT_FALSE(IS_ERR(numbered));
    ASSERT_FALSE(IS_ERR(plain));
    ASSERT_FALSE(IS_ERR(anonymous));
    EXPECT_STREQ(nvmem_dev_name(numbered), "flash2");
    EXPECT_STREQ(nvmem_dev_name(plain), "flash");
    // Without a name the provider's own id counts, not the configuration's.
    EXPECT_EQ(nvmem_dev_name(anonymous), "nvmem" + std::to_string(anonymous->id));
    // Were the provider's own id 7 by chance, the comparison above could not tell which of the two
    // ids had been used.
    EXPECT_NE(anonymous->id, 7);
    for (nvmem_device* nvmem : {numbered, plain, anonymous})
        EXPECT_NE(file(nvmem, "nvmem"), nullptr) << nvmem_dev_name(nvmem);

    // A configuration without a parent device is refused. It goes to nvmem_register directly, as
    // there is nothing to remember for TearDown.
    nvmem_config orphan = config();
    orphan.dev = nullptr;
    EXPECT_EQ(PTR_ERR(nvmem_register(&orphan)), -EINVAL);
}

// The mode starts from 0644, loses the write bit when the provider is read-only or has no write
// callback, and loses the group and other bits when it is root-only: 0644 becomes 0600 and 0444
// becomes 0400.
TEST_F(nvmem_core, nvmem_file_mode_follows_root_only_and_read_only)
{
    struct {
        bool root_only, read_only, has_write;
        umode_t mode;
        const char* type_text;
        int type;
    } cases[] = {
        {false, false, true, 0644, "EEPROM\n", NVMEM_TYPE_EEPROM},
        {false, true, true, 0444, "OTP\n", NVMEM_TYPE_OTP},
        {false, false, false, 0444, "Battery backed\n", NVMEM_TYPE_BATTERY_BACKED},
        {true, false, true, 0600, "Unknown\n", NVMEM_TYPE_UNKNOWN},
        {true, true, true, 0400, "Unknown\n", 9},
    };
    // Each row registers under the same name "modes", so the provider has to be unregistered, and
    // its bus entry gone, before the next row can start. The last row's type 9 lies outside the
    // named types and reads as "Unknown".
    for (const auto& c : cases) {
        nvmem_config cfg = config("modes", -1);
        cfg.root_only = c.root_only;
        cfg.read_only = c.read_only;
        cfg.type = c.type;
        if (!c.has_write)
            cfg.reg_write = nullptr;
        nvmem_device* nvmem = nvmem_register(&cfg);
        ASSERT_FALSE(IS_ERR(nvmem));
        kernfs_node* kn = file(nvmem, "nvmem");
        ASSERT_NE(kn, nullptr);
        // The mode field may hold file type bits besides the permissions; the mask keeps the nine
        // permission bits.
        EXPECT_EQ(kn->mode & 0777, c.mode) << c.type_text;
        EXPECT_EQ(text(file(nvmem, "type")), c.type_text);
        nvmem_unregister(nvmem);
        EXPECT_EQ(node("bus/nvmem/devices/modes"), nullptr);
    }
}

TEST_F(nvmem_core, nvmem_file_reads_and_writes_whole_words_within_the_provider)
{
    // Each byte holds its own offset, so the data read back tells where it came from.
    for (size_t i = 0; i < mem.bytes.size(); i++)
        mem.bytes[i] = u8(i);
    nvmem_config cfg = config();
    cfg.word_size = 4;
    nvmem_device* nvmem = add(cfg);
    ASSERT_FALSE(IS_ERR(nvmem));
    kernfs_node* kn = file(nvmem, "nvmem");
    char buf[80] = {};
    struct {
        s64 pos;
        size_t count;
        varnu::ssize_t result;
    } reads[] = {
        {0, 8, 8}, {0, 7, 4}, {60, 16, 4}, {62, 16, 0}, {64, 4, 0}, {100, 4, 0}, {0, 3, -EINVAL},
    };
    // With words of 4, a request for 7 bytes is cut to 4, and one for 16 at 60 is cut to the 4
    // that remain. At 62 only 2 bytes remain, less than a word, so the result is 0. Asking for 3
    // is an error, because there the request itself is shorter than a word.
    for (const auto& r : reads)
        EXPECT_EQ(bin_read(kn, r.pos, r.count, buf), r.result) << r.pos << "+" << r.count;
    ASSERT_EQ(bin_read(kn, 8, 8, buf), 8);
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[7], 15);

    // Six bytes at offset 4 are cut to one word, bytes 4 to 7. Byte 8 still holds its own offset,
    // which shows that the two surplus bytes were dropped.
    std::memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(bin_write(kn, 4, 6, buf), 4);
    EXPECT_EQ(mem.bytes[7], 0xee);
    EXPECT_EQ(mem.bytes[8], 8);
    // At the end of the provider a write is an error, whereas a read there gives 0 as at the end
    // of a file.
    EXPECT_EQ(bin_write(kn, 64, 4, buf), -EFBIG);
    EXPECT_EQ(bin_write(kn, 0, 2, buf), -EINVAL);

    // A provider without callbacks: the file exists, its accesses are refused.
    nvmem_config none = config("none", -1);
    none.reg_read = nullptr;
    none.reg_write = nullptr;
    none.read_only = false;
    nvmem_device* silent = add(none);
    ASSERT_FALSE(IS_ERR(silent));
    EXPECT_EQ(bin_read(file(silent, "nvmem"), 0, 4, buf), -EPERM);
}

// With "bits" the cell's length comes from the bits and not from "reg": calib covers 4 + 12 = 16
// bits, so 2 bytes instead of 6. The first bit counts from the low end of the first byte, and
// later bytes are more significant.
TEST_F(nvmem_core, tree_cell_with_bits_reads_shifted_and_masked)
{
    load_tree(R"(
/ {
    eeprom {
        calib: calib@10 { reg = <0x10 6>; bits = <4 12>; };
        mac: mac@20 { reg = <0x20 6>; };
        nibble: nibble@30 { reg = <0x30 1>; bits = <2 4>; };
    };
    consumer { nvmem-cells = <&mac &calib &nibble>; nvmem-cell-names = "mac-address", "calib", "nibble"; };
};
)");
    mem.bytes[0x10] = 0xAB;
    mem.bytes[0x11] = 0xCD;
    mem.bytes[0x12] = 0xEF;  // beyond the cell's two bytes
    const u8 mac[6] = {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03};
    std::memcpy(&mem.bytes[0x20], mac, sizeof(mac));
    mem.bytes[0x30] = 0xB6;
    nvmem_device* nvmem = add(config());
    ASSERT_FALSE(IS_ERR(nvmem)) << test_log;

    of_node* consumer = of_find_node_by_path("/consumer");
    nvmem_cell* calib = of_nvmem_cell_get(consumer, "calib");
    ASSERT_FALSE(IS_ERR(calib));
    EXPECT_STREQ(calib->name, "calib");
    EXPECT_EQ(calib->bytes, 2u);
    // Bytes AB CD form 0xCDAB; shifted right by 4 that is 0xCDA, stored low byte first as DA 0C. A
    // third byte taken in by mistake would put bits of EF into the upper half of the second byte.
    EXPECT_EQ(read_cell(calib), (std::vector<u8>{0xDA, 0x0C}));
    nvmem_cell_put(calib);

    nvmem_cell* nibble = of_nvmem_cell_get(consumer, "nibble");
    ASSERT_FALSE(IS_ERR(nibble));
    // 0xB6 shifted right by 2 is 0x2D, and the mask of four bits leaves 0x0D.
    EXPECT_EQ(read_cell(nibble), (std::vector<u8>{0x0D}));
    nvmem_cell_put(nibble);

    // No id: the first cell of the list.
    nvmem_cell* first = of_nvmem_cell_get(consumer, nullptr);
    ASSERT_FALSE(IS_ERR(first));
    // The consumer's list starts with mac although calib comes first under the provider, so the
    // order that counts is the consumer's.
    EXPECT_EQ(read_cell(first), std::vector<u8>(mac, mac + 6));
    nvmem_cell_put(first);

    // The id is searched in "nvmem-cell-names"; an id that is not there is an error and does not
    // fall back to the first cell.
    EXPECT_EQ(PTR_ERR(of_nvmem_cell_get(consumer, "serial")), -ENOENT);
}

TEST_F(nvmem_core, bad_tree_cells_fail_the_registration_with_a_message)
{
    // The limits behind the rows: 3 is no multiple of stride 4, a bit offset may be 7 at most, and
    // 0x3c + 8 is 68, past the 64 bytes. 0xffffffff + 2 wraps to 1 in 32 bits, so a check on the
    // plain 32-bit sum would let that cell through.
    struct {
        const char* what;
        const char* cell;
        int stride;
        const char* message;
    } cases[] = {
        {"one reg cell", "bad@4 { reg = <4>; };", 1, "nvmem: invalid reg on /eeprom/bad@4"},
        {"no reg", "bad { bits = <1 2>; };", 1, "nvmem: invalid reg on /eeprom/bad"},
        {"unaligned", "bad@3 { reg = <3 4>; };", 4, "cell bad unaligned to nvmem stride 4"},
        {"bit offset past the byte", "bad@0 { reg = <0 4>; bits = <9 3>; };", 1,
         "cell bad bit offset 9 beyond the first byte"},
        {"beyond the provider", "bad@3c { reg = <0x3c 8>; };", 1, "cell bad (8 bytes at 0x3c) beyond"},
        {"offset wraps", "bad@ffffffff { reg = <0xffffffff 2>; };", 1, "beyond the 64 bytes"},
        {"empty", "bad@8 { reg = <8 0>; };", 1, "cell bad holds no bytes"},
    };
    for (const auto& c : cases) {
        // A valid cell stands before the bad one in each tree, so the registration has a good cell
        // to undo when it fails.
        load_tree(std::string("/ { eeprom { #address-cells = <1>; #size-cells = <1>; good@0 { reg = <0 2>; }; ") +
                  c.cell + " }; };");
        // Cleared only after the tree is loaded, so that the message found below comes from the
        // registration.
        test_log.clear();
        nvmem_config cfg = config("badtree", -1);
        cfg.stride = c.stride;
        nvmem_device* nvmem = nvmem_register(&cfg);
        EXPECT_EQ(PTR_ERR(nvmem), -EINVAL) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what << ": " << test_log;
        // Nothing is left behind: the name is free again.
        EXPECT_EQ(node("bus/nvmem/devices/badtree"), nullptr) << c.what;
        // The next load_tree replaces the live tree, so the parent must not keep a pointer into
        // this one.
        parent->of_node = nullptr;
    }
}

TEST_F(nvmem_core, cells_from_configuration_and_board_tables)
{
    const nvmem_cell_info table_cells[] = {{"serial", 8, 4, 0, 0}, {"flags", 12, 9, 1, 3}};
    nvmem_cell_table table = {"boardprom", table_cells, 2, {}};
    // The table is matched by provider name during registration, so it has to be added before the
    // provider.
    nvmem_add_cell_table(&table);
    const nvmem_cell_info own[] = {{"version", 0, 2, 0, 0}};
    nvmem_config cfg = config("boardprom", -1);
    cfg.cells = own;
    cfg.ncells = 1;
    nvmem_device* nvmem = add(cfg);
    // The table lives on this function's stack and must leave the core's list before the function
    // returns. The cells already made from it stay with the provider, as the list below shows.
    nvmem_del_cell_table(&table);
    ASSERT_FALSE(IS_ERR(nvmem));
    std::vector<std::string> names;
    for (nvmem_cell* cell : list_entries(&nvmem->cells, &nvmem_cell::node))
        names.push_back(std::string(cell->name) + ":" + std::to_string(cell->bytes));
    // The byte count of "flags" comes from its bits, not from the 9 given.
    EXPECT_EQ(names, (std::vector<std::string>{"version:2", "serial:4", "flags:1"}));
    // The cell owns a copy of its name.
    ASSERT_NE(cell_named(nvmem, "serial"), nullptr);
    EXPECT_NE(cell_named(nvmem, "serial")->name, table_cells[0].name);

    // A configuration cell off the stride fails the registration.
    const nvmem_cell_info odd[] = {{"odd", 3, 1, 0, 0}};
    nvmem_config bad = config("odd", -1);
    bad.stride = 4;
    bad.cells = odd;
    bad.ncells = 1;
    test_log.clear();
    EXPECT_EQ(PTR_ERR(nvmem_register(&bad)), -EINVAL);
    EXPECT_TRUE(logged("cell odd unaligned to nvmem stride 4")) << test_log;
    // A cell without a name is valid as such; the same offset 3 passes or fails by the provider's
    // stride alone, and the message has to stand in for the missing name.
    const nvmem_cell_info anonymous = {nullptr, 3, 1, 0, 0};
    nvmem_cell tmp = {};
    test_log.clear();
    EXPECT_EQ(nvmem_cell_from_info(nvmem, &anonymous, &tmp), 0);  // stride 1
    nvmem_config strided = config("strided", -1);
    strided.stride = 2;
    nvmem_device* s = add(strided);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_EQ(nvmem_cell_from_info(s, &anonymous, &tmp), -EINVAL);
    EXPECT_TRUE(logged("cell <unknown> unaligned to nvmem stride 2")) << test_log;
}

TEST_F(nvmem_core, lookups_defer_until_the_provider_exists)
{
    device* consumer = root_device_register("nvmem-consumer");
    ASSERT_FALSE(IS_ERR(consumer));
    // The fields used are provider name, cell name, consumer device name and the id the consumer
    // asks with. The rows give one lookup that works, one for a cell the provider lacks and one
    // that belongs to another device.
    nvmem_cell_lookup lookups[] = {
        {"lookprom", "serial", "nvmem-consumer", "serial-number", {}},
        {"lookprom", "missing", "nvmem-consumer", "gone", {}},
        {"lookprom", "serial", "someone-else", "other", {}},
    };
    nvmem_add_cell_lookups(lookups, 3);
    // While no provider of that name exists the answer is "try again later", not "no such cell",
    // so a consumer that probes early can be retried.
    EXPECT_EQ(PTR_ERR(nvmem_cell_get(consumer, "serial-number")), -EPROBE_DEFER);
    EXPECT_EQ(PTR_ERR(nvmem_device_get(consumer, "lookprom")), -EPROBE_DEFER);

    const nvmem_cell_info cells[] = {{"serial", 4, 4, 0, 0}};
    nvmem_config cfg = config("lookprom", -1);
    cfg.cells = cells;
    cfg.ncells = 1;
    const u8 serial[4] = {0xde, 0xad, 0xbe, 0xef};
    std::memcpy(&mem.bytes[4], serial, 4);
    nvmem_device* nvmem = add(cfg);
    ASSERT_FALSE(IS_ERR(nvmem));

    nvmem_cell* cell = nvmem_cell_get(consumer, "serial-number");
    ASSERT_FALSE(IS_ERR(cell));
    EXPECT_EQ(read_cell(cell), std::vector<u8>(serial, serial + 4));
    nvmem_cell_put(cell);
    // Now the provider exists, so a missing cell is final and gives -ENOENT instead of a deferral.
    // The next line fails the same way because the lookup names another device.
    EXPECT_EQ(PTR_ERR(nvmem_cell_get(consumer, "gone")), -ENOENT);
    EXPECT_EQ(PTR_ERR(nvmem_cell_get(consumer, "other")), -ENOENT);
    // This consumer has no tree node, so there is no first cell to fall back on and an id is
    // required.
    EXPECT_EQ(PTR_ERR(nvmem_cell_get(consumer, nullptr)), -EINVAL);
    // Each failed lookup gave its provider reference back.
    EXPECT_EQ(atomic_read(&nvmem->refcnt), 1);

    // The starting values here and for half are patterns that differ from the stored data, so an
    // output that was not written can be recognised.
    u32 value = 0x11111111;
    EXPECT_EQ(nvmem_cell_read_u32(consumer, "serial-number", &value), 0);
    EXPECT_EQ(std::memcmp(&value, serial, 4), 0);  // storage order
    u16 half = 0x2222;
    // The cell's length must equal the type's size: 4 bytes are not cut down to 2, and the output
    // keeps its old value.
    EXPECT_EQ(nvmem_cell_read_u16(consumer, "serial-number", &half), -EINVAL);
    EXPECT_EQ(half, 0x2222);

    nvmem_device* whole = nvmem_device_get(consumer, "lookprom");
    ASSERT_EQ(whole, nvmem);
    u8 raw[2];
    // Device reads use offsets into the provider, not into a cell: offset 5 is the second byte of
    // the serial stored at 4. Success returns the number of bytes.
    EXPECT_EQ(nvmem_device_read(whole, 5, 2, raw), 2);
    EXPECT_EQ(raw[0], 0xad);
    nvmem_device_put(whole);
    EXPECT_EQ(nvmem_device_read(nullptr, 0, 1, raw), -EINVAL);

    // The lookups are on the stack and linked into the core's list, so they have to be removed
    // before the function returns.
    nvmem_del_cell_lookups(lookups, 3);
    root_device_unregister(consumer);
}

TEST_F(nvmem_core, u32_read_of_a_six_byte_cell_is_refused)
{
    load_tree("/ { eeprom { mac: mac@20 { reg = <0x20 6>; }; }; };");
    device* consumer = root_device_register("nvmem-u32");
    ASSERT_FALSE(IS_ERR(consumer));
    // The lookup names a cell that comes from the tree; its name is the node's without the unit
    // address, "mac" for mac@20.
    nvmem_cell_lookup lookup = {"u32prom", "mac", "nvmem-u32", "mac-address", {}};
    nvmem_add_cell_lookups(&lookup, 1);
    ASSERT_FALSE(IS_ERR(add(config("u32prom", -1))));
    u32 value = 0x5a5a5a5a;
    // Copying the cell's own length would write 6 bytes into a 4-byte variable, so the lengths are
    // compared before anything is stored.
    EXPECT_EQ(nvmem_cell_read_u32(consumer, "mac-address", &value), -EINVAL);
    EXPECT_EQ(value, 0x5a5a5a5au);
    nvmem_del_cell_lookups(&lookup, 1);
    root_device_unregister(consumer);
}

TEST_F(nvmem_core, bit_field_writes_keep_the_bits_around_the_cell)
{
    nvmem_device* nvmem = add(config());
    ASSERT_FALSE(IS_ERR(nvmem));
    // 0x0D into bits 2..5 over 0xFF gives 0xF7.
    mem.bytes[0] = 0xFF;
    nvmem_cell_info nibble = {"nibble", 0, 1, 2, 4};
    u8 value = 0x0D;
    EXPECT_EQ(nvmem_device_cell_write(nvmem, &nibble, &value), 1);
    // 0x0D shifted left by 2 is 0x34. The cell's mask is 0x3C, so 0xC3 of the old byte survives,
    // and 0xC3 | 0x34 is 0xF7.
    EXPECT_EQ(mem.bytes[0], 0xF7);

    // Every field shape round-trips and leaves the neighbouring bits as they were.
    struct {
        unsigned bit_offset, nbits;
    } shapes[] = {{0, 3}, {3, 5}, {1, 7}, {4, 12}, {7, 9}, {5, 19}, {0, 16}, {6, 2}};
    for (const auto& s : shapes) {
        // Over 0x00 a stray set bit shows, over 0xFF a wrongly cleared one, and 0xA5 mixes both.
        for (u8 background : {u8(0x00), u8(0xFF), u8(0xA5)}) {
            std::fill(mem.bytes.begin(), mem.bytes.end(), background);
            nvmem_cell_info info = {"field", 8, 0, s.bit_offset, s.nbits};
            // The storage bytes a field touches, bit offset included: 19 bits at offset 5 are 24
            // bits, so 3 bytes. The info passes 0 as its byte count, so the core has to derive the
            // same number from the bits.
            unsigned bytes = (s.bit_offset + s.nbits + 7) / 8;
            u8 in[4] = {0x5C, 0x3B, 0x6E, 0x71};
            // The value's own bits only: the top value byte masked to its width.
            unsigned value_bytes = (s.nbits + 7) / 8;
            // With a width that is a multiple of 8 the top byte is used whole; the mask would come
            // out as 0 then and wipe it. For 19 bits the mask is 7, so 0x6E becomes 0x06.
            if (s.nbits % 8)
                in[value_bytes - 1] &= u8((1u << (s.nbits % 8)) - 1);
            // The comparison below runs over the storage bytes, which can be one more than the
            // value's: 2 bits at offset 7 would touch two bytes for a one-byte value. The surplus
            // has to read back as zero.
            for (unsigned i = value_bytes; i < 4; i++)
                in[i] = 0;
            ASSERT_EQ(nvmem_device_cell_write(nvmem, &info, in), int(bytes));
            u8 out[4] = {};
            ASSERT_EQ(nvmem_device_cell_read(nvmem, &info, out), varnu::ssize_t(bytes));
            EXPECT_EQ(std::memcmp(in, out, bytes), 0) << s.bit_offset << "/" << s.nbits;
            // Bits outside the field hold the background.
            u32 stored = 0, mask = ((s.nbits == 32 ? 0 : (1u << s.nbits)) - 1) << s.bit_offset;
            // The bytes are joined low byte first, the same order in which the cell code counts
            // bits, so the mask can be applied to one number.
            for (unsigned i = 0; i < bytes; i++)
                stored |= u32(mem.bytes[8 + i]) << (8 * i);
            // The background repeated over as many bytes as the field touches: 0xA5 over 3 bytes
            // gives 0xA5A5A5. A 4-byte field takes the other branch, since shifting a 32-bit value
            // by 32 is undefined.
            u32 fill = background * 0x01010101u & ((bytes == 4 ? 0 : (1u << (8 * bytes))) - 1);
            EXPECT_EQ(stored & ~mask, fill & ~mask) << s.bit_offset << "/" << s.nbits << " over " << int(background);
            // The bytes just before and just after the field must not have been rewritten either.
            EXPECT_EQ(mem.bytes[7], background);
            EXPECT_EQ(mem.bytes[8 + bytes], background);
        }
    }
}

TEST_F(nvmem_core, cell_writes_are_refused_on_read_only_providers_and_bad_lengths)
{
    nvmem_config cfg = config("roprom", -1);
    cfg.read_only = true;
    const nvmem_cell_info cells[] = {{"word", 0, 4, 0, 0}};
    cfg.cells = cells;
    cfg.ncells = 1;
    nvmem_device* ro = add(cfg);
    ASSERT_FALSE(IS_ERR(ro));
    nvmem_cell* cell = cell_named(ro, "word");
    ASSERT_NE(cell, nullptr);
    u8 buf[4] = {1, 2, 3, 4};
    // The length is right here, so the refusal comes from the read-only flag, and the write count
    // shows that the callback was not reached.
    EXPECT_EQ(nvmem_cell_write(cell, buf, 4), -EINVAL);
    EXPECT_EQ(mem.writes, 0);
    // Raw device writes do not consult the flag.
    EXPECT_EQ(nvmem_device_write(ro, 0, 4, buf), 4);
    EXPECT_EQ(mem.writes, 1);
    EXPECT_EQ(mem.bytes[3], 4);

    // Separate storage keeps this provider's writes away from the bytes and the count checked
    // above.
    memory other;
    nvmem_config rw = config("rwprom", -1);
    rw.priv = &other;
    rw.cells = cells;
    rw.ncells = 1;
    nvmem_device* nvmem = add(rw);
    ASSERT_FALSE(IS_ERR(nvmem));
    cell = cell_named(nvmem, "word");
    // A cell without bits has to be written whole: one byte less or more than its 4 is refused,
    // not padded or cut.
    EXPECT_EQ(nvmem_cell_write(cell, buf, 3), -EINVAL);
    EXPECT_EQ(nvmem_cell_write(cell, buf, 5), -EINVAL);
    EXPECT_EQ(nvmem_cell_write(cell, buf, 4), 4);
    EXPECT_EQ(other.bytes[0], 1);

    // A parent marked "read-only" in the tree makes the provider read-only too.
    load_tree("/ { eeprom { read-only; }; };");
    memory third;
    nvmem_config marked = config("markedprom", -1);
    marked.priv = &third;
    nvmem_device* m = add(marked);
    ASSERT_FALSE(IS_ERR(m));
    // The configuration left read_only false and supplied a write callback, so the flag can only
    // come from the tree.
    EXPECT_TRUE(m->read_only);
    ASSERT_NE(file(m, "nvmem"), nullptr);
    EXPECT_EQ(file(m, "nvmem")->mode & 0777, 0444);
}

struct event_log {
    notifier_block nb = {};
    std::vector<std::string> events;
};
// note_event is a plain function and finds its log through this pointer. It has to be set before
// the notifier is registered and cleared only after it is unregistered.
event_log* active_log;

// The type of data depends on the event: up to NVMEM_REMOVE it is a provider, above that a cell.
// The name is copied into the log at once, as the object may be gone when the test compares.
int note_event(notifier_block*, unsigned long event, void* data)
{
    const char* name = event <= NVMEM_REMOVE ? nvmem_dev_name(static_cast<nvmem_device*>(data))
                                             : static_cast<nvmem_cell*>(data)->name;
    active_log->events.push_back(std::to_string(event) + ":" + name);
    return NOTIFY_OK;
}

TEST_F(nvmem_core, provider_outlives_its_unregistration_while_a_cell_is_held)
{
    event_log log;
    active_log = &log;
    log.nb.notifier_call = note_event;
    ASSERT_EQ(nvmem_register_notifier(&log.nb), 0);
    load_tree("/ { eeprom { id@0 { reg = <0 2>; }; }; consumer { nvmem-cells = <&{/eeprom/id@0}>; }; };");
    mem.bytes[0] = 0x12;
    mem.bytes[1] = 0x34;
    nvmem_config cfg = config("heldprom", -1);
    // Not made through add(), because the test unregisters it itself and TearDown would do so a
    // second time.
    nvmem_device* nvmem = nvmem_register(&cfg);
    ASSERT_FALSE(IS_ERR(nvmem));
    // Cells are announced before their provider, so a listener that hears of the provider can
    // already find its cells.
    EXPECT_EQ(log.events, (std::vector<std::string>{"3:id", "1:heldprom"}));

    nvmem_cell* cell = of_nvmem_cell_get(of_find_node_by_path("/consumer"), nullptr);
    ASSERT_FALSE(IS_ERR(cell));
    // This drops the registration's reference only. The held cell has another, so the directory
    // stays, the callbacks still work and no removal is announced yet.
    nvmem_unregister(nvmem);
    EXPECT_NE(node("bus/nvmem/devices/heldprom"), nullptr);
    EXPECT_EQ(read_cell(cell), (std::vector<u8>{0x12, 0x34}));
    EXPECT_EQ(log.events.size(), 2u);
    nvmem_cell_put(cell);
    // Putting the cell drops the last reference, and only then come the removal events, the
    // provider's before its cell's.
    EXPECT_EQ(log.events, (std::vector<std::string>{"3:id", "1:heldprom", "2:heldprom", "4:id"}));
    EXPECT_EQ(node("bus/nvmem/devices/heldprom"), nullptr);
    EXPECT_EQ(nvmem_unregister_notifier(&log.nb), 0);
    active_log = nullptr;
}

TEST_F(nvmem_core, managed_references_are_released_with_the_driver)
{
    ASSERT_FALSE(IS_ERR(add(config("devmprom", -1))));
    device* consumer = root_device_register("nvmem-devm");
    ASSERT_FALSE(IS_ERR(consumer));
    nvmem_device* a = devm_nvmem_device_get(consumer, "devmprom");
    nvmem_device* b = devm_nvmem_device_get(consumer, "devmprom");
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_EQ(a, b);
    // One reference is the registration's, and each of the two managed gets adds one, although
    // both return the same provider.
    EXPECT_EQ(atomic_read(&a->refcnt), 3);
    // The two managed entries are alike; a put releases one of them and leaves the other for the
    // device's release, which then counts 1.
    devm_nvmem_device_put(consumer, a);
    EXPECT_EQ(atomic_read(&a->refcnt), 2);
    EXPECT_EQ(devres_release_device(consumer), 1);
    EXPECT_EQ(atomic_read(&a->refcnt), 1);

    // The managed registration goes with its device too.
    nvmem_config cfg = config("ownedprom", -1);
    nvmem_device* owned = devm_nvmem_register(consumer, &cfg);
    ASSERT_FALSE(IS_ERR(owned));
    EXPECT_NE(node("bus/nvmem/devices/ownedprom"), nullptr);
    // Undoing the managed registration early removes the provider at once and also takes its entry
    // off the device, so it is not unregistered again with the consumer.
    EXPECT_EQ(devm_nvmem_unregister(consumer, owned), 0);
    EXPECT_EQ(node("bus/nvmem/devices/ownedprom"), nullptr);
    root_device_unregister(consumer);
}

TEST_F(nvmem_core, compat_file_appears_on_the_base_device)
{
    nvmem_config cfg = config("compatprom", -1);
    cfg.compat = true;
    EXPECT_EQ(PTR_ERR(nvmem_register(&cfg)), -EINVAL);  // no base device
    // The failed attempt must leave nothing registered, as the same name is used again right
    // below.
    EXPECT_EQ(node("bus/nvmem/devices/compatprom"), nullptr);
    cfg.base_dev = parent;
    cfg.read_only = true;
    mem.bytes[3] = 0x77;
    nvmem_device* nvmem = nvmem_register(&cfg);
    ASSERT_FALSE(IS_ERR(nvmem));
    kernfs_node* eeprom = node("devices/nvmem-parent/eeprom");
    ASSERT_NE(eeprom, nullptr);
    // The second file follows the provider's read-only flag as "nvmem" does, and reads the same
    // storage.
    EXPECT_EQ(eeprom->mode & 0777, 0444);
    char buf[8];
    EXPECT_EQ(bin_read(eeprom, 3, 1, buf), 1);
    EXPECT_EQ(buf[0], 0x77);
    // The file sits in the base device's directory, not in the provider's, so its removal has to
    // be checked separately while the base device lives on.
    nvmem_unregister(nvmem);
    EXPECT_EQ(node("devices/nvmem-parent/eeprom"), nullptr);
}

}  // namespace
