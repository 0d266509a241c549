/*
 * Runs the FileSystem functions on real files and folders and checks what they leave behind with
 * std::filesystem, not with the library itself. Apart from the checks of the executable's folder
 * and of a refused removal, the tests build their tree in a TempDir of their own. Expected
 * failures pass through CaptureFilesystemError, and ExpectError then checks the message, the code
 * and both paths of the exception it hands back. GetAllFilesTest and CopyTest rebuild their tree
 * in SetUp for each test, so a test may add or overwrite files without disturbing the next one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileSystem/FileSystem.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;

namespace {

// Folder listings come in no fixed order, so lists are compared sorted. The argument is taken by
// value: the caller's list keeps the order it was found in, which the depth-first check still
// needs afterwards.
std::vector<std::string> Sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

using TestSupport::CaptureFilesystemError;

// The message is searched for as a part of what(), because the standard library adds the paths and
// the system's text around it. With path2 left out, the error must carry an empty second path, so
// a call about one path is held to naming just one.
void ExpectError(const fs::filesystem_error& error, const std::string& message, const fs::path& path1,
                 const fs::path& path2 = fs::path())
{
    EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    // An error_code is true when its value is not zero, so this asks for some system reason
    // without fixing which one.
    EXPECT_TRUE(error.code()) << "the system error code is carried";
    EXPECT_EQ(error.path1(), path1);
    EXPECT_EQ(error.path2(), path2);
}

// ---- GetAppPath, GetCurDirectory, FileExists ---------------------------------

TEST(FileSystemTest, AppPathIsTheExecutablesFolderWithItsSeparator)
{
    const std::string folder = FileSystem::GetAppPath();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // The folder is joined to the name without a slash, which works only because of the trailing
    // separator checked above. The test program's own file name is written out here, so renaming
    // the test target breaks this line.
    EXPECT_TRUE(fs::is_regular_file(folder + "vantrel_test_FileSystem")) << folder;
}

TEST(FileSystemTest, CurDirectoryFollowsTheProcessWorkingDirectory)
{
    TempDir temp;
    // The working directory belongs to the whole process. It is put back before anything is
    // compared, so a failed comparison cannot leave later tests running inside the temporary
    // folder.
    const fs::path before = fs::current_path();
    ASSERT_EQ(chdir(temp.Path().c_str()), 0);
    const std::string reported = FileSystem::GetCurDirectory();
    ASSERT_EQ(chdir(before.c_str()), 0);
    // Both sides are made canonical because the temporary folder may itself be reached through a
    // link, and the system then reports the resolved path.
    EXPECT_EQ(fs::canonical(reported), fs::canonical(temp.Path()));
}

TEST(FileSystemTest, FileExistsForFilesAndFoldersOnly)
{
    TempDir temp;
    WriteFile(temp.Path() / "a.txt", "a");
    fs::create_directory(temp.Path() / "sub");
    // Nothing named gone is ever created, so the link has no target. Existence is judged through
    // the link, which makes the expected answer false although the link itself is there.
    fs::create_symlink(temp.Path() / "gone", temp.Path() / "dangling");
    struct Case {
        std::string path;
        bool exists;
    };
    // The last case holds a NUL byte after a.txt. A system call given that text would stop at the
    // NUL and find the existing a.txt, so false shows that the whole string counts.
    const Case cases[] = {
        {temp.Prefix() + "a.txt", true},
        {temp.Prefix() + "sub", true},
        {temp.Prefix() + "sub/", true},
        {temp.Prefix() + "missing", false},
        {temp.Prefix() + "dangling", false},
        {"", false},
        {temp.Prefix() + "a.txt" + std::string(1, '\0') + "x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileSystem::FileExists(c.path), c.exists) << c.path;
    }
}

// ---- GetFiles --------------------------------------------------------------

TEST(FileSystemTest, GetFilesAppendsBareNamesOfFilesAndFolders)
{
    TempDir temp;
    WriteFile(temp.Path() / "a.txt", "a");
    fs::create_directory(temp.Path() / "Tile_1");
    WriteFile(temp.Path() / "Tile_1" / "inner.osgb", "x");
    WriteFile(temp.Path() / ".hidden", "h");

    const std::string base = temp.Path().string();
    // None, one or two trailing slashes must give the same bare names. The listing is one level
    // deep: Tile_1 appears, its inner.osgb does not, and the hidden file is not left out.
    for (const std::string& folder : {base, base + "/", base + "//"}) {
        std::vector<std::string> names{"kept"};
        FileSystem::GetFiles(folder, names);
        // Calling front() on an empty vector is undefined, so the test has to stop here if the
        // array was emptied.
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "kept") << "the array is appended to, never cleared";
        EXPECT_EQ(Sorted(names), (std::vector<std::string>{".hidden", "Tile_1", "a.txt", "kept"})) << folder;
    }
}

TEST(FileSystemTest, GetFilesOnSomethingNotAFolderAppendsNothing)
{
    TempDir temp;
    WriteFile(temp.Path() / "a.txt", "a");
    // A missing folder, a plain file and an empty string are all treated as having no entries: no
    // exception, and the array stays as it was.
    for (const std::string& folder : {temp.Prefix() + "missing", temp.Prefix() + "a.txt", std::string()}) {
        std::vector<std::string> names{"kept"};
        EXPECT_NO_THROW(FileSystem::GetFiles(folder, names));
        EXPECT_EQ(names, std::vector<std::string>{"kept"}) << folder;
    }
}

// ---- GetAllFiles -----------------------------------------------------------

class GetAllFilesTest : public ::testing::Test {
protected:
    // The tree holds four names ending in exactly .osgb at three depths, plus near misses: another
    // case, no extension, a double extension, and dots in folder names. Tests that list .osgb
    // files depend on these exact names.
    void SetUp() override
    {
        const fs::path& root = m_temp.Path();
        WriteFile(root / "x.osgb", "x");
        WriteFile(root / "q.osgb", "q");
        WriteFile(root / "y.OSGB", "y");
        WriteFile(root / "noext", "n");
        WriteFile(root / "archive.tar.gz", "a");
        fs::create_directories(root / "s" / "t");
        WriteFile(root / "s" / "z.osgb", "z");
        WriteFile(root / "s" / "t" / "w.osgb", "w");
        // A folder whose name carries the extension is searched, never listed.
        fs::create_directory(root / "d.osgb");
        WriteFile(root / "d.osgb" / "inner", "i");
        fs::create_directory(root / "v1.2");
        WriteFile(root / "v1.2" / "plain", "p");
    }

    // Starts from an empty array, so the result is only what this search found. The test of
    // appending calls GetAllFiles itself.
    std::vector<std::string> Search(const std::string& folder, const std::string& extension)
    {
        std::vector<std::string> paths;
        FileSystem::GetAllFiles(folder, extension, paths);
        return paths;
    }

    // GoogleTest makes a new fixture object for each test, so each one gets a fresh folder, and
    // the links added by one test are not seen by another.
    TempDir m_temp;
};

TEST_F(GetAllFilesTest, ListsFilesWithTheExactExtensionThroughTheWholeTree)
{
    const std::string root = m_temp.Path().string();
    const std::vector<std::string> paths = Search(root, ".osgb");
    EXPECT_EQ(Sorted(paths),
              Sorted({root + "/x.osgb", root + "/q.osgb", root + "/s/z.osgb", root + "/s/t/w.osgb"}));

    // Depth first: the subfolder's matches sit together where the subfolder was met.
    std::vector<std::size_t> inSub;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        if (paths[i].rfind(root + "/s/", 0) == 0) {
            inSub.push_back(i);
        }
    }
    ASSERT_EQ(inSub.size(), 2u);
    // Only the neighbourhood of the two matches is fixed, not their place or order. For example x,
    // s/z, s/t/w, q gives positions 1 and 2, while a search that finished the root before going
    // down could put them apart only if it mixed in other folders.
    EXPECT_EQ(inSub[1], inSub[0] + 1);
}

TEST_F(GetAllFilesTest, ExtensionIsTheNamesLastDotPart)
{
    const std::string root = m_temp.Path().string();
    struct Case {
        std::string extension;
        std::vector<std::string> expected;
    };
    // The extension includes its dot and is compared with case, so osgb without a dot finds
    // nothing, and archive.tar.gz answers to .gz but not to .tar.gz. For v1.2/plain, looking for
    // the last dot in the whole path would give .2/plain; only the name may be searched.
    const Case cases[] = {
        {".OSGB", {root + "/y.OSGB"}},
        {".gz", {root + "/archive.tar.gz"}},
        {".tar.gz", {}},
        {"osgb", {}},
        // No dot in the name; a dot in the folder part does not count.
        {"", {root + "/noext", root + "/d.osgb/inner", root + "/v1.2/plain"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sorted(Search(root, c.extension)), Sorted(c.expected))
            << "extension '" << c.extension << "'";
    }
}

TEST_F(GetAllFilesTest, FolderIsUsedAsGivenAndArrayIsAppendedTo)
{
    const std::string root = m_temp.Path().string();
    std::vector<std::string> paths{"kept"};
    // The given folder is not normalised: s/ plus a separator plus z.osgb gives s//z.osgb. Callers
    // that compare or cut these paths get back exactly the prefix they passed in.
    FileSystem::GetAllFiles(root + "/s/", ".osgb", paths);
    EXPECT_EQ(Sorted(paths), Sorted({"kept", root + "/s//z.osgb", root + "/s//t/w.osgb"}));

    // A missing folder and a file in place of a folder both give an empty result without raising.
    EXPECT_TRUE(Search(root + "/missing", ".osgb").empty());
    EXPECT_TRUE(Search(root + "/x.osgb", ".osgb").empty());
}

TEST_F(GetAllFilesTest, FolderLinksAreNotFollowedButFileLinksAreListed)
{
    const fs::path& root = m_temp.Path();
    // The link leads back to the root, so a search that followed it would list the same files
    // again under s/loop. The file link is listed under its own name, not its target's.
    fs::create_directory_symlink(root, root / "s" / "loop");
    fs::create_symlink(root / "x.osgb", root / "linked.osgb");
    const std::vector<std::string> paths = Search(root.string(), ".osgb");
    EXPECT_EQ(Sorted(paths),
              Sorted({root.string() + "/x.osgb", root.string() + "/q.osgb", root.string() + "/linked.osgb",
                      root.string() + "/s/z.osgb", root.string() + "/s/t/w.osgb"}));
}

// ---- MakeDirectory ---------------------------------------------------------

TEST(FileSystemTest, MakeDirectoryCreatesEveryMissingAncestorOnce)
{
    TempDir temp;
    const std::string target = temp.Prefix() + "out/a/b";
    // The result tells whether a folder was made: true the first time, false when there is nothing
    // left to do.
    EXPECT_TRUE(FileSystem::MakeDirectory(target));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(FileSystem::MakeDirectory(target)) << "an existing folder is nothing to do";
    // Trailing and doubled slashes leave empty parts in the path. They must neither fail nor turn
    // the result into false when a folder was in fact created.
    EXPECT_TRUE(FileSystem::MakeDirectory(temp.Prefix() + "out/c/"));
    EXPECT_TRUE(fs::is_directory(temp.Path() / "out" / "c"));
    EXPECT_TRUE(FileSystem::MakeDirectory(temp.Prefix() + "out//e//f//"));
    EXPECT_TRUE(fs::is_directory(temp.Path() / "out" / "e" / "f"));
    EXPECT_FALSE(FileSystem::MakeDirectory(""));
}

TEST(FileSystemTest, MakeDirectoryOverAFileRaises)
{
    TempDir temp;
    WriteFile(temp.Path() / "file", "f");
    // All three refusals share this text, whatever the system's reason was; what tells them apart
    // is the code and the path. For file/x/y the path reported is the ancestor that blocks the
    // way, not the path asked for.
    const std::string message = "create_directories(p): invalid argument";
    ExpectError(CaptureFilesystemError([&] { FileSystem::MakeDirectory(temp.Prefix() + "file"); }), message,
                temp.Prefix() + "file");
    // An ancestor that is a file stops the chain where it is found.
    ExpectError(CaptureFilesystemError([&] { FileSystem::MakeDirectory(temp.Prefix() + "file/x/y"); }),
                message, temp.Prefix() + "file");
    // A refused creation carries the system's code.
    ExpectError(CaptureFilesystemError([] { FileSystem::MakeDirectory("/proc/vantrel-no-folder"); }), message,
                "/proc/vantrel-no-folder");
}

TEST(FileSystemTest, PathWithNulByteIsAnInvalidArgument)
{
    TempDir temp;
    // The NUL is added as a counted string because a literal passed as a C string would end at it,
    // and the b would be lost.
    const std::string withNul = temp.Prefix() + "a" + std::string(1, '\0') + "b";
    EXPECT_THROW(FileSystem::MakeDirectory(withNul), std::invalid_argument);
    EXPECT_FALSE(fs::exists(temp.Path() / "a")) << "the head of the string must not be used";
    std::vector<std::string> names;
    EXPECT_THROW(FileSystem::GetFiles(withNul, names), std::invalid_argument);
    // Unlike the two calls above, GetAllFiles does not raise here: the path counts as a folder
    // with nothing in it. An exception from this line would fail the test.
    FileSystem::GetAllFiles(withNul, "", names);
    EXPECT_TRUE(names.empty());
}

// ---- Copy ------------------------------------------------------------------

class CopyTest : public ::testing::Test {
protected:
    // src mixes files with a subfolder to show how deep a folder copy goes, and dest exists
    // beforehand, so each copy can be tried on both a present and an absent destination. Contents
    // differ from file to file, so reading one back tells which source it came from.
    void SetUp() override
    {
        const fs::path& root = m_temp.Path();
        fs::create_directories(root / "src" / "sub");
        WriteFile(root / "src" / "one.txt", "one");
        WriteFile(root / "src" / "two.txt", "two");
        WriteFile(root / "src" / "sub" / "deep.txt", "deep");
        WriteFile(root / "file.txt", "file");
        WriteFile(root / "other.txt", "other");
        fs::create_directory(root / "dest");
    }

    std::string At(const std::string& name) const { return m_temp.Prefix() + name; }

    TempDir m_temp;
};

TEST_F(CopyTest, FileGoesIntoAFolderOrToANewName)
{
    // What the destination is decides its meaning: dest is an existing folder, so the file keeps
    // its name inside it; renamed.txt does not exist, so it becomes the new name.
    FileSystem::Copy(At("file.txt"), At("dest"));
    EXPECT_EQ(ReadFile(At("dest/file.txt")), "file");
    FileSystem::Copy(At("file.txt"), At("renamed.txt"));
    EXPECT_EQ(ReadFile(At("renamed.txt")), "file");
}

TEST_F(CopyTest, FolderCopyIsOneLevelAndSkipsSubfolders)
{
    // An absent destination is created and an existing one is filled directly: the files land in
    // dest, not in dest/src.
    FileSystem::Copy(At("src"), At("copy"));
    EXPECT_EQ(ReadFile(At("copy/one.txt")), "one");
    EXPECT_EQ(ReadFile(At("copy/two.txt")), "two");
    EXPECT_FALSE(fs::exists(At("copy/sub")));

    FileSystem::Copy(At("src"), At("dest"));
    EXPECT_EQ(ReadFile(At("dest/one.txt")), "one");
    EXPECT_FALSE(fs::exists(At("dest/sub")));
}

TEST_F(CopyTest, RefusedCopiesRaiseWithBothPaths)
{
    WriteFile(m_temp.Path() / "clash", "old");
    fs::create_directory(m_temp.Path() / "clashing");
    // Has the same name as a file in src, so copying the folder runs into it. Its content old is
    // read again at the end to show that it was not replaced.
    WriteFile(m_temp.Path() / "clashing" / "one.txt", "old");
    struct Case {
        const char* what;
        std::string from;
        std::string to;
    };
    // Copy neither overwrites files nor makes missing parent folders, and it refuses a destination
    // such as a device, which is neither file nor folder.
    const Case cases[] = {
        {"file onto an existing file", At("file.txt"), At("other.txt")},
        {"missing source", At("missing"), At("anywhere")},
        {"same file", At("file.txt"), At("file.txt")},
        {"folder onto a file", At("src"), At("file.txt")},
        {"folder to a path whose parent is missing", At("src"), At("no/such/place")},
        {"file to a path whose parent is missing", At("file.txt"), At("no/such.txt")},
        {"folder copy meeting an existing file", At("src"), At("clashing")},
        {"destination that is neither file nor folder", At("file.txt"), "/dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::filesystem_error error = CaptureFilesystemError([&] { FileSystem::Copy(c.from, c.to); });
        EXPECT_NE(std::string(error.what()).find("copy(p1, p2): invalid arguments"), std::string::npos)
            << error.what();
        EXPECT_TRUE(error.code());
        // The two paths need only be filled in here, unlike in the CopyFileFS test, which compares
        // them with the arguments.
        EXPECT_FALSE(error.path1().empty());
        EXPECT_FALSE(error.path2().empty());
    }
    // A refusal must leave the destination untouched, not merely raise.
    EXPECT_EQ(ReadFile(At("other.txt")), "other");
    EXPECT_EQ(ReadFile(At("clashing/one.txt")), "old");
}

// ---- CopyFileFS ------------------------------------------------------------

TEST_F(CopyTest, CopyFileReplacesAnExistingDestination)
{
    // Here the existing file is overwritten, where Copy refuses the very same pair of paths.
    FileSystem::CopyFileFS(At("file.txt"), At("other.txt"));
    EXPECT_EQ(ReadFile(At("other.txt")), "file");
    FileSystem::CopyFileFS(At("file.txt"), At("dest/new.txt"));
    EXPECT_EQ(ReadFile(At("dest/new.txt")), "file");
}

TEST_F(CopyTest, CopyFileRefusalsRaiseWithBothPaths)
{
    struct Case {
        const char* what;
        std::string from;
        std::string to;
    };
    const Case cases[] = {
        {"same file", At("file.txt"), At("file.txt")},
        {"missing source", At("missing"), At("new.txt")},
        {"source is a folder", At("src"), At("new.txt")},
        {"missing destination folder", At("file.txt"), At("no/new.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectError(CaptureFilesystemError([&] { FileSystem::CopyFileFS(c.from, c.to); }),
                    "copy_file(p1, p2, options): invalid arguments", c.from, c.to);
    }
    // Overwriting a file with itself could empty it before it is read. The same-file case must be
    // refused while the content is still intact.
    EXPECT_EQ(ReadFile(At("file.txt")), "file");
}

// ---- Remove ----------------------------------------------------------------

TEST(FileSystemTest, RemoveDeletesATreeAndCountsItsFiles)
{
    TempDir temp;
    const fs::path tree = temp.Path() / "tree";
    fs::create_directories(tree / "a" / "deeper");
    fs::create_directories(tree / "b");
    fs::create_directories(tree / "empty");
    WriteFile(tree / "a" / "1", "1");
    WriteFile(tree / "a" / "deeper" / "2", "2");
    WriteFile(tree / "b" / "3", "3");
    // Only files are counted, not folders. The tree has five folders and three files, so the
    // result is 3, where std::filesystem::remove_all would return 8.
    EXPECT_EQ(FileSystem::Remove(tree.string()), 3u);
    EXPECT_FALSE(fs::exists(tree));

    WriteFile(temp.Path() / "single", "s");
    EXPECT_EQ(FileSystem::Remove(temp.Prefix() + "single"), 1u);
    EXPECT_FALSE(fs::exists(temp.Path() / "single"));
    // Nothing to remove is not an error: a missing path and an empty one both give 0.
    EXPECT_EQ(FileSystem::Remove(temp.Prefix() + "missing"), 0u);
    EXPECT_EQ(FileSystem::Remove(""), 0u);
}

TEST(FileSystemTest, RemoveTakesLinksAwayWithoutFollowingThem)
{
    TempDir temp;
    fs::create_directory(temp.Path() / "outside");
    WriteFile(temp.Path() / "outside" / "keep", "k");
    fs::create_directory(temp.Path() / "tree");
    fs::create_directory_symlink(temp.Path() / "outside", temp.Path() / "tree" / "link");
    // The link counts as the one entry removed, and the folder tree itself is not counted. Had the
    // link been followed, the file outside would be gone, which the last check of this test would
    // show.
    EXPECT_EQ(FileSystem::Remove(temp.Prefix() + "tree"), 1u);
    EXPECT_FALSE(fs::exists(temp.Path() / "tree"));
    EXPECT_EQ(ReadFile(temp.Path() / "outside" / "keep"), "k");
}

TEST(FileSystemTest, RefusedRemovalRaises)
{
    // Entries of /proc cannot be unlinked, whatever the caller's rights.
    ExpectError(CaptureFilesystemError([] { FileSystem::Remove("/proc/self/status"); }),
                "remove_all(p): invalid argument", "/proc/self/status");
    EXPECT_TRUE(fs::exists("/proc/self/status"));
}

}  // namespace
