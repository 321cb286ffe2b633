// A model of the SoC I2C controller's registers with byte-addressed devices on its bus, for
// the "mpc-i2c" tests. It follows the driver's view of the controller:
// - a rising master bit (or the repeated-START bit) makes the next DR write an address byte;
//   a present device acknowledges it, an absent one leaves RXAK set;
// - in transmit mode every DR write completes a byte (MCF | MIF); the first data byte a device
//   receives sets its register pointer, later ones are stored and advance it;
// - in receive mode a DR read returns the byte received last and starts the next one (unless
//   the transmit bit was set first), so the first read is a dummy that starts the reception;
// - falling master bit (STOP) or CR = 0 frees the bus.
// Knobs stand for what QEMU's controller never does: losing arbitration, never completing a
// byte, keeping the bus busy, and the A-004447 recovery's bus states. Every SR read advances
// the tick count while a knob keeps the driver waiting, so its time limits run out.
// In interrupt mode the model calls the driver's handler itself when a byte completes.
#pragma once

#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <asm/io.h>
#include <varnu/jiffies.h>
#include <varnu/mmio_window.h>

#include "../../../drivers/i2c/busses/i2c-mpc.h"

namespace varnu::test {

struct mpc_i2c_model {
    u8 regs[0x18] = {};
    mmio_window window = {};

    struct target {
        u8 mem[256] = {};
        u8 pointer = 0;
        bool pointer_set = false;
        std::vector<u8> stream;  // when not empty: bytes read out in order (SMBus block replies)
        size_t streamed = 0;
    };
    std::map<u16, target> devices;

    // Knobs.
    bool lose_arbitration = false;  // at the next address byte
    bool never_complete = false;    // no byte ever completes
    bool hold_busy = false;         // MBB stays set
    bool silent_nak = false;        // an unanswered address shows RXAK only (as the emulator does)
    bool recovery_mbb = true;       // the A-004447 START makes the bus busy
    bool recovery_mal = false;      // ... and shows arbitration lost
    bool recovery_mif = true;       // the dummy read completes a byte
    mpc_i2c* irq_to = nullptr;      // interrupt mode: the handler's record

    // What the driver did.
    std::vector<u8> cr_writes;
    std::vector<u8> cr_at_dummy_read;  // CR when each reception was started
    int sr_reads = 0;
    int isr_calls = 0;

    // Bus state.
    bool expect_address = false;
    bool reading = false;
    target* current = nullptr;
    u8 latched = 0xff;

    mpc_i2c_model()
    {
        window.base = regs;
        window.size = sizeof(regs);
        window.model = this;
        window.before_read = [](void* m, size_t off, unsigned) { static_cast<mpc_i2c_model*>(m)->load(off); };
        window.after_write = [](void* m, size_t off, unsigned) { static_cast<mpc_i2c_model*>(m)->store(off); };
        host::mmio_watch(&window);
    }
    ~mpc_i2c_model() { host::mmio_unwatch(&window); }
    mpc_i2c_model(const mpc_i2c_model&) = delete;
    mpc_i2c_model& operator=(const mpc_i2c_model&) = delete;

    u8& sr() { return regs[MPC_I2C_SR]; }
    u8 cr() const { return regs[MPC_I2C_CR]; }
    target& add(u16 addr) { return devices[addr]; }

    void complete(u8 extra)
    {
        if (never_complete)
            return;
        sr() = u8((sr() & CSR_MBB) | CSR_MCF | CSR_MIF | extra);
        raise();
    }
    void raise()
    {
        if (irq_to && (cr() & CCR_MIEN) && (sr() & CSR_MIF)) {
            isr_calls++;
            (void)mpc_i2c_isr(1, irq_to);
        }
    }

    void store(size_t off)
    {
        u8 v = regs[off];
        if (off == MPC_I2C_CR) {
            u8 before = cr_writes.empty() ? 0 : cr_writes.back();
            cr_writes.push_back(v);
            recovery_step(before, v);
            if (!(v & CCR_MSTA) || !(v & CCR_MEN)) {
                // STOP, or the module off.
                if (!hold_busy)
                    sr() &= u8(~CSR_MBB);
                current = nullptr;
                expect_address = false;
            } else if ((v & CCR_RSTA) || !(before & CCR_MSTA) || !(before & CCR_MEN)) {
                if (!in_recovery || recovery_mbb)
                    sr() |= CSR_MBB;
                expect_address = true;
            }
        } else if (off == MPC_I2C_DR && (cr() & CCR_MTX)) {
            if (expect_address) {
                expect_address = false;
                if (lose_arbitration) {
                    lose_arbitration = false;
                    sr() &= u8(~CSR_MBB);
                    complete(CSR_MAL);
                    return;
                }
                auto it = devices.find(u16(v >> 1));
                current = it == devices.end() ? nullptr : &it->second;
                reading = v & 1;
                if (!current && silent_nak) {
                    sr() = CSR_MBB | CSR_RXAK;
                    return;
                }
                complete(current ? 0 : CSR_RXAK);
                return;
            }
            if (!current) {
                complete(CSR_RXAK);
                return;
            }
            if (!current->pointer_set) {
                current->pointer = v;
                current->pointer_set = true;
            } else {
                current->mem[current->pointer++] = v;
            }
            complete(0);
        }
    }

    void load(size_t off)
    {
        if (off == MPC_I2C_SR) {
            sr_reads++;
            // Time passes while the driver waits on a controller that will not answer.
            if (never_complete || hold_busy || silent_nak || !recovery_mbb || !recovery_mif)
                jiffies++;
            if (hold_busy)
                sr() |= CSR_MBB;
        } else if (off == MPC_I2C_DR && in_recovery) {
            regs[MPC_I2C_DR] = latched;
            recovery_read();
        } else if (off == MPC_I2C_DR) {
            // The byte received last; in receive mode the read starts the next one.
            regs[MPC_I2C_DR] = latched;
            if (!(cr() & CCR_MTX) && (cr() & CCR_MSTA)) {
                cr_at_dummy_read.push_back(cr());
                latched = next_byte();
                complete(0);
            }
        }
    }

    u8 next_byte()
    {
        if (!current || !reading)
            return 0xff;
        if (!current->stream.empty())
            return current->streamed < current->stream.size() ? current->stream[current->streamed++] : 0xff;
        return current->mem[current->pointer++];
    }

    // The A-004447 sequence's view: START (0xA0) makes the bus busy, perhaps with arbitration
    // lost; the dummy read completes a byte.
    bool in_recovery = false;
    void recovery_step(u8, u8 v)
    {
        if (v == (CCR_MEN | CCR_MSTA) || v == (CCR_MEN | CCR_MSTA | CCR_RSVD)) {
            in_recovery = true;
            if (recovery_mbb)
                sr() |= CSR_MBB;
            if (recovery_mal && v == (CCR_MEN | CCR_MSTA))
                sr() |= CSR_MAL;
        }
    }
    void recovery_read()
    {
        if (in_recovery && recovery_mif)
            sr() |= CSR_MIF;
    }
};

}  // namespace varnu::test
