// `kestrel plans` and `kestrel keys` end to end against a loopback GLM endpoint: the review's
// table and refusals in both languages, keys read from standard input, and a sweep that runs
// every command with and without --json over fixtures full of known secrets and finds none of
// them in the output, the ledger or the support folder.

#include "cli/plans_command.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/keys_command.hpp"
#include "cli/quota_command.hpp"
#include "tests/support/command_run.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrel {
namespace {

using test_support::CommandOutcome;
using test_support::LoopbackServer;
using test_support::TempDir;

constexpr const char* kSettingsKey = "GLM-SECRET-IN-SETTINGS-AAAA";
constexpr const char* kEnvKey = "GLM-SECRET-IN-ENV-BBBB";
constexpr const char* kSwitcherKey = "sk-cp-MINIMAX-SECRET-IN-SWITCHER-CCCC";
constexpr const char* kStoredKey = "DEEPSEEK-SECRET-IN-STORE-DDDD";
// The agents' sign-ins: tokens, the accounts they name, and a token refreshed by Kestrel.
constexpr const char* kClaudeToken = "sk-ant-oat01-SIGNIN-SECRET-EEEE";
constexpr const char* kClaudeAccount = "claude-account-uuid-SECRET-FFFF";
constexpr const char* kCodexToken = "CODEX-SIGNIN-SECRET-GGGG";
constexpr const char* kCodexFresh = "CODEX-REFRESHED-SECRET-HHHH";
constexpr const char* kCodexAccount = "codex-account-SECRET-IIII";
const std::vector<std::string> kSecrets = {
    kSettingsKey, kEnvKey,        kSwitcherKey,           kStoredKey,
    kClaudeToken, kClaudeAccount, kCodexToken,            kCodexFresh,
    kCodexAccount, "sk-ant-ort01-SIGNIN-SECRET-JJJJ", "CODEX-REFRESH-SECRET-KKKK",
    "KIMI-SIGNIN-SECRET-LLLL", "GROK-SIGNIN-SECRET-MMMM", "grok-subject-SECRET-NNNN"};

class PlansCommandTest : public ::testing::Test {
  protected:
    PlansCommandTest()
        : server([](httplib::Server& s) {
              s.Get("/api/monitor/usage/quota/limit", [](const httplib::Request& req,
                                                         httplib::Response& res) {
                  const auto auth = req.get_header_value("Authorization");
                  if (auth.find(kSettingsKey) == std::string::npos) {
                      res.status = 401;
                      // A provider that echoes what it was sent must not be echoed on.
                      res.set_content(R"({"error": "bad key )" + auth + R"("})",
                                      "application/json");
                      return;
                  }
                  res.set_content(
                      R"({"code": 200, "data": {"limits": [{"type": "TOKENS_LIMIT", "percentage": 40}]}})",
                      "application/json");
              });
              s.Get("/api/oauth/usage", [](const httplib::Request& req, httplib::Response& res) {
                  res.set_content(R"({"five_hour": {"utilization": 12}})", "application/json");
                  if (req.get_header_value("Authorization") != std::string("Bearer ") +
                                                                   kClaudeToken) {
                      res.status = 401;
                  }
              });
              s.Post("/oauth/token", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(std::string(R"({"access_token": ")") + kCodexFresh +
                                      R"(", "expires_in": 3600})",
                                  "application/json");
              });
              s.Get("/backend-api/wham/usage", [](const httplib::Request& req,
                                                  httplib::Response& res) {
                  const auto auth = req.get_header_value("Authorization");
                  if (auth != std::string("Bearer ") + kCodexFresh) {
                      res.status = 401;
                      res.set_content(R"({"error": "bad token )" + auth + R"("})",
                                      "application/json");
                      return;
                  }
                  res.set_content(R"({"rate_limit": {"primary_window": {"used_percent": 9}}})",
                                  "application/json");
              });
              s.Get("/user/balance", [](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("Authorization") !=
                      std::string("Bearer ") + kStoredKey) {
                      res.status = 401;
                      return;
                  }
                  res.set_content(R"({"is_available": true, "balance_infos": [
                      {"currency": "CNY", "total_balance": "42.50"}]})",
                                  "application/json");
              });
          }) {
        home.write(
            ".claude/settings.json",
            std::string(R"({"env": {"ANTHROPIC_BASE_URL": "https://open.bigmodel.cn/api/anthropic",
                       "ANTHROPIC_AUTH_TOKEN": ")") +
                kSettingsKey + "\"}}");
        home.write(".codex/config.toml",
                   "model_provider = \"zai\"\n[model_providers.zai]\n"
                   "base_url = \"https://open.bigmodel.cn/api/coding/paas/v4\"\n"
                   "env_key = \"ZAI_KEY\"\n");
        std::filesystem::create_directories(home / ".cc-switch");
        sqlite3* db = nullptr;
        sqlite3_open((home / ".cc-switch/cc-switch.db").c_str(), &db);
        const std::string row =
            std::string(
                "INSERT INTO providers VALUES ('m1', 'claude', 'MiniMax', '{\"env\": "
                "{\"ANTHROPIC_BASE_URL\": \"https://api.minimax.io/anthropic\", "
                "\"ANTHROPIC_AUTH_TOKEN\": \"") +
            kSwitcherKey + "\"}}', 0);";
        sqlite3_exec(db,
                     ("CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config "
                      "TEXT, is_current BOOLEAN);" +
                      row)
                         .c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    CommandOutcome call(const std::function<int(cli::CommandContext&)>& command) {
        auto env = [this](std::string_view name) -> std::optional<std::string> {
            // Every host a probe here could reach is this server; nothing leaves the machine.
            if (name.starts_with("KESTREL_BASE_URL_"))
                return server.url("");
            if (name == "ZAI_KEY")
                return std::string(kEnvKey);
            return std::nullopt;
        };
        auto o = test_support::runCommand(home.path(), support.path(), command, false, env);
        outputs += o.out + o.err;
        return o;
    }

    CommandOutcome plans(bool json, std::string lang = {}) {
        return call([&](cli::CommandContext& c) {
            return cli::runPlans(c, {json, lang, std::chrono::seconds(5)});
        });
    }
    CommandOutcome choose(std::vector<std::string> ids, bool keep, bool json = false) {
        return call([&](cli::CommandContext& c) {
            return cli::runPlansChoose(c, ids, keep, {json, {}, std::chrono::seconds(5)});
        });
    }
    CommandOutcome commit(bool json, std::string lang = {}) {
        return call([&](cli::CommandContext& c) {
            return cli::runPlansCommit(c, {json, lang, std::chrono::seconds(5)});
        });
    }
    CommandOutcome keysSet(const std::string& provider, const std::string& input, bool json) {
        return call([&](cli::CommandContext& c) {
            std::istringstream in(input);
            return cli::runKeysSet(c, provider, in, false, json);
        });
    }

    // The candidate ids of `kestrel plans --json`, by entry.
    std::map<std::string, std::string> ids() {
        std::map<std::string, std::string> out;
        const auto doc = nlohmann::json::parse(plans(true).out);
        for (const auto& row : doc["pending"]) {
            out[row["entry"].get<std::string>()] = row["id"];
        }
        return out;
    }

    TempDir home, support;
    LoopbackServer server;
    std::string outputs;
};

TEST_F(PlansCommandTest, ReviewFromTableToCommittedAccount) {
    const auto table = plans(false);
    EXPECT_EQ(table.code, cli::kExitOK);
    EXPECT_NE(table.out.find("3 plan candidate(s) await review"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("~/.claude/settings.json"), std::string::npos);
    EXPECT_NE(table.out.find("CC Switch: MiniMax"), std::string::npos);
    EXPECT_NE(table.out.find("https://open.bigmodel.cn/api/anthropic"), std::string::npos);
    EXPECT_NE(table.out.find("undecided"), std::string::npos);

    const auto pending = nlohmann::json::parse(plans(true).out)["pending"];
    ASSERT_EQ(pending.size(), 3u);
    std::string settingsID, envID, switcherID;
    for (const auto& row : pending) {
        EXPECT_TRUE(row["credentialFingerprint"].get<std::string>().starts_with("fp:"));
        const std::string entry = row["entry"];
        (entry == "settings.env"          ? settingsID
         : entry.starts_with("ccswitch:") ? switcherID
                                          : envID) = row["id"];
    }

    // Keeping needs Claude's quota switched on: refused without a request until it is.
    const auto off = choose({settingsID}, true);
    EXPECT_EQ(off.code, cli::kExitFailure);
    EXPECT_NE(off.err.find("quota is off for claude"), std::string::npos) << off.err;
    call(
        [](cli::CommandContext& c) { return cli::runIntegrationsQuota(c, "claude", true, false); });
    const auto kept = choose({settingsID}, true);
    EXPECT_EQ(kept.code, cli::kExitOK) << kept.err;

    // Chinese and English refusals for the undecided rest.
    const auto zh = commit(false, "zh-Hans");
    EXPECT_EQ(zh.code, cli::kExitFailure);
    EXPECT_NE(zh.err.find("每个候选都必须选择保留或明确不添加。"), std::string::npos) << zh.err;
    const auto en = commit(true);
    const auto refusal = nlohmann::json::parse(en.out);
    EXPECT_EQ(refusal["committed"], false);
    EXPECT_EQ(refusal["message"], "Every candidate must be kept or explicitly rejected.");

    EXPECT_EQ(choose({envID, switcherID}, false).code, cli::kExitOK);
    EXPECT_EQ(choose({"pc-0000"}, false).code, cli::kExitUsage);
    const auto done = nlohmann::json::parse(commit(true).out);
    EXPECT_EQ(done["committed"], true);
    ASSERT_EQ(done["acceptedAccounts"].size(), 1u);
    EXPECT_EQ(done["rejectedCandidates"].size(), 2u);
    EXPECT_NE(plans(false).out.find("No plan candidates await review."), std::string::npos);

    const std::string account = done["acceptedAccounts"][0];

    // A refresh now asks the confirmed plan account (its key read again from Claude's settings)
    // and the balance of a key the user stored.
    ASSERT_EQ(keysSet("deepseek", kStoredKey, false).code, cli::kExitOK);
    const auto quota =
        nlohmann::json::parse(call([](cli::CommandContext& c) {
                                  return cli::runQuota(c, {true, true, std::chrono::seconds(5)});
                              }).out);
    std::map<std::string, nlohmann::json> rows;
    for (const auto& row : quota.at("accounts")) {
        rows[row["account"]] = row;
    }
    ASSERT_TRUE(rows.contains(account)) << quota.dump(2);
    EXPECT_EQ(rows[account]["windows"][0]["usedPercent"], 40);
    ASSERT_TRUE(rows.contains("plan:key-deepseek")) << quota.dump(2);
    EXPECT_EQ(rows["plan:key-deepseek"]["windows"][0]["currency"], "CNY");
    // Switching Claude's quota off stops the plan account's requests; it says why.
    call([](cli::CommandContext& c) {
        return cli::runIntegrationsQuota(c, "claude", false, false);
    });
    const auto skipped = call([](cli::CommandContext& c) {
        return cli::runQuota(c, {true, false, std::chrono::seconds(5)});
    });
    EXPECT_NE(skipped.out.find("quota is off for the agents this plan was found in"),
              std::string::npos)
        << skipped.out;
    const auto reset = call([&](cli::CommandContext& c) {
        return cli::runPlansReset(c, account, {false, {}, std::chrono::seconds(5)});
    });
    EXPECT_EQ(reset.code, cli::kExitOK);
    EXPECT_NE(reset.out.find("1 candidate(s) back in review"), std::string::npos) << reset.out;
    EXPECT_EQ(nlohmann::json::parse(plans(true).out)["pending"].size(), 1u);
}

TEST_F(PlansCommandTest, KeysAreReadFromStandardInputAndListedByFingerprint) {
    const auto set = test_support::runKestrel({"keys", "set", "deepseek"}, home.path(),
                                              support.path(), std::string(kStoredKey) + "\n");
    EXPECT_EQ(set.code, cli::kExitOK) << set.err;
    EXPECT_NE(set.out.find("deepseek: key stored (fp:"), std::string::npos) << set.out;

    const auto list =
        test_support::runKestrel({"keys", "list", "--json"}, home.path(), support.path());
    const auto doc = nlohmann::json::parse(list.out);
    ASSERT_EQ(doc["keys"].size(), 1u);
    EXPECT_EQ(doc["store"], "file");
    EXPECT_EQ(doc["keys"][0]["provider"], "deepseek");
    // The fingerprint printed when setting is the one listed.
    EXPECT_NE(set.out.find(doc["keys"][0]["fingerprint"].get<std::string>()), std::string::npos);

    EXPECT_EQ(
        test_support::runKestrel({"keys", "set", "deepseek"}, home.path(), support.path(), "\n \n")
            .code,
        cli::kExitUsage);
    EXPECT_EQ(
        test_support::runKestrel({"keys", "set", "anthropic"}, home.path(), support.path(), "x\n")
            .code,
        cli::kExitUsage);
    const auto rm =
        test_support::runKestrel({"keys", "rm", "deepseek"}, home.path(), support.path());
    EXPECT_NE(rm.out.find("deepseek: key removed."), std::string::npos) << rm.out;
    const auto none = test_support::runKestrel({"keys", "list"}, home.path(), support.path());
    EXPECT_NE(none.out.find("No API keys stored."), std::string::npos) << none.out;

    // A key store whose key file was replaced is reported, not read as empty.
    ASSERT_EQ(keysSet("glm-cn", kStoredKey, false).code, cli::kExitOK);
    support.write("keys.key", std::string(32, 'k'));
    const auto broken = test_support::runKestrel({"keys", "list"}, home.path(), support.path());
    EXPECT_EQ(broken.code, cli::kExitFailure);
    EXPECT_NE(broken.err.find("keys.key is not the one"), std::string::npos) << broken.err;
}

TEST_F(PlansCommandTest, NoSecretReachesOutputLedgerOrSupportFolder) {
    home.write(".claude/.credentials.json",
               std::string(R"({"claudeAiOauth": {"accessToken": ")") + kClaudeToken +
                   R"(", "refreshToken": "sk-ant-ort01-SIGNIN-SECRET-JJJJ",
                   "expiresAt": 4102444800000}})");
    home.write(".claude.json", std::string(R"({"oauthAccount": {"accountUuid": ")") +
                                   kClaudeAccount + "\"}}");
    home.write(".codex/auth.json", std::string(R"({"tokens": {"access_token": ")") + kCodexToken +
                                       R"(", "refresh_token": "CODEX-REFRESH-SECRET-KKKK",
                                       "account_id": ")" +
                                       kCodexAccount + "\"}}");
    home.write(".kimi-code/credentials/kimi-code.json",
               R"({"access_token": "KIMI-SIGNIN-SECRET-LLLL", "expires_at": 4102444800})");
    home.write(".grok/auth.json", R"({"tokens": {"access_token": "GROK-SIGNIN-SECRET-MMMM",
                                      "sub": "grok-subject-SECRET-NNNN"}})");
    // The sign-ins' candidates by agent.
    const auto signIns = [&] {
        std::map<std::string, std::string> out;
        const auto doc = nlohmann::json::parse(plans(true).out);
        for (const auto& row : doc["pending"]) {
            if (row["family"] == "oauth") {
                out[row["tool"].get<std::string>()] = row["id"];
            }
        }
        return out;
    };
    for (const bool json : {false, true}) {
        keysSet("deepseek", kStoredKey, json);
        call([&](cli::CommandContext& c) { return cli::runKeysList(c, json); });
        plans(json);
        auto all = ids();
        call([&](cli::CommandContext& c) {
            return cli::runIntegrationsQuota(c, "claude", true, json);
        });
        call([&](cli::CommandContext& c) {
            return cli::runIntegrationsQuota(c, "codex", true, json);
        });
        // The environment's key is refused (with the key echoed back by the server) and MiniMax
        // has no route here: both error paths run.
        auto agents = signIns();
        choose({all["settings.env"], all["model_providers.zai"], all["ccswitch:claude/m1"],
                agents["claude"], agents["codex"]},
               true, json);
        choose({agents["kimi"], agents["grok"]}, false, json);
        commit(json);
        choose({all["model_providers.zai"], all["ccswitch:claude/m1"]}, false, json);
        commit(json);
        plans(json);
        call([&](cli::CommandContext& c) {
            return cli::runQuota(c, {true, json, std::chrono::seconds(5)});
        });
        call([&](cli::CommandContext& c) {
            return cli::runPlansReset(c, "plan:nothing", {json, {}, std::chrono::seconds(5)});
        });
        call([&](cli::CommandContext& c) { return cli::runKeysRemove(c, "deepseek", json); });
    }
    EXPECT_NE(outputs.find("fp:"), std::string::npos) << "the commands did show fingerprints";
    EXPECT_NE(outputs.find("Review saved"), std::string::npos) << outputs;
    EXPECT_NE(outputs.find("Claude Code sign-in"), std::string::npos) << outputs;

    const std::string stored = test_support::bytesBelow(support.path());
    ASSERT_NE(stored.find("plan_discovery"), std::string::npos) << "the ledger was read";
    for (const auto& secret : kSecrets) {
        EXPECT_EQ(outputs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace kestrel
