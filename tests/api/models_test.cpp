// Model lists of configured services, asked of the fake model service on loopback.
#include <gtest/gtest.h>

#include "fake/model_service.h"
#include "provider/api/config.h"
#include "provider/api/test_config.h"

namespace quorbelin::provider::api::config {
namespace {

using namespace std::chrono_literals;

// Fetches model lists through fetch_models and checks both what comes back and what was sent. A
// test usually sets the service's answer with service.models and then fetches; the last recorded
// request shows the path and headers that were used. The service is a member and so is new for
// each test. SetUp calls start_empty before each test, and the key test saves the one provider it
// needs itself.
struct ModelLists : ::testing::Test {
  fake_model::Service service;
  void SetUp() override { testing::start_empty(); }
  // An empty base stands for the service's own /v1, so an empty base URL cannot be asked for
  // through this helper.
  ModelsQuery query(std::string base = {}) const {
    return {.base_url = base.empty() ? service.url() + "/v1" : base};
  }
  // The Authorization header of the last request, "(none)" without one.
  std::string last_authorization() const {
    auto requests = service.requests();
    if (requests.empty()) return "(no request)";
    return requests.back().header("Authorization").value_or("(none)");
  }
  // A failure becomes a single "error: ..." entry, so the comparison with the expected ids prints
  // the reason. The order is kept as fetched, since sorting is part of what is tested.
  std::vector<std::string> ids(const Result<std::vector<ApiModel>>& models) const {
    std::vector<std::string> out;
    if (!models) return {"error: " + models.error()};
    for (const auto& m : *models) {
      // This holds for an entry that gave just a name too: the name becomes the id.
      EXPECT_EQ(m.name, std::nullopt);
      out.push_back(m.id);
    }
    return out;
  }
};

TEST_F(ModelLists, TheListIsReadSortedFromDataElseModels) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> ids;
  };
  // In the first case b, a and B are taken; the id 7, the object with neither key and the bare
  // string are skipped. Sorted by bytes, B (0x42) comes before a (0x61). In UTF-8 é starts with
  // 0xC3 and so follows z (0x7A).
  const Case cases[] = {
      {"ids and names, numbers skipped", R"({"data":[{"id":"b"},{"name":"a"},{"id":7},{"id":"B"},{"x":1},"s"]})",
       {"B", "a", "b"}},
      {"models when data is no list", R"({"data":{"id":"x"},"models":[{"id":"m2"},{"id":"m1"}]})", {"m1", "m2"}},
      {"data before models", R"({"data":[{"id":"d"}],"models":[{"id":"m"}]})", {"d"}},
      {"duplicates kept, bytes compared", R"({"data":[{"id":"é"},{"id":"z"},{"id":"z"}]})", {"z", "z", "é"}},
  };
  for (const auto& c : cases) {
    service.models({.status = 200, .body = c.body});
    // The slashes at the end of the base are dropped before /models is added; the target check
    // below relies on it.
    EXPECT_EQ(ids(fetch_models(query(service.url() + "/v1//"))), c.ids) << c.what;
  }
  auto request = service.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/models");
}

TEST_F(ModelLists, FailuresAreSentences) {
  service.models({.status = 401, .body = R"({"error":{"message":"Bad key"}})"});
  EXPECT_EQ(fetch_models(query()).error(), "Bad key (401). Check the API key in Settings → API Providers.");
  // An empty body has no message to quote, so the sentence is left with the status.
  service.models({.status = 500, .body = ""});
  EXPECT_EQ(fetch_models(query()).error(), "The provider answered 500.");
  // Status 200 is not enough: a body that is no list is an error that quotes the body and the full
  // address asked.
  service.models({.status = 200, .body = "Welcome to my server"});
  std::string base = service.url() + "/v1";
  EXPECT_EQ(fetch_models(query()).error(),
            base + "/models returned no model list: Welcome to my server Local servers such as LM Studio serve "
                   "models under /v1; check the base URL.");

  // Counted before the call, to show that a wrong scheme is refused without sending a request.
  size_t asked = service.requests().size();
  EXPECT_EQ(fetch_models(query("ftp://127.0.0.1/")).error(), "The base URL must start with http:// or https://");
  EXPECT_EQ(service.requests().size(), asked);

  service.models({.stall = true});
  // Set last, so the calls above ran without this limit. The stalled answer then ends the fetch as
  // a timeout.
  set_models_time_limit(300ms);
  auto late = fetch_models(query());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Could not reach " + base + ": ")) << late.error();
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
}

TEST_F(ModelLists, ARefusedPortCannotBeReached) {
  std::string base;
  {
    fake_model::Service gone;
    // The address is copied out before the block ends and the service is destroyed, which leaves a
    // port with no listener.
    base = gone.url();
  }
  auto refused = fetch_models(query(base));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not reach " + base + ": ")) << refused.error();
}

// Typed key, then key variable, then the stored key of the named provider, which goes only to the
// scheme, host and port it was saved for.
TEST_F(ModelLists, TheKeyComesFromTheFirstSourceThatGivesOne) {
  service.models(fake_model::ModelList::ids({"m"}));
  ApiProvider saved;
  saved.name = "Local";
  saved.base_url = service.url() + "/v1";
  // The id comes from the name, "Local" giving "local", and the cases below use it as provider_id.
  ASSERT_EQ(save(saved, SetKey{"stored-key"})->id, "local");
  ::setenv("ACME_MODELS_KEY", "env-key", 1);

  struct Case {
    const char* what;
    ModelsQuery query;
    const char* authorization;
  };
  std::string same = service.url() + "/v1";
  std::string other_path = service.url() + "/other/";
  // This reaches the same server, so the fetch succeeds and its headers can be read, but the host
  // is not the one the key was saved for.
  std::string other_host = "http://localhost:" + std::to_string(service.port()) + "/v1";
  // Naming a variable settles the source: ACME_UNSET_KEY gives no key, and the stored one is not
  // used in its place. A name of blanks counts as no variable, and the search goes on to the
  // stored key.
  const Case cases[] = {
      {"typed key, trimmed", {.base_url = same, .key = " typed ", .key_env = "ACME_MODELS_KEY", .provider_id = "local"},
       "Bearer typed"},
      {"blank key: the variable", {.base_url = same, .key = "  ", .key_env = "ACME_MODELS_KEY", .provider_id = "local"},
       "Bearer env-key"},
      {"a variable set nowhere gives none", {.base_url = same, .key_env = "ACME_UNSET_KEY", .provider_id = "local"},
       "(none)"},
      {"blank key: the stored key", {.base_url = same, .key = " ", .key_env = " ", .provider_id = "local"},
       "Bearer stored-key"},
      {"another path of the same service", {.base_url = other_path, .provider_id = "local"}, "Bearer stored-key"},
      {"another host", {.base_url = other_host, .provider_id = "local"}, "(none)"},
      {"an unknown provider", {.base_url = same, .provider_id = "other"}, "(none)"},
  };
  for (const auto& c : cases) {
    // Asserted because last_authorization reads the latest request, which after a failed fetch
    // could belong to the case before.
    ASSERT_TRUE(fetch_models(c.query)) << c.what;
    EXPECT_EQ(last_authorization(), c.authorization) << c.what;
  }

  ModelsQuery with_headers = query();
  // The blanks around the name and the value are trimmed before sending.
  with_headers.headers = {{" X-Team ", " blue "}};
  ASSERT_TRUE(fetch_models(with_headers));
  auto request = service.requests().back();
  EXPECT_EQ(request.header("X-Team"), "blue");
}

}  // namespace
}  // namespace quorbelin::provider::api::config
