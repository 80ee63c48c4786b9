// What each libFuzzer target provides. The shared entry point (FuzzMain.cpp)
// runs every input in virtual time and turns what the host notices (a verifier
// report, pool left allocated) into a crash, so libFuzzer keeps the input.
#pragma once
#include <cstddef>
#include <cstdint>

// Feeds one input to the parser under test. Every allocation it makes must be
// freed before it returns, except what FuzzKeepAllocatedPool hands over.
void FuzzOneInput(const uint8_t* data, size_t size);

// Optional, for targets that keep a started driver from one input to the next:
// readies it before the input's pool mark is taken, so that what it holds is not the
// input's.
void FuzzPrepare() __attribute__((weak));

// From FuzzOneInput: the pool allocated so far belongs to what the target keeps (a
// filter the driver made again while the input ran) and is not the input's leak; the
// target checks it when it lets go of what it keeps.
void FuzzKeepAllocatedPool();
