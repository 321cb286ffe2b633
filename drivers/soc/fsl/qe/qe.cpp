// The QUICC Engine's core: the register block and its start-up reset, commands to the QE RISC,
// thread serial numbers (SNUMs), the baud-rate generators, clock names and microcode upload.
//
// The QE lives only where the device tree says so: without a QE node nothing here runs and
// nothing is printed. Commands and SNUM allocation hold qe_lock with interrupts off; firmware
// upload and the firmware-information lookup are start-up work and take no lock.
#include <varnu/qe/qe.h>

#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/kernel.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_cells.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/string.h>

#include <asm/delay.h>
#include <asm/io.h>
#include <asm/pvr.h>

namespace varnu {

u8 __iomem* qe_immr;
DEFINE_SPINLOCK(cmxgcr_lock);

namespace {

DEFINE_SPINLOCK(qe_lock);

constexpr unsigned QE_MAX_SNUMS = 256;
constexpr u32 QE_DEFAULT_SNUMS = 28;

// Physical base of the register block; all ones until the tree is read.
u64 qe_phys_base = ~u64(0);

// SNUM slots: the value each hands out and which are taken. qe_snum_count never exceeds the
// table, so that the slot search stays inside it.
u32 qe_snum_count = QE_DEFAULT_SNUMS;
u8 qe_snum_values[QE_MAX_SNUMS];
DECLARE_BITMAP(qe_snum_busy, QE_MAX_SNUMS);

constexpr u8 snum_init_46[] = {
    0x04, 0x05, 0x0c, 0x0d, 0x14, 0x15, 0x1c, 0x1d, 0x24, 0x25, 0x2c, 0x2d, 0x34, 0x35, 0x88, 0x89,
    0x98, 0x99, 0xa8, 0xa9, 0xb8, 0xb9, 0xc8, 0xc9, 0xd8, 0xd9, 0xe8, 0xe9, 0x08, 0x09, 0x18, 0x19,
    0x28, 0x29, 0x38, 0x39, 0x48, 0x49, 0x58, 0x59, 0x68, 0x69, 0x78, 0x79, 0x80, 0x81,
};
constexpr u8 snum_init_76[] = {
    0x04, 0x05, 0x0c, 0x0d, 0x14, 0x15, 0x1c, 0x1d, 0x24, 0x25, 0x2c, 0x2d, 0x34, 0x35, 0x88, 0x89,
    0x98, 0x99, 0xa8, 0xa9, 0xb8, 0xb9, 0xc8, 0xc9, 0xd8, 0xd9, 0xe8, 0xe9, 0x44, 0x45, 0x4c, 0x4d,
    0x54, 0x55, 0x5c, 0x5d, 0x64, 0x65, 0x6c, 0x6d, 0x74, 0x75, 0x7c, 0x7d, 0x84, 0x85, 0x8c, 0x8d,
    0x94, 0x95, 0x9c, 0x9d, 0xa4, 0xa5, 0xac, 0xad, 0xb4, 0xb5, 0xbc, 0xbd, 0xc4, 0xc5, 0xcc, 0xcd,
    0xd4, 0xd5, 0xdc, 0xdd, 0xe4, 0xe5, 0xec, 0xed, 0xf4, 0xf5, 0xfc, 0xfd,
};
static_assert(sizeof(snum_init_46) == 46 && sizeof(snum_init_76) == 76);

u32 qe_brg_clock_hz;  // 0: not read yet

// The serial DMA buffer keeps its MURAM block across resets once it has one.
unsigned long qe_sdma_buffer_offset = static_cast<unsigned long>(-ENOMEM);

qe_firmware_details qe_firmware_info;
bool qe_firmware_uploaded;
bool qe_firmware_info_read;

u32 qe_in32(u32 offset) { return ioread32be(qe_immr + offset); }
void qe_out32(u32 offset, u32 value) { iowrite32be(value, qe_immr + offset); }

u64 qe_get_phys_base()
{
    if (qe_phys_base != ~u64(0))
        return qe_phys_base;
    of_node* qe = qe_find_node();
    if (!qe)
        return qe_phys_base;
    resource res;
    if (!of_address_to_resource(qe, 0, &res))
        qe_phys_base = res.start;
    of_node_put(qe);
    return qe_phys_base;
}

// Rebuilds the SNUM table from the tree. A table of 1..256 values wins; else the legacy count
// picks one of the built-in tables.
void qe_snums_init()
{
    bitmap_zero(qe_snum_busy, QE_MAX_SNUMS);
    qe_snum_count = QE_DEFAULT_SNUMS;
    of_node* qe = qe_find_node();
    if (qe) {
        int n = of_property_read_variable_u8_array(qe, "fsl,qe-snums", qe_snum_values, 1, QE_MAX_SNUMS);
        if (n > 0) {
            qe_snum_count = u32(n);
            of_node_put(qe);
            return;
        }
        u32 legacy;
        if (!of_property_read_u32(qe, "fsl,qe-num-snums", &legacy))
            qe_snum_count = legacy;
        of_node_put(qe);
    }
    if (qe_snum_count == 76) {
        memcpy(qe_snum_values, snum_init_76, sizeof(snum_init_76));
    } else if (qe_snum_count == 28 || qe_snum_count == 46) {
        memcpy(qe_snum_values, snum_init_46, qe_snum_count);
    } else {
        pr_err("QE: unsupported value of fsl,qe-num-snums: %u\n", qe_snum_count);
        // No table of that size exists: hand out none rather than values nobody chose.
        qe_snum_count = 0;
    }
}

void qe_sdma_init()
{
    if (IS_ERR_VALUE(qe_sdma_buffer_offset)) {
        // 1 KiB aligned to 4 KiB: the buffer base register keeps only the upper bits.
        qe_sdma_buffer_offset = cpm_muram_alloc(0x400, 0x1000);
        if (IS_ERR_VALUE(qe_sdma_buffer_offset))
            panic("sdma init failed!");
    }
    qe_out32(QE_SDEBCR, u32(qe_sdma_buffer_offset) & QE_SDEBCR_BA_MASK);
    qe_out32(QE_SDMR, QE_SDMR_VALUE);
}

// A decimal number of at least one digit and nothing after it; values past `max` (or none)
// give 0.
unsigned parse_clock_number(const char* s, unsigned max)
{
    if (!*s)
        return 0;
    unsigned v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return 0;
        v = v * 10 + unsigned(*s - '0');
        if (v > max)
            return 0;
    }
    return v;
}

// The checks of a microcode blob, in the order its errors are reported; nothing is written
// before all of them pass. The sizes come from outside: they are summed in 64 bits, and every
// record's code must lie in the bytes the CRC covers before the CRC is computed over them.
int qe_firmware_check(const qe_firmware_blob* fw)
{
    if (!fw) {
        pr_err("qe-firmware: invalid pointer\n");
        return -EINVAL;
    }
    if (fw->magic[0] != 'Q' || fw->magic[1] != 'E' || fw->magic[2] != 'F') {
        pr_err("qe-firmware: not a microcode\n");
        return -EPERM;
    }
    if (fw->version != 1) {
        pr_err("qe-firmware: unsupported version\n");
        return -EPERM;
    }
    if (fw->count < 1 || fw->count > QE_FIRMWARE_MAX_RECORDS) {
        pr_err("qe-firmware: invalid data\n");
        return -EINVAL;
    }
    u64 length = get_unaligned_be32(fw->length);
    // The records are read only once the length says the blob holds them (a shorter one
    // would fail the length check below in any case).
    u64 size = sizeof(*fw) + u64(sizeof(qe_microcode_entry)) * fw->count;
    if (length < size + 4) {
        pr_err("qe-firmware: invalid length\n");
        return -EPERM;
    }
    for (unsigned i = 0; i < fw->count; i++)
        size += 4 * u64(get_unaligned_be32(fw->microcode[i].count));
    if (length != size + 4) {
        pr_err("qe-firmware: invalid length\n");
        return -EPERM;
    }
    for (unsigned i = 0; i < fw->count; i++) {
        const qe_microcode_entry& uc = fw->microcode[i];
        u64 offset = get_unaligned_be32(uc.code_offset);
        if (offset && offset + 4 * u64(get_unaligned_be32(uc.count)) > size) {
            pr_err("qe-firmware: invalid data\n");
            return -EINVAL;
        }
    }
    const u8* bytes = reinterpret_cast<const u8*>(fw);
    if (crc32_le(0, bytes, size_t(size)) != get_unaligned_be32(bytes + size)) {
        pr_err("qe-firmware: firmware CRC is invalid\n");
        return -EIO;
    }
    return 0;
}

void qe_upload_microcode(const qe_firmware_blob* fw, const qe_microcode_entry* uc)
{
    const u8* code = reinterpret_cast<const u8*>(fw) + get_unaligned_be32(uc->code_offset);
    u32 count = get_unaligned_be32(uc->count);
    // The record's identifier need not be terminated.
    if (uc->major || uc->minor || uc->revision)
        pr_info("qe-firmware: uploading microcode '%.*s' version %u.%u.%u\n", int(sizeof(uc->id)), uc->id,
                uc->major, uc->minor, uc->revision);
    else
        pr_info("qe-firmware: uploading microcode '%.*s'\n", int(sizeof(uc->id)), uc->id);
    qe_out32(QE_IADD, get_unaligned_be32(uc->iram_offset) | QE_IADD_AUTO_WRITE);
    for (u32 i = 0; i < count; i++)
        qe_out32(QE_IDATA, get_unaligned_be32(code + 4 * i));
    qe_out32(QE_IREADY, QE_IREADY_READY);
}

}  // namespace

