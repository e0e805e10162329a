// The fake's protocol registry: handles with their protocols and device
// paths, the image's own handle, and the services that look them up.
#include <algorithm>

#include "fake_internal.h"

namespace fake {

namespace {

constexpr uint8_t end_of_path_type = 0x7f;
constexpr uint8_t end_of_entire_path = 0xff;
constexpr size_t node_header = 4;
// Longer device paths than this are taken for paths without an end.
constexpr size_t longest_path = 4096;

// A handle is the address of its record. Comparing addresses means a stale or invented handle is
// never dereferenced; it just gives null.
handle_record *find_handle(EFI_HANDLE handle)
{
    for (handle_record &h : current().handles)
        if (&h == handle)
            return &h;
    return nullptr;
}

// The handle's entry for the protocol, or null when it has none.  A protocol
// installed without an interface is there all the same, as it is in firmware.
const protocol_entry *protocol_of(const handle_record &h, const EFI_GUID &guid)
{
    for (const protocol_entry &p : h.protocols)
        if (same_guid(p.guid, guid))
            return &p;
    return nullptr;
}

// The length sits in bytes 2 and 3, low byte first, and includes the header: 7f ff 04 00 has
// length 4. Reading single bytes avoids any demand on alignment.
uint16_t node_length(const uint8_t *node)
{
    return static_cast<uint16_t>(node[2] | node[3] << 8);
}

// Both bytes must match, since a node that ends only one instance of a path shares the type and
// the path goes on after it.
bool is_end_node(const uint8_t *node)
{
    return node[0] == end_of_path_type && node[1] == end_of_entire_path;
}

// The bytes of `path` before its end node, or nothing when the path breaks
// the rules (a node shorter than its header, no end node in reach).
std::optional<size_t> path_body_length(const uint8_t *path, const std::string &what)
{
    size_t at = 0;
    // The whole header must lie within the limit before it is read, so a path without an end stops
    // the walk.
    while (at + node_header <= longest_path) {
        const uint8_t *node = path + at;
        if (is_end_node(node))
            return at;
        // A length of 0 would keep the walk on the same node forever, and 1 to 3 would land inside
        // the header.
        if (node_length(node) < node_header) {
            ADD_FAILURE() << what << " has a node of length " << node_length(node) << " at byte " << at;
            return std::nullopt;
        }
        at += node_length(node);
    }
    ADD_FAILURE() << what << " has no end node within " << longest_path << " bytes";
    return std::nullopt;
}

// Whether a device path of `length` bytes starting at `path` ends at a node
// boundary after exactly `prefix` bytes.
bool node_boundary(const uint8_t *path, size_t length, size_t prefix)
{
    // With nodes of 12 and 6 bytes, a prefix of 12 stops exactly there, while 14 runs on to 18 and
    // is refused. The path must have passed path_body_length first, or a zero length would never
    // end the loop.
    size_t at = 0;
    while (at < prefix && at < length)
        at += node_length(path + at);
    return at == prefix;
}

EFI_STATUS unknown_handle(const service &which, EFI_HANDLE handle)
{
    ADD_FAILURE() << which.name << " on " << handle << ", which is no handle of this firmware";
    return EFI_INVALID_PARAMETER;
}

} // namespace

EFI_HANDLE add_handle(std::string name)
{
    // The address of the new record becomes the handle, and it stays valid because adding to a
    // deque does not move existing elements.
    return &current().handles.emplace_back(handle_record{std::move(name), {}, {}});
}

void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
    handle_record *h = find_handle(handle);
    if (!h) {
        ADD_FAILURE() << "install_protocol on " << handle << ", which is no handle of this firmware";
        return;
    }
    // Installing the same GUID again replaces the interface, so these calls never give a handle
    // two entries for it.
    for (protocol_entry &p : h->protocols)
        if (same_guid(p.guid, guid)) {
            p.interface = interface;
            return;
        }
    h->protocols.push_back({guid, interface});
}

void install_device_path(EFI_HANDLE handle, std::vector<uint8_t> path)
{
    handle_record *h = find_handle(handle);
    if (!h) {
        ADD_FAILURE() << "install_device_path on " << handle << ", which is no handle of this firmware";
        return;
    }
    // The path is stored first because the protocol has to point at the handle's own copy.
    // Installing a new path updates that pointer as well.
    h->device_path = std::move(path);
    install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, h->device_path.data());
}

EFI_HANDLE image_handle()
{
    // Relies on install_protocol_services adding the image's record before any other.
    return &current().handles.front();
}

EFI_LOADED_IMAGE_PROTOCOL &loaded_image()
{
    return current().loaded_image;
}

