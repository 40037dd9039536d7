/*
 * Pins down the JSON form of the provider records and what saving, listing, removing, resolving
 * and connecting do with them. The record tests work on text alone, while the ApiConfig tests go
 * through providers.json and api-keys.json. Each of those first calls testing::start_empty(), and
 * expectations such as an id without a number suffix count on no provider being left from an
 * earlier test. Secrets are checked apart from the provider list: keys and header values are
 * looked for in the secret store, and answers must carry neither.
 */
#include "provider/api/config.h"
#include "provider/api/test_config.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json.h"
#include "base/record.h"
#include "system/test_support.h"

namespace quorbelin::provider::api::config {
namespace {

// The input has its keys out of order and an unknown one, so the expected text shows that writing
// follows a fixed order, drops what was not understood and spells out absent values as null.
TEST(ApiProviderRecord, MissingKeysTakeTheirDefaultsAndEveryKeyIsWrittenInOrder) {
  auto p = json::from_text<ApiProvider>(R"({"baseUrl":"https://a","name":"A","id":"a","extra":[1]})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->preset, "custom");
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(json::to_text(*p),
            R"({"id":"a","name":"A","preset":"custom","baseUrl":"https://a","enabled":true,"models":[],"headers":[],)"
            R"("keyEnv":null,"keyStore":null,"logo":null,"systemPrompt":""})");

  ProviderView view;
  // Assigning through the base reference copies the provider's own members and leaves has_key to
  // be set separately below.
  static_cast<ApiProvider&>(view) = *p;
  view.key_store = KeyStore::File;
  view.has_key = true;
  view.models = {{"m", std::nullopt}};
  view.headers = {{"X", ""}};
  // The view's extra member comes after all the provider's, and a model without a name is written
  // with a null name instead of losing the key.
  EXPECT_EQ(json::to_text(view),
            R"({"id":"a","name":"A","preset":"custom","baseUrl":"https://a","enabled":true,)"
            R"("models":[{"id":"m","name":null}],"headers":[{"name":"X","value":""}],"keyEnv":null,)"
            R"("keyStore":"file","logo":null,"systemPrompt":"","hasKey":true})");
}

// The readers refuse what the stored file and the page must never get past them.
TEST(ApiProviderRecord, StrictReadingRefusesWhatTheFormsDoNotAllow) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each row has a single fault, so the message can only come from that fault. A default stands in
  // for a missing key, not for a null one: "preset" may be left out but not be null.
  const Case providers[] = {
      {R"({"id":"a","name":"A"})", "missing field `baseUrl`"},
      {R"({"name":"A","baseUrl":"x"})", "missing field `id`"},
      {R"({"id":"a","name":"A","baseUrl":"x","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","name":"A","baseUrl":"x","preset":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","name":"A","baseUrl":"x","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"a","name":"A","baseUrl":"x","keyStore":"disk"})",
       "unknown variant `disk`, expected one of `keychain`, `file`"},
      {R"({"id":"a","name":"A","baseUrl":"x","models":[{"name":"m"}]})", "missing field `id`"},
      {R"({"id":"a","name":"A","baseUrl":"x","headers":[{"name":"h"}]})", "missing field `value`"},
  };
  for (const auto& c : providers) EXPECT_EQ(json::from_text<ApiProvider>(c.text).error(), c.error) << c.text;

  // Action names are case-sensitive, and "key" is required for "set" alone.
  const Case changes[] = {
      {R"({"action":"Keep"})", "unknown variant `Keep`, expected one of `keep`, `set`, `clear`"},
      {R"({"key":"k"})", "missing field `action`"},
      {R"({"action":"set"})", "missing field `key`"},
      {R"({"action":"keep","action":"keep"})", "duplicate field `action`"},
  };
  for (const auto& c : changes) EXPECT_EQ(json::from_text<KeyChange>(c.text).error(), c.error) << c.text;
}

// In the first text "key" comes before "action", so the reader cannot count on meeting the action
// first, and "keep" ignores the key it is given.
TEST(KeyChangeRecord, ReadsTheThreeActionsIgnoringOtherMembers) {
  EXPECT_EQ(*json::from_text<KeyChange>(R"({"key":"k","action":"keep","x":1})"), KeyChange(KeepKey{}));
  // The blanks survive reading; it is the save that trims a key, as the " secret " case further
  // down shows.
  EXPECT_EQ(*json::from_text<KeyChange>(R"({"action":"set","key":" k "})"), KeyChange(SetKey{" k "}));
  EXPECT_EQ(*json::from_text<KeyChange>(R"({"action":"clear"})"), KeyChange(ClearKey{}));
  EXPECT_EQ(json::to_text(KeyChange(SetKey{"k"})), R"({"action":"set","key":"k"})");
}

TEST(ModelsQueryRecord, OnlyTheBaseUrlIsRequired) {
  auto q = json::from_text<ModelsQuery>(R"({"baseUrl":"http://h","keyEnv":null})");
  ASSERT_TRUE(q) << q.error();
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(*q, (ModelsQuery{"http://h", {}, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(json::from_text<ModelsQuery>("{}").error(), "missing field `baseUrl`");
  // A file without "providers" is a valid empty configuration, not an error.
  EXPECT_EQ(json::from_text<Config>("{}")->providers.size(), 0u);
}

namespace stdfs = std::filesystem;
using system::testing::read_file;
using system::testing::write_file;

// Gives each test a fresh start and a provider that passes the save checks. The id is left unset,
// because a save derives it from the name.
struct ApiConfig : ::testing::Test {
  void SetUp() override { testing::start_empty(); }
  static ApiProvider provider(std::string name, std::string base = "https://api.example.com/v1") {
    ApiProvider p;
    p.name = std::move(name);
    p.base_url = std::move(base);
    return p;
  }
};

TEST_F(ApiConfig, ProvidersFileIsWrittenPrettyInDeclaredOrderAndPrivately) {
  ApiProvider a = provider("Acme Cloud");
  a.models = {{"gpt-x", "GPT X"}, {"small", std::nullopt}};
  a.headers = {{"X-Team", "blue"}};
  a.key_env = "ACME_KEY";
  ApiProvider b = provider("Local", "http://127.0.0.1:1234/v1");
  b.enabled = false;
  b.system_prompt = "Be brief.";
  ASSERT_TRUE(save(a, KeepKey{}));
  ASSERT_TRUE(save(b, KeepKey{}));
  // The comparison is byte for byte, so a change in member order, indentation or the way nulls are
  // written needs a new fixture.
  std::string expected = read_file(stdfs::path(QUORBELIN_API_FIXTURES) / "two-providers.json");
  EXPECT_EQ(read_file(file("providers.json")), expected);
  // Read and write for the owner, nothing for anyone else.
  EXPECT_EQ(system::testing::mode_of(file("providers.json")), 0600u);
  EXPECT_EQ(read_config().providers.size(), 2u);
}

// Each row saves one provider (into a file holding one stored provider, id "stored") and checks the
// answer; the first failing check wins.
TEST_F(ApiConfig, SaveChecksAndTidiesTheProvider) {
  ApiProvider stored = provider("Stored");
  // The later row about a stored id needs this provider to be first in the list and to have its
  // key in the file. store_secret answers File when keyring::store does not take the value, so the
  // test relies on having no working keyring.
  ASSERT_EQ(save(stored, SetKey{"k"})->id, "stored");
  ASSERT_EQ(read_config().providers[0].key_store, KeyStore::File);

  // The size limit covers the whole text, prefix included. This prefix has 22 characters, so
  // 262122 letters reach exactly 262144 (256 * 1024) and pass, and one more is refused.
  std::string image = "data:image/png;base64,";
  // A row has either an error, with an empty check that must not be called, or a check that runs
  // on the saved view.
  struct Case {
    const char* what;
    std::function<void(ApiProvider&)> change;
    std::function<void(const ProviderView&)> check;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"name checked before the URL", [](ApiProvider& p) { p.name = "  "; p.base_url = "ftp://x"; }, {},
       "Give the provider a name"},
      {"bare scheme loses its slashes", [](ApiProvider& p) { p.base_url = "https://"; }, {},
       "The base URL must start with http:// or https://"},
      {"upper-case scheme", [](ApiProvider& p) { p.base_url = "HTTPS://a"; }, {},
       "The base URL must start with http:// or https://"},
      {"URL checked before the logo", [&](ApiProvider& p) { p.base_url = "x"; p.logo = "text"; }, {},
       "The base URL must start with http:// or https://"},
      {"logo of a text type", [](ApiProvider& p) { p.logo = "data:text/plain,hi"; }, {},
       "The logo must be an image under 256 KB"},
      {"logo one byte too long", [&](ApiProvider& p) { p.logo = image + std::string(262145 - image.size(), 'A'); },
       {}, "The logo must be an image under 256 KB"},
      {"logo at the limit", [&](ApiProvider& p) { p.logo = image + std::string(262144 - image.size(), 'A'); },
       [](const ProviderView& v) { EXPECT_EQ(v.logo->size(), 262144u); }},
      {"empty logo", [](ApiProvider& p) { p.logo = ""; }, [](const ProviderView& v) { EXPECT_EQ(v.logo, std::nullopt); }},
      {"name and URL trimmed, slashes dropped", [](ApiProvider& p) { p.name = " N "; p.base_url = " http://h/v1// "; },
       [](const ProviderView& v) {
         EXPECT_EQ(v.name, "N");
         EXPECT_EQ(v.base_url, "http://h/v1");
       }},
      {"key variable loses spaces and dollars", [](ApiProvider& p) { p.key_env = " $$MY_KEY "; },
       [](const ProviderView& v) {
         EXPECT_EQ(v.key_env, "MY_KEY");
         // Nothing in this test sets MY_KEY: naming a variable is enough for has_key, whether or
         // not it has a value.
         EXPECT_TRUE(v.has_key);
       }},
      {"key variable of dollars only", [](ApiProvider& p) { p.key_env = "$$"; },
       [](const ProviderView& v) {
         // With the dollars gone nothing is left, which counts as no variable at all, not as one
         // with an empty name.
         EXPECT_EQ(v.key_env, std::nullopt);
         EXPECT_FALSE(v.has_key);
       }},
      {"blank and repeated model ids dropped, ids not trimmed",
       [](ApiProvider& p) { p.models = {{" ", "blank"}, {"a", "first"}, {"a", "second"}, {"b", {}}, {" b", {}}}; },
       [](const ProviderView& v) {
         // The first "a" wins and keeps its name. "b" and " b" both stay because ids are compared
         // as they stand.
         EXPECT_EQ(v.models, (std::vector<ApiModel>{{"a", "first"}, {"b", {}}, {" b", {}}}));
       }},
      {"blank header names dropped, names trimmed, values never shown",
       [](ApiProvider& p) { p.headers = {{" ", "v"}, {" A ", " x "}, {"B", ""}}; },
       [](const ProviderView& v) {
         EXPECT_EQ(v.headers, (std::vector<Header>{{"A", ""}, {"B", ""}}));
         // Values are stored as a JSON array in the order of the headers that were kept, so the
         // dropped blank header leaves no gap: " x " is trimmed to "x" for A, and B has the empty
         // string.
         EXPECT_EQ(read_secret(v.id + ":headers"), R"(["x",""])");
       }},
      {"a stored id keeps its place and its key store whatever the page sent",
       [](ApiProvider& p) { p.id = "stored"; p.name = "Renamed"; p.key_store = KeyStore::Keychain; },
       [](const ProviderView& v) {
         EXPECT_EQ(v.id, "stored");
         EXPECT_EQ(v.key_store, KeyStore::File);
         // Still at index 0, so the save replaced the entry in place instead of appending a new
         // one.
         EXPECT_EQ(read_config().providers[0].name, "Renamed");
       }},
      {"an unknown id is never used, a page key store is dropped",
       [](ApiProvider& p) { p.id = "made-up"; p.key_store = KeyStore::Keychain; },
       [](const ProviderView& v) {
         // The id is made from the name "P", as for any new provider, and the entry goes to the
         // end of the list.
         EXPECT_EQ(v.id, "p");
         EXPECT_EQ(v.key_store, std::nullopt);
         EXPECT_EQ(read_config().providers.back().id, "p");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous row saved. Otherwise the next "P" would get the id "p-2", and the
    // row expecting "p" would fail.
    for (auto& p : read_config().providers)
      if (p.id != "stored") {
        ASSERT_TRUE(remove(p.id));
      }
    // Kept to show that a refused save leaves the file exactly as it was.
    std::string before = read_file(file("providers.json"));
    ApiProvider p = provider("P");
    c.change(p);
    auto saved = save(p, KeepKey{});
    if (c.error) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), c.error);
      EXPECT_EQ(read_file(file("providers.json")), before);
    } else {
      ASSERT_TRUE(saved) << saved.error();
      c.check(*saved);
    }
  }
}

// The rows depend on their order: providers pile up in one file, and the number suffix counts the
// ids already taken.
TEST_F(ApiConfig, NewIdsComeFromTheNameAndNeverRepeat) {
  struct Case {
    const char* name;
    const char* id;
  };
  // Letters are lower-cased, each run of other characters becomes one dash, and dashes at the ends
  // go: "Ollama 3.1 (local)" gives "ollama-3-1-local". A name with nothing left, such as "!!!",
  // falls back to "provider". The last name starts with the Kelvin sign (U+212A), whose lower-case
  // form is a plain k. Its literal is split because the "e" of "elvin" would otherwise be read as
  // another hex digit of the escape.
  const Case cases[] = {{"My Provider!", "my-provider"},     {"My Provider!", "my-provider-2"},
                        {"my  provider", "my-provider-3"},    {"Ollama 3.1 (local)", "ollama-3-1-local"},
                        {"Ünïcode", "n-code"},                {"!!!", "provider"},
                        {"???", "provider-2"},                {"\xE2\x84\xAA" "elvin", "kelvin"}};
  for (const auto& c : cases) {
    auto saved = save(provider(c.name), KeepKey{});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->id, c.id) << c.name;
  }
}


TEST_F(ApiConfig, KeyChangesAndHeaderValuesGoToTheSecretStore) {
  ApiProvider p = provider("Acme");
  // B has no value on purpose: it must still hold its place in the stored array, or later values
  // would shift to the wrong header.
  p.headers = {{"A", "x"}, {"B", ""}};
  auto first = save(p, SetKey{" secret "});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->key_store, KeyStore::File);
  EXPECT_TRUE(first->has_key);
  EXPECT_EQ(read_file_keys(), (std::map<std::string, std::string>{{"acme", "secret"}, {"acme:headers", R"(["x",""])"}}));
  // Nothing secret is in providers.json or in any answer.
  std::string text = read_file(file("providers.json"));
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The quotes are part of the search because the default base URL has an x of its own in
  // "example".
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  for (const auto& view : list()) EXPECT_EQ(view.headers, (std::vector<Header>{{"A", ""}, {"B", ""}}));

  // Sent back as the page has it (values empty), the stored values stay; a key of blanks is no key.
  p.id = "acme";
  // The order differs from the first save, so this shows that a stored value follows the header's
  // name: A moves to second place and takes "x" along, B stays empty and C brings its own "z".
  p.headers = {{"B", ""}, {"A", ""}, {"C", "z"}};
  ASSERT_TRUE(save(p, SetKey{"   "}));
  EXPECT_EQ(read_secret("acme:headers"), R"(["","x","z"])");
  EXPECT_EQ(read_file_keys().at("acme"), "secret");

  // Without any value left the header secret goes; "clear" drops the key.
  p.headers = {{"B", ""}};
  auto cleared = save(p, ClearKey{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->key_store, std::nullopt);
  EXPECT_FALSE(cleared->has_key);
  // Both "acme" and "acme:headers" are gone, and set_file_key deletes the file once its last
  // member goes.
  EXPECT_FALSE(stdfs::exists(file("api-keys.json")));
}

TEST_F(ApiConfig, AnUndecodableFileHidesEveryProviderAndIsKeptAsBad) {
  system::testing::capture_logs();
  // Provider a is complete and only b lacks its URL, yet one bad entry makes the whole file
  // unreadable.
  std::string text = R"({"providers":[{"id":"a","name":"A","baseUrl":"https://a"},{"id":"b","name":"B"}]})";
  write_file(file("providers.json"), text);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(read_file(file("providers.json.bad")), text);
  auto logs = system::testing::captured_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::LogLevel::Warning);
  EXPECT_NE(logs[0].message.find("missing field `baseUrl`"), std::string::npos) << logs[0].message;

  // The save starts from an empty list once the bad text has been kept aside, so c is the only
  // provider and a is not carried over.
  ASSERT_TRUE(save(provider("C"), KeepKey{}));
  ASSERT_EQ(read_config().providers.size(), 1u);
  EXPECT_EQ(read_config().providers[0].id, "c");
}

// A providers.json that is there but cannot be read is never replaced by a change that never saw it.
TEST_F(ApiConfig, AnUnreadableFileStopsSaveAndRemove) {
  // A directory in the file's place makes the read fail with EISDIR, which is error 21 on Linux.
  // That differs from a missing file, which counts as no providers.
  stdfs::create_directory(file("providers.json"));
  // Plain reading shows an empty list and hides the failure, so save and remove must notice it
  // themselves before they write.
  EXPECT_TRUE(read_config().providers.empty());
  std::string sentence = "Could not read " + file("providers.json").native() + ": Is a directory (os error 21)";
  EXPECT_EQ(save(provider("A"), KeepKey{}).error(), sentence);
  EXPECT_EQ(remove("a").error(), sentence);
  EXPECT_TRUE(stdfs::is_directory(file("providers.json")));
}

TEST_F(ApiConfig, RemoveDropsTheProviderAndItsSecretsAndAlwaysWrites) {
  // An unknown id is not an error, and the file is written even though nothing was removed.
  ASSERT_TRUE(remove("nothing"));
  EXPECT_EQ(read_file(file("providers.json")), "{\n  \"providers\": []\n}");
  // These secrets belong to no stored provider. Removing "ghost" must still delete both its key
  // and its header values, and leave "other" alone.
  ASSERT_TRUE(set_file_key("ghost", "k"));
  ASSERT_TRUE(set_file_key("ghost:headers", "[]"));
  ASSERT_TRUE(set_file_key("other", "o"));
  ASSERT_TRUE(save(provider("A"), KeepKey{}));
  ASSERT_TRUE(remove("ghost"));
  EXPECT_EQ(read_file_keys(), (std::map<std::string, std::string>{{"other", "o"}}));
  ASSERT_TRUE(remove("a"));
  EXPECT_TRUE(read_config().providers.empty());
}

// All twenty saves use the same name, so the threads compete for ids as well as for both files. A
// read and write that were not one locked step would show up as a missing provider, a repeated id
// or a lost secret.
TEST_F(ApiConfig, ThreadsSavingAtOnceLoseNoProvider) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        ApiProvider p = provider("P");
        // The values differ for each save (thread 2, round 3 gives "23").
        p.headers = {{"H", std::to_string(t * 10 + i)}};
        EXPECT_TRUE(save(p, SetKey{"k"}));
      }
    });
  // The files are read only after every thread has finished, so the counts are final.
  for (auto& t : threads) t.join();
  auto stored = read_config().providers;
  ASSERT_EQ(stored.size(), 20u);
  std::set<std::string> ids;
  for (const auto& p : stored) ids.insert(p.id);
  EXPECT_EQ(ids.size(), 20u);
  // Every provider's key and header secret reached api-keys.json.
  EXPECT_EQ(read_file_keys().size(), 40u);
}

