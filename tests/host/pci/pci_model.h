// A table of PCI functions behind a bus's configuration operations, for the PCI core's tests.
//
// Each function is keyed by bus number and devfn and holds 4096 configuration bytes with two
// masks beside them: the bits a write changes, and the bits a written one clears. Everything a
// device does on its own (a reset that restores its registers, a bit that completes, a link that
// trains) is a hook the test attaches to the function: called before every read and after every
// write that reaches it. The builders lay out the headers, BARs, ROMs, bridge windows and
// capability chains the way hardware presents them; the cases then see the function only
// through the configuration operations, as the kernel does.
//
// Add to it additively: a new builder or a new hook, never a change of what an existing one does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <varnu/pci.h>
#include <varnu/pci_regs.h>

namespace varnu::test {

// What a function answers beyond its first 256 bytes.
enum class pci_ext_space : u8 {
    full,   // 4096 bytes (PCI Express)
    none,   // all-ones (a conventional function)
    alias,  // offsets 256 on repeat the first 256 bytes (seen on some bridges of conventional buses)
};

enum class pci_bar_type : u8 { io, mem32, mem64, mem1m };

struct pci_model_fn;

// Called after the masked write has been applied: the offset, size and value written and the
// value the register held before.
using pci_write_hook = std::function<void(pci_model_fn& fn, int where, int size, u32 old, u32 val)>;
// Called before a read is served, so the function may update what it will read.
using pci_read_hook = std::function<void(pci_model_fn& fn, int where, int size)>;

struct pci_model_fn {
    u8 bus = 0;
    u8 devfn = 0;
    alignas(8) u8 cfg[4096]{};  // aligned as memory-mapped configuration space is
    u8 wmask[4096]{};  // bits a write sets to the written value
    u8 w1c[4096]{};    // bits a written one clears
    u8 reset_cfg[4096]{};  // what reset_state() restores; taken by snapshot()
    pci_ext_space ext = pci_ext_space::full;
    // Status every operation on the function returns (0: success); while it is not 0, reads
    // store nothing and writes change nothing.
    int status = PCI_STATUS_SUCCESS;
    std::vector<pci_write_hook> write_hooks;
    std::vector<pci_read_hook> read_hooks;
    // Operations seen, for cases that must prove nothing (or something) reached the function.
    int reads = 0;
    int writes = 0;
    // Where the builders put each capability: id to offset (last one built of that id).
    std::map<u8, int> caps;
    std::map<u16, int> ext_caps;
    int last_cap = 0;      // offset of the chain's last standard capability, 0 when none
    int last_ext_cap = 0;  // offset of the last extended capability, 0 when none

    // Raw little-endian access to the bytes, bypassing the masks and the hooks.
    u8 get8(int where) const { return cfg[where]; }
    u16 get16(int where) const { return u16(cfg[where] | cfg[where + 1] << 8); }
    u32 get32(int where) const { return u32(get16(where)) | u32(get16(where + 2)) << 16; }
    void set8(int where, u8 v) { cfg[where] = v; }
    void set16(int where, u16 v) { set_bytes(cfg, where, v, 2); }
    void set32(int where, u32 v) { set_bytes(cfg, where, v, 4); }
    void set_wmask(int where, int size, u32 mask) { set_bytes(wmask, where, mask, size); }
    void set_w1c(int where, int size, u32 mask) { set_bytes(w1c, where, mask, size); }

    // The state the function returns to at reset: the current bytes.
    void snapshot();
    // Back to the snapshot's bytes (the masks, hooks and counters stay).
    void reset_state();

    // Attach a behaviour; several may be attached, they run in order.
    void on_write(pci_write_hook h) { write_hooks.push_back(std::move(h)); }
    void on_read(pci_read_hook h) { read_hooks.push_back(std::move(h)); }

    static void set_bytes(u8* bytes, int where, u32 v, int size)
    {
        for (int i = 0; i < size; i++)
            bytes[where + i] = u8(v >> (8 * i));
    }
};

// The functions of one or more buses and the configuration operations over them. A bus given
// these operations (`ops`) reaches the functions keyed by its `number`; a missing function
// reads all-ones with success, as a master abort does, and ignores writes.
class pci_model {
public:
    pci_model();
    ~pci_model();
    pci_model(const pci_model&) = delete;
    pci_model& operator=(const pci_model&) = delete;

    // ---- functions ----

