#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "epc/library/EpcEvaluator.h"
#include "epc/library/PolicyFields.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using epclib::EpcEvaluator;
using epclib::SystemProbe;
using std::string;

// A computer in a folder: /proc, /sys, /etc, the package database and the ClamAV
// signatures of a machine with ClamAV and ufw, joined to a Kerberos realm.
class EpcLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        put("proc/100/comm", "clamonacc\n");
        put("proc/100/cmdline", string("/usr/sbin/clamonacc\0--fdpass\0", 29));
        put("proc/200/comm", "kworker/0:1\n");
        put("proc/200/cmdline", "");
        put("proc/201/comm", "python3\n");
        put("proc/201/cmdline", string("/usr/bin/ticket-helper\0-x\0", 26));
        put("proc/self", "not a process folder");
        put("proc/sys/kernel/hostname", "desk\n");
        put("proc/sys/kernel/domainname", "(none)\n");
        put("etc/hosts", "127.0.0.1 localhost\n10.0.0.5 desk.corp.example.com desk\n");
        put("etc/krb5.conf", "[libdefaults]\n  default_realm = CORP.EXAMPLE.COM\n");
        put("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12.5\"\n");
        put("etc/ufw/ufw.conf", "# firewall\nENABLED=yes\nLOGLEVEL=low\n");
        put("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8051-B4C04F4A3532\n");
        put("var/lib/dpkg/status",
            "Package: clamav\nStatus: install ok installed\nVersion: 1.0.7+dfsg-1~deb12u1\n\n"
            "Package: ufw\nStatus: install ok installed\nVersion: 0.36.2-1\n\n"
            "Package: firewalld\nStatus: deinstall ok config-files\nVersion: 1.3.0-1\n");
        put("var/lib/clamav/daily.cld", "ClamAV-VDB");
        ageFile("var/lib/clamav/daily.cld", 2 * 86400 + 600);
        put("files/data.bin", "abc");
        ageFile("files/data.bin", 3 * 86400);
        fs::create_directories(root_ / "files/folder");
        fs::copy_file(test::applianceCertificate().caFile, root_ / "etc/ca-bundle.pem");
    }

    SystemProbe::Roots roots() const {
        SystemProbe::Roots r;
        r.proc = root_ / "proc";
        r.sys = root_ / "sys";
        r.etc = root_ / "etc";
        r.dpkgStatus = root_ / "var/lib/dpkg/status";
        r.clamavDatabase = root_ / "var/lib/clamav";
        r.commandFolders = {root_ / "usr/bin"};
        r.certificateStores = {root_ / "etc/ca-bundle.pem", root_ / "no-such-folder"};
        r.home = root_ / "home";
        return r;
    }
    bool holds(const string& policy) const {
        return EpcEvaluator(SystemProbe(roots())).evaluate(policy);
    }
    void put(const string& path, const string& content) {
        fs::create_directories(fs::path(root_ / path).parent_path());
        test::writeFile(root_ / path, content);
    }
    void ageFile(const string& path, time_t seconds) {
        const time_t then = std::time(nullptr) - seconds;
        const utimbuf times{then, then};
        ASSERT_EQ(::utime((root_ / path).c_str(), &times), 0);
    }
    string at(const string& path) const { return root_ / path; }

    test::TempDir root_;
};

TEST_F(EpcLibrary, EachKindIsJudgedOnTheComputer) {
    const string file = at("files/data.bin");
    // SHA-256, SHA-1 and MD5 of "abc".
    const string sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const struct {
        string policy;
        bool holds;
    } cases[] = {
        {"PROCESS,p1,clamonacc", true},
        {"process,p1,ClamOnAcc", true},
        {"PROCESS,p1,ticket-helper", true},  // by its first argument
        {"PROCESS,p1,firefox", false},
        {"PROCESS,p1,", false},
        {"FILE,f1," + file, true},
        {"FILE,f1," + at("files/missing"), false},
        {"FILE,f1," + at("files/folder"), false},
        {"FILE,f1,files/data.bin", false},  // relative: not a path of this computer
        {"FILE,f1," + file + ",=,3", true},
        {"FILE,f1," + file + ",>,3", false},
        {"FILE,f1," + file + ",<=,2", false},
        {"FILE,f1," + file + ",~,3", false},  // no such comparison
        {"FILE,f1," + file + ",>,", false},
        {"FILE,f1," + file + ",,,>,2,d", true},
        {"FILE,f1," + file + ",,,<,2,d", false},
        {"FILE,f1," + file + ",,,<,100,h", true},
        {"FILE,f1," + file + ",,,<,2,weeks", false},
        {"FILE,f1," + file + ",,,<,1000000000000000,d", true},  // beyond any age
        {"FILE,f1," + file + ",,,>,-200000000000000000,m", true},
        {"FILE,f1," + file + ",,,,,," + sha256, true},
        {"FILE,f1," + file + ",,,,,,a9993e364706816aba3e25717850c26c9cd0d89d", true},
        {"FILE,f1," + file + ",,,,,,900150983cd24fb0d6963f7d28e17f72", true},
        {"FILE,f1," + file + ",,,,,,900150983cd24fb0d6963f7d28e17f73", false},
        {"FILE,f1," + file + ",,,,,,WINDOWS_CATALOG", false},
        {"FILE,f1," + file + ",=,3,>,1,d," + sha256, true},
        {"DIRECTORY,d1," + at("files/folder"), true},
        {"DIRECTORY,d1," + file, false},
        {"OSVERSION,o1,>=,12", true},
        {"OSVERSION,o1,>,12.4", true},
        {"OSVERSION,o1,<,12.10", true},  // 12.5 before 12.10
        {"OSVERSION,o1,=,12.5", true},
        {"OSVERSION,o1,>=,13", false},
        {"OSVERSION,o1,,12", false},
        {"USERDOMAIN,u1,corp.example.com", true},
        {"USERDOMAIN,u1,CORP.EXAMPLE.COM.", true},
        {"USERDOMAIN,u1,other.example.com", false},
        {"USERDOMAIN,u1,(none)", false},
        {"EQUIPMENTID,e1,4c4c4544-0042-3510-8051-b4c04f4a3532", true},
        {"EQUIPMENTID,e1,OTHER,4C4C4544-0042-3510-8051-B4C04F4A3532", true},
        {"EQUIPMENTID,e1,OTHER", false},
        {"OPSWATAV,a1,,ClamAV,ClamAV,>=,1.0.0,<=,3", true},
        {"OPSWATAS,a1,,Cisco,,>=,1.0.7", true},
        {"OPSWATAV,a1,,,,>,1.0.7", false},
        {"OPSWATAV,a1,,,,,,<,2", false},  // signatures two days old
        {"OPSWATAV,a1,,,,,,,,,,TRUE", true},
        {"OPSWATAV,a1,,,,,,,,<,7", false},  // the last scan is known nowhere
        {"OPSWATAV,a1,,Sophos,", false},
        {"OPSWATPFW,w1,,,ufw,>=,0.36", true},
        {"OPSWATPFW,w1,,Canonical,,<,0.36", false},
        {"OPSWATPFW,w1,,,firewalld", false},
        {"OPSWATPFW,w1,,,nftables", false},
        {"CERTIFICATE,c1,,TRUE,,Gantrel Test CA", true},
        {"CERTIFICATE,c1,,FALSE,,CN=Gantrel Test CA", true},
        {"CERTIFICATE,c1,,TRUE,,Other CA", false},
        {"CERTIFICATE,c1,,TRUE,,", false},
        {"REGISTRY,r1,HKLM\\Software\\Vendor,Value,=,1", false},
        {"", false},
        {",,,,,,,,,,,,,,", false},
        {"NOSUCHKIND,x,y", false},
        {"PROCESS", false},
    };
    for (const auto& c : cases) EXPECT_EQ(holds(c.policy), c.holds) << c.policy;
}

