// The traffic log: every request that reached a device's PDO, with its answer.
#include "usb/host/UsbBus.h"

#include "kernel/host/HostClock.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace host {

// Builds one line as "#sequence port P frame F " followed by the request text and " -> ". While
// the entry is pending, the line ends with "pending". Once answered, it gets the answer plus its
// USBD and NT status in hex. At most the first 32 data bytes are shown, each as " %02x". A 40-byte
// answer shows 32 bytes and then " ...".
std::string UsbTrafficEntry::ToString() const {
    char head[96];
    std::snprintf(head, sizeof(head), "#%" PRIu64 " port %d frame %u ", sequence, port, frame);
    std::string line = head + request + " -> ";
    if (pending) {
        line += "pending";
    } else {
        char tail[48];
        std::snprintf(tail, sizeof(tail), " [usbd 0x%08x status 0x%08x]", unsigned(usbdStatus),
                      unsigned(status));
        line += answer + tail;
    }
    if (!data.empty()) {
        line += " data";
        const size_t shown = std::min<size_t>(data.size(), 32);
        for (size_t i = 0; i < shown; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof(byte), " %02x", data[i]);
            line += byte;
        }
        if (shown < data.size()) {
            line += " ...";
        }
    }
    return line;
}

// Sequences come from m_next and only ever rise; Clear does not reset them. The returned number is
// the handle that AppendRequest, SetSetup and End use to find this entry again.
uint64_t UsbTrafficLog::Begin(UsbTrafficEntry entry) {
    std::lock_guard<std::mutex> guard(m_lock);
    entry.sequence = m_next++;
    entry.pending = true;
    m_entries.push_back(std::move(entry));
    return m_entries.back().sequence;
}

namespace {

// Begin appends consecutive sequences, so the entry with sequence s sits at s minus the front's
// sequence. With the front at 10, asking for 13 gives index 3. The equality check confirms it, and
// anything below the front or past the end gives nullptr.
UsbTrafficEntry* Lookup(std::vector<UsbTrafficEntry>& entries, uint64_t sequence) {
    // Entries are in sequence order; a cleared log has forgotten older ones.
    if (entries.empty() || sequence < entries.front().sequence) {
        return nullptr;
    }
    size_t index = size_t(sequence - entries.front().sequence);
    return index < entries.size() && entries[index].sequence == sequence ? &entries[index]
                                                                         : nullptr;
}

} // namespace

// A sequence that Clear has dropped is ignored silently, so a late AppendRequest after Clear does
// nothing.
void UsbTrafficLog::AppendRequest(uint64_t sequence, const std::string& detail) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (UsbTrafficEntry* e = Lookup(m_entries, sequence)) {
        e->request += detail;
    }
}

void UsbTrafficLog::SetSetup(uint64_t sequence, const UsbSetup& setup) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (UsbTrafficEntry* e = Lookup(m_entries, sequence)) {
        e->setup = setup;
    }
}

// Marks the entry answered and takes over the answer text and the data. An End for a cleared
// sequence is dropped. A second End for the same sequence overwrites the first answer.
void UsbTrafficLog::End(uint64_t sequence, USBD_STATUS usbd, NTSTATUS status, std::string answer,
                        std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (UsbTrafficEntry* e = Lookup(m_entries, sequence)) {
        e->pending = false;
        e->completed = Clock::Now();
        e->usbdStatus = usbd;
        e->status = status;
        e->answer = std::move(answer);
        e->data = std::move(data);
    }
}

// Returns a copy taken under the lock, so callers can read entries while new requests are being
// logged.
std::vector<UsbTrafficEntry> UsbTrafficLog::Entries() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
}

// match runs with m_lock held, so it must not call back into this log; std::mutex is not
// recursive, and the call would deadlock.
std::vector<UsbTrafficEntry>
UsbTrafficLog::Find(const std::function<bool(const UsbTrafficEntry&)>& match) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<UsbTrafficEntry> found;
    for (const UsbTrafficEntry& e : m_entries) {
        if (match(e)) {
            found.push_back(e);
        }
    }
    return found;
}

std::vector<UsbTrafficEntry> UsbTrafficLog::ForFunction(USHORT function) const {
    return Find([function](const UsbTrafficEntry& e) { return e.function == function; });
}

std::vector<UsbTrafficEntry> UsbTrafficLog::ForIoctl(ULONG ioctl) const {
    return Find([ioctl](const UsbTrafficEntry& e) { return e.ioctl == ioctl; });
}

size_t UsbTrafficLog::Size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
}

void UsbTrafficLog::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.clear();
}

// Formats a snapshot from Entries(), so entries begun while the text is built are left out.
std::string UsbTrafficLog::Text() const {
    std::string text;
    for (const UsbTrafficEntry& e : Entries()) {
        text += e.ToString();
        text += '\n';
    }
    return text;
}

void UsbTrafficLog::Print(FILE* out) const {
    std::fputs(Text().c_str(), out);
}

} // namespace host
