// `kestrel quota` and the quota switch end to end, against loopback providers: nothing is asked
// until the user switches quota on, a throttled refresh keeps the last reading marked stale, and
// no credential ever reaches the output, the ledger or the support folder.

#include "cli/quota_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/ledger/usage_store.hpp"
#include "core/model/timestamp.hpp"
#include "tests/support/command_run.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrel {
namespace {

using test_support::CommandOutcome;
using test_support::LoopbackServer;
using test_support::TempDir;

// Strings that must never leave the credential files.
const std::vector<std::string> kSecrets = {
    "sk-ant-oat01-CLAUDESECRETACCESS",
    "sk-ant-ort01-CLAUDESECRETREFRESH",
    "KIMISECRETACCESS",
    "KIMISECRETREFRESH",
    "KIMISECRETFRESHTOKEN",
};

class QuotaCommandTest : public ::testing::Test {
  protected:
    QuotaCommandTest()
        : server([this](httplib::Server& s) {
              s.Get(
                  "/api/oauth/usage", [this](const httplib::Request& req, httplib::Response& res) {
                      ++claudeHits;
                      if (throttle) {
                          res.status = 429;
                          res.set_header("Retry-After", "90");
                          return;
                      }
                      // An answer that echoes the header would leak it if we printed bodies.
                      (void)req;
                      res.set_content(
                          R"({"five_hour": {"utilization": 31, "resets_at": "2099-01-01T00:00:00Z"},
                                      "seven_day": {"utilization": 62.4},
                                      "seven_day_newmodel": {"utilization": 5}})",
                          "application/json");
                  });
              s.Post("/api/oauth/token", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(R"({"access_token": "KIMISECRETFRESHTOKEN", "expires_in": 3600})",
                                  "application/json");
              });
              s.Get("/coding/v1/usages", [](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("Authorization") != "Bearer KIMISECRETFRESHTOKEN") {
                      res.status = 401;
                      return;
                  }
                  res.set_content(R"({"usage": {"limit": "100", "used": "40"}})",
                                  "application/json");
              });
              s.Get("/coding/v1/me",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
          }) {
        home.write(".claude/.credentials.json",
                   R"({"claudeAiOauth": {"accessToken": "sk-ant-oat01-CLAUDESECRETACCESS",
                       "refreshToken": "sk-ant-ort01-CLAUDESECRETREFRESH",
                       "expiresAt": 4102444800000, "subscriptionType": "max"}})");
        home.write(".kimi-code/credentials/kimi-code.json",
                   R"({"access_token": "KIMISECRETACCESS", "refresh_token": "KIMISECRETREFRESH",
                       "expires_at": 1000})");
    }

    CommandOutcome call(const std::function<int(cli::CommandContext&)>& command) {
        auto env = [url = server.url("")](std::string_view name) -> std::optional<std::string> {
            for (const char* n :
                 {"CLAUDE", "KIMI", "KIMI_AUTH", "CODEX", "CODEX_AUTH", "GROK", "GROK_AUTH"}) {
                if (name == std::string("KESTREL_BASE_URL_") + n) {
                    return url;
                }
            }
            return std::nullopt;
        };
        auto o = test_support::runCommand(home.path(), support.path(), command, false, env);
        outputs += o.out + o.err;
        return o;
    }

    CommandOutcome quota(bool refresh, bool json) {
        return call([&](cli::CommandContext& c) {
            return cli::runQuota(c, {refresh, json, std::chrono::seconds(5)});
        });
    }
    CommandOutcome switchQuota(const std::string& agent, bool on, bool json = false) {
        return call(
            [&](cli::CommandContext& c) { return cli::runIntegrationsQuota(c, agent, on, json); });
    }

    TempDir home, support;
    std::atomic<int> claudeHits = 0;
    std::atomic<bool> throttle = false;
    LoopbackServer server;
    std::string outputs;
};

TEST_F(QuotaCommandTest, NothingIsAskedUntilQuotaIsSwitchedOn) {
    const auto off = quota(true, false);
    EXPECT_EQ(off.code, 0);
    EXPECT_EQ(claudeHits, 0);
    EXPECT_NE(off.out.find("quota is off"), std::string::npos) << off.out;
    EXPECT_NE(off.out.find("enable claude --quota"), std::string::npos) << off.out;

    const auto json = quota(true, true);
    const auto doc = nlohmann::json::parse(json.out);
    bool claudeSkipped = false;
    for (const auto& row : doc["accounts"]) {
        if (row["agent"] == "claude") {
            claudeSkipped = row["skipped"] == "quotaOff";
        }
    }
    EXPECT_TRUE(claudeSkipped) << json.out;
    EXPECT_EQ(claudeHits, 0);
}

