// The graphics request that the "video=efifb:" option leaves for the choice
// of the screen mode.  graphics_output.h holds that choice, which needs the
// firmware's records.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum graphics_request_kind : uint32_t {
    graphics_request_none = 0,
    graphics_request_mode = 1,       // a mode number
    graphics_request_resolution = 2, // width x height, optionally a format or depth
    graphics_request_auto = 3,       // the largest mode
    graphics_request_list = 4,       // print the modes and wait for a key
};

struct graphics_request_record {
    uint32_t kind;
    union {
        uint32_t mode;  // kind 1
        uint32_t width; // kind 2
    };
    uint32_t height;
    int32_t format; // 0 RGB, 1 BGR (the firmware's pixel formats), -1 any
    uint8_t depth;  // bits per pixel; 0 any
};
static_assert(offsetof(graphics_request_record, mode) == 4 && offsetof(graphics_request_record, width) == 4 &&
              offsetof(graphics_request_record, height) == 8 && offsetof(graphics_request_record, format) == 12 &&
              offsetof(graphics_request_record, depth) == 16 && sizeof(graphics_request_record) == 20);

// Hidden, like every global of the stub: rule before_fixup_hidden_data in
// cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
// All zero at start; written only while the options are parsed.  A token
// writes only the fields of its kind, so "auto" and "list" keep the others.
extern graphics_request_record graphics_request;
#pragma GCC visibility pop

// The text after "efifb:" of one "video" option: comma-separated tokens
// "mode=N", "WxH[-rgb|-bgr|-DEPTH]", "auto" and "list"; the last valid one
// wins and anything else is skipped.
void parse_framebuffer_options(const char *text);

// 1 when text begins with prefix (an empty prefix always matches), else 0.
int string_has_prefix(const char *text, const char *prefix);
