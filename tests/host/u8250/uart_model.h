// A register-file model of a 16550A-family UART for the 16550 driver's tests: the eight
// registers with the divisor latch and the banks, receive and transmit FIFOs, loopback,
// interrupt identification by priority and the modem inputs. Variants cover what the type
// detection tells apart. A port reaches its model through port_private.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <varnu/serial_8250.h>

namespace u8250_test {

namespace uart = varnu::uart;
using varnu::u8;

enum class chip {
    absent,     // nothing at the address: reads all ones
    u8250,      // no FIFO, no scratch register
    u16450,     // no FIFO, scratch register
    u16550a,    // 16-byte FIFOs (or fifo_depth)
    st16650,    // 16550A with an EFR readable in the DLAB bank
    fsl64,      // 64-byte FIFO mode; register 2 reads 0 in the DLAB bank
};

struct rx_entry {
    u8 ch;
    u8 errors;  // LSR PE/FE/BI of this character
};

class uart_model {
public:
    explicit uart_model(chip kind = chip::u16550a, unsigned fifo_depth = 16) : kind_(kind), depth_(fifo_depth) {}

    // ---- what the test sets ----
    bool auto_drain = true;       // the transmitter sends a byte as soon as it is written
    bool thre_reassert = true;    // THRE is raised again each time IER enables it (else only the first time)
    bool thre_irq_lost = false;   // THRE never interrupts (the status bit still works)
    bool bad_loopback = false;    // MSR ignores the loopback (a port that is no UART)
    u8 modem_inputs = 0;          // MSR bits 0xF0 seen on the pins

    // Received from the line; errors are LSR bits for this character.
    void receive(u8 ch, u8 errors = 0)
    {
        if (rx_.size() >= rx_capacity()) {
            overrun_ = true;
            return;
        }
        rx_.push_back({ch, errors});
    }
    void receive(const std::string& s)
    {
        for (char c : s)
            receive(u8(c));
    }
    // Changes the modem inputs, raising the delta bits.
    void set_modem_inputs(u8 inputs)
    {
        u8 changed = inputs ^ modem_inputs;
        if (changed & uart::MSR_CTS)
            deltas_ |= uart::MSR_DCTS;
        if (changed & uart::MSR_DSR)
            deltas_ |= uart::MSR_DDSR;
        if (changed & uart::MSR_DCD)
            deltas_ |= uart::MSR_DDCD;
        if ((modem_inputs & uart::MSR_RNG) && !(inputs & uart::MSR_RNG))
            deltas_ |= uart::MSR_TERI;
        modem_inputs = inputs;
    }
    // The transmitter sends everything it holds.
    void drain_tx()
    {
        while (!tx_fifo_.empty()) {
            sent += char(tx_fifo_.front());
            tx_fifo_.pop_front();
        }
        thre_pending_ = true;
    }

    // ---- what the test reads ----
    std::string sent;           // bytes that left the transmitter, in order
    unsigned tx_overflows = 0;  // bytes written into a full transmit FIFO (lost)
    std::vector<u8> fcr_writes;  // every value written to FCR
    u8 ier() const { return ier_; }
    u8 lcr() const { return lcr_; }
    u8 mcr() const { return mcr_; }
    unsigned divisor() const { return dll_ | dlm_ << 8; }
    u8 fcr() const { return fcr_; }
    size_t rx_pending() const { return rx_.size(); }
    size_t tx_pending() const { return tx_fifo_.size(); }
    // The interrupt output (the driver services the port while it is asserted).
    bool irq_asserted() { return (peek_iir() & uart::IIR_NO_INT) == 0; }

    // ---- the bus ----
    unsigned read(int reg)
    {
        if (kind_ == chip::absent)
            return 0xFF;
        bool dlab = lcr_ & uart::LCR_DLAB;
        switch (reg) {
        case 0:
            if (dlab)
                return dll_;
            return read_rbr();
        case 1:
            return dlab ? dlm_ : ier_;
        case 2:
            if (kind_ == chip::st16650 && lcr_ == uart::LCR_DLAB)
                return efr_;
            if (kind_ == chip::fsl64 && dlab)
                return 0;
            return read_iir();
        case 3:
            return lcr_;
        case 4:
            return mcr_;
        case 5:
            return read_lsr();
        case 6:
            return read_msr();
        case 7:
            return kind_ == chip::u8250 ? 0xFF : scr_;
        default:
            return 0;
        }
    }

    void write(int reg, int value)
    {
        if (kind_ == chip::absent)
            return;
        u8 v = u8(value);
        bool dlab = lcr_ & uart::LCR_DLAB;
        switch (reg) {
        case 0:
            if (dlab)
                dll_ = v;
            else
                write_thr(v);
            break;
        case 1:
            if (dlab) {
                dlm_ = v;
            } else {
                u8 was = ier_;
                ier_ = v & 0x0F;
                // Enabling the THRE interrupt with an empty holding register raises it.
                if (!(was & uart::IER_THRI) && (ier_ & uart::IER_THRI) && tx_fifo_.empty() &&
                    (thre_reassert || !thre_raised_)) {
                    thre_pending_ = true;
                    thre_raised_ = true;
                }
            }
            break;
        case 2:
            if (kind_ == chip::st16650 && lcr_ == uart::LCR_DLAB) {
                efr_ = v;
                break;
            }
            write_fcr(v);
            break;
        case 3:
            lcr_ = v;
            break;
        case 4:
            mcr_ = v & 0x3F;
            break;
        case 7:
            scr_ = v;
            break;
        default:
            break;
        }
    }

