/*
 * Turns the settings to and from JSON and holds the small rules that interpret them. Reading goes
 * from the enumeration readers and field tables up to the whole record, filling a separate form
 * that is moved into the result once everything has been read. Writing walks the same table of
 * top-level fields but skips the two keys accepted only as input. The functions at the end work on
 * a record already read: some resolve a default or an override, while the load and legacy rules
 * change the record in place, carrying those two input keys over into the fields that replace
 * them.
 */
#include "settings/settings.h"

#include <charconv>
#include <cmath>

#include "base/record.h"
#include "permissions/defaults.h"

namespace quorbelin::settings {
namespace {
// Reading goes through a type of its own so that the record's writer can leave out the two keys
// that are only ever read. The field list is the record's declaration order, which is also the
// order of the array form: stored settings have always allowed the record and each of its sections
// to be given as an array of values, so these records, and no others, declare `array_form`.
struct SettingsForm : Settings {};

// These two keys have successors that are written: apply_legacy_rules turns "agent" into an entry
// of "agents", and apply_load_rules turns "importLogDisabled" into the imports log level. Writing
// them again would leave two sources for one setting.
constexpr bool input_only(std::string_view key) {
  return key == "agent" || key == "importLogDisabled";
}

// The double whose shortest text is the shortest text of `f`: writing it gives "1.1" for 1.1f.
double shortest_double(float f) {
  // Infinities and NaN have no decimal digits to go through, so they are widened as they are.
  if (!std::isfinite(f)) return f;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // Plain widening keeps the float's rounding error: 1.1f becomes about 1.10000002384. It serves
  // only as the fallback; normally the text "1.1" is parsed as a double and replaces it.
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}
}  // namespace
}  // namespace quorbelin::settings

namespace quorbelin::json {
using namespace settings;

namespace {
// Shared by the enumeration readers below. A string and a one-key object lead to the same lookup
// of the spelling. `out` is assigned only on success, so a failed read leaves it as it was and
// puts the reason in `err`.
template <class E>
bool read_settings_enum(const Json& j, E& out, std::string& err) {
  const std::string* text = nullptr;
  if (j.is_string()) {
    text = j.get_ptr<const std::string*>();
  } else if (j.is_object()) {
    const auto& members = *j.get_ptr<const Json::object_t*>();
    // An empty object names no value and one with two keys would be ambiguous, so both are refused
    // before begin() is dereferenced.
    if (members.size() != 1) {
      err = "invalid value: map, expected map with a single key";
      return false;
    }
    const auto& [key, value] = *members.begin();
    // The key is judged before its value: an object with an unknown spelling and a non-null value
    // is reported for the spelling. With a known spelling, {"debug": 1} fails on the value.
    auto v = parse_enum<E>(key);
    if (!v) {
      err = unknown_variant<E>(key);
      return false;
    }
    if (!value.is_null()) {
      err = invalid_type(value, "unit");
      return false;
    }
    out = *v;
    return true;
  } else {
    err = invalid_type(j, "string or map");
    return false;
  }
  if (auto v = parse_enum<E>(*text)) {
    out = *v;
    return true;
  }
  err = unknown_variant<E>(*text);
  return false;
}
}  // namespace

QUORBELIN_SETTINGS_ENUM_READER(LogLevel) {
  return read_settings_enum(j, out, err);
}
QUORBELIN_SETTINGS_ENUM_READER(Theme) {
  return read_settings_enum(j, out, err);
}
QUORBELIN_SETTINGS_ENUM_READER(DetectLocale) {
  return read_settings_enum(j, out, err);
}
QUORBELIN_SETTINGS_ENUM_READER(CursorStyle) {
  return read_settings_enum(j, out, err);
}
QUORBELIN_SETTINGS_ENUM_READER(RightClickBehavior) {
  return read_settings_enum(j, out, err);
}

template <>
struct RecordInfo<F32> {
  using form = double;
  static void write(Sink& s, const F32& v) { s.f64(shortest_double(v.value)); }
  static bool read(const Json& j, F32& out, std::string& err) {
    // Integers count as numbers here, so 14 reads as well as 14.5; a number inside a string is
    // refused.
    if (!j.is_number()) {
      err = invalid_type(j, "f32");
      return false;
    }
    // Narrowing loses digits that shortest_double restores on writing: 1.1 is read as 1.1f and
    // written as 1.1 again, so loading and saving does not alter the text.
    out = static_cast<float>(j.get<double>());
    return true;
  }
};

template <>
struct RecordInfo<TerminalSettings> {
  using T = TerminalSettings;
  static constexpr std::string_view name = "TerminalSettings";
  static constexpr bool array_form = true;
  // In the array form a value is known by its position alone, so inserting, removing or moving an
  // entry changes the meaning of arrays already stored. The same holds for the other tables below.
  static constexpr auto fields =
      std::make_tuple(field("env", &T::env), field("inheritEnv", &T::inherit_env), field("cwd", &T::cwd),
                      field("detectLocale", &T::detect_locale), field("fontFamily", &T::font_family),
                      field("fontSize", &T::font_size), field("lineHeight", &T::line_height),
                      field("letterSpacing", &T::letter_spacing), field("fontWeight", &T::font_weight),
                      field("fontWeightBold", &T::font_weight_bold), field("cursorStyle", &T::cursor_style),
                      field("cursorBlinking", &T::cursor_blinking), field("cursorWidth", &T::cursor_width),
                      field("scrollback", &T::scrollback), field("copyOnSelection", &T::copy_on_selection),
                      field("rightClickBehavior", &T::right_click_behavior),
                      field("altClickMovesCursor", &T::alt_click_moves_cursor),
                      field("macOptionIsMeta", &T::mac_option_is_meta),
                      field("drawBoldTextInBrightColors", &T::draw_bold_text_in_bright_colors),
                      field("minimumContrastRatio", &T::minimum_contrast_ratio),
                      field("smoothScrolling", &T::smooth_scrolling),
                      field("mouseWheelScrollSensitivity", &T::mouse_wheel_scroll_sensitivity),
                      field("fastScrollSensitivity", &T::fast_scroll_sensitivity));
};

template <>
struct RecordInfo<TokenSettings> {
  using T = TokenSettings;
  static constexpr std::string_view name = "TokenSettings";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("showUsage", &T::show_usage), field("warnAbove", &T::warn_above),
      field("askBeforeResume", &T::ask_before_resume),
      field("claudeCompactWindow", &T::claude_compact_window),
      field("compactWindowDefaulted", &T::compact_window_defaulted),
      field("apiCompactWindow", &T::api_compact_window),
      field("codexCompactWindow", &T::codex_compact_window),
      field("opencodeCompactWindow", &T::opencode_compact_window),
      field("antigravityCompactWindow", &T::antigravity_compact_window),
      field("defaultModels", &T::default_models), field("generateTitles", &T::generate_titles));
};

