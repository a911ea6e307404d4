#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// Whole files read and written in one piece. Nothing throws or logs; on a failure errno
// holds the system's reason.
namespace gantrel::platform::files {

// Which step of a read failed.
enum class ReadFailure { None, Open, Read, TooLarge, NotRegular };

// The file's bytes; absent when it cannot be opened or read, or holds more than `limit`
// bytes (then `failure`, when given, says which).
std::optional<std::string> readWholeFile(const std::string& path,
                                         size_t limit = std::numeric_limits<size_t>::max(),
                                         ReadFailure* failure = nullptr);

// The same for a file that must be a plain file of its own: a link in its place is not
// followed, and anything that is not a regular file (a FIFO, a device, a folder) fails at
// once with NotRegular, never holding the reader until a writer comes.
std::optional<std::string> readRegularFile(const std::string& path,
                                           size_t limit = std::numeric_limits<size_t>::max(),
                                           ReadFailure* failure = nullptr);

// A new file beside `path` holding the bytes, readable and writable by the user alone
// (mode 0600, close-on-exec) and flushed to the disk; its name, or absent when it could
// not be written whole (nothing is left behind then).
std::optional<std::string> writeTemporaryBeside(const std::string& path, std::string_view bytes);

// Replaces the file in one step through such a temporary file and a rename: a reader
// meets the old content or the new one whole, and a write that fails (a full disk) leaves
// the old file as it was.
bool replaceFile(const std::string& path, std::string_view bytes);

}  // namespace gantrel::platform::files
