/*
 * Checks the search of the firmware's configuration table array by GUID. Each case starts a fresh
 * fake, adds entries in order and compares the pointer found; the search must make no firmware
 * call and print nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "configuration_tables.h"
#include "fake_firmware/fake_firmware.h"
#include "system_table.h"

namespace {

constexpr EFI_GUID guid_a = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};
// Differs from guid_a in its last byte only, and in its first only.
constexpr EFI_GUID guid_a_last = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbc}};
constexpr EFI_GUID guid_a_first = {0x11111110, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};

// Only the addresses matter, as distinct results that tell the entries apart.
int tables[4];

TEST_F(FakeFirmwareTest, LookupTakesTheFirstEntryThatMatchesInAllSixteenBytes)
{
    struct entry {
        EFI_GUID guid;
        void *table;
    };
    struct lookup_case {
        const char *name;
        std::vector<entry> entries;
        EFI_GUID wanted;
        void *want;
    };
    // The near misses differ from guid_a in one end byte, so a comparison that skips either end
    // would pick the wrong entry. A first match with a null table still ends the search.
    const lookup_case cases[] = {
        {"empty table", {}, guid_a, nullptr},
        {"the only entry", {{guid_a, &tables[0]}}, guid_a, &tables[0]},
        {"no match", {{guid_a_last, &tables[0]}, {guid_a_first, &tables[1]}}, guid_a, nullptr},
        {"match behind others", {{EFI_DTB_TABLE_GUID, &tables[0]}, {guid_a_last, &tables[1]}, {guid_a, &tables[2]}},
         guid_a, &tables[2]},
        {"duplicates: the first one", {{guid_a, &tables[1]}, {guid_a, &tables[2]}}, guid_a, &tables[1]},
        {"a null table is returned as it is", {{guid_a, nullptr}, {guid_a, &tables[2]}}, guid_a, nullptr},
    };
    for (const lookup_case &c : cases) {
        fake::start();
        for (const entry &e : c.entries)
            fake::add_firmware_table(e.guid, e.table);
        EXPECT_EQ(lookup_configuration_table(c.wanted), c.want) << c.name;
        EXPECT_TRUE(fake::call_names().empty()) << c.name << ": no firmware call";
        EXPECT_TRUE(fake::current().console.empty()) << c.name;
    }
}

TEST_F(FakeFirmwareTest, LookupReadsNoArrayThatIsNotThere)
{
    fake::add_firmware_table(guid_a, &tables[0]);
    // A matching entry was added first, so only the null array pointer can make the result null.
    system_table->ConfigurationTable = nullptr;
    EXPECT_EQ(lookup_configuration_table(guid_a), nullptr);
}

} // namespace
