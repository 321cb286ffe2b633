// The SPI NOR chip model, built into this folder's binary.
#include "../../kernel/mtd/models/spi_nor_model.cpp"
