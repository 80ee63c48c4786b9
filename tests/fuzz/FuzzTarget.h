// What each libFuzzer target provides. The shared entry point (FuzzMain.cpp)
// runs every input in virtual time and turns what the host notices (a verifier
// report, pool left allocated) into a crash, so libFuzzer keeps the input.
#pragma once
#include <cstddef>
#include <cstdint>

// Feeds one input to the parser under test. Every allocation it makes must be
// freed before it returns.
void FuzzOneInput(const uint8_t* data, size_t size);
