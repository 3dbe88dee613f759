// The agents' OAuth sign-ins in the plan review, against loopback Claude and Codex endpoints:
// validation runs the agent's own live probe only once its quota is on, a kept sign-in is the
// same account as the agent's direct reading (one row in the quota report), a rejected one comes
// back only with another sign-in, and a token refreshed while validating stays Kestrel's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "core/app/plan_service.hpp"
#include "core/app/quota_service.hpp"
#include "core/ledger/plan_candidate_store.hpp"
#include "core/model/timestamp.hpp"
#include "core/plans/quota_state_store.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrel {
namespace {

using test_support::readFile;
using test_support::LoopbackServer;
using test_support::TempDir;

constexpr const char* kClaudeAccess = "sk-ant-oat01-SIGNIN-ACCESS-1";
constexpr const char* kCodexStale = "CODEX-STALE-ACCESS-2";
constexpr const char* kCodexFresh = "CODEX-FRESH-ACCESS-3";

class SignInReviewTest : public ::testing::Test {
  protected:
    SignInReviewTest()
        : server([this](httplib::Server& s) {
              s.Get("/api/oauth/usage", [this](const httplib::Request& req,
                                                httplib::Response& res) {
                  ++claudeHits;
                  if (req.get_header_value("Authorization") != std::string("Bearer ") +
                                                                   kClaudeAccess) {
                      res.status = 401;
                      return;
                  }
                  res.set_content(R"({"five_hour": {"utilization": 31},
                                      "seven_day": {"utilization": 62}})",
                                  "application/json");
              });
              s.Post("/oauth/token", [this](const httplib::Request&, httplib::Response& res) {
                  ++codexRefreshes;
                  res.set_content(std::string(R"({"access_token": ")") + kCodexFresh +
                                      R"(", "refresh_token": "CODEX-FRESH-REFRESH-4",
                                          "expires_in": 3600})",
                                  "application/json");
              });
              s.Get("/backend-api/wham/usage",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        ++codexHits;
                        if (req.get_header_value("Authorization") !=
                            std::string("Bearer ") + kCodexFresh) {
                            res.status = 401;
                            return;
                        }
                        res.set_content(
                            R"({"plan_type": "plus", "rate_limit": {"primary_window":
                                {"used_percent": 7, "limit_window_seconds": 18000}}})",
                            "application/json");
                    });
          }) {
        home.write(".claude/.credentials.json",
                   std::string(R"({"claudeAiOauth": {"accessToken": ")") + kClaudeAccess +
                       R"(", "refreshToken": "sk-ant-ort01-SIGNIN-REFRESH",
                       "expiresAt": 4102444800000, "subscriptionType": "max"}})");
        home.write(".claude.json", R"({"oauthAccount": {"accountUuid": "uuid-claude-1"}})");
        signInCodex("acct-codex-1");
    }

    // Codex's sign-in of `account`, its access token expired (no JWT: read as never expiring,
    // so the first request is refused and the token refreshed).
    void signInCodex(const std::string& account) {
        home.write(".codex/auth.json", std::string(R"({"tokens": {"access_token": ")") +
                                           kCodexStale +
                                           R"(", "refresh_token": "CODEX-OLD-REFRESH",
                                           "account_id": ")" +
                                           account + R"("}})");
    }

    std::unique_ptr<AppSession> open() {
        auto env = [this](std::string_view name) -> std::optional<std::string> {
            if (name.starts_with("KESTREL_BASE_URL_")) {
                return server.url("");
            }
            return std::nullopt;
        };
        auto session = AppSession::open({home.path(), support.path(), env});
        EXPECT_TRUE(session.has_value());
        return session ? std::move(*session) : nullptr;
    }

    void quotaOn(AppSession& session, AgentSource agent) {
        const auto* plugin = session.integrations().registry().plugin(agent);
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(setQuotaCapability(session, *plugin, true).has_value());
    }

    PlanServiceOptions options() const { return {nullptr, std::chrono::seconds(5)}; }

    // The pending sign-in candidate of `agent`, or empty.
    std::optional<PlanCandidateRecord> signIn(AppSession& session, std::string_view agent) {
        const auto review = discoverPlans(session, options());
        for (const auto& row : review->rows) {
            if (row.candidate.toolID == agent && row.candidate.family == "oauth") {
                return row.candidate;
            }
        }
        return std::nullopt;
    }

    PlanChoiceOutcome::Status choose(AppSession& session, const std::string& id, bool keep) {
        const auto outcomes = choosePlans(session, {id}, keep, options());
        EXPECT_TRUE(outcomes.has_value());
        return outcomes->at(0).status;
    }

    TempDir home, support;
    std::atomic<int> claudeHits = 0, codexHits = 0, codexRefreshes = 0;
    LoopbackServer server;
};

TEST_F(SignInReviewTest, AKeptSignInIsTheAgentsOneAccountInTheQuotaReport) {
    auto session = open();
    const auto claude = signIn(*session, "claude");
    ASSERT_TRUE(claude);
    const auto codex = signIn(*session, "codex");
    ASSERT_TRUE(codex);
    EXPECT_EQ(choose(*session, claude->id, true), PlanChoiceOutcome::Status::quotaOff);
    EXPECT_EQ(claudeHits, 0);

    quotaOn(*session, AgentSource::claude);
    EXPECT_EQ(choose(*session, claude->id, true), PlanChoiceOutcome::Status::kept);
    EXPECT_EQ(claudeHits, 1);
    EXPECT_EQ(PlanCandidateStore::planDiscoveryCandidate(session->store(), claude->id)
                  ->validationState,
              "valid");
    ASSERT_EQ(choose(*session, codex->id, false), PlanChoiceOutcome::Status::rejected);
    const auto done = commitPlans(*session, options());
    ASSERT_TRUE(done->committed.has_value()) << done->refusal->key;
    const std::string account = "plan:" + claude->proposedAccountID;
    EXPECT_EQ(done->committed->acceptedAccountIDs, std::vector<std::string>{account});
    const auto accounts = PlanCandidateStore::confirmedPlanAccounts(session->store());
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].credentialHandle, "oauth:claude");

    // Refreshed and listed again: one row for the subscription, the agent's, naming the account.
    QuotaRefresher refresher;
    TokenCache tokens;
    for (const bool refresh : {true, false}) {
        SCOPED_TRACE(refresh ? "refresh" : "stored");
        const auto report =
            quotaReport(*session, {refresh, std::chrono::seconds(5), nullptr}, refresher, tokens);
        int claudeRows = 0;
        for (const auto& row : report.rows) {
            EXPECT_FALSE(row.accountID.starts_with("plan:oauth-")) << row.accountID;
            if (row.accountID == "source:claude") {
                ++claudeRows;
                EXPECT_EQ(row.confirmedAccountID, account);
                ASSERT_TRUE(row.snapshot);
                EXPECT_EQ(row.snapshot->windows.size(), 2u);
            } else {
                EXPECT_FALSE(row.confirmedAccountID) << row.accountID;
            }
        }
        EXPECT_EQ(claudeRows, 1);
    }
    EXPECT_EQ(claudeHits, 2) << "validation, then one refresh";
}

TEST_F(SignInReviewTest, ARejectedSignInComesBackOnlyWithAnotherSignIn) {
    auto session = open();
    const auto claude = signIn(*session, "claude");
    const auto codex = signIn(*session, "codex");
    ASSERT_TRUE(claude && codex);
    ASSERT_EQ(choose(*session, claude->id, false), PlanChoiceOutcome::Status::rejected);
    ASSERT_EQ(choose(*session, codex->id, false), PlanChoiceOutcome::Status::rejected);
    ASSERT_TRUE(commitPlans(*session, options())->committed.has_value());
    EXPECT_FALSE(signIn(*session, "codex"));

    // The agent refreshing its own tokens is the same sign-in: still hidden.
    home.write(".codex/auth.json", R"({"tokens": {"access_token": "CODEX-AGENT-REFRESHED",
                                      "refresh_token": "CODEX-AGENT-NEW-REFRESH",
                                      "account_id": "acct-codex-1"}})");
    EXPECT_FALSE(signIn(*session, "codex"));

    // Another account signs in: a new revision to review.
    signInCodex("acct-codex-2");
    const auto again = signIn(*session, "codex");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, codex->id);
    EXPECT_NE(again->revision, codex->revision);
    EXPECT_FALSE(signIn(*session, "claude")) << "the other rejection stands";
    EXPECT_EQ(claudeHits + codexHits + codexRefreshes, 0) << "rejecting asks nothing";
}

TEST_F(SignInReviewTest, ATokenRefreshedWhileValidatingStaysKestrels) {
    auto session = open();
    const auto codex = signIn(*session, "codex");
    ASSERT_TRUE(codex);
    quotaOn(*session, AgentSource::codex);
    const std::string agentFile = readFile(home / ".codex/auth.json");
    EXPECT_EQ(choose(*session, codex->id, true), PlanChoiceOutcome::Status::kept);
    EXPECT_EQ(codexRefreshes, 1);
    EXPECT_EQ(codexHits, 2) << "refused with the stale token, then answered with the fresh one";

    // The agent's file is untouched; the fresh token is kept sealed in Kestrel's quota state.
    EXPECT_EQ(readFile(home / ".codex/auth.json"), agentFile);
    const auto state = readFile(support / QuotaStateStore::kFileName);
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state.find(kCodexFresh), std::string::npos);

    // The next refresh starts from that token: no second refresh, and the reading is stored.
    QuotaRefresher refresher;
    TokenCache tokens;
    QuotaStateStore::load(support.path(), refresher, tokens, epochNow());
    const auto report =
        quotaReport(*session, {true, std::chrono::seconds(5), nullptr}, refresher, tokens);
    EXPECT_EQ(codexRefreshes, 1);
    EXPECT_EQ(codexHits, 3);
    const auto row = std::ranges::find(report.rows, std::string("source:codex"),
                                       &QuotaAccountRow::accountID);
    ASSERT_NE(row, report.rows.end());
    ASSERT_TRUE(row->snapshot);
    EXPECT_FALSE(row->snapshot->windows.empty());
}

}  // namespace
}  // namespace kestrel
