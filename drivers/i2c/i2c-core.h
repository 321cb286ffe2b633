// What the I2C core's files share and nothing else needs.
#pragma once

#include <varnu/i2c.h>
#include <varnu/idr.h>
#include <varnu/mutex.h>

namespace varnu {

// Guards i2c_adapter_idr and every walk over adapters and drivers.
extern mutex i2c_core_lock;
extern idr i2c_adapter_idr;  // adapter number -> adapter; i2c_core_lock
extern bool i2c_bus_registered;

// Dynamic numbers start above the highest "i2c" alias of the tree (start-up's first step).
void i2c_reserve_alias_numbers();
// The start-up step (postcore level); the host tests call it once.
int i2c_init();

// The address used for collisions, device names and delete_device.
inline u16 i2c_encode_flags_to_addr(const i2c_client* client)
{
    u16 addr = client->addr;
    if (client->flags & I2C_CLIENT_TEN_BIT)
        addr |= I2C_ADDR_OFFSET_TEN_BIT;
    if (client->flags & I2C_CLIENT_ALT_SPACE)
        addr |= I2C_ADDR_OFFSET_ALT_SPACE;
    return addr;
}

// The adapter whose segment `adap` multiplexes, or null for a root adapter.
inline i2c_adapter* i2c_parent_is_i2c_adapter(const i2c_adapter* adap)
{
    device* parent = adap->dev.parent;
    return parent ? i2c_verify_adapter(parent) : nullptr;
}

[[nodiscard]] int i2c_check_addr_validity(unsigned addr, unsigned short flags);
// Probing and detection accept only 0x08-0x77.
[[nodiscard]] int i2c_check_7bit_addr_validity_strict(unsigned short addr);
int i2c_default_probe(i2c_adapter* adap, unsigned short addr);

// Device-tree clients of an adapter, created at its registration.
void of_i2c_register_devices(i2c_adapter* adap);

}  // namespace varnu