TEST_F(EpcLibrary, TheKeptIdentifierStandsInForAnUnreadableFirmwareUuid) {
    fs::remove(at("sys/class/dmi/id/product_uuid"));
    EXPECT_FALSE(holds("EQUIPMENTID,e1,ABC"));
    put("home/.halvorn/orvane-uuid", "ABC");
    EXPECT_TRUE(holds("EQUIPMENTID,e1,abc"));
}

TEST_F(EpcLibrary, NftablesCountsWhenEnabledAndInUse) {
    put("var/lib/dpkg/status",
        "Package: nftables\nStatus: install ok installed\n"
        "Version: 1.0.6-2+deb12u2\n");
    put("sys/module/nf_tables/refcnt", "0\n");
    put("etc/systemd/system/sysinit.target.wants/nftables.service", "");
    EXPECT_FALSE(holds("OPSWATPFW,w1,,,nftables"));
    put("sys/module/nf_tables/refcnt", "3\n");
    EXPECT_TRUE(holds("OPSWATPFW,w1,,Netfilter,nftables,>=,1.0.6"));
    EXPECT_FALSE(holds("OPSWATPFW,w1,,,nftables,>,1.0.6"));
}

TEST(EpcLibraryVersions, PartsCompareAsNumbers) {
    EXPECT_GT(epclib::compareVersions("10.0", "9.1"), 0);
    EXPECT_EQ(epclib::compareVersions("1.0", "1.0.0"), 0);
    EXPECT_EQ(epclib::compareVersions("2:1.0.7+dfsg-1", "1.0.7+dfsg"), 0);
    EXPECT_EQ(epclib::compareVersions("1.0.7", "1.0.7+dfsg-1~deb12u1"), 0);
    EXPECT_LT(epclib::compareVersions("1.0.7", "1.0.7a"), 0);
}

// The built library as the agent opens it, on this very computer.
TEST(EpcLibraryLive, TheBuiltLibraryChecksThisComputer) {
    const string path = string(GANTREL_BUILD_DIR) + "/lib/orvane-gantrel/libFerrowickEpc.so";
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    const auto evaluate = reinterpret_cast<int32_t (*)(const char*)>(::dlsym(handle, "Evaluate"));
    ASSERT_NE(evaluate, nullptr);

    test::TempDir folder;
    test::writeFile(folder / "made", "made by the test");
    const string self = [] {
        string comm = test::readFile("/proc/self/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        return comm;
    }();
    EXPECT_EQ(evaluate(("PROCESS,p," + self).c_str()), 1) << self;
    EXPECT_EQ(evaluate(("FILE,f," + folder / "made" + ",=,16").c_str()), 1);
    EXPECT_EQ(evaluate(("DIRECTORY,d," + folder.path()).c_str()), 1);
    EXPECT_EQ(evaluate(("FILE,f," + folder / "gone").c_str()), 0);
    EXPECT_EQ(evaluate("REGISTRY,r,HKLM\\Software"), 0);
    EXPECT_EQ(evaluate(""), 0);
    EXPECT_EQ(evaluate(nullptr), 0);
    // Nothing stops at an unknown kind, a missing field or a very long policy.
    EXPECT_EQ(evaluate(string(100000, ',').c_str()), 0);
    EXPECT_EQ(evaluate(("FILE,f," + string(5000, 'a')).c_str()), 0);
    ::dlclose(handle);
}

}  // namespace
}  // namespace gantrel
