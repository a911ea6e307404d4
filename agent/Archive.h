#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/ArchiveListing.h"

namespace gantrel {

// Unpacking what the agent downloaded (tar and zip archives): each archive is judged by
// its listing, member by member as the tool lists it, before anything is unpacked, then
// unpacked by the system's tool into a fresh private folder and only then moved into
// place. The archive is opened once, and every run of a tool reads that one open file:
// what is unpacked is what was listed, whatever is put at its path meanwhile. Every run of
// a tool ends by its deadline (ArchiveToolLimit), and what it was doing is then refused.
class Archive {
  public:
    Archive() = delete;

    // Unpacks a gzip-compressed tar archive into the folder, dropping `skip` leading
    // path parts. The archive is checked first (no absolute names, no "..", no link
    // that leads outside), unpacked into a fresh private folder and then moved into
    // place. False when the archive is refused or the tool fails; the folder is then
    // left as it was.
    static bool unTarFromPath(const std::string& path, const std::string& toPath, int64_t skip);
    // Unpacks a gzip-compressed tar archive (checked as above) as the whole new content of
    // the folder at folderPath: into a fresh private folder beside it (mode 0700), then
    // swapped in with renames, and the old content removed after. False when the archive
    // is refused or fails, or the swap fails; the folder is then left whole as it was.
    static bool unTarReplacingFolder(const std::string& path, const std::string& folderPath,
                                     int64_t skip);
    // Unpacks only the top folder `folder` of a gzip-compressed tar archive (checked as
    // above) and puts it in place of <toPath>/<folder>, whole: the old folder is gone
    // after, nothing else in toPath is touched and the rest of the archive is dropped.
    // `accept` first judges the unpacked folder, still in a private folder of its own.
    // False when the archive is refused or fails, holds no such folder, has a link that
    // leads out of it, or is not accepted; toPath is then left as it was.
    static bool unTarFolderFromPath(const std::string& path, const std::string& toPath,
                                    const std::string& folder,
                                    const std::function<bool(const std::string&)>& accept);
    // The same for a zip archive (existing files are replaced).
    static bool unZipFromPath(const std::string& path, const std::string& toPath);

    // The most the members of one archive may add up to, as its listing gives their sizes
    // (see ArchiveListing for this and the other bounds on a listing).
    static constexpr uint64_t kLargestUnpackedTotal = ArchiveListing::kLargestUnpackedTotal;

    // Why a tar archive must not be unpacked, judged from its whole listing: the output
    // of "tar -P --quoting-style=c --numeric-owner -tvzf -" in the C locale, unpacked with
    // `skip` leading path parts dropped. Absent when every member is safe and the listing
    // stays within the bounds of ArchiveListing. (The archive's own listing is judged as
    // the tool gives it, never held whole.)
    static std::optional<std::string> tarListingRefusal(std::string_view listing, int64_t skip);
};

}  // namespace gantrel
