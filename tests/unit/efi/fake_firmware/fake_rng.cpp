// The fake's EFI_RNG_PROTOCOL.
#include "fake_rng.h"

#include "fake_internal.h"

namespace fake {

namespace {

constexpr const char *rng_names[] = {"GetInfo", "GetRNG"};
constexpr slot_names rng_slots{"EFI_RNG_PROTOCOL", 0, rng_names, std::size(rng_names)};
// Two names for two 4-byte slots; a structure of any other size stops the build.
static_assert(4 * std::size(rng_names) == sizeof(EFI_RNG_PROTOCOL));

// Whether `length` bytes fit at `value`, as far as the fake can tell: a pool
// buffer must hold them (a shorter one fails the test, and nothing is
// written past it).
bool room_for(const uint8_t *value, UINTN length)
{
    // A buffer outside the pool has no known size and is accepted.
    const uint8_t *block = static_cast<const uint8_t *>(pool_block_holding(value));
    if (!block)
        return true;
    check_output_buffer(RngGetRNG, value, length);
    return value + length <= block + current().pool.at(block).size;
}

// A null GUID is how a caller asks for the default algorithm.
rng_algorithm algorithm_of(const EFI_GUID *guid)
{
    if (!guid)
        return rng_algorithm::default_algorithm;
    return same_guid(*guid, EFI_RNG_ALGORITHM_RAW) ? rng_algorithm::raw : rng_algorithm::other;
}

EFI_STATUS get_rng(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, uint8_t *value)
{
    EFI_STATUS status;
    if (intercept(RngGetRNG, status, {.guid = algorithm, .handle = self}))
        return status;
    rng_state &state = rng();
    // A wrong instance fails the test but does not end the call.
    EXPECT_EQ(self, &state.protocol) << "GetRNG called on another protocol instance";
    const rng_algorithm which = algorithm_of(algorithm);
    // Logged before the checks, so refused calls are visible as well; intercepted ones are not.
    state.calls.push_back({which, length});
    // Bad arguments outrank an unknown algorithm: a null buffer gives EFI_INVALID_PARAMETER
    // whatever the GUID is.
    if (!value || length == 0 || !room_for(value, length))
        return EFI_INVALID_PARAMETER;
    if (which == rng_algorithm::other)
        return EFI_UNSUPPORTED;
    const bool raw = which == rng_algorithm::raw;
    status = raw ? state.setup.raw_status : state.setup.default_status;
    // A scripted failure leaves the caller's buffer unwritten.
    if (status != EFI_SUCCESS)
        return status;
    const std::vector<uint8_t> bytes = rng_bytes(raw ? state.setup.raw_first : state.setup.default_first, length);
    std::memcpy(value, bytes.data(), length);
    return EFI_SUCCESS;
}

} // namespace

rng_state &install_rng(const rng_setup &setup)
{
    rng_state &state = extension<rng_state>();
    // The handle doubles as the mark of an installed protocol. A second call fails the test and
    // keeps the first setup.
    if (state.handle) {
        ADD_FAILURE() << "install_rng called twice on one fake";
        return state;
    }
    state.setup = setup;
    // The traps come first so that GetRNG can replace its own; GetInfo keeps its trap.
    fill_with_traps<rng_slots>(&state.protocol);
    state.protocol.GetRNG = get_rng;
    state.handle = add_handle("rng");
    install_protocol(state.handle, EFI_RNG_PROTOCOL_GUID, &state.protocol);
    return state;
}

rng_state &rng() { return extension<rng_state>(); }

std::vector<uint8_t> rng_bytes(uint8_t first, size_t count)
{
    std::vector<uint8_t> bytes(count);
    // The cast wraps at 256: first 0xfe and count 4 give fe ff 00 01.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

} // namespace fake
