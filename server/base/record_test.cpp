/*
 * These tests put small records, an enumeration and a tagged union through JSON text, JSON values,
 * TypeScript declarations and the table form, and check the copy-on-write holder Cow. The sample
 * types sit in an unnamed namespace, which closes before EnumInfo, RecordInfo and UnionInfo are
 * specialized, because a template must be specialized in its own namespace or one enclosing it,
 * and then opens again for the tests. The field tables in those specializations drive the
 * conversions, so a test's expected text follows from a table's order and rules rather than from
 * the struct alone. Each specialization has to stand before the first test that converts its type.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/table.h"

namespace quorbelin::json {
namespace {

enum class Color { Red, Green };

// The defaulted comparison takes in all the members, so a round trip can be checked with one ==.
struct Inner {
  std::string name;
  std::optional<std::string> note;
  bool operator==(const Inner&) const = default;
};

// Holds one member for each kind of value and rule under test. The initializers matter: a key
// absent from the input leaves its member at the value given here, for example Green for color.
struct Sample {
  std::string id;
  Color color = Color::Green;
  uint32_t small = 0;
  std::optional<uint64_t> big;
  std::vector<Inner> items;
  std::map<std::string, std::vector<std::string>> answers;
  std::optional<std::string> extra;
  bool flag = false;
  Json free;
  bool operator==(const Sample&) const = default;
};

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Pause {
  std::optional<std::string> summary;
  bool operator==(const Pause&) const = default;
};
using Step = std::variant<Text, Pause>;

// A record whose stored text may also be an array of its values.
struct Section {
  // Members are in the same order as the field table below, so Section{"x", 2, true} and the array
  // ["x",2,true] name the same values.
  std::string name;
  uint32_t size = 0;
  bool shown = true;
  bool operator==(const Section&) const = default;
};

// A list of records beside a list of tagged unions, for the table form.
struct Log {
  std::string id;
  std::vector<Step> steps;
  std::vector<Sample> samples;
  bool operator==(const Log&) const = default;
};

}  // namespace

// Red is listed twice: "red" is the name that is written, and "crimson", marked true, is an alias
// accepted when reading. The refusal of an unknown name lists all three in this order.
template <>
struct EnumInfo<Color> {
  static constexpr std::array<EnumName<Color>, 3> names{{
      {Color::Red, "red", "Red"},
      {Color::Red, "crimson", "", true},
      {Color::Green, "green", "Green"},
  }};
};

template <>
struct RecordInfo<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(required("name", &Inner::name), field("note", &Inner::note));
};

template <>
struct RecordInfo<Section> {
  static constexpr std::string_view name = "Section";
  // Lets this record be read from an array by position, in the order of the fields below. Sample
  // lacks the member, so an array is refused for it.
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("name", &Section::name), field("size", &Section::size),
                                                 field("shown", &Section::shown));
};

template <>
struct RecordInfo<Sample> {
  static constexpr std::string_view name = "Sample";
  // The tuple's order is the order of the written keys and of the search for missing ones: {} is
  // refused for `id`, not `small`. A plain field writes none as null, while the skip rules leave
  // the key out altogether.
  static constexpr auto fields = std::make_tuple(
      required("id", &Sample::id), field("color", &Sample::color), required("small", &Sample::small),
      field("big", &Sample::big), field("items", &Sample::items), skip_empty("answers", &Sample::answers),
      skip_none("extra", &Sample::extra), skip_false("flag", &Sample::flag), field("free", &Sample::free));
};

template <>
struct RecordInfo<Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::make_tuple(required("text", &Text::text));
};
template <>
struct RecordInfo<Pause> {
  static constexpr std::string_view name = "Pause";
  static constexpr auto fields = std::make_tuple(skip_none("summary", &Pause::summary));
};
template <>
struct UnionInfo<Step> {
  static constexpr std::string_view name = "Step";
  static constexpr std::string_view tag_key = "type";
  // Tags pair with the variant's alternatives by position: Text is 0 and "text", Pause is 1 and
  // "pause". Reordering one list without the other would swap the tags.
  static constexpr std::array<std::string_view, 2> tags{"text", "pause"};
};

template <>
struct RecordInfo<Log> {
  static constexpr std::string_view name = "Log";
  // The two lists follow different rules on purpose: with both empty, "steps" is left out but
  // "samples" is still written as [].
  static constexpr auto fields =
      std::make_tuple(required("id", &Log::id), skip_empty("steps", &Log::steps), field("samples", &Log::samples));
};

namespace {

TEST(Record, WritesKeysInOrderByTheirRules) {
  Sample s;
  s.id = "a";
  s.small = 3;
  s.items = {Inner{"n", std::nullopt}};
  // Here big is none and yet written as null, while answers, extra and flag are empty and so
  // absent. The default Json in free is a plain null.
  EXPECT_EQ(to_text(s), R"({"id":"a","color":"green","small":3,"big":null,"items":[{"name":"n","note":null}],"free":null})");
  s.answers["q"] = {"x", "y"};
  s.extra = "e";
  s.flag = true;
  EXPECT_EQ(to_text(s),
            R"({"id":"a","color":"green","small":3,"big":null,"items":[{"name":"n","note":null}],)"
            R"("answers":{"q":["x","y"]},"extra":"e","flag":true,"free":null})");
  // Text is produced directly and also by way of a Json value; both routes must agree to the byte,
  // key order included.
  EXPECT_EQ(write(to_value(s)), to_text(s));
}

TEST(Record, ReadsWithDefaultsAndRefusesWithTheReaderWording) {
  // The numbers sit at edges: 4294967296 is 2^32, one above the largest uint32_t, and
  // 18446744073709551616 is 2^64, which no 64-bit integer holds, so it is reported as floating
  // point. 1e2 is refused although its value is whole. A repeated key is an error for the record's
  // own fields, but not inside the value of an unknown key.
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"small":1,"id":"x"})", nullptr},
      {R"({"id":"x","small":1,"unknown":{"id":1,"id":2}})", nullptr},
      {R"({"small":1})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"x"})", "missing field `small`"},
      {R"({"id":"x","id":"y","small":1})", "duplicate field `id`"},
      {R"({"id":null,"small":1})", "invalid type: null, expected a string"},
      {R"({"id":"x","small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"x","small":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"x","small":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"x","small":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"id":"x","small":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {R"({"id":"x","small":-1e-7})", "invalid type: floating point `-0.0000001`, expected u32"},
      {R"({"id":"x","small":1,"color":"Red"})", "unknown variant `Red`, expected one of `red`, `crimson`, `green`"},
      {R"({"id":"x","small":1,"color":null})", "invalid type: null, expected string or map"},
      {R"({"id":"x","small":1,"items":[{}]})", "missing field `name`"},
      {R"({"id":"x","small":1,"items":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"x","small":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"x","small":1,"answers":[]})", "invalid type: sequence, expected a map"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      // A record is an object: its fields in an array are refused, whole or short.
      {R"(["x","red",2,null,[],{},null,true,null])", "invalid type: sequence, expected struct Sample"},
      {R"(["x"])", "invalid type: sequence, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Sample>(c.text);
    if (c.error) {
      // Stops the test here if the text was read after all, so the next line asks for an error
      // only when there is one.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    }
  }
  // Covers what the error cases can't: the alias reads as Red and is written back as "red", and
  // absent optional keys keep their defaults.
  auto s = *from_text<Sample>(R"({"small":1,"id":"x","color":"crimson","answers":{"q":["a"],"q":["b"]}})");
  EXPECT_EQ(s.color, Color::Red);
  EXPECT_EQ(to_text(s.color), "\"red\"");
  EXPECT_EQ(s.answers.at("q"), std::vector<std::string>{"b"});  // free maps keep the later value
  EXPECT_FALSE(s.big);
  EXPECT_FALSE(s.flag);
}

TEST(Record, OnlyARecordThatDeclaresTheArrayFormReadsFromAnArray) {
  // The array may stop early: with two of three elements, shown keeps its default of true. An
  // empty one fails because name is required, and a fourth element is refused even when it is
  // null.
  EXPECT_EQ(*from_text<Section>(R"(["x",2])"), (Section{"x", 2, true}));
  EXPECT_EQ(*from_text<Section>(R"({"name":"x","size":2})"), (Section{"x", 2, true}));
  EXPECT_EQ(to_text(Section{"x", 2, false}), R"({"name":"x","size":2,"shown":false})");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([])", "invalid length 0, expected struct Section with 3 elements"},
      {R"(["x",2,true,null])", "invalid length 4, expected fewer elements in array"},
      {R"(["x","two"])", "invalid type: string \"two\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Section>(c.text).error(), c.error) << c.text;
  // A list of such records may hold either form.
  EXPECT_EQ(from_text<std::vector<Section>>(R"([["a"],{"name":"b"}])")->size(), 2u);
}

TEST(Record, WriteThenReadGivesTheSameValue) {
  Sample s;
  // A four-byte UTF-8 character, quotes and a newline make the string depend on correct escaping.
  s.id = "\xF0\x9F\x98\x80 \"quoted\"\n";
  // The largest uint64_t has no exact double, so the value would change if it passed through
  // floating point.
  s.big = UINT64_MAX;
  s.items = {Inner{"a", "b"}, Inner{"c", std::nullopt}};
  // The empty list under "q2" must survive: skip_empty looks at the whole map, not at its entries.
  s.answers = {{"q1", {"a", "b"}}, {"q2", {}}};
  s.free = Json::parse(R"({"k":[1,2.5,"x"]})");
  auto back = from_text<Sample>(to_text(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(*from_value<Sample>(to_value(s)), s);
}

TEST(Record, TaggedUnionTagAnywhereInTheObject) {
  EXPECT_EQ(to_text(Step{Text{"x"}}), R"({"type":"text","text":"x"})");
  EXPECT_EQ(to_text(Step{Pause{}}), R"({"type":"pause"})");
  // The tag comes after the field it governs, so the reader can't settle the alternative from the
  // first key.
  EXPECT_EQ(*from_text<Step>(R"({"text":"x","type":"text"})"), Step{Text{"x"}});
  // An explicit null reads as none, the same as leaving the key out.
  EXPECT_EQ(*from_text<Step>(R"({"type":"pause","summary":null})"), Step{Pause{}});
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"text":"x"})", "missing field `type`"},
      {R"([])", "invalid type: sequence, expected internally tagged enum Step"},
      {R"(["text","y"])", "invalid type: sequence, expected internally tagged enum Step"},
      {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type`"},
      {R"({"type":"Text","text":"x"})", "unknown variant `Text`, expected one of `text`, `pause`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"text"})", "missing field `text`"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Step>(c.text).error(), c.error) << c.text;
}

// The interface's types come from the same tables: a key always written is always there (none as
// null), a key left out by its rule is optional; each named type is declared once, before the types
// it holds, and an enumeration's aliases are only read, never named.
TEST(Record, DescribesTheRecordsAsTheirTypeScriptTypes) {
  // One collector serves all three calls and gathers the named types they reach. Sample brings in
  // Color and Inner, and the second call adds Step, whose alternatives are spelled out inside the
  // union.
  TypeScript ts;
  EXPECT_EQ(describe<std::vector<Sample>>(ts), "Sample[]");
  EXPECT_EQ(describe<std::optional<Step>>(ts), "Step | null");
  // The parentheses are needed because [] binds tighter than | in TypeScript.
  EXPECT_EQ(describe<std::vector<std::optional<Color>>>(ts), "(Color | null)[]");
  EXPECT_TRUE(ts.errors().empty());
  EXPECT_EQ(ts.declarations(), R"(export interface Sample {
  id: string;
  color: Color;
  small: number;
  big: number | null;
  items: Inner[];
  answers?: Record<string, string[]>;
  extra?: string;
  flag?: boolean;
  free: unknown;
}

export type Color = "red" | "green";

export interface Inner {
  name: string;
  note: string | null;
}

export type Step =
  | { type: "text"; text: string }
  | { type: "pause"; summary?: string };
)");
}

TEST(Record, CowSharesUntilChanged) {
  Cow<Inner> a(Inner{"a", std::nullopt});
  Cow<Inner> b = a;
  EXPECT_TRUE(a.same(b));
  // Two holders share the value at this point, so mut() gives b its own copy first and a keeps
  // "a".
  b.mut().name = "b";
  EXPECT_FALSE(a.same(b));
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(b->name, "b");
  // The only holder changes its value in place; a copy taken before keeps the old value.
  Cow<Inner> d = b;
  const Inner* before = &*b;
  // This must come before the change to b: it detaches d, leaving b the only holder. Were b
  // changed first, b would be the one to copy and its address would move.
  d.mut();
  b.mut().note = "changed";
  EXPECT_EQ(&*b, before);
  EXPECT_FALSE(d->note);
  Cow<Inner> c(Inner{"a", std::nullopt});
  EXPECT_EQ(a, c);  // equal by value too
  std::vector<Cow<Inner>> list{a, c};
  // The holder leaves no trace in the JSON: each element is written as the Inner it holds.
  EXPECT_EQ(to_text(list), R"([{"name":"a","note":null},{"name":"a","note":null}])");
  EXPECT_EQ(*from_text<std::vector<Cow<Inner>>>(to_text(list)), list);
}

// A holder on another thread reads the value, then drops its share and says so with no ordering
// of its own: the owner's change in place must still come after that read (ThreadSanitizer reports
// the race when it does not).
TEST(Record, AChangeInPlaceComesAfterTheReadsOfAShareDroppedOnAnotherThread) {
  Cow<Inner> owner(Inner{"a", std::nullopt});
  std::atomic<bool> dropped = false;
  std::string seen;
  // The share is captured before the thread starts, so the value has two holders from the outset.
  // The lambda is mutable because it later assigns to that captured share.
  std::thread holder([share = owner, &dropped, &seen]() mutable {
    seen = share->name;
    share = Cow<Inner>();
    // Relaxed order keeps the flag from ordering the read of name before the owner's change; only
    // the dropping of the share can do that.
    dropped.store(true, std::memory_order_relaxed);
  });
  while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
  const Inner* before = &*owner;
  owner.mut().name = "b";
  // Joining comes after the change on purpose, since a join orders the threads and would hide a
  // race if done earlier. It must still precede the check of seen, which the other thread writes.
  holder.join();
  EXPECT_EQ(&*owner, before);  // the only holder again, so changed in place
  EXPECT_EQ(seen, "a");
  EXPECT_EQ(owner->name, "b");
}

TEST(Record, ABorrowingCowReadsTheOwnersValueAndCopiesItBeforeAChange) {
  // The optional lets the owner be destroyed in the middle of the test.
  std::optional<Cow<Inner>> owner(Inner{"a", std::nullopt});
  Cow<Inner> borrowed = Cow<Inner>::borrowing(*owner);
  EXPECT_TRUE(borrowed.borrowed());
  EXPECT_FALSE(owner->borrowed());
  EXPECT_TRUE(borrowed.same(*owner));

  // A change never reaches the owner's value: the borrowed value is copied first.
  Cow<Inner> changed = borrowed;
  changed.mut().name = "b";
  EXPECT_FALSE(changed.borrowed());
  EXPECT_EQ((*owner)->name, "a");

  // Adopting takes the owner's share over: the value outlives the owner.
  borrowed.adopt(std::move(*owner));
  owner.reset();
  EXPECT_FALSE(borrowed.borrowed());
  EXPECT_EQ(borrowed->name, "a");
  Cow<Inner> shared = Cow<Inner>::borrowing(borrowed);
  shared.adopt(borrowed);  // or shares it
  EXPECT_TRUE(shared.same(borrowed));
  EXPECT_FALSE(shared.borrowed());
}

Json table_records(const std::string& text) { return read_table(parse(text).value()); }

// Builds rows whose columns repeat in different ways, fixed by i alone. For i = 5: color is Green,
// big is none, there are two items of which only "item 1" has a note, answers holds "q", extra is
// set, and flag stays false.
Sample sample(int i) {
  Sample s;
  s.id = "sample-" + std::to_string(i);
  s.small = 7;  // the same in every row
  s.color = i % 3 == 0 ? Color::Red : Color::Green;
  if (i % 4 == 0) s.big = 1000000 + i;
  for (int k = 0; k < i % 3; ++k) s.items.push_back({"item " + std::to_string(k), k == 1 ? std::optional<std::string>("n") : std::nullopt});
  if (i == 5) s.answers["q"] = {"x"};
  if (i % 2 == 1) s.extra = "same extra";
  s.flag = i == 2;
  if (i == 3) s.free = Json{{"k", Json::array({1, 2})}};
  return s;
}

TEST(Table, ReadsBackAsTheRecordsThemselves) {
  // The first case stays an empty list and the second holds a single log. The third mixes logs
  // with and without steps and holds zero to three samples each; i * 4 + k gives every sample
  // there its own number, since k stays below 4.
  std::vector<std::vector<Log>> cases(4);
  cases[1] = {Log{"only", {}, {}}};
  for (int i = 0; i < 12; ++i) {
    Log log{"log-" + std::to_string(i), {}, {}};
    if (i % 5 == 0) log.steps = {Text{"said"}, Pause{std::nullopt}, Pause{"why"}};
    for (int k = 0; k < i % 4; ++k) log.samples.push_back(sample(i * 4 + k));
    cases[2].push_back(log);
  }
  // Every nested list empty, every optional key left out.
  for (int i = 0; i < 3; ++i) cases[3].push_back({"bare-" + std::to_string(i), {}, {}});
  for (const auto& logs : cases) {
    SCOPED_TRACE(to_text(logs));
    std::string text = table_text(logs);
    // Compares Json values rather than records, so a key that was left out must stay out and not
    // come back as null or an empty list.
    EXPECT_EQ(table_records(text), to_value(logs)) << text;
  }
}

TEST(Table, WritesEachKeyOnceAndRepeatedValuesOnce) {
  std::vector<Sample> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(sample(i));
  std::string text = table_text(rows);
  Json table = parse(text).value();
  EXPECT_EQ(table["same"]["small"], 7) << "one value in every row comes once";
  EXPECT_EQ(table["shared"]["color"], Json::array({"red", "green"})) << "few values come once, rows hold indexes";
  // The null stands for rows without extra, such as row 0, and row 1 brings the string. The
  // "skipped" list below tells such a null from one that was really written, as for big, which is
  // not in it.
  EXPECT_EQ(table["shared"]["extra"], Json::array({nullptr, "same extra"}));
  EXPECT_EQ(table["skipped"], Json::array({"answers", "extra", "flag"}));
  EXPECT_TRUE(table["nested"].contains("items"));
  EXPECT_EQ(table["nested"]["items"]["shared"]["note"], Json::array({nullptr, "n"}));
  // First and last positions being equal shows that the text occurs no more than once across the
  // 40 rows.
  EXPECT_EQ(text.find(R"("small":7)"), text.rfind(R"("small":7)"));
  EXPECT_EQ(text.find(R"("note":)"), text.rfind(R"("note":)")) << "a nested record's key comes once too: " << text;
  EXPECT_LT(text.size(), to_text(rows).size() / 2);
}

}  // namespace
}  // namespace quorbelin::json
