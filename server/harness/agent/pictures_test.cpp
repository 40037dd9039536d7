// The content of user messages with pictures, and the request that has a second model describe
// them, against the fake model service over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake/model_service.h"
#include "harness/agent/turn.h"

namespace quorbelin::harness::agent::turn {
namespace {

namespace fake = fake_model;
using namespace std::chrono_literals;

// The two pictures differ in both type and data, so a swapped order or mixed-up fields would show
// in the comparisons. user_content copies the data into the URL without decoding it.
const ImageIn kPng{.data = "iVBORw0KGgo=", .media_type = "image/png"};
const ImageIn kJpeg{.data = "/9j/4AAQ", .media_type = "image/jpeg"};

// The part that the note with a description and the note about a failure have in common; after it
// one goes on with "so", the other with "and". It contains the user's text, so it fits only a
// message that asks "What is this?".
constexpr std::string_view kNoteHead = "What is this?\n\n(You cannot see images, ";

// With nullopt, user_content sends the pictures as parts; with a value, it asks that model to
// describe them.
Agent agent_with(std::optional<Vision> vision) {
  Agent agent;
  agent.request.vision = std::move(vision);
  return agent;
}

// The model name appears in both kinds of note, the provider name only in some failure reasons.
// Without a key or extra headers, describe adds just the Content-Type.
Vision vision_at(std::string base_url) {
  return {.base_url = std::move(base_url), .model = "vis-1", .provider = "Vis"};
}

Json picture_part(const ImageIn& image) {
  return {{"type", "image_url"},
          {"image_url", {{"url", "data:" + image.media_type + ";base64," + image.data}}}};
}

// No reply is queued on the service, and its empty request list shows that a configured vision
// model is left alone when there are no pictures.
TEST(UserContent, TextAloneOrWithItsPictures) {
  fake::Service service;
  Agent described = agent_with(vision_at(service.url() + "/v1"));
  EXPECT_EQ(described.user_content("hi", {}), Json("hi")) << "no pictures: the text, nothing asked";
  EXPECT_TRUE(service.requests().empty());

  Agent plain = agent_with(std::nullopt);
  Json one = plain.user_content("look", {kPng});
  EXPECT_EQ(one, Json::array({{{"type", "text"}, {"text", "look"}}, picture_part(kPng)}));
  // Written out in full because picture_part joins the URL the same way the tested code does.
  EXPECT_EQ(one[1]["image_url"]["url"], "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(plain.user_content("", {kPng, kJpeg}),
            Json::array({{{"type", "text"}, {"text", ""}}, picture_part(kPng), picture_part(kJpeg)}))
      << "the text part stays, empty, before the pictures in their order";
}

TEST(UserContent, TheDescribingRequestAndItsAnswer) {
  fake::Service service;
  // The first marker is there to tell a search from the end from one from the start: cutting after
  // the first </think> would leave "a first try</think>" in the description.
  service.push(fake::Api::Chat,
               fake::Reply::say({"The user wants</think>a first try</think>", "\n\nA red OK button.\n"}));
  // Two slashes, because describe strips them in a loop: "/v1//" becomes "/v1" before
  // "/chat/completions" is appended.
  Vision vision = vision_at(service.url() + "/v1//");
  vision.api_key = "sk-vis";
  vision.headers = {{"X-Team", "shop"}};
  Agent agent = agent_with(vision);

  EXPECT_EQ(
      agent.user_content("What is this?", {kPng}),
      Json("What is this?\n\n(You cannot see images, so the vision model vis-1 describes the image here:)\n\n"
           "A red OK button."))
      << "what comes before the last </think> is dropped, and the white space around the rest";

  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/chat/completions") << "the base URL's trailing slashes are removed";
  // Compared as text, not as parsed JSON, so the member order counts too: model, messages, stream,
  // as describe sets them. A change to the wording of kDescribe has to be repeated here.
  EXPECT_EQ(
      sent[0].text,
      R"({"model":"vis-1","messages":[{"role":"user","content":[{"type":"text","text":"Another model, which )"
      R"(cannot see images, will answer the user's message below from your description of the attached images. )"
      R"(Describe each image fully: transcribe every piece of visible text exactly, including code, settings, )"
      R"(field names and values, labels and error messages, and describe the layout and anything else that could )"
      R"(matter to the answer. Do not answer the message yourself.\n\nThe user's message:\nWhat is this?"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}],"stream":false})");
  // Only the headers describe sets are compared, in their order: its own, then the key, then the
  // configured ones.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : sent[0].headers)
    if (name == "Content-Type" || name == "Authorization" || name == "X-Team") ours.emplace_back(name, value);
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                    {"Authorization", "Bearer sk-vis"},
                                                                    {"X-Team", "shop"}}));
}

