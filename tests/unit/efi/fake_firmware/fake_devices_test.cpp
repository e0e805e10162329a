// The fake's device families answer as the firmware interfaces define them,
// and its event-log builder writes the bytes the TCG layouts give.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fake_firmware.h"
#include "fake_pci.h"
#include "fake_pool_watch.h"
#include "fake_rng.h"
#include "fake_tcg2.h"
#include "system_table.h"

namespace {

// Reads four bytes, lowest first, so 78 56 34 12 gives 0x12345678. The at() calls throw when the
// vector is too short, so a truncated layout fails the test instead of reading past the end.
uint32_t le32(const std::vector<uint8_t> &bytes, size_t at)
{
    return static_cast<uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
                                 bytes.at(at + 3) << 24);
}

uint16_t le16(const std::vector<uint8_t> &bytes, size_t at)
{
    return static_cast<uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

TEST_F(FakeFirmwareTest, RngAnswersPerAlgorithm)
{
    // The two settings make the algorithms tell themselves apart: raw requests are refused, while
    // default requests succeed with bytes that start at 0xfe.
    fake::rng_state &rng = fake::install_rng({.raw_status = EFI_UNSUPPORTED, .default_first = 0xfe});
    void *found = nullptr;
    ASSERT_EQ(fake::locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
    ASSERT_EQ(found, &rng.protocol);

    uint8_t bytes[4] = {};
    EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &EFI_RNG_ALGORITHM_RAW, 4, bytes), EFI_UNSUPPORTED);
    EXPECT_EQ(bytes[0], 0) << "a failed call writes nothing";
    EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, nullptr, 4, bytes), EFI_SUCCESS);
    // The bytes count up from default_first and wrap after 0xff, which gives fe, ff, 00, 01.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0xfe, 0xff, 0x00, 0x01}));
    EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &EFI_RNG_PROTOCOL_GUID, 4, bytes), EFI_UNSUPPORTED)
        << "an algorithm it does not have";
    EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, nullptr, 0, bytes), EFI_INVALID_PARAMETER);
    // Refused requests are recorded as well: raw, default, the unknown GUID and the zero-length
    // call make four.
    ASSERT_EQ(rng.calls.size(), 4u);
    EXPECT_EQ(rng.calls[0].algorithm, fake::rng_algorithm::raw);
    EXPECT_EQ(rng.calls[1].algorithm, fake::rng_algorithm::default_algorithm);
    EXPECT_EQ(rng.calls[2].algorithm, fake::rng_algorithm::other);
    EXPECT_EQ(fake::calls(fake::RngGetRNG), 4u);

    void *small = nullptr;
    // The pool buffer holds two bytes and the call below asks for four, so the fake has to notice
    // the overrun from the allocation's size.
    ASSERT_EQ(fake::allocate_pool(EfiLoaderData, 2, &small), EFI_SUCCESS);
    EXPECT_NONFATAL_FAILURE(rng.protocol.GetRNG(&rng.protocol, nullptr, 4, static_cast<uint8_t *>(small)),
                            "Rng.GetRNG was told that the buffer at");
    fake::free_pool(small);
    // The cast drops GetInfo's parameters, because the call only has to reach the trap that
    // reports a member nobody set up.
    EXPECT_NONFATAL_FAILURE(reinterpret_cast<EFI_STATUS (*)()>(rng.protocol.GetInfo)(),
                            "EFI_RNG_PROTOCOL GetInfo, which this test did not set up");
}

