// A model adapter for the I2C core's tests: a master transfer over register-file chips at
// fixed addresses, with an optional SMBus routine, that records every message it is given.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/i2c.h>
#include <varnu/string.h>

namespace varnu::test {

// A chip: 256 registers behind an 8-bit pointer that the first written byte sets and every
// byte moves on. A block read (I2C_MSG_RECV_LEN) answers with `block_count` first; with `pec`
// on, the last byte of every read is the packet error code of the whole transaction.
struct model_chip {
    u8 regs[256] = {};
    u8 pointer = 0;
    u8 block_count = 0;
    bool pec = false;
    bool corrupt_pec = false;
};

// One message as the adapter saw it: written bytes, or the length a read asked for.
struct seen_msg {
    u16 addr;
    u16 flags;
    u16 len;
    std::vector<u8> data;  // writes only
};

struct model_bus {
    i2c_adapter adap{};
    i2c_algorithm algo{};
    std::map<u16, model_chip> chips;
    std::vector<seen_msg> log;
    u32 caps = I2C_CAP_PLAIN | 0x0fff0000;  // every SMBus protocol emulated
    int native_result = 1;  // what the native SMBus routine answers when installed (1: no routine)
    int native_calls = 0;

    explicit model_bus(const char* name = "model")
    {
        (void)strscpy(adap.name, name, sizeof(adap.name));
        algo.master_xfer = xfer;
        algo.functionality = functionality;
        adap.algo = &algo;
        adap.nr = -1;
        i2c_set_adapdata(&adap, this);
    }
    void with_native_smbus() { algo.smbus_xfer = native; }

    static model_bus* of(i2c_adapter* a) { return container_of(a, &model_bus::adap); }
    static u32 functionality(i2c_adapter* a) { return of(a)->caps; }

    static int native(i2c_adapter* a, u16, unsigned short, char, u8, int, i2c_smbus_data*)
    {
        of(a)->native_calls++;
        return of(a)->native_result;
    }

    static int xfer(i2c_adapter* a, i2c_msg* msgs, int num)
    {
        model_bus* bus = of(a);
        std::vector<u8> transaction;  // the bytes the packet error code covers
        for (int i = 0; i < num; i++) {
            i2c_msg* m = &msgs[i];
            bool read = m->flags & I2C_MSG_READ;
            seen_msg seen{m->addr, m->flags, m->len, {}};
            if (!read)
                seen.data.assign(m->buf, m->buf + m->len);
            bus->log.push_back(seen);
            auto it = bus->chips.find(m->addr);
            if (it == bus->chips.end())
                return -ENXIO;
            model_chip& c = it->second;
            transaction.push_back(u8((m->addr << 1) | (read ? 1 : 0)));
            if (!read) {
                for (u16 k = 0; k < m->len; k++) {
                    transaction.push_back(m->buf[k]);
                    if (k == 0)
                        c.pointer = m->buf[0];
                    else
                        c.regs[c.pointer++] = m->buf[k];
                }
                continue;
            }
            u16 len = m->len;
            u16 k = 0;
            if (m->flags & I2C_MSG_RECV_LEN) {
                m->buf[k++] = c.block_count;
                len = u16(len + c.block_count);
                m->len = len;
                if (c.block_count > SMBUS_BLOCK_MAX)
                    len = u16(1 + (c.pec ? 1 : 0));  // a real controller stops too
            }
            u16 data_end = c.pec ? u16(len - 1) : len;
            for (; k < data_end; k++)
                m->buf[k] = c.regs[c.pointer++];
            transaction.insert(transaction.end(), m->buf, m->buf + data_end);
            if (c.pec && len > 0) {
                u8 pec = i2c_smbus_pec(0, transaction.data(), transaction.size());
                m->buf[data_end] = c.corrupt_pec ? u8(pec ^ 1) : pec;
            }
        }
        return num;
    }
};

}  // namespace varnu::test
