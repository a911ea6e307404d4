#include "bookmarks/ConnectionFile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "transport/Helper.h"

namespace gantrel {

namespace {

// The longest file name the system takes (NAME_MAX, 255), less what the name of the
// temporary file written beside it first adds.
constexpr size_t kMaxFileName = 255 - platform::staging::kTemporaryNameExtra;

// The first 16 hex digits of the SHA-256 of the text.
std::string shortDigest(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        length = 0;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length && hex.size() < 16; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

// The encoded name, shortened when the file name would pass the system's limit (a name
// that is not ASCII grows threefold): its start, cut between two characters, then "-" and
// a digest of the whole name, so that two long names never share a file.
std::string fileNameStem(std::string_view name, size_t suffixSize) {
    const std::string encoded = formEncode(name);
    if (encoded.size() + suffixSize <= kMaxFileName) return encoded;
    const std::string digest = shortDigest(name);
    const size_t room = kMaxFileName - std::min(suffixSize, kMaxFileName / 2) - digest.size() - 1;
    // A UTF-8 continuation byte (%80 to %BF) belongs to the character before it.
    const auto continuation = [&](size_t at) {
        return encoded[at] == '%' && at + 2 < encoded.size() &&
               std::string_view("89AB").find(encoded[at + 1]) != std::string_view::npos;
    };
    size_t cut = 0;
    for (size_t at = 0; at <= room && at < encoded.size(); at += encoded[at] == '%' ? 3 : 1)
        if (!continuation(at)) cut = at;
    return encoded.substr(0, cut) + "-" + digest;
}

}  // namespace

std::string connectionFilePath(std::string_view name, std::string_view suffix,
                               std::string_view folder) {
    std::string path(folder);
    path.push_back('/');
    path.append(fileNameStem(name, suffix.size()));
    path.append(suffix);
    return path;
}

namespace {

std::string failureText(const std::string& path, int failure) {
    return path + ": " + (failure != 0 ? std::strerror(failure) : "cannot be written");
}

}  // namespace

std::optional<std::string> writeConnectionFile(const std::string& path, std::string_view text) {
    errno = 0;
    if (platform::files::replaceFile(path, text)) return std::nullopt;
    return failureText(path, errno);
}

std::optional<std::string> writeConnectionFile(
    const std::string& path, const std::function<bool(const TextSink&)>& produce) {
    errno = 0;
    platform::files::FileReplacement file(path);
    if (file.ok() && produce([&](std::string_view piece) { return file.write(piece); }) &&
        file.commit())
        return std::nullopt;
    return failureText(path, errno);
}

}  // namespace gantrel
