// Fuzzes the bounded formatter: the input describes a buffer size and a format
// built from literal text and conversions, with arguments of the
// types the conversions ask for.  The buffer is exactly `size` bytes on the
// heap, so AddressSanitizer sees any byte stored past it; the result must not
// depend on the size, and what is stored must be the start of the whole text,
// ending on a character boundary.  Literal text, 8-bit strings and characters
// are ASCII here, so every byte above 0x7f comes from a UTF-16 conversion and
// the boundary can be checked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"

namespace {

enum class kind { integer, wide_integer, narrow, wide };

struct argument {
    kind type;
    int integer;
    long long wide_integer;
    const void *pointer;
    int text; // index into the plan's texts of its kind; -1: the pointer as it is
};

// Enough for a few conversions with "*" fields, and few enough that the
// argument lists below stay a small set of instantiations.
constexpr size_t max_arguments = 4;

struct plan {
    std::string format;
    std::vector<argument> arguments;
    std::vector<std::string> narrow_texts;
    std::vector<std::u16string> wide_texts;
};

struct input {
    const uint8_t *data;
    size_t size;
    size_t at;
    uint8_t next() { return at < size ? data[at++] : 0; }
    bool done() const { return at >= size; }
};

// A "*" field takes an argument, and one must stay for the value.
void add_field(input &in, plan &p, int star_bias)
{
    const uint8_t choice = in.next();
    if (choice % 3 == 1) {
        p.format += std::to_string(in.next() % 40);
    } else if (choice % 3 == 2 && p.arguments.size() + 2 <= max_arguments) {
        p.format += '*';
        p.arguments.push_back({kind::integer, static_cast<int>(in.next() % 80) - star_bias, 0, nullptr, -1});
    }
}

void add_string_argument(input &in, plan &p, bool wide)
{
    const kind type = wide ? kind::wide : kind::narrow;
    if (in.next() % 8 == 0) {
        p.arguments.push_back({type, 0, 0, nullptr, -1});
        return;
    }
    const size_t length = in.next() % 24;
    if (wide) {
        std::u16string text;
        for (size_t i = 0; i < length; ++i) {
            const char16_t unit = static_cast<char16_t>(in.next() << 8 | in.next());
            text.push_back(unit ? unit : u'.');
        }
        p.wide_texts.push_back(text);
        p.arguments.push_back({type, 0, 0, nullptr, static_cast<int>(p.wide_texts.size() - 1)});
    } else {
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            const char byte = static_cast<char>(in.next() & 0x7f);
            text.push_back(byte ? byte : '.');
        }
        p.narrow_texts.push_back(text);
        p.arguments.push_back({type, 0, 0, nullptr, static_cast<int>(p.narrow_texts.size() - 1)});
    }
}

void add_conversion(input &in, plan &p)
{
    static const char flag_chars[] = "-+ #0";
    static const char *const lengths[] = {"", "hh", "h", "l", "ll"};
    static const char conversions[] = "diuoxXpcs%zq";

    p.format += '%';
    const uint8_t flags = in.next();
    for (int i = 0; i < 5; ++i)
        if (flags & (1 << i))
            p.format += flag_chars[i];
    add_field(in, p, 40);
    if (in.next() & 1) {
        p.format += '.';
        add_field(in, p, 10);
    }
    const char *length = lengths[in.next() % 5];
    p.format += length;
    char conversion = conversions[in.next() % (sizeof conversions - 1)];
    // Out of arguments: an unknown conversion, which takes none and ends the text.
    if (p.arguments.size() >= max_arguments)
        conversion = 'z';
    p.format += conversion;
    if (!std::strchr("diuoxXpcs", conversion))
        return;
    const bool ll = std::strcmp(length, "ll") == 0;
    if (conversion == 's') {
        add_string_argument(in, p, std::strcmp(length, "l") == 0);
    } else if (std::strchr("diuoxX", conversion) && ll) {
        long long value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | in.next();
        p.arguments.push_back({kind::wide_integer, 0, value, nullptr, -1});
    } else if (conversion == 'p') {
        p.arguments.push_back({kind::narrow, 0, 0, reinterpret_cast<const void *>(uintptr_t{in.next()} << 12), -1});
    } else {
        const int value = static_cast<int>(static_cast<uint32_t>(in.next()) << 24 | in.next() << 8 | (in.next() & 0x7f));
        p.arguments.push_back({kind::integer, value, 0, nullptr, -1});
    }
}

plan make_plan(input &in)
{
    plan p;
    while (!in.done() && p.format.size() < 200) {
        const uint8_t byte = in.next();
        if (byte == '%' || byte >= 0xf0)
            add_conversion(in, p);
        else if ((byte & 0x7f) && (byte & 0x7f) != '%')
            p.format += static_cast<char>(byte & 0x7f);
    }
    // Strings get their addresses once the vectors have stopped growing.
    for (argument &a : p.arguments) {
        if (a.text >= 0 && a.type == kind::narrow)
            a.pointer = p.narrow_texts[static_cast<size_t>(a.text)].c_str();
        else if (a.text >= 0 && a.type == kind::wide)
            a.pointer = p.wide_texts[static_cast<size_t>(a.text)].c_str();
    }
    return p;
}

struct call_target {
    char *buffer;
    uint32_t size;
    const char *format;
};

template <typename... A>
int32_t call_with(const call_target &t, const plan &p, size_t i, A... args)
{
    if constexpr (sizeof...(A) == max_arguments) {
        return format_text(t.buffer, t.size, t.format, args...);
    } else {
        if (i == p.arguments.size())
            return format_text(t.buffer, t.size, t.format, args...);
        const argument &a = p.arguments[i];
        switch (a.type) {
        case kind::integer: return call_with(t, p, i + 1, args..., a.integer);
        case kind::wide_integer: return call_with(t, p, i + 1, args..., a.wide_integer);
        case kind::narrow: return call_with(t, p, i + 1, args..., static_cast<const char *>(a.pointer));
        case kind::wide: return call_with(t, p, i + 1, args..., static_cast<const char16_t *>(a.pointer));
        }
        return 0;
    }
}

bool ends_on_character_boundary(const char *text, uint32_t length)
{
    uint32_t i = 0;
    while (i < length) {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        i += lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    }
    return i == length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in = {data, size, 0};
    const uint32_t buffer_size = static_cast<uint32_t>(in.next() << 8 | in.next()) % 300;
    const plan p = make_plan(in);

    std::vector<char> whole(1 << 16);
    const int32_t length = call_with({whole.data(), static_cast<uint32_t>(whole.size()), p.format.c_str()}, p, 0);
    if (static_cast<uint32_t>(length) >= whole.size())
        return 0; // widths are bounded, so this never happens; stay safe

    char *bounded = new char[buffer_size];
    const int32_t again = call_with({bounded, buffer_size, p.format.c_str()}, p, 0);
    if (again != length)
        __builtin_trap();
    if (buffer_size) {
        const uint32_t kept = static_cast<uint32_t>(length) < buffer_size ? length : buffer_size - 1;
        uint32_t same = 0;
        while (same < kept && bounded[same] == whole[same])
            ++same;
        // Only a character that did not fit whole may end the text early.
        if (same < kept && (bounded[same] != 0 || (static_cast<uint8_t>(whole[same]) & 0xc0) != 0xc0))
            __builtin_trap();
        if (bounded[kept] != 0 || !ends_on_character_boundary(bounded, same))
            __builtin_trap();
    }
    delete[] bounded;
    return 0;
}
