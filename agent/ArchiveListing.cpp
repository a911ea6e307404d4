#include "agent/ArchiveListing.h"

#include <algorithm>

#include "log/AgentLog.h"

namespace gantrel {

namespace {

// The parts of a path, each copied whole (a listing's names run to tens of kilobytes); each
// separator is looked for again only once passed.
std::vector<std::string> pathParts(std::string_view name, bool backslashSeparates = false) {
    std::vector<std::string> parts;
    size_t slash = name.find('/');
    size_t backslash = backslashSeparates ? name.find('\\') : std::string_view::npos;
    for (size_t start = 0; start < name.size();) {
        if (slash < start) slash = name.find('/', start);
        if (backslash < start) backslash = name.find('\\', start);
        const size_t end = std::min({slash, backslash, name.size()});
        if (end > start) parts.emplace_back(name.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A member's name as a refusal (a log line) shows it: the archive's, so escaped.
std::string named(std::string_view name) {
    return loggablePath(name);
}

// A name that stays inside the folder it is unpacked into: relative, without "..",
// and without control characters.
std::optional<std::string> unsafeNameOf(std::string_view name, bool backslashSeparates) {
    if (name.empty()) return "an empty name";
    if (name.front() == '/' || (backslashSeparates && name.front() == '\\'))
        return "an absolute name";
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "a control character in a name";
    for (const std::string& part : pathParts(name, backslashSeparates))
        if (part == "..") return "\"..\" in a name";
    return std::nullopt;
}

// The name as tar writes it with --strip-components; absent when nothing is left.
// tar counts a "." among the parts it drops ("./top/a" less one part is "top/a").
std::optional<std::vector<std::string>> strippedParts(std::string_view name, int64_t skip) {
    std::vector<std::string> parts = pathParts(name);
    if (skip > 0) {
        if (static_cast<int64_t>(parts.size()) <= skip) return std::nullopt;
        parts.erase(parts.begin(), parts.begin() + skip);
    }
    std::erase(parts, ".");
    return parts;
}

// The symbolic links an archive makes, by their place once unpacked (stripped parts):
// the target and the member's name as listed.
using ArchiveLinks = std::map<std::vector<std::string>, std::pair<std::string, std::string>>;

// The work that judging one listing's links may take, in path parts compared: far more
// than any real archive needs, and a bound on what a crafted one can make the agent do.
constexpr size_t kJudgingBudget = size_t{1} << 24;
// The longest link target the system makes.
constexpr size_t kMaxLinkTarget = 4095;

// Looks a path up among the archive's links, paying for it from the budget; false once
// the budget is spent (the caller then refuses).
bool findLink(const ArchiveLinks& links, const std::vector<std::string>& path, size_t& budget,
              ArchiveLinks::const_iterator& found) {
    const size_t cost = path.size() + 1;
    if (budget < cost) return false;
    budget -= cost;
    found = links.find(path);
    return true;
}

enum class Judgement { Inside, Outside, TooIntricate };

// Whether a path made by the archive (without its last part) passes through one of its links.
Judgement throughLink(const ArchiveLinks& links, const std::vector<std::string>& parts,
                      size_t& budget) {
    if (links.empty()) return Judgement::Inside;
    std::vector<std::string> prefix;
    ArchiveLinks::const_iterator found;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix.push_back(parts[i]);
        if (!findLink(links, prefix, budget, found)) return Judgement::TooIntricate;
        if (found != links.end()) return Judgement::Outside;
    }
    return Judgement::Inside;
}

// Follows a link's target from the folder `at`, step by step, through every link of the
// archive it meets on the way, as the system will once everything is unpacked. Outside
// when it climbs above the top, is absolute, or takes more steps through links than the
// system itself would (a loop).
Judgement resolvesInside(const ArchiveLinks& links, std::vector<std::string>& at,
                         std::string_view target, int& hops, size_t& budget) {
    constexpr int kMaxHops = 40;
    if (target.empty() || target.front() == '/') return Judgement::Outside;
    const std::vector<std::string> parts = pathParts(target);
    if (budget < parts.size()) return Judgement::TooIntricate;
    budget -= parts.size();
    ArchiveLinks::const_iterator found;
    for (const std::string& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (at.empty()) return Judgement::Outside;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        if (!findLink(links, at, budget, found)) return Judgement::TooIntricate;
        if (found == links.end()) continue;
        if (++hops > kMaxHops) return Judgement::Outside;
        at.pop_back();
        const Judgement next = resolvesInside(links, at, found->second.first, hops, budget);
        if (next != Judgement::Inside) return next;
    }
    return Judgement::Inside;
}

// The number the text's leading digits give, held at the largest when it is larger.
uint64_t leadingCount(std::string_view text) {
    uint64_t count = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        count = count > (UINT64_MAX - digit) / 10 ? UINT64_MAX : count * 10 + digit;
    }
    return count;
}

// One member of a tar listing made with --quoting-style=c and --numeric-owner.
struct TarMember {
    char type = '-';
    uint64_t size = 0;  // as listed: what unpacking it writes
    std::string name;
    std::optional<std::string> symlinkTarget;
    std::optional<std::string> hardlinkTarget;
};

// Reads a C-quoted text starting at the opening quote; advances pos past the closing one.
// What lies between escapes is copied a run at a time.
std::optional<std::string> unquote(std::string_view line, size_t& pos) {
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::string text;
    // The next quote and backslash, each looked for again only once passed.
    size_t quote = 0;
    size_t backslash = 0;
    for (++pos;;) {
        if (quote < pos) quote = line.find('"', pos);
        if (backslash < pos) backslash = line.find('\\', pos);
        const size_t stop = std::min(quote, backslash);
        if (stop == std::string_view::npos) return std::nullopt;
        text.append(line.substr(pos, stop - pos));
        pos = stop + 1;
        if (stop == quote) return text;
        if (pos >= line.size()) return std::nullopt;
        const char c = line[pos];
        if (c >= '0' && c <= '7') {
            int value = 0;
            for (int digits = 0;
                 digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7';
                 ++digits, ++pos)
                value = value * 8 + (line[pos] - '0');
            text.push_back(static_cast<char>(value));
            continue;
        }
        static const std::map<char, char> escapes{
            {'n', '\n'}, {'t', '\t'}, {'r', '\r'},  {'a', '\a'}, {'b', '\b'},
            {'f', '\f'}, {'v', '\v'}, {'\\', '\\'}, {'"', '"'},  {'?', '?'}};
        const auto known = escapes.find(c);
        if (known == escapes.end()) return std::nullopt;
        text.push_back(known->second);
        ++pos;
    }
}

std::optional<TarMember> parseListingLine(std::string_view line) {
    TarMember member;
    if (line.empty()) return std::nullopt;
    member.type = line.front();
    // The fields before the name (mode, numeric owner, size, date, time) hold no quote.
    size_t pos = line.find('"');
    if (pos == std::string_view::npos) return std::nullopt;
    // The third of them is the size; a device lists "major,minor" there instead.
    size_t field = 0;
    for (size_t at = 0; at < pos && field < 3;) {
        while (at < pos && line[at] == ' ') ++at;
        size_t end = at;
        while (end < pos && line[end] != ' ') ++end;
        if (end > at && ++field == 3) member.size = leadingCount(line.substr(at, end - at));
        at = end;
    }
    auto name = unquote(line, pos);
    if (!name) return std::nullopt;
    member.name = std::move(*name);
    const std::string_view rest = line.substr(pos);
    if (rest.empty()) return member;
    constexpr std::string_view symlink = " -> ";
    constexpr std::string_view hardlink = " link to ";
    size_t targetPos;
    if (rest.rfind(symlink, 0) == 0) {
        targetPos = pos + symlink.size();
    } else if (rest.rfind(hardlink, 0) == 0) {
        targetPos = pos + hardlink.size();
    } else {
        return std::nullopt;
    }
    auto target = unquote(line, targetPos);
    if (!target || targetPos != line.size()) return std::nullopt;
    if (rest.rfind(symlink, 0) == 0)
        member.symlinkTarget = std::move(*target);
    else
        member.hardlinkTarget = std::move(*target);
    return member;
}

constexpr const char* kTooIntricate = "links too intricate to judge";

}  // namespace

ArchiveListing::ArchiveListing(Kind kind, int64_t skip)
    : kind_(kind), skip_(skip), budget_(kJudgingBudget) {}

std::optional<std::string> ArchiveListing::take(std::string_view line) {
    if (refusal_) return refusal_;
    // The listing's own size and its member count are bounded before a line is read: a
    // small archive can list names of megabytes, or millions of empty members.
    listingBytes_ += line.size() + 1;
    if (line.size() > kMaxLineLength)
        refusal_ = "a member listed in more than " + std::to_string(kMaxLineLength) + " bytes";
    else if (listingBytes_ > kMaxListingBytes)
        refusal_ = "members listed in more than " + std::to_string(kMaxListingBytes) + " bytes";
    else if (!line.empty() && ++members_ > kMaxMembers)
        refusal_ = "more than " + std::to_string(kMaxMembers) + " members";
    else if (!line.empty())
        refusal_ = kind_ == Kind::Tar ? judgeTarMember(line) : judgeZipMember(line);
    return refusal_;
}

std::optional<std::string> ArchiveListing::judgeZipMember(std::string_view name) {
    if (auto why = unsafeNameOf(name, true)) return *why + " (" + named(name) + ")";
    return std::nullopt;
}

std::optional<std::string> ArchiveListing::judgeTarMember(std::string_view line) {
    // Each member is judged against the links the archive makes, not only by its own
    // name: a link can lead through another one, a hard link can copy a link to a place
    // where its target means something else, and a member can be written through a link.
    const auto member = parseListingLine(line);
    if (!member) return "a member the listing does not show plainly";
    const std::string& name = member->name;
    // A few kilobytes of gzip can list gigabytes of zeros: judged by what the listing says
    // unpacking writes, as soon as the sizes listed pass the bound.
    total_ = member->size > UINT64_MAX - total_ ? UINT64_MAX : total_ + member->size;
    if (total_ > kLargestUnpackedTotal)
        return "members of " + std::to_string(total_) + " bytes in all, more than the " +
               std::to_string(kLargestUnpackedTotal) + " an archive may unpack to";
    // Device nodes, FIFOs and the like have no place in what the agent unpacks.
    if (member->type != '-' && member->type != 'd' && member->type != 'l' && member->type != 'h')
        return "a member that is neither a file, a folder nor a link (" + named(name) + ")";
    if (auto why = unsafeNameOf(name, false)) return *why + " (" + named(name) + ")";
    if (member->hardlinkTarget) {
        if (auto why = unsafeNameOf(*member->hardlinkTarget, false))
            return "a hard link to " + *why + " (" + named(name) + ")";
    }
    const auto parts = strippedParts(name, skip_);
    if (!parts) return std::nullopt;  // dropped whole by the skip count
    if (parts->empty()) {
        if (member->type == 'd') return std::nullopt;  // the top folder itself
        return "a member in place of the top folder (" + named(name) + ")";
    }
    switch (throughLink(links_, *parts, budget_)) {
        case Judgement::Inside:
            break;
        case Judgement::Outside:
            return "a member inside a link (" + named(name) + ")";
        case Judgement::TooIntricate:
            return kTooIntricate;
    }
    // "c/." and "c/" reach an earlier link "c" through it instead of replacing it.
    const bool reachesThrough =
        name.back() == '/' || name == "." || std::string_view(name).ends_with("/.");
    if (reachesThrough && links_.count(*parts))
        return "a member inside a link (" + named(name) + ")";
    if (member->hardlinkTarget) {
        const auto target = strippedParts(*member->hardlinkTarget, skip_);
        if (!target || target->empty())
            return "a hard link to nothing unpacked (" + named(name) + ")";
        ArchiveLinks::const_iterator found;
        if (!findLink(links_, *target, budget_, found)) return kTooIntricate;
        const Judgement through = throughLink(links_, *target, budget_);
        if (through == Judgement::TooIntricate) return kTooIntricate;
        if (found != links_.end() || through == Judgement::Outside)
            return "a hard link to a link, or through one (" + named(name) + ")";
    }
    if (member->symlinkTarget) {
        const std::string& target = *member->symlinkTarget;
        if (target.size() > kMaxLinkTarget)
            return "a link longer than the system makes (" + named(name) + ")";
        // Links are held until the end; what one holds counts its texts and their keeping.
        constexpr size_t kKeeping = 160;  // a map node and the allocator's own share
        size_t cost = 2 * name.size() + target.size() + kKeeping;
        for (const std::string& part : *parts) cost += sizeof(std::string) + part.size();
        const auto [place, added] = links_.try_emplace(*parts);
        if (added) {
            heldLinkBytes_ += cost;
            if (heldLinkBytes_ > kMaxHeldLinkBytes) return "more links than can be judged";
        }
        place->second = {target, name};
    }
    return std::nullopt;
}

std::optional<std::string> ArchiveListing::finish() {
    if (refusal_) return refusal_;
    // Links are judged once all are known: a later link changes where an earlier one leads.
    for (const auto& [parts, link] : links_) {
        std::vector<std::string> at(parts.begin(), parts.end() - 1);
        int hops = 0;
        switch (resolvesInside(links_, at, link.first, hops, budget_)) {
            case Judgement::Inside:
                break;
            case Judgement::Outside:
                refusal_ = "a link that leads outside (" + link.second + " -> " + link.first + ")";
                return refusal_;
            case Judgement::TooIntricate:
                refusal_ = kTooIntricate;
                return refusal_;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ArchiveListing::tarRefusal(std::string_view listing, int64_t skip) {
    ArchiveListing judge(Kind::Tar, skip);
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        if (auto why = judge.take(listing.substr(start, end - start))) return why;
        start = end + 1;
    }
    return judge.finish();
}

std::optional<std::string> ArchiveListing::unsafeName(std::string_view name,
                                                      bool backslashSeparates) {
    return unsafeNameOf(name, backslashSeparates);
}

std::optional<uint64_t> ArchiveListing::zipTotal(std::string_view summary) {
    const size_t unit = summary.find(" bytes uncompressed");
    if (unit == std::string_view::npos) return std::nullopt;
    size_t digits = unit;
    while (digits > 0 && summary[digits - 1] >= '0' && summary[digits - 1] <= '9') --digits;
    if (digits == unit) return std::nullopt;
    return leadingCount(summary.substr(digits, unit - digits));
}

}  // namespace gantrel