of_node* qe_find_node()
{
    of_node* qe = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (qe)
        return qe;
    return of_find_node_by_type(nullptr, "qe");
}

int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input)
{
    spin_lock_irqsave_guard g(&qe_lock);
    if (cmd == QE_RESET) {
        qe_out32(QE_CECR, cmd | QE_CR_FLG);
    } else {
        unsigned dev_shift = 0;
        unsigned mcn_shift;
        if (cmd == QE_ASSIGN_PAGE) {
            dev_shift = 17;
            mcn_shift = 0;
        } else if (cmd == QE_ASSIGN_RISC) {
            dev_shift = 17;
            mcn_shift = 8;
        } else {
            mcn_shift = device == QE_CR_SUBBLOCK_USB ? 4 : 6;
        }
        qe_out32(QE_CECDR, cmd_input);
        qe_out32(QE_CECR, cmd | QE_CR_FLG | (device << dev_shift) | (u32(mcn_protocol) << mcn_shift));
    }
    // The RISC takes a command within a few microseconds; 100 is its documented bound.
    for (int us = 0; us < 100; us++) {
        if (!(qe_in32(QE_CECR) & QE_CR_FLG))
            return 1;
        udelay(1);
    }
    return (qe_in32(QE_CECR) & QE_CR_FLG) ? 0 : 1;
}