// Every failure of the describing request becomes a note the answering model passes on.
TEST(UserContent, AFailedDescriptionIsANoteForTheUser) {
  // Shared by the cases where the status is 200 but no text is left: content that is missing or
  // not a string, a body that does not parse, and text that is empty once trimmed all end in the
  // same reason.
  const std::string kNoDescription =
      "What is this?\n\n(You cannot see images, and the vision model vis-1 could not describe the image: Vis "
      "sent "
      "back no description. Tell the user.)";
  struct Case {
    const char* what;
    fake::Reply reply;
    // The count picks the wording: three pictures give "the images", one gives "the image".
    std::vector<ImageIn> images;
    std::string content;
  } cases[] = {
      {"status 401",
       fake::Reply::error(401, "Bad key"),
       {kPng, kJpeg, kPng},
       "What is this?\n\n(You cannot see images, and the vision model vis-1 could not describe the images: "
       "Bad key "
       "(401). Check the API key in Settings → API Providers.. Tell the user.)"},
      {"content an array",
       fake::Reply::raw(200, R"({"choices":[{"message":{"content":[{"type":"text","text":"A cat."}]}}]})"),
       {kPng},
       kNoDescription},
      {"content missing",
       fake::Reply::raw(200, R"({"choices":[{"message":{"role":"assistant"}}]})"),
       {kPng},
       kNoDescription},
      {"content white space only", fake::Reply::say({" \n\t "}), {kPng}, kNoDescription},
      {"nothing after </think>", fake::Reply::say({"Let me see.</think>\n"}), {kPng}, kNoDescription},
      {"no JSON", fake::Reply::raw(200, "OK"), {kPng}, kNoDescription},
  };
  for (auto& c : cases) {
    // A new service for each case, so the count of one request below covers that case alone.
    fake::Service service;
    service.push(fake::Api::Chat, c.reply);
    Agent agent = agent_with(vision_at(service.url() + "/v1"));
    EXPECT_EQ(agent.user_content("What is this?", c.images), Json(c.content)) << c.what;
    EXPECT_EQ(service.requests().size(), 1u) << c.what << ": asked once, never again";
  }
}

// A service that takes the connection and never answers, within the agent's own wait for the
// response head; and one that is not there.
TEST(UserContent, AServiceOutOfReachIsNamed) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept: the system completes the connection from the backlog, so the client
  // connects, sends its request and then waits for a response head that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // Port 0 let the system choose a free port; this reads back which one it was.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  std::string gone;
  {
    // The service is destroyed at the end of this block, which leaves a URL that nobody serves.
    fake::Service service;
    gone = service.url();
  }
  for (const std::string& base : {silent, gone}) {
    Agent agent = agent_with(vision_at(base));
    // describe passes this limit on to its request, so the silent service holds the test up for
    // about 300 ms.
    agent.http.head_limit = 300ms;
    std::string content = agent.user_content("What is this?", {kPng}).get<std::string>();
    // The reason between this head and the closing words comes from the HTTP layer and differs
    // between the two cases, so only the two ends are checked.
    std::string head = std::string(kNoteHead) +
                       "and the vision model vis-1 could not describe the image: could not reach Vis: ";
    EXPECT_TRUE(content.starts_with(head)) << content;
    EXPECT_TRUE(content.ends_with(". Tell the user.)")) << content;
  }
  ::close(listener);
}

}  // namespace
}  // namespace quorbelin::harness::agent::turn
