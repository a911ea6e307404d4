/*
 * Checks SystemInformation, which reads its facts from below a root folder given to its
 * constructor. Each test builds a fake tree of os-release and DMI files in a temporary folder. The
 * kernel release and host name come from the running machine, so the expected values are read here
 * with uname and gethostname.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "agent/SystemInformation.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

// If uname fails, the zero-initialised struct leaves the release empty.
std::string kernelRelease() {
    utsname name{};
    ::uname(&name);
    return name.release;
}

// The OS version is PRETTY_NAME followed by the kernel release in parentheses. Serial, UUID and
// model lose their trailing newline and surrounding blanks.
TEST(SystemInformation, FactsFromTheFilesOfTheSystem) {
    test::TempDir root;
    test::writeFile(root / "etc/os-release",
                    "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    test::writeFile(root / "sys/class/dmi/id/product_serial", "SER-123\n");
    test::writeFile(root / "sys/class/dmi/id/product_uuid",
                    "4c4c4544-0042-3510-8051-b3c04f4b4d32\n");
    test::writeFile(root / "sys/class/dmi/id/product_name", "  ThinkPad X1  \n");
    const SystemInformation facts(root.path());
    EXPECT_EQ(facts.sysOSVersion(), "Debian GNU/Linux 12 (bookworm) (" + kernelRelease() + ")");
    EXPECT_EQ(facts.sysSerialNumber(), "SER-123");
    EXPECT_EQ(facts.sysUUID(), "4c4c4544-0042-3510-8051-b3c04f4b4d32");
    EXPECT_EQ(facts.sysModelID(), "ThinkPad X1");
    // Passing one byte less than the buffer size keeps a terminating zero even if the name is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(facts.sysComputerName(), std::string(host));
}

// Without PRETTY_NAME, NAME and VERSION_ID are joined with a blank, and single quotes are removed.
// os-release is read from usr/lib when etc has none. A serial that is only a newline counts as
// absent.
TEST(SystemInformation, FactsThatCannotBeReadAreAbsent) {
    test::TempDir root;
    // Firmware tables missing, an empty serial, os-release only in its fallback place
    // and without PRETTY_NAME.
    test::writeFile(root / "sys/class/dmi/id/product_serial", "\n");
    test::writeFile(root / "usr/lib/os-release", "NAME='Fedora Linux'\nVERSION_ID=40\n");
    SystemInformation facts(root.path());
    EXPECT_FALSE(facts.sysSerialNumber());
    EXPECT_FALSE(facts.sysUUID());
    EXPECT_FALSE(facts.sysModelID());
    EXPECT_EQ(facts.sysOSVersion(), "Fedora Linux 40 (" + kernelRelease() + ")");
    EXPECT_TRUE(facts.sysComputerName());

    test::TempDir empty;
    // A root with no os-release at all gives no OS version.
    EXPECT_FALSE(SystemInformation(empty.path()).sysOSVersion());
    // A control entry that cannot be read returns the fallback given, including nullopt. The test
    // expects hw.model to fall back here, while hw.ncpu yields at least 1.
    EXPECT_EQ(facts.strControlEntry("hw.model", "fallback"), "fallback");
    EXPECT_EQ(facts.strControlEntry("no.such.value", std::nullopt), std::nullopt);
    EXPECT_EQ(facts.numControlEntry("no.such.value", 7u), 7u);
    EXPECT_GE(facts.numControlEntry("hw.ncpu", 0), 1u);
}

}  // namespace
}  // namespace gantrel