int qe_get_snum()
{
    spin_lock_irqsave_guard g(&qe_lock);
    unsigned long slot = find_first_zero_bit(qe_snum_busy, qe_snum_count);
    if (slot >= qe_snum_count)
        return -EBUSY;
    __set_bit(slot, qe_snum_busy);
    return qe_snum_values[slot];
}

void qe_put_snum(u8 snum)
{
    for (u32 i = 0; i < qe_snum_count; i++)
        if (qe_snum_values[i] == snum) {
            __clear_bit(i, qe_snum_busy);
            return;
        }
}

unsigned qe_get_num_of_snums() { return qe_snum_count; }

unsigned qe_get_num_of_risc()
{
    of_node* qe = qe_find_node();
    if (!qe)
        return 0;
    int len;
    const void* prop = of_get_property(qe, "fsl,qe-num-riscs", &len);
    unsigned n = prop && len == 4 ? get_unaligned_be32(prop) : 0;
    of_node_put(qe);
    return n;
}

unsigned qe_get_brg_clk()
{
    if (qe_brg_clock_hz)
        return qe_brg_clock_hz;
    of_node* qe = qe_find_node();
    if (!qe)
        return 0;
    int len;
    const void* prop = of_get_property(qe, "brg-frequency", &len);
    if (prop && len == 4)
        qe_brg_clock_hz = get_unaligned_be32(prop);
    of_node_put(qe);
    // Boards state the clock a few hertz off a round figure; the divisors want the figure.
    u32 r = qe_brg_clock_hz % 1000;
    if (r && r <= 4)
        qe_brg_clock_hz -= r;
    else if (r >= 996)
        qe_brg_clock_hz += 1000 - r;
    return qe_brg_clock_hz;
}

int qe_setbrg(unsigned brg, unsigned rate, unsigned multiplier)
{
    if (brg < 1 || brg > QE_NUM_BRGS)
        return -EINVAL;
    u64 per = u64(rate) * multiplier;
    u32 divisor = per ? u32(qe_get_brg_clk() / per) : 0;
    // A rate the clock cannot reach would wrap the divisor field.
    if (!divisor)
        return -EINVAL;
    u32 div16 = 0;
    if (divisor > 0x1000) {
        div16 = QE_BRGC_DIV16;
        divisor /= 16;
    }
    // These core revisions' BRGs count odd divisors above 3 one short.
    u32 version = pvr_version(mfpvr());
    if ((version == 0x8083 || version == 0x8084) && !div16 && (divisor & 1) && divisor > 3)
        divisor++;
    qe_out32(qe_brgc(brg), ((divisor - 1) << 1) | QE_BRGC_ENABLE | div16);
    return 0;
}

