#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gantrel {

// Judges an archive's listing member by member, as its tool lists it, so that an archive
// is refused at the first member that passes a bound or is unsafe, before anything is
// unpacked and without the listing ever being held whole.
//
// A tar listing is the output of "tar -P --quoting-style=c --numeric-owner -tvzf -" (the
// archive on its standard input) in the C locale, unpacked with `skip` leading path parts
// dropped; a zip listing is the names "unzip -Z1" gives, one a line.
class ArchiveListing {
  public:
    enum class Kind { Tar, Zip };

    // The most the members of one archive may add up to, as its listing gives their sizes:
    // far above any package the appliance serves (a few hundred MiB), far below what would
    // fill a disk from a few kilobytes of compressed zeros.
    static constexpr uint64_t kLargestUnpackedTotal = uint64_t{2} << 30;  // 2 GiB
    // The most members an archive may hold: an EPC package or a client holds some thousands.
    static constexpr uint64_t kMaxMembers = 100000;
    // The most text its listing may take: some hundreds of bytes for each of those members.
    static constexpr uint64_t kMaxListingBytes = uint64_t{64} << 20;  // 64 MiB
    // The longest line of a listing: a name and a link target of the longest path the
    // system takes (4096 bytes each), every byte quoted as "\ooo", and the fields before.
    static constexpr size_t kMaxLineLength = 64 * 1024;
    // What the links an archive makes may take while they are held to be judged together:
    // tens of thousands of a library's links, where a client has some hundreds.
    static constexpr size_t kMaxHeldLinkBytes = size_t{16} << 20;  // 16 MiB

    ArchiveListing(Kind kind, int64_t skip);

    // Judges the next line; the reason the archive must not be unpacked, once there is one
    // (no further line is then judged).
    std::optional<std::string> take(std::string_view line);
    // Judges what can only be judged once every member is known (where links lead).
    std::optional<std::string> finish();

    // How much of the listing was judged: its members and its bytes (newlines included).
    uint64_t members() const { return members_; }
    uint64_t listingBytes() const { return listingBytes_; }

    // The whole listing of a tar archive judged at once.
    static std::optional<std::string> tarRefusal(std::string_view listing, int64_t skip);

    // Why a name would not stay inside the folder it is unpacked into (absolute, "..", a
    // control character), absent when it does.
    static std::optional<std::string> unsafeName(std::string_view name,
                                                 bool backslashSeparates = false);

    // The uncompressed total of a zip archive from the summary "unzip -Zt" gives
    // ("N files, X bytes uncompressed, ..."); absent when there is none.
    static std::optional<uint64_t> zipTotal(std::string_view summary);

  private:
    // The symbolic links an archive makes, by their place once unpacked (stripped parts):
    // the target and the member's name as listed.
    using Links = std::map<std::vector<std::string>, std::pair<std::string, std::string>>;

    std::optional<std::string> judgeTarMember(std::string_view line);
    std::optional<std::string> judgeZipMember(std::string_view line);

    Kind kind_;
    int64_t skip_;
    Links links_;
    size_t heldLinkBytes_ = 0;
    size_t budget_;
    uint64_t total_ = 0;
    uint64_t members_ = 0;
    uint64_t listingBytes_ = 0;
    std::optional<std::string> refusal_;
};

}  // namespace gantrel