void set_load_options(const std::u16string &options)
{
    firmware &fw = current();
    // LoadOptions points into the firmware's copy, so the argument may go away after the call.
    fw.load_options = options;
    fw.loaded_image.LoadOptions = fw.load_options.data();
    // The size is in bytes and counts the terminator: five characters give (5 + 1) * 2 = 12.
    fw.loaded_image.LoadOptionsSize = static_cast<uint32_t>((options.size() + 1) * sizeof(char16_t));
}

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
    EFI_STATUS status;
    if (intercept(HandleProtocol, status, {.guid = guid, .handle = handle}))
        return status;
    if (!guid || !interface)
        return EFI_INVALID_PARAMETER;
    const handle_record *h = find_handle(handle);
    if (!h)
        return unknown_handle(HandleProtocol, handle);
    const protocol_entry *found = protocol_of(*h, *guid);
    if (!found)
        return EFI_UNSUPPORTED;
    *interface = found->interface;
    return EFI_SUCCESS;
}

// The first handle, in the order they were made, that carries the protocol.
EFI_STATUS locate_protocol(const EFI_GUID *guid, void *registration, void **interface)
{
    EFI_STATUS status;
    if (intercept(LocateProtocol, status, {.guid = guid}))
        return status;
    (void)registration;
    if (!guid || !interface)
        return EFI_INVALID_PARAMETER;
    for (const handle_record &h : current().handles)
        if (const protocol_entry *found = protocol_of(h, *guid)) {
            *interface = found->interface;
            return EFI_SUCCESS;
        }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key, UINTN *size,
                         EFI_HANDLE *buffer)
{
    EFI_STATUS status;
    if (intercept(LocateHandle, status, {.guid = guid}))
        return status;
    (void)key;
    // Only a search by protocol needs the GUID; AllHandles accepts a null one.
    if (!size || (type == ByProtocol && !guid))
        return EFI_INVALID_PARAMETER;
    if (type != ByProtocol && type != AllHandles)
        return EFI_UNSUPPORTED; // no notifications are registered here
    std::vector<EFI_HANDLE> found;
    // The type is tested first so that a null GUID is not dereferenced when all handles are
    // wanted.
    for (handle_record &h : current().handles)
        if (type == AllHandles || protocol_of(h, *guid))
            found.push_back(&h);
    if (found.empty())
        return EFI_NOT_FOUND;
    const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    // This comes before the check of the buffer so that a caller can ask for the size with *size 0
    // and a null buffer. Three handles of 4 bytes report 12.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    // Checks the size the caller claimed, not the bytes needed, so an overstated size is caught
    // even when the handles would fit.
    check_output_buffer(LocateHandle, buffer, *size);
    std::memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

// The handle with the protocol whose device path is the longest whole-node
// prefix of *path; *path then points to the rest.
EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
{
    EFI_STATUS status;
    if (intercept(LocateDevicePath, status, {.guid = guid}))
        return status;
    if (!guid || !path || !*path || !device)
        return EFI_INVALID_PARAMETER;
    const uint8_t *wanted = reinterpret_cast<const uint8_t *>(*path);
    // The length leaves out the end node, so a handle's path can be compared as a prefix without
    // its own end node getting in the way.
    const std::optional<size_t> wanted_length = path_body_length(wanted, "the device path given to LocateDevicePath");
    if (!wanted_length)
        return EFI_INVALID_PARAMETER;

    handle_record *best = nullptr;
    size_t best_length = 0;
    for (handle_record &h : current().handles) {
        if (!protocol_of(h, *guid) || h.device_path.empty())
            continue;
        // A handle with a malformed path fails the test and is passed over; the search goes on.
        const std::optional<size_t> own = path_body_length(h.device_path.data(), "the device path of handle " + h.name);
        // The length comparison must come before memcmp, which would otherwise read beyond the end
        // of the shorter path.
        if (!own || *own > *wanted_length || std::memcmp(h.device_path.data(), wanted, *own) != 0 ||
            !node_boundary(wanted, *wanted_length, *own))
            continue;
        // The strict comparison lets the earliest handle win among equal lengths. Testing for null
        // first lets an empty path, of length 0, match as well.
        if (!best || *own > best_length) {
            best = &h;
            best_length = *own;
        }
    }
    // Without a match both outputs stay untouched. With one, *path moves past the matched nodes:
    // 12 of 18 bytes matched leaves it at the remaining 6-byte node, and a full match leaves it at
    // the end node.
    if (!best)
        return EFI_NOT_FOUND;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(wanted) + best_length);
    *device = best;
    return EFI_SUCCESS;
}

void install_protocol_services(firmware &fw)
{
    fw.boot_services.HandleProtocol = handle_protocol;
    fw.boot_services.LocateProtocol = locate_protocol;
    fw.boot_services.LocateHandle = locate_handle;
    fw.boot_services.LocateDevicePath = locate_device_path;

    // The image's own handle comes first.
    fw.handles.push_back({"image", {}, {}});
    // The interface points into fw itself, as does SystemTable below, so the firmware object must
    // stay at its address from here on.
    fw.handles.front().protocols.push_back({EFI_LOADED_IMAGE_PROTOCOL_GUID, &fw.loaded_image});
    fw.loaded_image.Revision = 0x1000;
    fw.loaded_image.SystemTable = &fw.system_table;
}

} // namespace fake