TEST_F(QuotaCommandTest, RefreshShowsBarsAndAThrottledRefreshKeepsTheReadingStale) {
    const auto on = switchQuota("claude", true);
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_NE(on.out.find("quota switched on"), std::string::npos) << on.out;
    EXPECT_NE(switchQuota("claude", true).out.find("already on"), std::string::npos);

    const auto fresh = quota(true, false);
    EXPECT_EQ(claudeHits, 1);
    EXPECT_NE(fresh.out.find("Claude Code · Max · live (sign-in)"), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("[######..............]  31%"), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("resets in"), std::string::npos);
    EXPECT_NE(fresh.out.find("weekly newmodel"), std::string::npos) << "a new window key shows up";
    EXPECT_EQ(fresh.out.find("stale"), std::string::npos);

    throttle = true;
    const auto throttled = quota(true, false);
    EXPECT_EQ(claudeHits, 2);
    EXPECT_NE(throttled.out.find("stale"), std::string::npos) << throttled.out;
    EXPECT_NE(throttled.out.find("throttled"), std::string::npos) << throttled.out;
    EXPECT_NE(throttled.out.find("31%"), std::string::npos) << "the last reading is still shown";

    // Without --refresh the stored reading is shown and nothing is asked.
    const auto stored = quota(false, true);
    EXPECT_EQ(claudeHits, 2);
    const auto doc = nlohmann::json::parse(stored.out);
    bool sawStale = false;
    for (const auto& row : doc["accounts"]) {
        if (row["agent"] == "claude") {
            sawStale = row["stale"] == true && row["windows"].size() == 3;
        }
    }
    EXPECT_TRUE(sawStale) << stored.out;

    EXPECT_NE(switchQuota("claude", false).out.find("quota switched off"), std::string::npos);
    quota(true, false);
    EXPECT_EQ(claudeHits, 2);
    EXPECT_EQ(switchQuota("cursor", true).code, cli::kExitUsage);
}

TEST_F(QuotaCommandTest, AThrottledAccountIsNotAskedAgainByTheNextRun) {
    switchQuota("claude", true);
    throttle = true;
    quota(true, false);
    EXPECT_EQ(claudeHits, 1);
    // Another command, another process's worth of state: the provider's Retry-After still holds.
    const auto again = quota(true, false);
    EXPECT_EQ(claudeHits, 1);
    EXPECT_NE(again.out.find("Not asked: the provider throttled us"), std::string::npos)
        << again.out;
}

TEST_F(QuotaCommandTest, AReadingWhoseWindowHasResetSaysSo) {
    {
        UsageStore store(support.path());
        AccountSnapshot snapshot;
        snapshot.identity.source = AgentSource::claude;
        snapshot.fetchedAt = epochNow() - 3 * 3600;
        QuotaWindow past;
        past.kind = QuotaWindowKind::session5h;
        past.usedPercent = 97;
        past.resetsAt = epochNow() - 2 * 3600 - 120;
        QuotaWindow future = past;
        future.kind = QuotaWindowKind::weekly;
        future.resetsAt = epochNow() + 3 * 86400 + 600;
        snapshot.windows = {past, future};
        store.saveQuota(snapshot);
    }
    const auto shown = quota(false, false);
    EXPECT_NE(shown.out.find("has reset (2h 2m ago)"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("resets in 3d 0h"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("<1m"), std::string::npos) << shown.out;
}

TEST_F(QuotaCommandTest, NoSecretReachesOutputLedgerOrSupportFolder) {
    switchQuota("claude", true, true);
    switchQuota("kimi", true);
    for (const bool json : {false, true}) {
        quota(true, json);
        quota(false, json);
    }
    throttle = true;
    quota(true, false);
    quota(true, true);
    // The Kimi token was refreshed: a reading came back with the fresh token.
    EXPECT_NE(outputs.find("Kimi Code"), std::string::npos) << outputs;
    EXPECT_NE(outputs.find("40%"), std::string::npos) << outputs;

    const std::string stored = test_support::bytesBelow(support.path());
    ASSERT_FALSE(stored.empty());
    for (const auto& secret : kSecrets) {
        EXPECT_EQ(outputs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    }
    // The agent's file still holds its own tokens.
    EXPECT_NE(test_support::readFile(home / ".kimi-code/credentials/kimi-code.json")
                  .find("KIMISECRETACCESS"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrel
