// What the agents' records say about the person stays out of Kestrel: after scanning records that
// hold a working directory, e-mail addresses and credentials, neither the ledger file, nor
// anything else in the support folder, nor the output of any reading command holds them. With
// project names switched off, not even the project's name is kept.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/ledger/usage_store.hpp"
#include "core/model/base64.hpp"
#include "core/model/timestamp.hpp"
#include "tests/support/command_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCwd = "/home/alice/zq-hidden-garden";
constexpr const char* kProject = "zq-hidden-garden";
constexpr const char* kClaudeSession = "5e0c1a2b-7f11-4c3d-9e8f-a1b2c3d4e5f6";
constexpr const char* kCodexSession = "0198c1a2-5eed-7222-8333-444455556666";

// Text no file or output of Kestrel may hold, whatever the settings: the full working
// directory, the addresses (also in their JSON-escaped form) and every credential.
const std::vector<std::string> kNever = {
    kCwd,
    "alice.liddell@example.com",
    "bob.builder@example.org",
    "sk-ant-api03-Qw7ErTy8UiOp9AsDf0GhJk",
    "sk-proj-Zx1Cv2Bn3Mm4Ll5Kk6Jj7Hh",
    "ghp_R4nd0mT0k3nF0rT3st1ngPurp0s3s",
    "rt_RefreshSecretValue0123456789",
    "AccessSecretValue9876543210",
};

std::string recently(int minutesAgo) {
    return formatISO8601UTC(epochNow() - minutesAgo * 60.0);
}

std::string base64url(const std::string& text) {
    std::string out = base64::encode(text);
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    std::erase(out, '=');
    return out;
}

// Claude Code and Codex records of one project in `kCwd`, with the secrets in every field that
// can carry them: working directories, prompts, answers, a repository address, and Codex's
// credentials file (read by nothing yet, there for whatever reads accounts from it).
void writeHome(const test_support::TempDir& home) {
    const std::string prompt =
        "mail alice.liddell@example.com, key sk-ant-api03-Qw7ErTy8UiOp9AsDf0GhJk, repo token "
        "ghp_R4nd0mT0k3nF0rT3st1ngPurp0s3s, in /home/alice/zq-hidden-garden";
    std::string claude;
    for (int i = 0; i < 3; ++i) {
        const json common = {{"sessionId", kClaudeSession},
                             {"cwd", kCwd},
                             {"gitBranch", "alice.liddell@example.com/fix"},
                             {"timestamp", recently(30 - i)}};
        json user = common;
        user["type"] = "user";
        user["message"] = {{"role", "user"}, {"content", prompt}};
        json assistant = common;
        assistant["type"] = "assistant";
        assistant["requestId"] = "req_" + std::to_string(i);
        assistant["message"] = {{"id", "msg_privacy_" + std::to_string(i)},
                                {"model", "claude-sonnet-4-5-20250929"},
                                {"content", json::array({{{"type", "text"}, {"text", prompt}}})},
                                {"usage", {{"input_tokens", 100 + i}, {"output_tokens", 20 + i}}}};
        claude += user.dump() + "\n" + assistant.dump() + "\n";
    }
    home.write(
        std::string(".claude/projects/-home-alice-zq-hidden-garden/") + kClaudeSession + ".jsonl",
        claude);

    const auto codexLine = [](const std::string& type, const json& payload) {
        return json{{"timestamp", recently(20)}, {"type", type}, {"payload", payload}}.dump() +
               "\n";
    };
    const json usage = {{"input_tokens", 500},
                        {"cached_input_tokens", 100},
                        {"output_tokens", 50},
                        {"reasoning_output_tokens", 10},
                        {"total_tokens", 550}};
    const std::string rollout =
        codexLine(
            "session_meta",
            {{"id", kCodexSession},
             {"timestamp", recently(20)},
             {"cwd", kCwd},
             {"originator", "cli"},
             {"git", {{"repository_url", "https://ghp_R4nd0mT0k3nF0rT3st1ngPurp0s3s@x.test/r"}}}}) +
        codexLine("turn_context", {{"cwd", kCwd}, {"model", "gpt-5-codex"}}) +
        codexLine("response_item", {{"type", "message"}, {"role", "user"}, {"content", prompt}}) +
        codexLine("event_msg",
                  {{"type", "token_count"},
                   {"info", {{"total_token_usage", usage}, {"last_token_usage", usage}}},
                   {"rate_limits", nullptr}});
    home.write(std::string(".codex/sessions/2026/08/21/rollout-2026-08-21T12-15-30-") +
                   kCodexSession + ".jsonl",
               rollout);
    const std::string idToken =
        base64url(R"({"alg":"none"})") + "." +
        base64url(json{{"email", "bob.builder@example.org"},
                       {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}}
                      .dump()) +
        ".sig";
    home.write(".codex/auth.json", json{{"OPENAI_API_KEY", "sk-proj-Zx1Cv2Bn3Mm4Ll5Kk6Jj7Hh"},
                                        {"tokens",
                                         {{"id_token", idToken},
                                          {"access_token", "AccessSecretValue9876543210"},
                                          {"refresh_token", "rt_RefreshSecretValue0123456789"}}}}
                                       .dump());
}

