// The real halt routine (the A32 assembly of the image) and the report
// routines that lead to it, each run in a child process: the exact texts it
// passes to the character output, in order, and that it then spins for good.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halt.h"

namespace {

// Shared with the child, which records into it.
struct text_log {
    volatile uint32_t length;
    char bytes[4096];
};
text_log *shared_log;

constexpr char separator = '\x1e';
const char *const halted_tail = "\n\n -- System halted";

std::vector<std::string> entries()
{
    std::vector<std::string> out;
    std::string current;
    for (uint32_t i = 0; i < shared_log->length; ++i) {
        if (shared_log->bytes[i] == separator) {
            out.push_back(current);
            current.clear();
        } else {
            current += shared_log->bytes[i];
        }
    }
    return out;
}

} // namespace

extern "C" void char_output_write(const char *text)
{
    const size_t n = std::strlen(text);
    if (shared_log->length + n + 1 > sizeof shared_log->bytes)
        return;
    std::memcpy(shared_log->bytes + shared_log->length, text, n);
    shared_log->bytes[shared_log->length + n] = separator;
    shared_log->length = shared_log->length + static_cast<uint32_t>(n + 1);
}

namespace {

// Forks, runs `halt` in the child, waits for the tail text, then checks that
// the child is still running (spinning) and adds nothing more.
std::vector<std::string> texts_of_halt(void (*halt)())
{
    shared_log->length = 0;
    const pid_t child = fork();
    if (child == 0) {
        halt();
        _exit(99); // reached only if the halt returned
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto e = entries();
        if (!e.empty() && e.back() == halted_tail)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the halt ended (status " << status << ") instead of spinning";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return entries();
}

struct HaltTest : testing::Test {
    static void SetUpTestSuite()
    {
        void *p = mmap(nullptr, sizeof(text_log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        shared_log = static_cast<text_log *>(p);
    }
};

TEST_F(HaltTest, EmitsTheMessageBetweenItsTextsAndSpins)
{
    struct halt_case {
        const char *what;
        void (*halt)();
        const char *message;
    };
    const halt_case cases[] = {
        {"message", [] { halt_with_message("XZ-compressed data is corrupt"); }, "XZ-compressed data is corrupt"},
        {"empty message", [] { halt_with_message(""); }, ""},
        {"division by zero", [] { report_division_by_zero(); }, "Attempting division by 0!"},
        {"buffer overflow", [] { report_buffer_overflow("strnlen"); }, "detected buffer overflow"},
        {"stack smash", [] { report_stack_smash(); }, "stack-protector: Kernel stack is corrupted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(texts_of_halt(c.halt), (std::vector<std::string>{"\n\n", c.message, halted_tail}));
    }
}

} // namespace
