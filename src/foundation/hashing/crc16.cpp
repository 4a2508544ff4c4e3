#include "foundation/hashing/crc16.h"

#include <array>

namespace {

// Entry i is the CRC of byte i shifted into the high byte of the register.
constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t crc = (uint16_t)(i << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
        t[i] = crc;
    }
    return t;
}

constexpr std::array<uint16_t, 256> crc16tab = makeTable();

} // namespace

uint16_t crc16(const char *buf, int len) {
    uint16_t crc = 0;
    for (int i = 0; i < len; i++)
        crc = (uint16_t)(crc << 8) ^ crc16tab[((crc >> 8) ^ (uint8_t)buf[i]) & 0xff];
    return crc;
}
