/*
 * Checks how Tool::FileSystemErrorSentence turns a std::filesystem::filesystem_error into one
 * readable sentence. Each table row pairs an action that throws with the sentence expected; the
 * loop captures the exception through TestSupport::CaptureFilesystemError and compares. The first
 * rows provoke real library errors in a temporary folder, the later ones throw hand-made errors
 * with fixed paths and so depend on no file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "FileSystemMessage.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Built by hand, so the denied rows need no file with its rights taken away and do not depend on
// the user running the test.
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);

// The standard library's own errors, raised for real, and the texts Vantrel raises them with.
TEST(FileSystemMessage, NamesTheOperationThePathsAndTheCause)
{
    TestSupport::TempDir dir;
    const fs::path file = dir.Path() / "plain.txt";
    // A regular file where a folder is wanted makes both create rows fail, and the sentence must
    // name it as the obstacle.
    TestSupport::WriteFile(file, "x");
    const std::string d = dir.Path().string();
    const struct {
        const char* name;
        std::function<void()> action;
        std::string sentence;
    } cases[] = {
        {"StandardCreateUnderAFile", [&] { fs::create_directories(file / "sub"); },
         "cannot create the folder " + file.string() + "/sub: " + file.string() + " is a file, not a folder"},
        {"StandardCreateOntoAFile", [&] { fs::create_directories(file); },
         "cannot create the folder " + file.string() + ": " + file.string() + " is a file, not a folder"},
        {"StandardMoveOfNothing", [&] { fs::rename(dir.Path() / "missing", dir.Path() / "b"); },
         "cannot move " + d + "/missing to " + d + "/b: no such file or directory"},
        {"StandardListOfNothing", [&] { fs::directory_iterator(dir.Path() / "missing"); },
         "cannot list the folder " + d + "/missing: no such file or directory"},
        {"StandardSizeOfNothing", [&] { static_cast<void>(fs::file_size(dir.Path() / "missing")); },
         "cannot read or set the size of " + d + "/missing: no such file or directory"},
        {"VantrelCreateDenied",
         [&] {
             // The thrown text says "invalid argument" but the code says permission denied; the
             // sentence must take its cause from the code.
             throw fs::filesystem_error("create_directories(p): invalid argument", fs::path("/x/y"), kDenied);
         },
         "cannot create the folder /x/y: permission denied"},
        {"VantrelCopyFileDenied",
         [&] {
             throw fs::filesystem_error("copy_file(p1, p2, options): invalid arguments", fs::path("/a"),
                                        fs::path("/b"), kDenied);
         },
         "cannot copy the file /a to /b: permission denied"},
        {"VantrelRemoveWithTheEntry",
         [&] {
             // The operation decides how two paths are joined: "at" for the entry a removal
             // stopped on, "to" for a copy.
             throw fs::filesystem_error("remove_all(p): invalid argument", fs::path("/t"), fs::path("/t/e"),
                                        kDenied);
         },
         "cannot remove /t at /t/e: permission denied"},
        {"VantrelNoCurrentFolder",
         [&] {
             // Without a path the sentence goes straight from the operation to the cause.
             throw fs::filesystem_error("current_path(): can't get current working directory",
                                        std::make_error_code(std::errc::no_such_file_or_directory));
         },
         "cannot find the current folder: no such file or directory"},
        {"VantrelOwnSentence",
         [&] {
             // A text that already reads as a sentence is kept, whereas "frobnicate" in the next
             // row gives way to "cannot use".
             throw fs::filesystem_error("cannot put the copied dataset description in place", fs::path("/a"),
                                        fs::path("/b"), kDenied);
         },
         "cannot put the copied dataset description in place from /a to /b: permission denied"},
        {"UnknownOperation", [&] { throw fs::filesystem_error("frobnicate", fs::path("/p"), kDenied); },
         "cannot use /p: permission denied"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tool::FileSystemErrorSentence(TestSupport::CaptureFilesystemError(c.action)), c.sentence)
            << c.name;
    }
}

}  // namespace