TEST_F(ApiConfig, ModelOptionsResolveAndDefault) {
  EXPECT_EQ(default_model(), std::nullopt);
  // Only one of the three providers can offer models: this one is turned off, the next has none.
  ApiProvider off = provider("Off");
  off.enabled = false;
  off.models = {{"m", {}}};
  ApiProvider none = provider("None");
  ApiProvider on = provider("On");
  on.models = {{"org/big", ""}, {"small", "Small"}};
  for (const auto& p : {off, none, on}) ASSERT_TRUE(save(p, KeepKey{}));

  auto options = models(read_config().providers);
  ASSERT_EQ(options.size(), 2u);
  // An option id is the provider id, a slash and the model id. The model id may have slashes
  // itself, so resolve has to split at the first one.
  EXPECT_EQ(options[0].id, "on/org/big");
  EXPECT_EQ(options[0].label, "");  // an empty name is still a name
  EXPECT_EQ(options[1].label, "Small");
  EXPECT_EQ(default_model(), "on/org/big");

  auto found = resolve("on/org/big");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->provider.id, "on");
  EXPECT_EQ(found->model, "org/big");
  EXPECT_EQ(resolve("off/")->model, "");  // disabled providers are found too
  // Without a slash there is no model part, whereas "off/" above has an empty one.
  EXPECT_EQ(resolve("on"), std::nullopt);
  EXPECT_EQ(resolve("missing/m"), std::nullopt);
}