template <>
struct RecordInfo<CheckSettings> {
  static constexpr std::string_view name = "CheckSettings";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("afterEveryTask", &CheckSettings::after_every_task),
                                                 field("projects", &CheckSettings::projects));
};

template <>
struct RecordInfo<LoggingSettings> {
  using T = LoggingSettings;
  static constexpr std::string_view name = "LoggingSettings";
  static constexpr bool array_form = true;
  // As an array, ["info","off","info","info","debug",true] sets window to off, because window is
  // the second entry; the key names play no part.
  static constexpr auto fields = std::make_tuple(
      field("app", &T::app), field("window", &T::window), field("agents", &T::agents),
      field("imports", &T::imports), field("threads", &T::threads), field("threadMenu", &T::thread_menu));
};

template <>
struct RecordInfo<UpdateSettings> {
  static constexpr std::string_view name = "UpdateSettings";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("checkEveryMinutes", &UpdateSettings::check_every_minutes));
};

template <>
struct RecordInfo<NotificationSettings> {
  static constexpr std::string_view name = "NotificationSettings";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("goalComplete", &NotificationSettings::goal_complete),
                                                 field("taskComplete", &NotificationSettings::task_complete));
};

template <>
struct RecordInfo<Integrations> {
  static constexpr std::string_view name = "Integrations";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("github", &Integrations::github), required("terminal", &Integrations::terminal),
      required("figma", &Integrations::figma), required("browser", &Integrations::browser));
};

template <>
struct RecordInfo<SettingsForm> {
  using S = Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr bool array_form = true;
  // The members are named through the base class, so one table serves both directions: the reader
  // applies it to a SettingsForm, the writer to a Settings. "agent" and "importLogDisabled" must
  // stay listed, or the reader would have no field to put them in.
  static constexpr auto fields = std::make_tuple(
      field("onboarded", &S::onboarded), field("theme", &S::theme), field("agents", &S::agents),
      field("agent", &S::agent), field("agentPaths", &S::agent_paths),
      field("systemPrompts", &S::system_prompts), field("integrations", &S::integrations),
      field("projects", &S::projects), field("activeProjectId", &S::active_project_id),
      field("tokens", &S::tokens), field("visionModel", &S::vision_model), field("skillsDir", &S::skills_dir),
      field("disabledSkills", &S::disabled_skills), field("notifications", &S::notifications),
      field("updates", &S::updates), field("logo", &S::logo), field("chatBackground", &S::chat_background),
      field("importLogDisabled", &S::import_log_disabled), field("logging", &S::logging),
      field("terminal", &S::terminal), field("permissions", &S::permissions),
      field("confirmAnswers", &S::confirm_answers), field("steerWhileWorking", &S::steer_while_working),
      field("pluginsDir", &S::plugins_dir), field("disabledPlugins", &S::disabled_plugins),
      field("computerUse", &S::computer_use), field("checks", &S::checks));
};

