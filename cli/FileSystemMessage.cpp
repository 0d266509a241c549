/*
 * Turns a filesystem_error into one sentence for the user: the operation, its paths and the cause.
 * The error's text is first stripped to the part naming the operation, which is looked up in an
 * ordered table of keys; the paths come from the error object, not from the text. The cause is the
 * system's message, unless a plain file standing where a folder is needed explains the failure
 * better.
 */
#include "FileSystemMessage.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "ToolText.h"

namespace Tool {
namespace {

namespace fs = std::filesystem;

struct SOperation {
    std::vector<const char*> keys;  // any of these in the error's text names the operation
    const char* onePath;            // the sentence's start for the first path
    const char* secondPath;         // joins the second path, when there is one
};

// Checked in order: "copy_file" before "copy", "file size" before "status".
const SOperation kOperations[] = {
    {{"create_director", "create director"}, ConsoleText::kToolCannotCreateFolder, ConsoleText::kToolPathAnd},
    {{"copy_file", "copy file"}, ConsoleText::kToolCannotCopyFile, ConsoleText::kToolPathTo},
    {{"copy"}, ConsoleText::kToolCannotCopy, ConsoleText::kToolPathTo},
    {{"rename"}, ConsoleText::kToolCannotMove, ConsoleText::kToolPathTo},
    {{"remove"}, ConsoleText::kToolCannotRemove, ConsoleText::kToolPathAt},
    {{"directory iterator", "directory_iterator"}, ConsoleText::kToolCannotList, ConsoleText::kToolPathAnd},
    {{"current_path", "current path", "current working directory"},
     ConsoleText::kToolCannotFindCurrentFolder,
     ConsoleText::kToolPathAnd},
    {{"file size", "file_size", "resize"}, ConsoleText::kToolCannotSize, ConsoleText::kToolPathAnd},
    {{"canonical", "absolute"}, ConsoleText::kToolCannotResolve, ConsoleText::kToolPathAnd},
    {{"permissions"}, ConsoleText::kToolCannotSetPermissions, ConsoleText::kToolPathAnd},
    {{"status", "exists"}, ConsoleText::kToolCannotLookAt, ConsoleText::kToolPathAnd},
};

// The text the error was raised with: libstdc++'s what() is "filesystem error: " + that + ": " +
// the code's message + " [path1] [path2]".
std::string RaisedText(const fs::filesystem_error& error)
{
    // For "filesystem error: cannot copy file: Permission denied [/a] [/b]" this leaves "cannot
    // copy file". Cutting the paths off matters, since a folder named "rename" or "status" would
    // otherwise match a key of the table. Text without the prefix or the cause is kept as it is.
    std::string text = error.what();
    const std::string prefix = "filesystem error: ";
    if (text.compare(0, prefix.size(), prefix) == 0) {
        text.erase(0, prefix.size());
    }
    const std::string cause = ": " + error.code().message();
    const std::size_t end = text.find(cause);
    if (error.code() && end != std::string::npos) {
        text.erase(end);
    }
    return text;
}

std::string Lower(std::string text)
{
    // The cause follows a colon inside a sentence, so "Permission denied" becomes "permission
    // denied". The unsigned char parameter is needed because tolower is undefined for negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The nearest part of the path, itself included, that exists and is no folder.
fs::path FileInTheWay(const fs::path& path)
{
    // Walks upwards: with /out a plain file, /out/a/b and /out/a do not exist, and /out is
    // returned. The first existing part decides; if it is a folder, nothing is in the way and the
    // result is empty.
    for (fs::path part = path; !part.empty(); part = part.parent_path()) {
        std::error_code code;
        const fs::file_status status = fs::status(part, code);
        if (fs::exists(status)) {
            return fs::is_directory(status) ? fs::path() : part;
        }
        // The root is its own parent, so without this test a path with no existing part would loop
        // for ever. A relative path ends by running out of parts instead.
        if (part == part.parent_path()) {
            break;
        }
    }
    return {};
}

std::string Cause(const fs::filesystem_error& error)
{
    const std::error_code code = error.code();
    // These two codes are the ones a file in a folder's place gives. If the walk finds no such
    // file, the system's message is used after all.
    if (code == std::errc::not_a_directory || code == std::errc::file_exists) {
        const fs::path file = FileInTheWay(error.path1());
        if (!file.empty()) {
            return file.string() + ConsoleText::kToolIsAFileNotAFolder;
        }
    }
    return Lower(code.message());
}

// The operation, with its paths.
std::string WhatFailed(const fs::filesystem_error& error)
{
    const std::string raised = RaisedText(error);
    const SOperation* operation = nullptr;
    for (const SOperation& candidate : kOperations) {
        for (const char* key : candidate.keys) {
            // The null test keeps the earliest matching row, as the loops run on after a match:
            // "cannot copy_file" also contains "copy", but the row for files stays chosen.
            if (operation == nullptr && raised.find(key) != std::string::npos) {
                operation = &candidate;
            }
        }
    }
    std::string sentence;
    const char* joiner = ConsoleText::kToolPathAnd;
    if (operation != nullptr) {
        sentence = operation->onePath;
        joiner = operation->secondPath;
    } else if (raised.compare(0, 7, "cannot ") == 0) {
        // Already a sentence of its own (Vantrel's texts are).
        sentence = raised;
        // No table row matched, so the raised text itself opens the sentence, and the two paths
        // are joined to it as a source and a destination.
        joiner = ConsoleText::kToolPathTo;
        if (!error.path1().empty()) {
            sentence += ConsoleText::kToolPathFrom;
        }
    } else {
        sentence = ConsoleText::kToolCannotUse;
    }
    // Either path may be empty, as the error can be raised with none, one or two of them.
    if (!error.path1().empty()) {
        sentence += ' ' + error.path1().string();
    }
    if (!error.path2().empty()) {
        sentence += joiner + error.path2().string();
    }
    return sentence;
}

}  // namespace

std::string FileSystemErrorSentence(const fs::filesystem_error& error)
{
    std::string sentence = WhatFailed(error);
    // An error without a code has no cause to tell, and its message would read as success.
    if (error.code()) {
        sentence += ": " + Cause(error);
    }
    return sentence;
}

}  // namespace Tool