// Each sentence in the order the checks run; the stored providers are written as they stand, with
// what a save would have refused.
TEST_F(ApiConfig, ConnectionSaysWhyThereIsNone) {
  EXPECT_EQ(connection(std::nullopt).error(), "Add a model to an API provider in Settings → API Providers first");
  // The URL is bad too, so the "turned off" sentence shows that the enabled check comes before the
  // URL check.
  ApiProvider off = provider("Off", "ftp://bad");
  off.id = "off";
  off.enabled = false;
  ApiProvider caps = provider("Caps", "HTTPS://a");
  caps.id = "caps";
  // A save would trim this blank, but connection takes the stored URL as it is and refuses it.
  ApiProvider space = provider("Space", " https://a");
  space.id = "space";
  ApiProvider nowhere = provider("Nowhere");
  nowhere.id = "nowhere";
  // This provider also has a key in the file. The variable takes precedence, so an unset one is
  // reported instead of quietly using the stored key.
  nowhere.key_env = "ACME_SET_NOWHERE";
  nowhere.key_store = KeyStore::File;
  // Written directly because save would refuse or tidy these URLs; that is also why the ids are
  // set by hand.
  ASSERT_TRUE(write_config({{off, caps, space, nowhere}}));
  ASSERT_TRUE(set_file_key("nowhere", "stored"));
  ::unsetenv("ACME_SET_NOWHERE");

  struct Case {
    const char* choice;
    const char* error;
  };
  const Case cases[] = {
      {"nodash", "No API provider has the model nodash"},
      {"missing/m", "No API provider has the model missing/m"},
      {"off/m", "Off is turned off in Settings → API Providers"},
      {"caps/m", "The base URL must start with http:// or https://"},
      {"space/m", "The base URL must start with http:// or https://"},
      {"nowhere/m", "ACME_SET_NOWHERE is not set, so Nowhere has no key"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection(c.choice).error(), c.error) << c.choice;
}

TEST_F(ApiConfig, ConnectionCarriesTheStoredKeyAndTrimmedMergedHeaders) {
  ApiProvider p = provider("Acme");
  // After trimming, the first two names are the same. The later value wins but keeps the first
  // one's place, so X-Team is "red" and still comes before X-Other.
  p.headers = {{" X-Team ", "blue"}, {"X-Team", " red "}, {"X-Other", "o"}};
  p.models = {{"big", std::nullopt}};
  p.system_prompt = "Be brief.";
  p.preset = "openrouter";
  ASSERT_TRUE(save(p, SetKey{"k1"}));
  KEYS.values.clear();  // read back from the store, not the cache
  // Without a choice the default model is used, here "acme/big".
  auto c = connection(std::nullopt);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(json::write(*c), R"({"apiKey":"k1","baseUrl":"https://api.example.com/v1",)"
                             R"("headers":{"X-Team":"red","X-Other":"o"},"model":"big","preset":"openrouter",)"
                             R"("provider":"Acme","systemPrompt":"Be brief."})");

  ApiProvider bare = provider("Bare");
  ASSERT_TRUE(save(bare, KeepKey{}));
  // Having no key is no reason to refuse: the connection carries a null key, as a service may need
  // none. The empty model after the slash is passed on as well.
  auto none = connection("bare/");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["apiKey"], nullptr);
  EXPECT_EQ((*none)["model"], "");
}

}  // namespace
}  // namespace quorbelin::provider::api::config