    static unsigned bus_read(varnu::serial_port* p, int reg) { return self(p)->read(reg); }
    static void bus_write(varnu::serial_port* p, int reg, int value) { self(p)->write(reg, value); }
    // Points a port (or a template) at this model.
    void attach(varnu::serial_port* p)
    {
        p->port_private = this;
        p->reg_read = bus_read;
        p->reg_write = bus_write;
    }

private:
    static uart_model* self(varnu::serial_port* p) { return static_cast<uart_model*>(p->port_private); }

    bool has_fifo() const { return kind_ != chip::u8250 && kind_ != chip::u16450; }
    bool fifo_on() const { return has_fifo() && (fcr_ & uart::FCR_ENABLE); }
    size_t rx_capacity() const { return fifo_on() ? depth_ : 1; }
    size_t tx_capacity() const { return fifo_on() ? depth_ : 1; }
    unsigned trigger() const
    {
        static const unsigned levels[4] = {1, 4, 8, 14};
        return levels[(fcr_ >> 6) & 3];
    }
    bool loop() const { return mcr_ & uart::MCR_LOOP; }

    void write_thr(u8 v)
    {
        thre_pending_ = false;
        if (loop()) {
            receive(v);
            return;
        }
        if (auto_drain) {
            sent += char(v);
            thre_pending_ = true;
            return;
        }
        if (tx_fifo_.size() >= tx_capacity()) {
            tx_overflows++;
            return;
        }
        tx_fifo_.push_back(v);
    }

    void write_fcr(u8 v)
    {
        fcr_writes.push_back(v);
        if (!has_fifo())
            return;
        if (v & uart::FCR_CLEAR_RX) {
            rx_.clear();
            overrun_ = false;
        }
        if (v & uart::FCR_CLEAR_TX)
            tx_fifo_.clear();
        fcr_ = v & ~(uart::FCR_CLEAR_RX | uart::FCR_CLEAR_TX);
    }

    u8 read_rbr()
    {
        if (rx_.empty())
            return last_rx_;
        last_rx_ = rx_.front().ch;
        rx_.pop_front();
        return last_rx_;
    }

    u8 peek_lsr() const
    {
        u8 lsr = 0;
        if (!rx_.empty())
            lsr |= uart::LSR_DR | (rx_.front().errors & (uart::LSR_PE | uart::LSR_FE | uart::LSR_BI));
        if (overrun_)
            lsr |= uart::LSR_OE;
        if (tx_fifo_.empty())
            lsr |= uart::LSR_THRE | uart::LSR_TEMT;
        if (fifo_on())
            for (const rx_entry& e : rx_)
                if (e.errors)
                    lsr |= uart::LSR_FIFOE;
        return lsr;
    }

    u8 read_lsr()
    {
        u8 lsr = peek_lsr();
        // Reading LSR clears the error bits it reports.
        overrun_ = false;
        if (!rx_.empty())
            rx_.front().errors = 0;
        return lsr;
    }

    u8 msr_inputs() const
    {
        if (!loop() || bad_loopback)
            return bad_loopback && loop() ? 0 : modem_inputs;
        u8 in = 0;
        if (mcr_ & uart::MCR_DTR)
            in |= uart::MSR_DSR;
        if (mcr_ & uart::MCR_RTS)
            in |= uart::MSR_CTS;
        if (mcr_ & uart::MCR_OUT1)
            in |= uart::MSR_RNG;
        if (mcr_ & uart::MCR_OUT2)
            in |= uart::MSR_DCD;
        return in;
    }

    u8 read_msr()
    {
        u8 msr = msr_inputs() | deltas_;
        deltas_ = 0;
        return msr;
    }

    u8 fifo_bits() const
    {
        if (!fifo_on())
            return 0;
        u8 bits = 0xC0;
        if (kind_ == chip::fsl64 && (fcr_ & uart::FCR_64BYTE))
            bits |= uart::IIR_64BYTE;
        return bits;
    }

    u8 peek_iir() const
    {
        u8 lsr = peek_lsr();
        u8 id = uart::IIR_NO_INT;
        if ((ier_ & uart::IER_RLSI) && (lsr & (uart::LSR_OE | uart::LSR_PE | uart::LSR_FE | uart::LSR_BI)))
            id = uart::IIR_RLSI;
        else if ((ier_ & uart::IER_RDI) && !rx_.empty())
            id = (!fifo_on() || rx_.size() >= trigger()) ? uart::IIR_RDI : uart::IIR_RX_TIMEOUT;
        else if ((ier_ & uart::IER_THRI) && thre_pending_ && tx_fifo_.empty() && !thre_irq_lost)
            id = uart::IIR_THRI;
        else if ((ier_ & uart::IER_MSI) && deltas_)
            id = uart::IIR_MSI;
        return id | fifo_bits();
    }

    u8 read_iir()
    {
        u8 iir = peek_iir();
        // Reading IIR acknowledges a THRE interrupt; only a new empty register raises it again.
        if ((iir & uart::IIR_ID) == uart::IIR_THRI)
            thre_pending_ = false;
        return iir;
    }

    chip kind_;
    size_t depth_;
    u8 ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0, fcr_ = 0, efr_ = 0;
    u8 deltas_ = 0, last_rx_ = 0;
    bool overrun_ = false;
    bool thre_pending_ = false;
    bool thre_raised_ = false;
    std::deque<rx_entry> rx_;
    std::deque<u8> tx_fifo_;
};

}  // namespace u8250_test