    // A function with a type-0 (`header_type` 0), type-1 or type-2 header: identifiers, class
    // code (24 bits) and the usual writable and write-one-to-clear bits of the header (command,
    // status, cache line, latency, interrupt line; a bridge's bus numbers, windows, secondary
    // status and bridge control). `ext` none gives a 256-byte conventional function.
    pci_model_fn& add(u8 bus, u8 devfn, u16 vendor, u16 device, u32 class_code = 0x000000,
                      u8 header_type = pcicfg::header_type_normal, pci_ext_space ext = pci_ext_space::none);
    // A PCI-to-PCI bridge (class 0x060400, type 1) with a 16-bit I/O window and a 32-bit
    // prefetchable window; bridge_io / bridge_pref change those.
    pci_model_fn& add_bridge(u8 bus, u8 devfn, u16 vendor = 0x1b36, u16 device = 0x0001,
                             pci_ext_space ext = pci_ext_space::none);
    pci_model_fn* find(u8 bus, u8 devfn);
    void remove(u8 bus, u8 devfn);

    // ---- BARs, ROM and bridge windows ----

    // BAR `index` (0 to 5 of a type-0 header, 0 and 1 of a type-1 header) of `size` bytes
    // (a power of two; up to 2^63 for a 64-bit BAR, which takes index and index + 1): its
    // writable mask sizes it. `addr` is the assigned address, written into the BAR.
    void bar(pci_model_fn& fn, int index, pci_bar_type type, u64 size, bool prefetch = false, u64 addr = 0);
    // An expansion ROM of `size` bytes (at least 2 KB) at the header's ROM offset.
    void rom(pci_model_fn& fn, u32 size, u32 addr = 0);
    // A bridge's I/O window: none (base and limit read 0 and do not stick), 16-bit or 32-bit.
    void bridge_io(pci_model_fn& fn, bool present, bool io32 = false);
    // A bridge's prefetchable window: none, 32-bit or 64-bit.
    void bridge_pref(pci_model_fn& fn, bool present, bool pref64 = false);

    // ---- capabilities ----

    // A standard capability of `len` bytes at `pos` (0x40 to 0xfc, dword aligned), appended to
    // the chain (the status register's capability bit set); the offset.
    int cap(pci_model_fn& fn, int pos, u8 id, int len = 4);
    // Points the next field of the capability at `from` to `to` (0 ends the chain; an earlier
    // offset makes a loop).
    void link_cap(pci_model_fn& fn, int from, int to) { fn.set8(from + pcicfg::cap_list_next, u8(to)); }
    // An extended capability of `len` bytes at `pos` (0x100 to 0xffc), version `ver`, appended
    // to the chain that starts at 0x100.
    int ext_cap(pci_model_fn& fn, int pos, u16 id, u8 ver = 1, int len = 8);
    void link_ext_cap(pci_model_fn& fn, int from, int to);
    // The PCI Express capability at `pos`: port `type` (pcicfg::exp_type_*), capability
    // version, slot implemented; its control registers writable and its status bits
    // write-one-to-clear. `devcap` goes into Device Capabilities, `lnkcap` into Link
    // Capabilities.
    int pcie_cap(pci_model_fn& fn, int pos, int type, int version = 2, bool slot = false, u32 devcap = 0,
                 u32 lnkcap = 0);
    // The power-management capability at `pos` with Power Management Capabilities `pmc`: the
    // control register's state (bits 1..0) and PME enable (bit 8) writable, PME status (bit 15)
    // write-one-to-clear.
    int pm_cap(pci_model_fn& fn, int pos, u16 pmc = 0x0003);

    // ---- the operations ----

    // Configuration operations over this model (read and write; no map_bus).
    pci_config_ops ops{};
    // Operations for the generic accessors: map_bus points into the functions' raw bytes (no
    // masks, no hooks, null for a missing function or an offset beyond its space), read and
    // write are pci_generic_config_read and pci_generic_config_write; a case may put the
    // dword-only forms in their place.
    pci_config_ops mapped_ops{};

    // Serves an operation as hardware would: what the operations call, also usable directly.
    int read(u8 bus, unsigned devfn, int where, int size, u32* val);
    int write(u8 bus, unsigned devfn, int where, int size, u32 val);
    void __iomem* map(u8 bus, unsigned devfn, int where);

    // The model behind a bus that uses `ops` or `mapped_ops`.
    static pci_model* of(const pci_bus* bus);

private:
    std::map<std::pair<u8, u8>, std::unique_ptr<pci_model_fn>> fns_;
};

// A bus record over the model, for cases below the scan (no device model, no parent).
struct pci_model_bus {
    pci_bus bus{};
    explicit pci_model_bus(pci_model& m, u8 number = 0, bool mapped = false);
};

// A function record for the function at `devfn` of the bus, filled from its configuration as
// the scan would: identifiers, class, header type, pin, configuration size, the PCI Express and
// power-management capability offsets the builders placed, the ROM offset.
std::unique_ptr<pci_dev> pci_model_dev(pci_model& m, pci_bus* bus, u8 devfn);

}  // namespace varnu::test
