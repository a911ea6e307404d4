#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// Writes a .tgz (or, for a path ending in ".zip", a zip file) of the entries in spec, made
// by Python's tarfile and zipfile so that hostile archives can be built too. An entry is
// {"name", "type": "file" (the default) | "dir" | "symlink" | "hardlink" | "fifo" |
// "chardev", "data", "mode", "target" (of a link)}.
inline void makeArchive(const std::string& path, const nlohmann::json& spec) {
    static constexpr const char* kArchiveMaker = R"(
import io, json, sys, tarfile, zipfile
path, spec = sys.argv[1], json.loads(sys.argv[2])
if path.endswith('.zip'):
    with zipfile.ZipFile(path, 'w') as z:
        for e in spec:
            info = zipfile.ZipInfo(e['name'])
            if e.get('type') == 'symlink':
                info.external_attr = 0o120777 << 16
                z.writestr(info, e['target'])
            else:
                info.external_attr = (0o100000 | e.get('mode', 0o644)) << 16
                z.writestr(info, e.get('data', ''))
else:
    with tarfile.open(path, 'w:gz') as t:
        for e in spec:
            info = tarfile.TarInfo(e['name']); kind = e.get('type', 'file')
            info.mode = e.get('mode', 0o755 if kind == 'dir' else 0o644)
            if kind == 'dir':
                info.type = tarfile.DIRTYPE; t.addfile(info)
            elif kind == 'symlink':
                info.type = tarfile.SYMTYPE; info.linkname = e['target']; t.addfile(info)
            elif kind == 'hardlink':
                info.type = tarfile.LNKTYPE; info.linkname = e['target']; t.addfile(info)
            elif kind == 'fifo':
                info.type = tarfile.FIFOTYPE; t.addfile(info)
            elif kind == 'chardev':
                info.type = tarfile.CHRTYPE; info.devmajor = 1; info.devminor = 3; t.addfile(info)
            else:
                data = e.get('data', '').encode(); info.size = len(data)
                t.addfile(info, io.BytesIO(data))
)";
    Process maker("/usr/bin/python3", {"-c", kArchiveMaker, path, spec.dump()});
    ASSERT_EQ(maker.wait(std::chrono::seconds(30)), 0) << maker.standardError();
}

}  // namespace gantrel::test
