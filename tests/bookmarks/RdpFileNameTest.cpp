#include <gtest/gtest.h>

#include <string>

#include "bookmarks/RdpFile.h"
#include "platform/Files.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using std::string;

string fileName(const string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A long bookmark name that is not ASCII triples when encoded; the file name must still be
// one the system takes, and two such names must not share a file.
TEST(RdpFileNameTest, ALongNameIsShortenedBetweenCharactersAndStaysDistinct) {
    string long1;
    for (int i = 0; i < 200; ++i) long1 += "\xc3\xa9";  // "é" 200 times
    const string long2 = long1 + "x";
    const string p1 = rdpFilePath(long1, "/tmp");
    const string p2 = rdpFilePath(long2, "/tmp");
    EXPECT_LE(fileName(p1).size(), 248u);
    EXPECT_LE(fileName(p2).size(), 248u);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(p1.rfind("/tmp/%C3%A9", 0), 0u);
    EXPECT_TRUE(p1.ends_with("-SecurcRDP.rdp"));
    // Cut between characters: the kept part ends with a whole "%C3%A9".
    const string stem =
        fileName(p1).substr(0, fileName(p1).size() - string("-SecurcRDP.rdp").size());
    const string kept = stem.substr(0, stem.rfind('-'));
    EXPECT_EQ(kept.size() % 6, 0u) << kept;
    EXPECT_EQ(stem.size() - kept.size(), 17u);  // "-" and 16 hex digits

    // Short names keep their plain form, and the files can be written.
    EXPECT_EQ(rdpFilePath(string("Desk 1"), "/tmp"), "/tmp/Desk%201-SecurcRDP.rdp");
    test::TempDir folder;
    EXPECT_TRUE(platform::files::replaceFile(rdpFilePath(long1, folder.path()), "x"));
}

}  // namespace
}  // namespace gantrel