template <>
struct RecordInfo<Settings> {
  using form = SettingsForm;
  static void write(Sink& s, const Settings& v) {
    s.begin_object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            // Returns from the lambda for this one field; the fold goes on with the next. The test
            // comes before s.key, so no key is left without a value.
            if (input_only(fd.key)) return;
            s.key(fd.key);
            write_value(s, v.*(fd.member));
          };
          (one(f), ...);
        },
        RecordInfo<SettingsForm>::fields);
    s.end_object();
  }
  static bool read(const Json& j, Settings& out, std::string& err) {
    // Reading into a fresh form means a failure halfway through leaves `out` untouched, not partly
    // overwritten.
    SettingsForm form;
    if (!read_fields(j, form, err)) return false;
    // The form adds no members to Settings, so moving just its base part loses nothing.
    out = std::move(static_cast<Settings&>(form));
    return true;
  }
};

}  // namespace quorbelin::json

// These stand after the RecordInfo specialisations because C++ requires a specialisation to be
// declared before the first use that would instantiate it.
QUORBELIN_RECORD_DEF(quorbelin::settings::F32);
QUORBELIN_RECORD_DEF(quorbelin::settings::TerminalSettings);
QUORBELIN_RECORD_DEF(quorbelin::settings::TokenSettings);
QUORBELIN_RECORD_DEF(quorbelin::settings::CheckSettings);
QUORBELIN_RECORD_DEF(quorbelin::settings::LoggingSettings);
QUORBELIN_RECORD_DEF(quorbelin::settings::UpdateSettings);
QUORBELIN_RECORD_DEF(quorbelin::settings::NotificationSettings);
QUORBELIN_RECORD_DEF(quorbelin::settings::Integrations);
QUORBELIN_RECORD_DEF(quorbelin::settings::Settings);

namespace quorbelin::settings {

// The order of the agents list matters: its first entry is the default. With an empty list the
// answer is Claude, so a caller need not handle the missing case.
AgentKind default_agent(const Settings& settings) {
  return settings.agents.empty() ? AgentKind::Claude : settings.agents.front();
}

uint64_t compact_window(const TokenSettings& tokens, AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude:
      return tokens.claude_compact_window;
    case AgentKind::Codex:
      return tokens.codex_compact_window;
    case AgentKind::Antigravity:
      return tokens.antigravity_compact_window;
    case AgentKind::OpenCode:
      return tokens.opencode_compact_window;
    case AgentKind::Api:
      return tokens.api_compact_window;
  }
  // Reached only by a value outside the listed kinds. The switch has no default label, which lets
  // a compiler warn when a new kind is added without its own window.
  return 0;
}

uint64_t effective_compact_window(const TokenSettings& tokens, AgentKind kind, std::optional<uint64_t> own) {
  // An own value of 0 is still a value and wins over the setting; only an absent one falls back.
  return own ? *own : compact_window(tokens, kind);
}

bool checks_enabled(const CheckSettings& checks, std::string_view project_id) {
  auto it = checks.projects.find(std::string(project_id));
  // A project's own entry wins in both directions: false switches the checks off for it even when
  // after_every_task is true. A project without an entry follows the general setting.
  return it != checks.projects.end() ? it->second : checks.after_every_task;
}

// Keeps the interval between 10 and 60 minutes: 0 and 10 give 10, 20 stays 20, and 60 or 500 give
// 60. The stored number itself is not changed.
std::chrono::minutes update_interval(const UpdateSettings& updates) {
  uint32_t n = updates.check_every_minutes;
  if (n < 11) n = 10;
  if (n >= 60) n = 60;
  return std::chrono::minutes(n);
}

void apply_load_rules(Settings& settings) {
  // The old switch overrides whatever level the logging section gave for imports. Since the switch
  // is never written, a later save keeps its effect as the level "off".
  if (settings.import_log_disabled) settings.logging.imports = LogLevel::Off;
  permissions::defaults::seed(settings.permissions);
  // The flag makes this a one-time step. A claude window of 0 becomes 200000 the first time, while
  // 150000 is kept; once the flag is stored, a 0 chosen later stays 0. The windows of the other
  // kinds are not touched.
  if (!settings.tokens.compact_window_defaulted) {
    settings.tokens.compact_window_defaulted = true;
    if (settings.tokens.claude_compact_window == 0) settings.tokens.claude_compact_window = 200000;
  }
}

// Moves the single agent of older records into the list, so {"agent":"codex"} ends up as a list
// holding codex, which default_agent then returns. A list that already has entries wins, and the
// single value is left alone. Running it twice changes nothing more.
void apply_legacy_rules(Settings& settings) {
  if (settings.agents.empty() && settings.agent) {
    settings.agents = {*settings.agent};
    settings.agent.reset();
  }
}

}  // namespace quorbelin::settings
