// A proxy auto-configuration script comes from the network: one that loops or grows
// without end is stopped at the evaluation's bounds, and holds up no other evaluation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/Resources.h"
#include "platform/Timing.h"
#include "proxy/ProxyAutoConfiguration.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using test::writeFile;
using Wait = platform::timing::Wait;

class ScriptEvaluationTest : public testing::Test {
  protected:
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = folder_ / name;
        writeFile(path, "function FindProxyForURL(url, host) { " + body + " }");
        return "file://" + path;
    }

    test::SavedWaits waits_;
    TempDir folder_;
};

TEST_F(ScriptEvaluationTest, AScriptThatNeverEndsIsStoppedAndHoldsUpNoOther) {
    // Bounds each evaluation at 5 s, which the expected error below reports as 5000 ms.
    platform::timing::set(Wait::ProxyScriptEvaluation, 5s);
    const std::string looping = script("loop.pac", "while (1) {}");
    const std::string answering = script("good.pac", "return 'PROXY proxy.lan:3128';");
    LogCapture log;
    // The looping evaluation runs on a thread of its own, so this thread can start a second
    // evaluation while the first is still going.
    auto stuck = std::async(std::launch::async, [&] {
        return executeProxyAutoConfigurationURL(looping, "https://appliance.example");
    });
    // Let the looping script start before another evaluation asks for its answer.
    std::this_thread::sleep_for(300ms);
    const auto other = executeProxyAutoConfigurationURL(answering, "https://other.example");
    // wait_for(0s) only polls. A timeout means the loop was still running when the other
    // evaluation had already returned its answer.
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout)
        << "the second evaluation waited for the first";
    EXPECT_FALSE(other.error) << other.error.value_or("");
    EXPECT_EQ(other.proxies, std::vector<ProxyEntry>{ProxyEntry::https("proxy.lan", 3128)});

    // Allows far more than the 5 s bound for the loop to be stopped.
    ASSERT_EQ(stuck.wait_for(60s), std::future_status::ready);
    const auto stopped = stuck.get();
    EXPECT_TRUE(stopped.started);
    EXPECT_TRUE(stopped.proxies.empty());
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(*stopped.error, "the script ran longer than 5000 ms and was stopped");
    log.restore();
    EXPECT_TRUE(
        log.contains("The proxy auto-configuration script failed: the script ran longer "
                     "than 5000 ms and was stopped"))
        << log.text();
}

TEST_F(ScriptEvaluationTest, AScriptThatGrowsWithoutEndFailsAtItsMemoryBound) {
    // Time enough that the memory bound, not the deadline, ends it.
    platform::timing::set(Wait::ProxyScriptEvaluation, 60s);
    // Doubling the string 40 times would reach 2^40 characters. The memory bound stops it first,
    // and the error must contain "out of memory".
    const std::string growing = script(
        "grow.pac", "var s = 'x'; for (var i = 0; i < 40; i++) s = s + s; return 'PROXY a:1';");
    LogCapture log;
    const auto result = executeProxyAutoConfigurationURL(growing, "https://appliance.example");
    log.restore();
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.proxies.empty());
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("out of memory"), std::string::npos) << *result.error;
    EXPECT_TRUE(log.contains("The proxy auto-configuration script failed: ")) << log.text();
}

TEST_F(ScriptEvaluationTest, AMissingEvaluatorIsLoggedAndEndsTheWalk) {
    TempDir elsewhere;
    // Points the resource prefix at an empty folder, so the evaluator executable cannot be found
    // under it.
    platform::resources::setPrefixForTesting(elsewhere.path());
    LogCapture log;
    const auto result = executeProxyAutoConfigurationURL(script("good.pac", "return 'DIRECT';"),
                                                         "https://appliance.example");
    log.restore();
    // The prefix is reset right after the call and before any expectation.
    platform::resources::setPrefixForTesting("");
    // started is false, and the log names the evaluator path that was looked for under the prefix.
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(
        log.contains("The proxy auto-configuration script cannot be evaluated: cannot "
                     "start " +
                     elsewhere.path() + "/libexec/orvane-gantrel/ProxyScriptEvaluator"))
        << log.text();
}

}  // namespace
}  // namespace gantrel
