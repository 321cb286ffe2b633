// What the two halves of the SPI core share: the registry (spi.cpp) starts and stops the
// message queue (spi_queue.cpp) and shows its statistics; the queue drives chip selects.
#pragma once

#include <varnu/spi.h>
#include <varnu/sysfs.h>

namespace varnu {

// The queue of a controller that supplied transfer_one or transfer_one_message.
[[nodiscard]] int spi_controller_initialize_queue(spi_controller* ctlr);
[[nodiscard]] int spi_start_queue(spi_controller* ctlr);
[[nodiscard]] int spi_stop_queue(spi_controller* ctlr);
[[nodiscard]] int spi_destroy_queue(spi_controller* ctlr);
// Raises the pump thread to FIFO priority 50.
void spi_set_thread_rt(spi_controller* ctlr);

// The "statistics" directories of devices and controllers.
extern const attribute_group spi_device_statistics_group;
extern const attribute_group spi_controller_statistics_group;

// The bus, the class and the shared buffer, at the postcore level (tests call it once).
[[nodiscard]] int spi_core_init();

// The shared buffer of short spi_write_then_read calls, allocated at start-up.
constexpr size_t SPI_BUFSIZ = 32;
extern u8* spi_shared_buf;

}  // namespace varnu
