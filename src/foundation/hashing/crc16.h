#pragma once
// CRC-16/XMODEM: polynomial 0x1021, not reflected, initial value 0, no final
// XOR. The cluster's key slot is crc16(key) & 0x3FFF.

#include <cstdint>

// CRC of len bytes at buf; 0 when len <= 0.
uint16_t crc16(const char *buf, int len);
