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

// Writes a .tgz that is small on disk and quick to make but lists far past what an archive
// may: "members" (`count` empty files of one name), "zeros" (one file of `size` zero bytes),
// "names" (`count` members whose names are `length` bytes long) or "name" (one member whose
// long name, of `length` bytes, tar reads whole before it lists it). The first two are one
// compressed piece written again and again (gzip reads the pieces as one stream), so that
// they are made at once however loaded the machine is.
inline void makeArchiveBomb(const std::string& path, const nlohmann::json& spec) {
    static constexpr const char* kBombMaker = R"(
import json, sys, tarfile, zlib
path, spec = sys.argv[1], json.loads(sys.argv[2])
def gz(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()
with open(path, 'wb') as out:
    kind = spec['kind']
    if kind == 'members':
        info = tarfile.TarInfo('m'); info.mode = 0o644
        header, step = info.tobuf(tarfile.USTAR_FORMAT), 10000
        piece = gz(header * step)
        for _ in range(spec['count'] // step): out.write(piece)
        out.write(gz(header * (spec['count'] % step) + bytes(1024)))
    elif kind == 'zeros':
        size, chunk = spec['size'], 64 << 20
        info = tarfile.TarInfo('zeros'); info.size = size
        out.write(gz(info.tobuf(tarfile.GNU_FORMAT)))
        piece = gz(bytes(chunk))
        for _ in range(size // chunk): out.write(piece)
        out.write(gz(bytes(size % chunk + (-size % 512) + 1024)))
    elif kind == 'names':
        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        for i in range(spec['count']):
            info = tarfile.TarInfo(('%d/' % i) + 'n' * spec['length'])
            out.write(c.compress(info.tobuf(tarfile.GNU_FORMAT)))
        out.write(c.compress(bytes(1024)) + c.flush())
    elif kind == 'name':
        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        size, chunk = spec['length'], b'n' * (1 << 20)
        info = tarfile.TarInfo('././@LongLink'); info.type = tarfile.GNUTYPE_LONGNAME
        info.size = size
        out.write(c.compress(info.tobuf(tarfile.GNU_FORMAT)))
        for _ in range(size // len(chunk)): out.write(c.compress(chunk))
        out.write(c.compress(chunk[:size % len(chunk)] + bytes(-size % 512)))
        out.write(c.compress(tarfile.TarInfo('n').tobuf(tarfile.GNU_FORMAT)))
        out.write(c.compress(bytes(1024)) + c.flush())
)";
    Process maker("/usr/bin/python3", {"-c", kBombMaker, path, spec.dump()});
    // That it ends at all.
    ASSERT_EQ(maker.wait(std::chrono::seconds(300)), 0) << maker.standardError();
}

}  // namespace gantrel::test