TEST_F(FakeFirmwareTest, PoolWatchRecordsWhatFreedBuffersHeld)
{
    fake::watch_pool_frees();
    void *buffer = nullptr;
    ASSERT_EQ(fake::allocate_pool(EfiACPIReclaimMemory, 3, &buffer), EFI_SUCCESS);
    std::memcpy(buffer, "abc", 3);
    // The injected failure is used up by one call: the first FreePool is refused and the second,
    // on the same buffer, succeeds.
    fake::fail(fake::FreePool, EFI_INVALID_PARAMETER);
    EXPECT_EQ(system_table->BootServices->FreePool(buffer), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fake::freed_buffers().empty()) << "a refused free frees nothing";
    EXPECT_EQ(system_table->BootServices->FreePool(buffer), EFI_SUCCESS);
    ASSERT_EQ(fake::freed_buffers().size(), 1u);
    EXPECT_EQ(fake::freed_buffers()[0].buffer, buffer);
    EXPECT_EQ(fake::freed_buffers()[0].type, EfiACPIReclaimMemory);
    // The contents are compared through the record, because buffer itself must not be read after
    // the free.
    EXPECT_EQ(fake::freed_buffers()[0].bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// The TCG layouts, with their offsets written out by hand.
TEST_F(FakeFirmwareTest, EventBuilderWritesTheTcgLayouts)
{
    // The 35 bytes are 4 for the PCR index, 4 for the event type, 20 for the digest, 4 for the
    // data size and 3 of data. The digest therefore fills offsets 8 to 27, and both ends are
    // checked.
    const fake::event_bytes sha1 = fake::sha1_event(7, 0x80000001, {1, 2, 3}, 0x99);
    ASSERT_EQ(sha1.size(), 35u);
    EXPECT_EQ(le32(sha1, 0), 7u);
    EXPECT_EQ(le32(sha1, 4), 0x80000001u);
    EXPECT_EQ(sha1[8], 0x99);
    EXPECT_EQ(sha1[27], 0x99);
    EXPECT_EQ(le32(sha1, 28), 3u);
    EXPECT_EQ(sha1[32], 1);

    const fake::event_bytes spec_id = fake::spec_id_event({{fake::TPM_ALG_SHA1, 20}, {fake::TPM_ALG_SHA256, 32}});
    // The header takes 32 bytes (4 + 4 + 20 + 4). The 37 after it are a 16-byte signature, 4 of
    // platform class, 4 of version and size fields, a 4-byte algorithm count, two 4-byte algorithm
    // entries and a 1-byte vendor size.
    ASSERT_EQ(spec_id.size(), 32 + 37u);
    EXPECT_EQ(le32(spec_id, 0), 0u);
    EXPECT_EQ(le32(spec_id, 4), 3u) << "EV_NO_ACTION";
    EXPECT_EQ(std::vector<uint8_t>(spec_id.begin() + 8, spec_id.begin() + 28), std::vector<uint8_t>(20, 0));
    EXPECT_EQ(le32(spec_id, 28), 37u);
    // The signature is 15 characters and a terminating zero, and comparing 16 bytes covers that
    // zero too.
    EXPECT_EQ(std::memcmp(spec_id.data() + 32, "Spec ID Event03\0", 16), 0);
    EXPECT_EQ(le32(spec_id, 56), 2u);
    EXPECT_EQ(le16(spec_id, 60), 0x0004);
    EXPECT_EQ(le16(spec_id, 62), 20);
    EXPECT_EQ(le16(spec_id, 64), 0x000b);
    EXPECT_EQ(le16(spec_id, 66), 32);

    const fake::event_bytes agile =
        fake::crypto_agile_event(4, 0x0d, {fake::digest_of(fake::TPM_ALG_SHA256, 32, 0x77)}, {9, 9, 9, 9});
    ASSERT_EQ(agile.size(), 54u) << "12 + 2 + 32 + 4 + 4";
    // This event has a digest count at offset 8 where the SHA-1 layout has its digest. The
    // algorithm follows at 12, the digest at 14 to 45, the data size at 46 and the data at 50.
    EXPECT_EQ(le32(agile, 8), 1u);
    EXPECT_EQ(le16(agile, 12), 0x000b);
    EXPECT_EQ(agile[14], 0x77);
    EXPECT_EQ(le32(agile, 46), 4u);
    EXPECT_EQ(agile[50], 9);

    fake::event_log_builder log;
    log.add(spec_id).add(agile);
    // Each start is the total size of the events before it, so the second event begins at 69, the
    // length of spec_id.
    EXPECT_EQ(log.starts, (std::vector<size_t>{0, 69}));
    EXPECT_EQ(log.bytes.size(), 69 + 54u);
}

TEST_F(FakeFirmwareTest, Tcg2AnswersPerFormatAndHoldsTheFinalEvents)
{
    fake::tcg2_state &tcg2 = fake::install_tcg2();
    fake::event_log_builder log;
    // The first event has no data and takes 8 + 20 + 4 = 32 bytes, so the second one starts at
    // offset 32.
    log.add(fake::sha1_event(0, 8, {})).add(fake::sha1_event(1, 8, {5}));
    const uint8_t *at = fake::offer_event_log(1, log);

    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 1;
    EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, 2, &location, &last, &truncated), EFI_INVALID_PARAMETER)
        << "a format not offered";
    EXPECT_EQ(location, 0u);
    EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, 1, &location, &last, &truncated), EFI_SUCCESS);
    EXPECT_EQ(location, reinterpret_cast<uintptr_t>(at));
    // The last entry is reported by where it starts, not by where the log ends.
    EXPECT_EQ(last, location + 32);
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(std::vector<uint8_t>(at, at + log.bytes.size()), log.bytes);
    EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, 3, &location, &last, &truncated), EFI_INVALID_PARAMETER);
    EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, 1, nullptr, &last, &truncated), EFI_INVALID_PARAMETER);
    // Every GetEventLog call above is listed in order, including the three that were refused.
    EXPECT_EQ(tcg2.asked, (std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2, 1, 3, 1}));

    fake::offer_event_log(2, {});
    EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, 2, &location, &last, &truncated), EFI_SUCCESS);
    EXPECT_NE(location, 0u) << "an empty log has a place";
    EXPECT_EQ(last, 0u) << "but no last event";

    // The count is given separately from the two events, so it need not match them. Its value puts
    // 2 in the low word and 1 in the high word, which shows that all 64 bits are written.
    const uint8_t *table = fake::add_final_events_table(0x100000002ull, {{1, 2}, {3}});
    EXPECT_EQ(fake::installed_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), table);
    // The 19 bytes are an 8-byte version, an 8-byte count and the three event bytes, which follow
    // each other without padding.
    const std::vector<uint8_t> bytes(table, table + 19);
    EXPECT_EQ(le32(bytes, 0), 1u) << "Version";
    EXPECT_EQ(le32(bytes, 8), 2u) << "NumberOfEvents, low word";
    EXPECT_EQ(le32(bytes, 12), 1u) << "and high word";
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.end()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FakeFirmwareTest, PciDevicesAnswerFromTheirConfigurationSpace)
{
    // The braces hold segment, bus, device and function. The two words after them are read back
    // below from offsets 0x0a and 0x04 of the configuration space.
    fake::pci_device &bridge = fake::add_pci_device("bridge", {1, 2, 3, 4}, 0x0604, 0x0407);
    fake::pci_device &nic = fake::add_pci_device("nic", {0, 5, 0, 0}, 0x0200, 0x0003);
    EFI_PCI_IO_PROTOCOL *io = &bridge.protocol;

    UINTN segment = 0, bus = 0, device = 0, function = 0;
    EXPECT_EQ(io->GetLocation(io, &segment, &bus, &device, &function), EFI_SUCCESS);
    EXPECT_EQ((std::vector<UINTN>{segment, bus, device, function}), (std::vector<UINTN>{1, 2, 3, 4}));

    uint16_t word = 0;
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x0a, 1, &word), EFI_SUCCESS);
    EXPECT_EQ(word, 0x0604);
    uint8_t byte = 0;
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, 0x0e, 1, &byte), EFI_SUCCESS);
    EXPECT_EQ(byte, 1) << "a bridge's header type";
    uint32_t dword = 0;
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x00, 1, &dword), EFI_SUCCESS);
    // The mask keeps the vendor ID, which is the low half of the first dword; the device ID above
    // it is not checked.
    EXPECT_EQ(dword & 0xffff, 0x1af4u);
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x0b, 1, &word), EFI_UNSUPPORTED) << "unaligned";
    // One word at 0xfe would still fit, but two reach 0x102, past the end at 0x100.
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0xfe, 2, &word), EFI_UNSUPPORTED) << "past the 256 bytes";
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x04, 1, nullptr), EFI_INVALID_PARAMETER);

    // This is the bridge's starting value 0x0407 with bit 2, the bus master enable, cleared.
    word = 0x0403;
    EXPECT_EQ(io->Pci.Write(io, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);
    EXPECT_EQ(bridge.word(0x04), 0x0403);
    EXPECT_EQ(nic.word(0x04), 0x0003);
    ASSERT_EQ(fake::pci().writes.size(), 1u);
    EXPECT_EQ(fake::pci().writes[0].device, &bridge);
    // The write is recorded as raw bytes in little-endian order, so 0x0403 appears as 03, 04.
    EXPECT_EQ(fake::pci().writes[0].bytes, (std::vector<uint8_t>{0x03, 0x04}));

    // The failure is tied to the nic's protocol instance, so the write through the bridge passes
    // and does not use it up.
    fake::fail(fake::PciIoWrite, EFI_UNSUPPORTED).for_handle(&nic.protocol);
    EXPECT_EQ(io->Pci.Write(io, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS) << "aimed at the other device";
    EXPECT_EQ(nic.protocol.Pci.Write(&nic.protocol, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_UNSUPPORTED);
    EXPECT_EQ(nic.word(0x04), 0x0003) << "a failed write changes nothing";

    EXPECT_EQ(system_table->BootServices->DisconnectController(nic.handle, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(nic.connected);
    EXPECT_TRUE(bridge.connected);
    ASSERT_EQ(fake::pci().disconnects.size(), 1u);
    EXPECT_EQ(fake::pci().disconnects[0].controller, nic.handle);
    // The address of word is no device's handle, so the fake must report the call instead of
    // ignoring it.
    EXPECT_NONFATAL_FAILURE(system_table->BootServices->DisconnectController(&word, nullptr, nullptr),
                            "DisconnectController on");
    EXPECT_NONFATAL_FAILURE(reinterpret_cast<EFI_STATUS (*)()>(io->Map)(),
                            "EFI_PCI_IO_PROTOCOL Map, which this test did not set up");

    // A zero size with a null buffer asks how much room is needed; the call fails but still fills
    // in size.
    UINTN size = 0;
    EXPECT_EQ(fake::locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // Two devices at four bytes a handle give 8, so this holds only in a build with 32-bit
    // pointers.
    EXPECT_EQ(size, 8u) << "one handle per device";
}

} // namespace
