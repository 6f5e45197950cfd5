// The register sequences the drivers' tests hold them to, shared by the
// user-space tests and the QEMU boot test of the same drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <simkernel/chips.h>

namespace driver_tables
{

// AR0521 capture modes: the number of writes of each bring-up list and
// their CRC-32 as published for the sensor (see crc_of_writes).
constexpr size_t kAr0521LinearWrites = 312;
constexpr size_t kAr0521HdrWrites = 368;
constexpr uint32_t kAr0521LinearCrc = 0x0C77E65Bu;
constexpr uint32_t kAr0521HdrCrc = 0x6E4610B7u;

// first row, first column, last row, last column of each window set
constexpr uint16_t kAr0521Windows[7][4] = {
    {0x0004, 0x0004, 0x07A3, 0x0A2B}, {0x0014, 0x0158, 0x0793, 0x08D7}, {0x00B4, 0x01F8, 0x06F3, 0x0837},
    {0x00A4, 0x01E8, 0x0703, 0x0847}, {0x0104, 0x0018, 0x06A3, 0x0A17}, {0x0054, 0x0198, 0x0753, 0x0897},
    {0x0034, 0x0178, 0x0773, 0x08B7},
};

// The FPD-Link bridge's link bring-up of both ports (bridge 0) on a board
// whose deserializer (8-bit address D) reads 0x09 in 0xB3, has port 0
// strapped for coax and port 1 for RAW12 LF, and whose serializers (aliases
// S0, S1) are DS90UB953s; sensors at 0x20 and 0x30.
inline simk::Trace corvelink_hw_init_two_ports(uint8_t D, uint8_t S0, uint8_t S1)
{
	return {
	    {'W', D, 0x01, 0x03},
	    {'R', D, 0xF1, 'U'},
	    {'R', D, 0xF2, 'B'},
	    {'R', D, 0xF3, '9'},
	    {'R', D, 0xF4, '5'},
	    {'R', D, 0xF5, '4'},
	    {'W', D, 0x0C, 0xBF},
	    {'R', D, 0xB3, 0x09},
	    {'W', D, 0xB3, 0x00},
	    // port 0
	    {'W', D, 0x4C, 0x01},
	    {'R', D, 0x58, 0x00},
	    {'W', D, 0x58, 0x40},
	    {'W', D, 0x5C, 0x80},
	    {'W', D, 0x5D, 0x20},
	    {'W', D, 0x65, 0x92},
	    {'W', D, 0x5E, 0x20},
	    {'W', D, 0x66, 0xB0},
	    {'W', D, 0x5F, 0x30},
	    {'W', D, 0x67, 0x30},
	    {'R', D, 0x6D, 0x04},
	    {'W', D, 0x6D, 0x00},
	    {'R', D, 0x58, 0x40},
	    {'W', D, 0x58, 0x45},
	    {'W', D, 0xD5, 0xF0},
	    // port 1
	    {'W', D, 0x4C, 0x12},
	    {'R', D, 0x58, 0x00},
	    {'W', D, 0x58, 0x40},
	    {'W', D, 0x5C, 0x8A},
	    {'W', D, 0x5D, 0x20},
	    {'W', D, 0x65, 0x94},
	    {'W', D, 0x5E, 0x20},
	    {'W', D, 0x66, 0xB0},
	    {'W', D, 0x5F, 0x30},
	    {'W', D, 0x67, 0x30},
	    {'R', D, 0x6D, 0x01},
	    {'R', D, 0x58, 0x40},
	    {'W', D, 0x58, 0x45},
	    {'W', D, 0xD5, 0xF0},
	    // lock
	    {'R', D, 0x04, 0x0C},
	    // serializers
	    {'W', D, 0x4C, 0x01},
	    {'R', D, 0x5B, 0x00},
	    {'R', S0, 0xF1, 'U'},
	    {'R', S0, 0xF2, 'B'},
	    {'R', S0, 0xF3, '9'},
	    {'R', S0, 0xF4, '5'},
	    {'R', S0, 0xF5, '3'},
	    {'R', S0, 0x02, 0x00},
	    {'W', S0, 0x02, 0x01},
	    {'W', D, 0x4C, 0x12},
	    {'R', D, 0x5B, 0x00},
	    {'R', S1, 0xF1, 'U'},
	    {'R', S1, 0xF2, 'B'},
	    {'R', S1, 0xF3, '9'},
	    {'R', S1, 0xF4, '5'},
	    {'R', S1, 0xF5, '3'},
	    {'R', S1, 0x02, 0x00},
	    {'W', S1, 0x02, 0x01},
	};
}

// ICM-20600 set-up writes at load, {register, value} in order
constexpr uint8_t kIcm20600InitWrites[9][2] = {
    {0x70, 0x40}, {0x23, 0x18}, {0x6A, 0x00}, {0x6B, 0x09}, {0x1A, 0x01},
    {0x19, 0x01}, {0x6C, 0x00}, {0x37, 0xB0}, {0x38, 0x01},
};

} // namespace driver_tables
