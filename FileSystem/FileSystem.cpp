/*
 * Gives the program file and folder operations on plain string paths, built on std::filesystem and
 * the Platform layer. The public functions turn most strings into paths through ToPath, and the
 * recursive work is done by CreateChain, CopyEntry and RemoveTree. Creating, copying and removing
 * throw a filesystem_error with a fixed message, while the two listing functions end quietly when
 * a folder cannot be read. Copying a folder takes one level only, but removing and GetAllFiles go
 * through the whole tree.
 */
#include "FileSystem/FileSystem.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "FileSystem/FileSystemText.h"
#include "Platform/Platform.h"

namespace fs = std::filesystem;

namespace FileSystem {
namespace {

// Fixed messages of the file-system errors, one per operation.
constexpr const char* kCurrentPathFailed = "current_path(): can't get current working directory";
constexpr const char* kCreateFailed = "create_directories(p): invalid argument";
constexpr const char* kCopyFailed = "copy(p1, p2): invalid arguments";
constexpr const char* kCopyFileFailed = "copy_file(p1, p2, options): invalid arguments";
constexpr const char* kRemoveFailed = "remove_all(p): invalid argument";

// A string with a NUL byte cannot be a file name; the system calls would see only its head.
fs::path ToPath(const std::string& text)
{
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("invalid char filename argument");
    }
    return fs::path(text);
}

// fs::status reports no error for a socket or a device, and an exception carrying a zero code
// would read as success.
std::error_code CodeOr(const std::error_code& code, std::errc fallback)
{
    return code ? code : std::make_error_code(fallback);
}

bool IsFileOrFolder(const fs::file_status& status)
{
    return fs::is_regular_file(status) || fs::is_directory(status);
}

// The extension of a name: from its last '.', dot included; empty when there is none.
std::string NameExtension(const std::string& name)
{
    // "a.tar.gz" gives ".gz"; ".profile" gives the whole name, where fs::path::extension would
    // give nothing.
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Returns true when the last folder was made, false when it was there already. For "a/b/c" with
// only "a" present, it calls itself down to "a", then makes "a/b" and "a/b/c" on the way back.
bool CreateChain(const fs::path& path)
{
    std::error_code code;
    const fs::file_status status = fs::status(path, code);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) {
            return false;
        }
        throw fs::filesystem_error(kCreateFailed, path, std::make_error_code(std::errc::file_exists));
    }
    const fs::path parent = path.parent_path();
    // The parent of a root is the root itself; without the second test the recursion would not end
    // there.
    if (!parent.empty() && parent != path) {
        CreateChain(parent);
    }
    code.clear();
    fs::create_directory(path, code);
    if (code) {
        throw fs::filesystem_error(kCreateFailed, path, code);
    }
    return true;
}

[[noreturn]] void ThrowCopyFailed(const fs::path& from, const fs::path& to, const std::error_code& code)
{
    throw fs::filesystem_error(kCopyFailed, from, to, code);
}

void CopyFileNoOverwrite(const fs::path& from, const fs::path& to)
{
    std::error_code code;
    fs::copy_file(from, to, fs::copy_options::none, code);
    if (code) {
        ThrowCopyFailed(from, to, code);
    }
}

// One step of a copy. Inside a folder copy, files are copied and subfolders skipped.
void CopyEntry(const fs::path& from, const fs::path& to, bool insideFolderCopy)
{
    std::error_code fromCode;
    const fs::file_status fromStatus = fs::status(from, fromCode);
    if (!IsFileOrFolder(fromStatus)) {
        ThrowCopyFailed(from, to, CodeOr(fromCode, std::errc::invalid_argument));
    }
    std::error_code toCode;
    const fs::file_status toStatus = fs::status(to, toCode);
    if (fs::exists(toStatus)) {
        std::error_code sameCode;
        if (fs::equivalent(from, to, sameCode)) {
            ThrowCopyFailed(from, to, std::make_error_code(std::errc::file_exists));
        }
        if (!IsFileOrFolder(toStatus)) {
            ThrowCopyFailed(from, to, std::make_error_code(std::errc::invalid_argument));
        }
    } else if (toCode && toStatus.type() != fs::file_type::not_found) {
        // A missing target can set a code too, so only other errors end the copy here.
        ThrowCopyFailed(from, to, toCode);
    }

    if (fs::is_regular_file(fromStatus)) {
        if (!insideFolderCopy && fs::is_directory(toStatus)) {
            CopyFileNoOverwrite(from, to / from.filename());
        } else {
            CopyFileNoOverwrite(from, to);
        }
        return;
    }
    // From here on the source is a folder. This test comes before the skip below, so a subfolder
    // that meets a file of its own name still throws.
    if (fs::is_regular_file(toStatus)) {
        ThrowCopyFailed(from, to, std::make_error_code(std::errc::not_a_directory));
    }
    if (insideFolderCopy) {
        return;
    }
    if (!fs::exists(toStatus)) {
        // One level only: the destination's parent must exist already.
        std::error_code createCode;
        fs::create_directory(to, createCode);
        if (createCode) {
            ThrowCopyFailed(from, to, createCode);
        }
    }
    std::error_code listCode;
    fs::directory_iterator entry(from, listCode);
    for (; !listCode && entry != fs::directory_iterator(); entry.increment(listCode)) {
        CopyEntry(entry->path(), to / entry->path().filename(), true);
    }
    // A failed increment also turns the iterator into the end, so only the code tells a full
    // listing from a broken one.
    if (listCode) {
        ThrowCopyFailed(from, to, listCode);
    }
}

