// The listing check of the safe unpacking: a tar archive's listing ("tar -tv" with C
// quoting and numeric owners) judged before anything is unpacked.
//
// Two runs per input: the input itself as a listing (any text, with a skip count from its
// first byte), and an archive built from the input, whose listing the check judges and a
// model unpacks. The model makes each member the plain way, with no protection of tar's
// own: folders on the way are made, links on the way are followed, a member replaces
// what stood at its place, a hard link to a link is a second link with the same target.
// When the check accepts an archive, the model must never have written outside the
// folder, made anything but files, folders and links, or left a link that leads outside.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/Archive.h"
#include "fuzz/FuzzSupport.h"

using namespace gantrel;

namespace {

struct Node {
    enum class Kind { Folder, File, Link } kind;
    std::map<std::string, std::shared_ptr<Node>> children;  // folders
    std::string target;                                     // links
};

std::shared_ptr<Node> make(Node::Kind kind, std::string target = {}) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->target = std::move(target);
    return node;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// What unpacking an archive the plain way did.
enum class Outcome { Inside, Outside, Forbidden };

class Model {
  public:
    Model() : root_(make(Node::Kind::Folder)) {}

    // One member, its name and link target as listed; hard link targets are names of
    // members and lose `skip` leading parts as names do.
    void unpack(char type, const std::string& name, const std::string& target, size_t skip) {
        if (outcome_ != Outcome::Inside) return;
        if (type != '-' && type != 'd' && type != 'l' && type != 'h') {
            outcome_ = Outcome::Forbidden;
            return;
        }
        if (!name.empty() && name.front() == '/') {
            outcome_ = Outcome::Outside;
            return;
        }
        std::vector<std::string> parts = split(name);
        if (parts.size() <= skip) return;  // dropped whole
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(skip));
        const std::string last = parts.back();
        parts.pop_back();

        Stack at{root_.get()};
        int hops = 0;
        const Walk folder = walk(at, parts, true, hops, true);
        if (folder.result == Result::Outside) {
            outcome_ = Outcome::Outside;
            return;
        }
        if (folder.result != Result::Found || folder.node->kind != Node::Kind::Folder) return;
        if (last == "." || last == "..") {
            // Names the folder itself or the one above it: nothing is made there, but a
            // name that reaches above the top is outside all the same.
            if (last == ".." && at.size() == 1) outcome_ = Outcome::Outside;
            return;
        }
        Node& parent = *folder.node;

        std::shared_ptr<Node> made;
        if (type == 'd') {
            const auto existing = parent.children.find(last);
            if (existing != parent.children.end() && existing->second->kind == Node::Kind::Folder)
                return;
            made = make(Node::Kind::Folder);
        } else if (type == '-') {
            made = make(Node::Kind::File);
        } else if (type == 'l') {
            made = make(Node::Kind::Link, target);
        } else {
            if (!target.empty() && target.front() == '/') {
                outcome_ = Outcome::Outside;
                return;
            }
            std::vector<std::string> targetParts = split(target);
            if (targetParts.size() <= skip) return;
            targetParts.erase(targetParts.begin(),
                              targetParts.begin() + static_cast<std::ptrdiff_t>(skip));
            Stack from{root_.get()};
            int targetHops = 0;
            const Walk found = walk(from, targetParts, false, targetHops);
            if (found.result == Result::Outside) {
                outcome_ = Outcome::Outside;
                return;
            }
            if (found.result != Result::Found) return;
            if (found.node->kind == Node::Kind::Folder) return;  // no hard link to a folder
            made = found.node->kind == Node::Kind::Link ? make(Node::Kind::Link, found.node->target)
                                                        : found.shared;
        }
        const auto existing = parent.children.find(last);
        if (existing != parent.children.end() && existing->second->kind == Node::Kind::Folder &&
            !existing->second->children.empty() && made->kind != Node::Kind::Folder)
            return;  // a folder that holds anything is not replaced
        parent.children[last] = made;
    }

    // After the last member: every link must lead inside.
    Outcome finish() {
        if (outcome_ == Outcome::Inside) {
            Stack at{root_.get()};
            checkLinks(at);
        }
        return outcome_;
    }

  private:
    using Stack = std::vector<Node*>;  // the folders from the top down to the current one
    enum class Result { Found, Missing, Failed, Outside };
    struct Walk {
        Result result;
        Node* node = nullptr;
        std::shared_ptr<Node> shared;
    };

