// The SPI NOR chip model, built into this harness too.
#include "../kernel/mtd/models/spi_nor_model.cpp"
