// Fuzz target: the decoders that take bytes from the wire — converter frame text and
// dotted IPv4 text. They must never read past the input, never write more than 8 data
// bytes, and keep their documented limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loomcan/engine/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace loomcan::engine;
    // An exact-size heap copy, so reading one byte too far is caught by the sanitizer.
    char* text = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(text, bytes, size);
    std::uint32_t id = 0;
    std::uint8_t mode = 0, rtr = 0, length = 0;
    std::uint8_t data[8] = {};
    ParseFrameText(text, size, id, mode, rtr, length, data);
    if (length > 8 || mode > 1 || rtr > 1) std::abort();
    if (mode == 0 && id > 0xFFF) std::abort();

    // What was decoded encodes within the buffer and decodes to the same message.
    char built[kFrameTextBufferBytes];
    std::uint16_t count = 0;
    BuildFrameText(built, count, id, mode, rtr, length, data);
    if (count > kFrameTextBufferBytes) std::abort();
    std::uint32_t id2 = 0;
    std::uint8_t mode2 = 0, rtr2 = 0, length2 = 0, data2[8] = {};
    ParseFrameText(built, count - 1u, id2, mode2, rtr2, length2, data2);
    if (id2 != id || mode2 != mode || rtr2 != rtr || length2 != length) std::abort();
    if (rtr == 0 && std::memcmp(data, data2, length) != 0) std::abort();

    std::uint32_t address = 0;
    const std::string ip(text, size);
    if (IpTextToNumber(ip, address)) {
        (void)NumberToIpText(address);
    }
    std::free(text);
    return 0;
}
