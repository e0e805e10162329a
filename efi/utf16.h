// UTF-16 surrogates, as both the formatter and the command-line count see them.
#pragma once

constexpr bool is_high_surrogate(char16_t unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

constexpr bool is_low_surrogate(char16_t unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}
