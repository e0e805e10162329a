// The random seed table: fresh bytes from the firmware, with a loader's
// earlier seed carried behind them.
#include "seed.h"

#include "configuration_tables.h"
#include "console.h"
#include "freestanding.h"
#include "system_table.h"

namespace {

EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }

EFI_RNG_PROTOCOL *locate_rng(EFI_STATUS &status)
{
    void *rng = nullptr;
    status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    if (status == EFI_SUCCESS && !rng)
        status = EFI_NOT_FOUND; // an answer without an interface offers nothing to call
    return static_cast<EFI_RNG_PROTOCOL *>(rng);
}

// The earlier record's size word; a loader's table need not be aligned.
uint32_t seed_size_of(const boot_seed_record *record)
{
    uint32_t size;
    memcpy(&size, record, sizeof size);
    return size;
}

// Firmware without a raw source answers EFI_UNSUPPORTED for it; its default
// algorithm is then the best it has.
EFI_STATUS fill_fresh_bytes(EFI_RNG_PROTOCOL *rng, uint8_t *seed)
{
    const EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, boot_seed_fresh_bytes, seed);
    if (status != EFI_UNSUPPORTED)
        return status;
    return rng->GetRNG(rng, nullptr, boot_seed_fresh_bytes, seed);
}

void warn_retaining(const boot_seed_record *earlier)
{
    if (earlier)
        log_message("\0014WARNING: Retaining bootloader-supplied seed only\n");
}

} // namespace

EFI_STATUS install_random_seed_table()
{
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(status);
    if (status != EFI_SUCCESS)
        return status;

    auto *earlier = static_cast<boot_seed_record *>(lookup_configuration_table(KOVRA_EFI_BOOT_SEED_GUID));
    const uint32_t earlier_size = earlier ? seed_size_of(earlier) : 0;
    const uint32_t carried = earlier_size <= boot_seed_largest_carried ? earlier_size : 0;
    const uint32_t total = boot_seed_fresh_bytes + carried;
    const UINTN record_bytes = sizeof(boot_seed_record) + total;

    void *buffer = nullptr;
    status = boot_services()->AllocatePool(EfiACPIReclaimMemory, record_bytes, &buffer);
    if (status != EFI_SUCCESS) {
        log_message("\0014WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(earlier);
        return status;
    }
    auto *record = static_cast<boot_seed_record *>(buffer);

    status = fill_fresh_bytes(rng, record->seed);
    if (status == EFI_SUCCESS) {
        record->size = total;
        if (carried)
            memcpy(record->seed + boot_seed_fresh_bytes, earlier->seed, carried);
        status = boot_services()->InstallConfigurationTable(&KOVRA_EFI_BOOT_SEED_GUID, record);
    }
    if (status != EFI_SUCCESS) {
        // No seed bytes may stay behind in memory the firmware hands out again.
        memset(record, 0, record_bytes);
        boot_services()->FreePool(record);
        log_message("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        warn_retaining(earlier);
        return status;
    }

    // The earlier record's bytes live on in the new one; a record that was
    // not carried over is not the stub's to clear or free.
    if (carried) {
        memset(earlier->seed, 0, carried);
        boot_services()->FreePool(earlier);
    }
    return EFI_SUCCESS;
}

EFI_STATUS read_random_bytes(UINTN size, uint8_t *buffer)
{
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(status);
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, size, buffer);
}