[[noreturn]] void ThrowRemoveFailed(const fs::path& top, const fs::path& entry, const std::error_code& code)
{
    if (entry == top) {
        throw fs::filesystem_error(kRemoveFailed, top, code);
    }
    throw fs::filesystem_error(kRemoveFailed, top, entry, code);
}

// Links are removed as links: a link to a folder never leads the removal outside the tree.
std::uint64_t RemoveTree(const fs::path& top, const fs::path& path)
{
    std::error_code code;
    const fs::file_status status = fs::symlink_status(path, code);
    // Tested before the code, which a missing path may set too: something already gone counts as
    // zero, not as a failure.
    if (status.type() == fs::file_type::not_found) {
        return 0;
    }
    if (code) {
        ThrowRemoveFailed(top, path, code);
    }
    std::uint64_t removed = 0;
    if (fs::is_directory(status)) {
        fs::directory_iterator entry(path, code);
        for (; !code && entry != fs::directory_iterator(); entry.increment(code)) {
            removed += RemoveTree(top, entry->path());
        }
        if (code) {
            ThrowRemoveFailed(top, path, code);
        }
    }
    // fs::remove deletes a folder only when it is empty, so the contents go first.
    fs::remove(path, code);
    if (code) {
        ThrowRemoveFailed(top, path, code);
    }
    // Folders are not counted: one holding two files and a subfolder with a third gives 3.
    return fs::is_directory(status) ? removed : removed + 1;
}

}  // namespace

// Keeps the last separator: "/opt/tool/bin/app" gives "/opt/tool/bin/". A failed lookup is printed
// and gives "./", the current folder, which need not be the program's.
std::string GetAppPath()
{
    std::string executable;
    try {
        executable = Platform::ExecutablePath();
    } catch (const std::exception&) {
        std::cout << Platform::ToConsoleEncoding(ConsoleText::kAppPathFailed) << std::flush;
        executable.clear();
    }
    const std::size_t separator = executable.find_last_of(Platform::PathSeparators());
    if (separator == std::string::npos) {
        return "./";
    }
    return executable.substr(0, separator + 1);
}

std::string GetCurDirectory()
{
    std::error_code code;
    const fs::path current = fs::current_path(code);
    if (code) {
        throw fs::filesystem_error(kCurrentPathFailed, code);
    }
    return current.string();
}

// Appends bare names, subfolders included, to what names already holds; a folder that is missing
// or fails midway ends the list without a sign.
void GetFiles(std::string folder, std::vector<std::string>& names)
{
    std::error_code code;
    fs::directory_iterator entry(ToPath(folder), code);
    for (; !code && entry != fs::directory_iterator(); entry.increment(code)) {
        names.push_back(entry->path().filename().string());
    }
}

// Searches subfolders too and appends paths that begin with the given folder. The extension needs
// its dot and the same case, as in ".jpg"; a folder that cannot be searched is passed over.
void GetAllFiles(std::string folder, std::string extension, std::vector<std::string>& paths)
{
    std::vector<Platform::DirectoryEntry> entries;
    if (!Platform::SearchDirectory(folder, entries)) {
        return;
    }
    for (const Platform::DirectoryEntry& entry : entries) {
        const std::string fullPath = folder + Platform::SearchSeparator() + entry.name;
        if (entry.isDirectory) {
            if (entry.name == "." || entry.name == "..") {
                continue;
            }
            // Folder links are not followed: a link back up the tree would make the search endless.
            std::error_code code;
            if (!fs::is_symlink(fullPath, code)) {
                GetAllFiles(fullPath, extension, paths);
            }
            continue;
        }
        if (NameExtension(entry.name) == extension) {
            paths.push_back(fullPath);
        }
    }
}

bool MakeDirectory(std::string path)
{
    if (path.empty()) {
        return false;
    }
    return CreateChain(ToPath(path));
}

void Copy(std::string from, std::string to) { CopyEntry(ToPath(from), ToPath(to), false); }

// Replaces an existing file, where Copy refuses; the destination must name a file, as a folder
// there is an error.
void CopyFileFS(std::string from, std::string to)
{
    const fs::path source = ToPath(from);
    const fs::path destination = ToPath(to);
    std::error_code code;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, code);
    if (code) {
        throw fs::filesystem_error(kCopyFileFailed, source, destination, code);
    }
}

bool FileExists(std::string path) { return Platform::PathExists(path); }

std::uint64_t Remove(std::string path)
{
    const fs::path top = ToPath(path);
    return RemoveTree(top, top);
}

}  // namespace FileSystem