    // Walks the parts from the folder at the end of `at`, which follows the walk. Folders
    // missing on the way are made when `makeFolders` (as tar does for a member's folders);
    // links on the way are followed, the last part's only when `followLast`.
    Walk walk(Stack& at, const std::vector<std::string>& parts, bool makeFolders, int& hops,
              bool followLast = false) {
        Walk here{Result::Found, at.back(), nullptr};
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            const bool last = i + 1 == parts.size();
            Node* folder = at.back();
            if (part == ".") {
                here = {Result::Found, folder, nullptr};
                continue;
            }
            if (part == "..") {
                if (at.size() == 1) return {Result::Outside};
                at.pop_back();
                here = {Result::Found, at.back(), nullptr};
                continue;
            }
            auto child = folder->children.find(part);
            if (child == folder->children.end()) {
                if (!makeFolders) return {last ? Result::Missing : Result::Failed};
                child = folder->children.emplace(part, make(Node::Kind::Folder)).first;
            }
            const std::shared_ptr<Node> node = child->second;
            if (node->kind == Node::Kind::Link && (!last || followLast)) {
                if (++hops > 40) return {Result::Failed};
                if (!node->target.empty() && node->target.front() == '/') return {Result::Outside};
                const Walk through = walk(at, split(node->target), false, hops, true);
                if (through.result != Result::Found) return through;
                here = through;
                if (!last && here.node->kind != Node::Kind::Folder) return {Result::Failed};
                continue;
            }
            if (node->kind == Node::Kind::Folder)
                at.push_back(node.get());
            else if (!last)
                return {Result::Failed};
            here = {Result::Found, node.get(), node};
        }
        return here;
    }

    void checkLinks(Stack& at) {
        for (const auto& [name, node] : at.back()->children) {
            if (outcome_ != Outcome::Inside) return;
            if (node->kind == Node::Kind::Folder) {
                at.push_back(node.get());
                checkLinks(at);
                at.pop_back();
            } else if (node->kind == Node::Kind::Link) {
                if (!node->target.empty() && node->target.front() == '/') {
                    outcome_ = Outcome::Outside;
                    return;
                }
                Stack from = at;
                int hops = 0;
                if (walk(from, split(node->target), false, hops, true).result == Result::Outside)
                    outcome_ = Outcome::Outside;
            }
        }
    }

    std::shared_ptr<Node> root_;
    Outcome outcome_ = Outcome::Inside;
};

// A name as "tar --quoting-style=c" shows it.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string path(FuzzedDataProvider& input) {
    static const char* const kParts[] = {"a", "b", "c", "top", ".", "..", "", "x y"};
    std::string text = input.ConsumeBool() && input.ConsumeBool() ? "/" : "";
    const size_t count = input.ConsumeIntegralInRange<size_t>(1, 4);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += "/";
        text += kParts[input.ConsumeIntegralInRange<size_t>(0, 7)];
    }
    return text;
}

void checkAgainstModel(FuzzedDataProvider& input) {
    const size_t skip = input.ConsumeIntegralInRange<size_t>(0, 1);
    std::string listing;
    Model model;
    const size_t members = input.ConsumeIntegralInRange<size_t>(1, 8);
    for (size_t m = 0; m < members && input.remaining_bytes() > 0; ++m) {
        static const char kTypes[] = {'-', 'd', 'l', 'h', '-', 'l', 'c', 'p'};
        const char type = kTypes[input.ConsumeIntegralInRange<size_t>(0, 7)];
        const std::string name = path(input);
        const std::string target = (type == 'l' || type == 'h') ? path(input) : "";
        static const char* const kModes[] = {"rwxr-xr-x", "rwsr-sr-x", "rw-rw-rw-"};
        listing += std::string(1, type) + kModes[input.ConsumeIntegralInRange<size_t>(0, 2)] +
                   " 0/0           0 2024-01-01 00:00 " + quoted(name);
        if (type == 'l') listing += " -> " + quoted(target);
        if (type == 'h') listing += " link to " + quoted(target);
        listing += "\n";
        model.unpack(type, name, target, skip);
    }
    const auto refusal = Archive::tarListingRefusal(listing, static_cast<int64_t>(skip));
    if (!refusal) {
        const Outcome outcome = model.finish();
        if (outcome != Outcome::Inside)
            ::dprintf(fuzz::kReportFd, "accepted, skip %zu:\n%s", skip, listing.c_str());
        FUZZ_CHECK(outcome == Outcome::Inside);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0) {
        (void)Archive::tarListingRefusal(fuzz::asText(data + 1, size - 1), data[0] % 3);
    }
    FuzzedDataProvider input(data, size);
    checkAgainstModel(input);
    return 0;
}
