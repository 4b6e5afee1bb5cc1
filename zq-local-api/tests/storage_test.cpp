// The progress file's storage: its error texts, loading and saving.
#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "zq-local-api/state/install_progress.hpp"
#include "zq-local-api/state/storage.hpp"

namespace zq::api {
namespace {

using zq::test::TempDir;

// Pins the exact display and debug texts of ApiStorageError, because these strings are what
// callers and logs see. EACCES is errno 13 on Linux, which gives the "(os error 13)" suffix.
TEST(Storage, ErrorTexts) {
    auto io = ApiStorageError::io(common::IoError::from_errno(EACCES));
    EXPECT_EQ(io.to_string(), "Permission denied (os error 13)");
    EXPECT_EQ(io.debug_string(), R"(Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))");
    EXPECT_EQ(storage_error_for_path("/x/p.json", io), "failed to update /x/p.json: Permission denied (os error 13)");
    // to_api_error turns a storage failure into an internal ApiError that carries only the display
    // text, not the debug form.
    EXPECT_EQ(to_api_error(io), ApiError::internal("Permission denied (os error 13)"));

    // The object lacks the required `step` field, so reading fails. The error points at column 16,
    // the closing brace of this 16-character input.
    auto read = json::read_document<InstallProgress>(R"({"state":"idle"})");
    ASSERT_FALSE(read);
    auto js = ApiStorageError::json(read.error());
    EXPECT_EQ(js.to_string(), "missing field `step` at line 1 column 16");
    EXPECT_EQ(js.debug_string(), "Json(Error(\"missing field `step`\", line: 1, column: 16))");
    // Named "serialize" even for a file that was being read.
    EXPECT_EQ(storage_error_for_path("/x/p.json", js),
              "failed to serialize /x/p.json: missing field `step` at line 1 column 16");
}

// A missing file loads as success holding an empty optional. save_json succeeds on a path whose
// parent directories do not yet exist in the fresh temp dir. A truncated object is a JSON error.
TEST(Storage, LoadAndSave) {
    TempDir dir;
    auto none = load_json<InstallProgress>(dir.file("absent.json"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    InstallProgress p{InstallState::failed, "s", "d", 9};
    ASSERT_TRUE(save_json(dir.file("deep/er/p.json"), p));
    auto back = load_json<InstallProgress>(dir.file("deep/er/p.json"));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, p);
    std::ofstream(dir.file("bad.json")) << "{";
    auto bad = load_json<InstallProgress>(dir.file("bad.json"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_json());
    // A lone 0xff byte is not UTF-8, and it is reported through is_io rather than is_json.
    std::ofstream(dir.file("latin1.json")) << "\xff";
    auto latin = load_json<InstallProgress>(dir.file("latin1.json"));
    ASSERT_FALSE(latin);
    EXPECT_TRUE(latin.error().is_io());
}

}  // namespace
}  // namespace zq::api