// Every byte below `folder`, each file's bytes after its name.
std::string everything(const fs::path& folder) {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            out +=
                entry.path().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// Every value of every table of the ledger but the scan checkpoints, which name the agents' files
// by path (see the test's last check).
std::string ledgerValues(const fs::path& support) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((support / UsageStore::kFileName).c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        ADD_FAILURE() << "cannot open the ledger";
        return {};
    }
    std::string out;
    const auto each = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
            return;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            row(s);
        }
        sqlite3_finalize(s);
    };
    std::vector<std::string> tables;
    each(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT IN "
        "('checkpoints', 'adapter_checkpoints')",
        [&](sqlite3_stmt* s) {
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        });
    for (const auto& table : tables) {
        each("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* s) {
            out += table;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const auto* text = sqlite3_column_text(s, i);
                out += '|';
                out += text ? reinterpret_cast<const char*>(text) : "";
            }
            out += '\n';
        });
    }
    sqlite3_close_v2(db);
    return out;
}

struct Mode {
    const char* name;
    std::vector<std::vector<std::string>> settings;  // `kestrel settings set ...` before the scan
    bool projectKept;
    bool sessionKept;
};

TEST(PrivacyAudit, NoSecretReachesTheLedgerTheSupportFolderOrAnyOutput) {
    const Mode modes[] = {
        {"defaults", {}, true, true},
        {"no project names", {{"settings", "set", "storeProject", "false"}}, false, true},
        {"no session keys", {{"settings", "set", "storeSession", "false"}}, true, false},
        {"neither",
         {{"settings", "set", "storeProject", "false"},
          {"settings", "set", "storeSession", "false"}},
         false,
         false},
    };
    const std::vector<std::vector<std::string>> readers = {{},           {"daily"},   {"sessions"},
                                                           {"projects"}, {"events"},  {"status"},
                                                           {"coverage"}, {"settings"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        test_support::TempDir home, support, exports;
        writeHome(home);
        for (const auto& args : mode.settings) {
            const auto set = test_support::runKestrel(args, home.path(), support.path());
            ASSERT_EQ(set.code, 0) << set.err;
        }
        const auto scan = test_support::runKestrel({"scan"}, home.path(), support.path());
        ASSERT_EQ(scan.code, 0) << scan.err;

        std::string output = scan.out + scan.err;
        for (const bool asJSON : {false, true}) {
            for (auto args : readers) {
                if (asJSON) {
                    args.push_back("--json");
                }
                const auto o = test_support::runKestrel(args, home.path(), support.path());
                EXPECT_EQ(o.code, 0) << (args.empty() ? "kestrel" : args[0]) << ": " << o.err;
                output += o.out + o.err;
            }
        }
        const auto csv = exports / "usage.csv";
        const auto exported = test_support::runKestrel({"export", "csv", "--out", csv.string()},
                                                       home.path(), support.path());
        ASSERT_EQ(exported.code, 0) << exported.err;
        output += exported.out + exported.err + everything(exports.path());

        // The scan found the usage, so the checks below are about a ledger that holds it.
        const std::string stored = everything(support.path());
        ASSERT_NE(output.find("claude-sonnet-4-5"), std::string::npos) << output;
        ASSERT_NE(output.find("gpt-5-codex"), std::string::npos) << output;

        const std::string tables = ledgerValues(support.path());
        const auto check = [&](const std::string& secret, bool inFiles) {
            if (inFiles) {
                EXPECT_EQ(stored.find(secret), std::string::npos)
                    << secret << " in the support folder";
            }
            EXPECT_EQ(tables.find(secret), std::string::npos)
                << secret << " in the ledger's tables";
            EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in the output";
        };
        for (const auto& secret : kNever) {
            check(secret, true);
        }
        // The checkpoints name each transcript by its path, in which Claude Code spells the
        // project's folder and the session id: the name and the id are kept out of every
        // other table and every output when the settings say so.
        if (!mode.projectKept) {
            check(kProject, false);
        } else {
            EXPECT_NE(output.find(kProject), std::string::npos) << "the project's name is kept";
        }
        if (!mode.sessionKept) {
            check(kClaudeSession, false);
        } else {
            EXPECT_NE(output.find(kClaudeSession), std::string::npos) << "the session is kept";
        }
    }
}

}  // namespace
}  // namespace kestrel
