/*
 * Tests for launching child processes and for capping their output. The first group checks that
 * bad input is refused, either before anything starts or with the operating-system error code, and
 * that a child sees only the standard descriptors and the environment it is given. Each spawn
 * follows one order: make_child_pipe, spawn_child_process, close the parent's write end, read to
 * the end, then wait. The CappedOutput tests check which bytes survive the cap and when a stream
 * counts as cut, including the tail held back from a cut stream.
 */
#include "zq-common/spawn.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zq::common::ChildOutput;
using zq::common::SpawnFailure;
using zq::common::make_child_pipe;
using zq::common::spawn_child_process;

// Reads until end of file; a read error ends the loop the same way, so the caller gets whatever
// arrived before it.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Retries waitpid after any failure, such as an interruption by a signal, and returns the raw
// status for the W* macros.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

TEST(SpawnPolicy, NulBytesAreRefusedBeforeAnythingStarts) {
    // The explicit length of 3 keeps the embedded NUL, which building the string from a plain C
    // string would drop.
    const std::string with_nul("a\0b", 3);
    const std::vector<std::string> env_with_nul{"A=" + with_nul};
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        const std::vector<std::string>* env;
    };
    const Case cases[] = {
        {"program", "/bin/true" + with_nul, {}, nullptr},
        {"argument", "/bin/true", {"x", with_nul}, nullptr},
        {"environment", "/bin/true", {}, &env_with_nul},
    };
    for (const Case& c : cases) {
        // Each case puts the NUL into exactly one of program, arguments or environment; the
        // program and argument cases pass a null environment.
        auto pid = spawn_child_process(c.program, c.args, {}, c.env);
        EXPECT_FALSE(pid.ok()) << c.name;
        EXPECT_EQ(pid.failure.kind, SpawnFailure::Kind::nul_byte) << c.name;
    }
    auto missing = spawn_child_process("/nonexistent/zq-no-such-program", {}, {});
    EXPECT_FALSE(missing.ok());
    // A program that cannot be run counts as an os failure carrying errno, not as a nul_byte
    // failure.
    EXPECT_EQ(missing.failure.kind, SpawnFailure::Kind::os);
    EXPECT_EQ(missing.failure.os_code, ENOENT);
}

TEST(SpawnPolicy, ChildGetsOnlyItsOutputsAnEmptyStdinAndTheGivenEnvironment) {
    auto out = make_child_pipe();
    ASSERT_TRUE(out.ok());
    // Both pipe ends must sit above 2, so neither one is taken for the child's stdin, stdout or
    // stderr.
    EXPECT_GT(out.value.read_end.get(), 2);
    EXPECT_GT(out.value.write_end.get(), 2);
    const std::vector<std::string> env{"ZQ_SPAWN_ONLY=yes", "PATH=/usr/bin:/bin"};
    auto pid = spawn_child_process(
        "/bin/sh", {"-c", "cat; echo \"$ZQ_SPAWN_ONLY ${HOME:-nohome}\"; ls /proc/self/fd | sort -n | tr '\\n' ' '"},
        ChildOutput{out.value.write_end.get(), -1}, &env);
    // The parent's copy of the write end must close before reading, or read_all never sees end of
    // file and blocks.
    out.value.write_end.reset();
    ASSERT_TRUE(pid.ok());
    // The output is read before the wait, so a child that fills the pipe cannot stall while the
    // parent waits for it.
    std::string text = read_all(out.value.read_end.get());
    int status = wait_for(pid.value);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // stdin at its end at once, the environment exactly as given, nothing beyond 0-2 (and
    // the descriptor ls opens for its listing).
    EXPECT_EQ(text, "yes nohome\n0 1 2 3 ");
}

}  // namespace

namespace {

TEST(CappedOutput, KeepsTheFirstBytesUpToTheCap) {
    using zq::common::CappedOutput;
    // The default cap is 1048576 bytes, which is 2^20.
    EXPECT_EQ(zq::common::child_output_cap, 1048576u);
    CappedOutput under(8);
    under.append("abc");
    under.append("defgh");
    EXPECT_FALSE(under.cut());
    EXPECT_EQ(std::move(under).take(), "abcdefgh");

    // Fifteen bytes are written against a cap of 8, so only "abcdefgh" is kept and the stream
    // counts as cut.
    CappedOutput over(8);
    for (const char* chunk : {"abcde", "fghij", "klmno"}) over.append(chunk);
    EXPECT_TRUE(over.cut());
    EXPECT_EQ(std::move(over).take(), "abcdefgh");

    // With a cap of 0, an empty append does not cut, but any single byte does.
    CappedOutput none(0);
    none.append("");
    EXPECT_FALSE(none.cut());
    none.append("x");
    EXPECT_TRUE(none.cut());
    EXPECT_EQ(std::move(none).take(), "");
}

}  // namespace

// A cut stream, at the cap or stopped early, holds back the tail that may begin a secret,
// within its last, unfinished line only (no secret holds a line break), and never ends
// inside a character; a stream read to its end keeps every byte.
TEST(CappedOutput, ACutStreamHoldsBackItsTail) {
    using zq::common::CappedOutput;
    struct Case {
        std::size_t cap;
        std::string written;
        bool stopped_early;
        std::size_t held_back;
        std::string kept;
    };
    // Example: a cap of 12 keeps "one\ntwo\nthre", and holding back 3 bytes, all within the last
    // line, leaves "one\ntwo\nt". With a cap of 10, the last line is "th", so a hold-back of 6
    // reaches only that line and leaves "one\ntwo\n".
    const Case cases[] = {
        {16, "one\ntwo", false, 5, "one\ntwo"},
        {12, "one\ntwo\nthree-zq", false, 3, "one\ntwo\nt"},
        {64, "one\nprogress 42% zq-half", true, 7, "one\nprogress 42% "},
        {8, "one\ntwo\nthree", false, 6, "one\ntwo\n"},
        {10, "one\ntwo\nthree", false, 6, "one\ntwo\n"},
        {64, "gateway up\npolling\n", true, 208, "gateway up\npolling\n"},
        // "\xe2\x82\xac" is one character, the euro sign.
        {7, "a\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", false, 0, "a\xe2\x82\xac\xe2\x82\xac"},
        {8, "a\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", false, 0, "a\xe2\x82\xac\xe2\x82\xac"},
        {9, "a\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", true, 0, "a\xe2\x82\xac\xe2\x82\xac"},
        {12, "ab\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", false, 2, "ab\xe2\x82\xac\xe2\x82\xac"},
        {6, "x\xf0\x9f\x98\x80\xf0\x9f\x98\x80", false, 0, "x\xf0\x9f\x98\x80"},
        {4, "\xf0\x9f\x98\x80", true, 1, ""},
        // The child's own broken end is not the cut's: it stays, as every byte of a whole stream.
        {8, "ab\xe2\x82", false, 0, "ab\xe2\x82"},
        {4, "abcdef", false, 4, ""},
        {4, "abcdef", false, 100, ""},
        {4, "abcdef", false, 0, "abcd"},
    };
    for (const Case& c : cases) {
        CappedOutput out(c.cap);
        out.append(c.written);
        if (c.stopped_early) out.stop_early();
        // A stream counts as cut when more bytes were written than the cap allows, or when it was
        // stopped early.
        EXPECT_EQ(out.cut(), c.written.size() > c.cap || c.stopped_early) << c.written;
        EXPECT_EQ(std::move(out).take_kept(c.held_back), c.kept) << c.written << " " << c.held_back;
    }
}
