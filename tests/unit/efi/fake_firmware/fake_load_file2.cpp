// The fake's LoadFile2 instances.
#include "fake_load_file2.h"

#include <algorithm>

#include "fake_internal.h"

namespace fake {

namespace {

// Plays a scripted answer for each LoadFile2 instance and logs the calls. install_load_file2
// stores the script next to a protocol structure and puts that protocol and a device path on a new
// handle; load_file later finds the script by the protocol's address and lets `answer` apply it.
// Refused boot policies are logged too, but intercepted calls and those with an unknown instance,
// a null path or a null size are not.
constexpr const char *load_file2_names[] = {"LoadFile"};
constexpr slot_names load_file2_slots{"EFI_LOAD_FILE2_PROTOCOL", 0, load_file2_names, std::size(load_file2_names)};
// Each slot is a 4-byte pointer, so a protocol member without a name in the list stops the build.
static_assert(4 * load_file2_slots.count == sizeof(EFI_LOAD_FILE2_PROTOCOL));

struct load_file2_instance {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    load_file2_script script;
};

struct load_file2_state {
    // A deque, because the installed protocol pointers refer to its elements and adding at the end
    // must not move them.
    std::deque<load_file2_instance> instances;
    std::vector<load_file2_call> calls;
};

load_file2_state &state()
{
    return extension<load_file2_state>();
}

load_file2_instance *instance_of(EFI_LOAD_FILE2_PROTOCOL *self)
{
    for (load_file2_instance &i : state().instances)
        if (&i.protocol == self)
            return &i;
    ADD_FAILURE() << "LoadFile on " << self << ", which is no LoadFile2 instance of this firmware";
    return nullptr;
}

EFI_STATUS answer(const load_file2_script &script, UINTN *size, void *buffer)
{
    const UINTN length = static_cast<UINTN>(script.data.size());
    // A null buffer counts as a size query whatever *size says. With any query status other than
    // EFI_BUFFER_TOO_SMALL, *size stays as the caller set it.
    if (!buffer || *size < length) {
        if (script.query_status == EFI_BUFFER_TOO_SMALL)
            *size = length;
        return script.query_status;
    }
    check_output_buffer(LoadFile2LoadFile, buffer, *size);
    const UINTN count = script.transferred.value_or(length);
    // Reported and written counts can differ: with 100 bytes of data and room for 200, a scripted
    // 150 writes 100 but reports 150, while 60 writes and reports 60.
    const UINTN written = std::min({count, length, *size});
    std::memcpy(buffer, script.data.data(), written);
    *size = count;
    // The data and the size are delivered even when this status is an error.
    return script.transfer_status;
}

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy, UINTN *size,
                     void *buffer)
{
    EFI_STATUS status;
    if (intercept(LoadFile2LoadFile, status, {.handle = self}))
        return status;
    const load_file2_instance *instance = instance_of(self);
    if (!instance || !path || !size)
        return EFI_INVALID_PARAMETER;
    // Built before the answer, which may overwrite *size; size_in has to be the caller's value.
    load_file2_call call{boot_policy, *size, buffer, {}, EFI_SUCCESS};
    const uint8_t *node = reinterpret_cast<const uint8_t *>(path);
    call.file_path.assign(node, node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
    // LoadFile2 never boots: firmware refuses a boot policy.
    call.answered = boot_policy ? EFI_UNSUPPORTED : answer(instance->script, size, buffer);
    state().calls.push_back(std::move(call));
    // Read from the stored entry, since `call` has been moved from.
    return state().calls.back().answered;
}

} // namespace

std::vector<uint8_t> initrd_media_path_bytes()
{
    return {0x04, 0x03, 20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
            0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
}

EFI_HANDLE install_load_file2(load_file2_script script, std::vector<uint8_t> device_path)
{
    load_file2_instance &instance = state().instances.emplace_back(load_file2_instance{{}, std::move(script)});
    // The traps go in first; filling them afterwards would overwrite LoadFile.
    fill_with_traps<load_file2_slots>(&instance.protocol);
    instance.protocol.LoadFile = load_file;
    EFI_HANDLE handle = add_handle("LoadFile2");
    install_device_path(handle, std::move(device_path));
    install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &instance.protocol);
    return handle;
}

const std::vector<load_file2_call> &load_file2_calls()
{
    return state().calls;
}

} // namespace fake
