// The level maps of the chip-8137 and chip-2926 feature units, as tables of chip values
// and levels (1/65536 dB), both ways.
#include "Chip8137Bench.h"
#include "usb/variants/chip8137_2926/Unit2926Feature.h"
#include "usb/variants/chip8137_2926/Unit8137Feature.h"

#include <gtest/gtest.h>

namespace chip8137_test {
namespace {

struct MapCase {
    const char* unit;
    const MAPPED_FEATURE_CLASS* map;
    LONG device;
    LONG level;
};

TEST(ChipTwinMaps, ChipValuesReadAsTheirLevels) {
    const MapCase cases[] = {
        {"8137 unit 13", &g_8137Feature13, 0, Db(6)},
        {"8137 unit 13", &g_8137Feature13, -1024, 0},
        {"8137 unit 13", &g_8137Feature13, -7168, Db(-36)},
        {"8137 unit 13", &g_8137Feature13, 2816, Db(22.5)},
        {"8137 unit 10", &g_8137Feature10, 0, Db(6.5)},
        {"8137 unit 10", &g_8137Feature10, 768, Db(11)},
        {"8137 unit 9", &g_8137Feature9, 0, 0},
        {"8137 unit 9", &g_8137Feature9, -512, -256 * 256},
        {"8137 unit 9", &g_8137Feature9, -400, -192 * 256}, // between steps: the upper one
        {"8137 unit 9", &g_8137Feature9, -6400, -2637 * 256},
        {"8137 unit 9", &g_8137Feature9, -9472, -9472 * 256}, // no lower step: as itself
        {"2926 unit 9", &g_2926Feature9, -1936, Db(-10)},
        {"2926 unit 9", &g_2926Feature9, -16, 0},
        {"2926 unit 9", &g_2926Feature9, -7120, Db(-37)},
        {"2926 unit 13", &g_2926Feature13, 3456, 0},
        {"2926 unit 13", &g_2926Feature13, 0, Db(-13.5)},
        {"2926 unit 13", &g_2926Feature13, 5760, Db(9)},
        {"2926 unit 10", &g_2926Feature10, 384, Db(1.5)},
    };
    for (const MapCase& c : cases) {
        EXPECT_EQ(c.level, c.map->FromDevice(c.device)) << c.unit << ", chip value " << c.device;
    }
}

TEST(ChipTwinMaps, LevelsGoAsTheirChipValues) {
    const MapCase cases[] = {
        {"8137 unit 13", &g_8137Feature13, -1024, 0},
        {"8137 unit 13", &g_8137Feature13, 0, Db(6)},
        {"8137 unit 13", &g_8137Feature13, -7168, Db(-36)},
        {"8137 unit 13", &g_8137Feature13, 2816, Db(22.5)},
        // Unit 10's write is the chip's own formula: 33 dB reads back as 11 dB.
        {"8137 unit 10", &g_8137Feature10, 768, Db(33)},
        {"8137 unit 9", &g_8137Feature9, 0, 0},
        {"8137 unit 9", &g_8137Feature9, -512, -256 * 256},
        {"8137 unit 9", &g_8137Feature9, -6400, Db(-10)},
        {"8137 unit 9", &g_8137Feature9, -9472, Db(-33)},
        {"2926 unit 9", &g_2926Feature9, -1936, Db(-10)},
        {"2926 unit 9", &g_2926Feature9, 176, Db(1)},
        {"2926 unit 9", &g_2926Feature9, -16, 0},
        {"2926 unit 9", &g_2926Feature9, -7120, Db(-37)},
        {"2926 unit 13", &g_2926Feature13, 0, Db(-13.5)},
        {"2926 unit 13", &g_2926Feature13, 3456, 0},
        {"2926 unit 13", &g_2926Feature13, 5760, 0x90001},
        // Below the range the division keeps its sign instead of wrapping to a level
        // inside it.
        {"2926 unit 13", &g_2926Feature13, -384, Db(-15)},
        {"2926 unit 10", &g_2926Feature10, 384, Db(1.5)},
    };
    for (const MapCase& c : cases) {
        EXPECT_EQ(c.device, c.map->ToDevice(c.level)) << c.unit << ", level " << c.level;
    }
}

// Every step of the reported ranges of the units whose maps are each other's inverse
// reads back as the level written.
TEST(ChipTwinMaps, EveryStepOfTheRangeRoundTrips) {
    const std::pair<const char*, const MAPPED_FEATURE_CLASS*> maps[] = {
        {"8137 unit 13", &g_8137Feature13},
        {"2926 unit 9", &g_2926Feature9},
        {"2926 unit 10", &g_2926Feature10},
        {"2926 unit 13", &g_2926Feature13},
    };
    for (const auto& [unit, map] : maps) {
        int steps = 0;
        for (LONG level = map->Minimum; level <= map->Maximum; level += map->Resolution) {
            LONG device = map->ToDevice(level);
            EXPECT_GE(device, -32767) << unit << " at " << level;
            EXPECT_LE(device, 32767) << unit << " at " << level;
            EXPECT_EQ(level, map->FromDevice(SHORT(device))) << unit << " at " << level;
            ++steps;
        }
        EXPECT_GT(steps, 10) << unit;
    }
}

} // namespace
} // namespace chip8137_test
