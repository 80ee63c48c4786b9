// Loads a device's descriptors from text, so that dumps of real devices can be replayed:
// raw hex (one descriptor per line, '#' comments) and the text `lsusb -v` prints, whose
// field lines are turned back into descriptor bytes. These files come from outside, so
// loading never trusts them: bad input gives an error with its line number, never a crash.
#pragma once
#include "DescriptorSet.h"

#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct LoadResult {
    std::optional<DescriptorSet> set; // empty on error
    size_t errorLine = 0;             // 1-based; 0 when the error is about the whole text
    std::string error;
    // What the loader had to guess, "line 12: ..." each: the text loaded all the same.
    std::vector<std::string> warnings;
    // What the text says of the device's speed besides its descriptors (lsusb text only).
    SpeedHints speed;

    explicit operator bool() const { return set.has_value(); }
    // "line 12: ..." or the message alone, for test output.
    std::string Describe() const;
};

struct HexLoadOptions {
    // Each line's bLength must equal the bytes on the line. Off: the bytes are kept
    // exactly as written, so a set can lie about its lengths on purpose.
    bool checkLengths = true;
};

// One descriptor per line, bytes in hex ("09 02 21 00 ..."; "0x" prefixes and commas
// are accepted). A device descriptor line sets the device descriptor; a configuration
// descriptor line starts a configuration that the following lines belong to.
LoadResult LoadHexDescriptors(std::string_view text, HexLoadOptions options = {});

// The text of `lsusb -v` for one device: the device descriptor and its configurations
// are rebuilt from their field lines; string fields ("iProduct 2 Name") give the
// strings; descriptors lsusb shows as hex dumps are taken as dumped. Blocks that are
// not part of the device's descriptors (qualifier, BOS, report descriptors, status)
// are skipped; the speed lsusb printed and whether it printed a qualifier are kept as
// hints of the device's speed. lsusb prints every field of the standard descriptors, but not always
// of a class-specific one: where the printed fields of a class-specific descriptor fall short of
// its bLength, the missing bytes are zero and a warning says so.
LoadResult LoadLsusbText(std::string_view text);

// Reads the file and picks the loader by its content; a file over 4 MiB is refused
// before it is read whole.
LoadResult LoadDescriptorFile(const std::string& path);

// The project's copies of real devices' dumps: "<tests/fixtures/usb>/<name>".
std::string UsbFixturePath(const std::string& name);

} // namespace sim
