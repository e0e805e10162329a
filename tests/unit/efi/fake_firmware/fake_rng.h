// The fake's random-number family: one EFI_RNG_PROTOCOL whose algorithms
// answer with statuses the test scripts and bytes it knows.
#pragma once

#include "fake_firmware.h"

namespace fake {

inline constexpr service RngGetRNG{"Rng.GetRNG"};

enum class rng_algorithm { raw, default_algorithm, other };

struct rng_call {
    rng_algorithm algorithm;
    UINTN length;
};

// What each algorithm answers.  A success writes `length` known bytes:
// byte i of a call is first + i (modulo 256), so a test can tell which
// algorithm a seed came from.  An algorithm other than these two answers
// EFI_UNSUPPORTED.
struct rng_setup {
    EFI_STATUS raw_status = EFI_SUCCESS;
    EFI_STATUS default_status = EFI_SUCCESS;
    uint8_t raw_first = 0x40;
    uint8_t default_first = 0xc0;
};

struct rng_state {
    rng_setup setup;
    EFI_RNG_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    std::vector<rng_call> calls;
};

// Puts an RNG protocol on a handle of its own, once per fake; the state may
// be changed afterwards.
rng_state &install_rng(const rng_setup &setup = {});
rng_state &rng();

// The bytes a successful call of `count` bytes gives for `first`.
std::vector<uint8_t> rng_bytes(uint8_t first, size_t count);

} // namespace fake
