// What the fuzz targets that run the whole driver share: the driver loaded through its
// real DriverEntry with its own adapter, topology and wave creators, one simulated
// device plugged into the host USB bus and started, a step that runs while it is
// started, then removal, unload and a quiet host. Host code.
#pragma once
#include "kernel/host/HostPool.h"
#include "usb/host/UsbBus.h"
#include "usb/host/UsbDeviceModel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace fuzz {

// Loads the driver, plugs `device` and, when its start succeeds, calls `whileStarted`
// with the bus and the port; the bus then unplugs the device and the driver is
// unloaded. Every input starts from an empty registry and PortCls. With `generic` the
// generic adapter starts the device (its HAL factory choosing the family), otherwise the
// branded adapter. The start's status.
NTSTATUS RunDriverOn(std::shared_ptr<host::UsbDeviceModel> device,
                     const std::function<void(host::UsbBus&, host::UsbPort*)>& whileStarted = {},
                     bool generic = false);

// Readies the host for a driver load as a fresh boot would: an empty registry and
// PortCls, the driver's own creators (the generic adapter's with `generic`).
void ResetHostForLoad(bool generic);

// For a start kept from input to input, once it is taken down: lets the host go quiet and
// stops the run when pool allocated since `mark` is still held (the start or an input
// that ran on it left it).
void AbortOnPoolLeftSince(uint64_t mark);

// For a start kept from input to input, after an input: whether the pool the input
// allocated and still holds (if any) may stay with the start, which is when the pool as a
// whole is as large as `before` the input (the driver made the same objects again); the
// fuzz main is then told so. Otherwise the start must be taken down, and what is left is
// the input's leak.
bool KeepPoolOfInput(uint64_t mark, const host::PoolUsage& before);

// Reads an input front to back; past its end every read gives zero.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_offset < m_size; }
    size_t Left() const { return m_size - m_offset; }
    uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    uint16_t Word() {
        uint16_t low = Byte();
        return uint16_t(low | (Byte() << 8));
    }
    uint32_t Long() {
        uint32_t low = Word();
        return low | (uint32_t(Word()) << 16);
    }
    // Up to `count` bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t count) {
        size_t n = count < Left() ? count : Left();
        std::vector<uint8_t> bytes(m_data + m_offset, m_data + m_offset + n);
        m_offset += n;
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

} // namespace fuzz
