// The ICA file the appliance serves for a Citrix bookmark, rewritten so that the Citrix
// client connects to the agent's loopback listeners. Whatever the file holds, the written
// file keeps the appliance's other lines as they were, in their order, and every address
// line in it names a listener, never a server of the appliance's choosing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bookmarks/CitrixBookmarkTask.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Files.h"
#include "transport/Helper.h"

using namespace gantrel;

namespace {

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, feed - start));
        start = feed + 1;
    }
}

bool isAddressLine(std::string_view line) {
    return line.starts_with("Address=") || line.starts_with("CGPAddress=");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body = fuzz::asText(data, size);
    // The bookmark takes only a file that is UTF-8.
    if (!isValidUtf8(body)) return 0;
    const std::vector<std::string> lines = linesOf(body);

    auto task = std::make_shared<CitrixBookmarkTask>(nullptr);
    task->setIcaFileFolder(fuzz::scratchFolder());
    task->setIcaToken("token");
    const auto path = task->generateICAFile(IcaFileLines(std::string(body)));
    FUZZ_CHECK(path && path->starts_with(fuzz::scratchFolder() + "/"));
    const auto written = platform::files::readWholeFile(*path);
    FUZZ_CHECK(written && (written->empty() || written->back() == '\n'));

    // The written lines are the file's lines in order, each address line either replaced
    // by its listener's or left out, every other line kept as it was.
    std::vector<std::string> out = linesOf(*written);
    out.pop_back();  // after the last line feed
    size_t next = 0;
    for (const std::string& line : out) {
        while (true) {
            FUZZ_CHECK(next < lines.size());
            const std::string& in = lines[next++];
            if (!isAddressLine(in)) {
                FUZZ_CHECK(in == line);
                break;
            }
            const std::string listener = in.starts_with("Address=") ? "Address=:" : "CGPAddress=:";
            if (line == listener) break;
        }
    }
    for (; next < lines.size(); ++next) FUZZ_CHECK(isAddressLine(lines[next]));
    return 0;
}
