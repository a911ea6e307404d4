#include "bookmarks/ConnectionFile.h"

#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "transport/Helper.h"

namespace gantrel {

std::string connectionFilePath(std::string_view name, std::string_view suffix,
                               std::string_view folder) {
    std::string path(folder);
    path.push_back('/');
    path.append(formEncode(name));
    path.append(suffix);
    return path;
}

std::optional<std::string> writeConnectionFile(const std::string& path, std::string_view text) {
    errno = 0;
    if (platform::files::replaceFile(path, text)) return std::nullopt;
    const int failure = errno;
    return path + ": " + (failure != 0 ? std::strerror(failure) : "cannot be written");
}

}  // namespace gantrel