qe_clock qe_clock_source(const char* source)
{
    if (!strcasecmp(source, "none"))
        return QE_CLK_NONE;
    if (!strcmp(source, "tsync_pin"))
        return QE_TSYNC_PIN;
    if (!strcmp(source, "rsync_pin"))
        return QE_RSYNC_PIN;
    if (!strncasecmp(source, "brg", 3)) {
        unsigned n = parse_clock_number(source + 3, 16);
        return n ? qe_brg(n) : QE_CLK_DUMMY;
    }
    if (!strncasecmp(source, "clk", 3)) {
        unsigned n = parse_clock_number(source + 3, 24);
        return n ? qe_clk(n) : QE_CLK_DUMMY;
    }
    return QE_CLK_DUMMY;
}

int qe_upload_firmware(const qe_firmware_blob* firmware)
{
    if (int ret = qe_firmware_check(firmware))
        return ret;

    if (!firmware->split)
        iowrite16be(ioread16be(qe_immr + QE_CERCR) | QE_CERCR_CIR, qe_immr + QE_CERCR);

    memset(&qe_firmware_info, 0, sizeof(qe_firmware_info));
    // The blob's identifier field is 62 bytes and need not be terminated.
    size_t id_len = strnlen(firmware->id, sizeof(firmware->id));
    memcpy(qe_firmware_info.id, firmware->id, id_len);
    qe_firmware_info.id[id_len] = '\0';
    u16 model = get_unaligned_be16(firmware->soc_model);
    if (model)
        pr_info("qe-firmware: firmware '%s' for %u V%u.%u\n", qe_firmware_info.id, model, firmware->soc_major,
                firmware->soc_minor);
    else
        pr_info("qe-firmware: firmware '%s'\n", qe_firmware_info.id);
    qe_firmware_info.extended_modes = get_unaligned_be64(firmware->extended_modes);
    for (unsigned i = 0; i < 8; i++)
        qe_firmware_info.vtraps[i] = get_unaligned_be32(firmware->vtraps[i]);

    for (unsigned i = 0; i < firmware->count; i++) {
        const qe_microcode_entry* uc = &firmware->microcode[i];
        if (get_unaligned_be32(uc->code_offset))
            qe_upload_microcode(firmware, uc);
        for (unsigned j = 0; j < 16; j++) {
            u32 trap = get_unaligned_be32(uc->traps[j]);
            if (trap)
                qe_out32(qe_risc_trap(i, j), trap);
        }
        qe_out32(qe_risc_eccr(i), get_unaligned_be32(uc->eccr));
    }
    qe_firmware_uploaded = true;
    return 0;
}

qe_firmware_details* qe_get_firmware_info()
{
    if (qe_firmware_uploaded)
        return &qe_firmware_info;
    if (qe_firmware_info_read)
        return nullptr;
    qe_firmware_info_read = true;

    of_node* qe = qe_find_node();
    if (!qe)
        return nullptr;
    of_node* fw = of_get_child_by_name(qe, "firmware");
    of_node_put(qe);
    if (!fw)
        return nullptr;
    // The boot loader loaded the microcode and left its description here.
    qe_firmware_uploaded = true;
    int len;
    if (const char* id = static_cast<const char*>(of_get_property(fw, "id", &len)); id && len > 0) {
        size_t n = strnlen(id, min(size_t(len), sizeof(qe_firmware_info.id) - 1));
        memcpy(qe_firmware_info.id, id, n);
        qe_firmware_info.id[n] = '\0';
    }
    if (const void* modes = of_get_property(fw, "extended-modes", &len); modes && len == 8)
        qe_firmware_info.extended_modes = get_unaligned_be64(modes);
    if (const u8* traps = static_cast<const u8*>(of_get_property(fw, "virtual-traps", &len)); traps && len == 32)
        for (unsigned i = 0; i < 8; i++)
            qe_firmware_info.vtraps[i] = get_unaligned_be32(traps + 4 * i);
    of_node_put(fw);
    return &qe_firmware_info;
}

void qe_engine_reset()
{
    if (!qe_immr) {
        u64 base = qe_get_phys_base();
        if (base == ~u64(0) || base > ~phys_addr_t(0)) {
            pr_err("QE: no register block in the device tree\n");
            return;
        }
        qe_immr = static_cast<u8 __iomem*>(ioremap(phys_addr_t(base), QE_IMMR_SIZE));
        if (!qe_immr) {
            pr_err("QE: cannot map the register block\n");
            return;
        }
    }
    qe_snums_init();
    qe_issue_cmd(QE_RESET, 0, 0, 0);
    // A set-up failure is reported there; the serial DMA allocation below retries it.
    (void)cpm_muram_setup();
    qe_sdma_init();
}

namespace {

int qe_start()
{
    of_node* qe = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (!qe)
        return -ENODEV;
    of_node_put(qe);
    qe_engine_reset();
    return qe_immr ? 0 : -ENOMEM;
}
subsys_initcall(qe_start);

}  // namespace

}  // namespace varnu
