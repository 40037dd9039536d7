// The settings record: everything the person configures, one JSON object stored whole.
//
// The store keeps one `Settings` in memory and every reader takes its own copy; a save or a project
// operation replaces it whole. Reading is lenient inside sections (a missing key takes its default,
// an unknown key is skipped and gone after the next save) and strict about types (a value of the
// wrong type, an unknown spelling or a key given twice makes the whole record unreadable). Writing
// always gives every key, in the order of the struct. Whole records are compared only through their
// JSON values (see save.h).
//
//   Result<Settings> s = json::from_text<Settings>(text);
//   std::string stored = json::to_text(*s);
//
// The small rules that other modules apply to a copy of the settings (compact windows, the checks
// after a turn, the update interval) are the functions at the end of this header; the terminal
// launch rules are in terminal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backgrounds/types.h"
#include "base/codec.h"
#include "permissions/types.h"
#include "projects/types.h"
#include "provider/types/types.h"
#include "settings/enum_form.h"
#include "settings/levels.h"

namespace quorbelin::settings {

using backgrounds::ChatBackground;
using permissions::types::PermissionSettings;
using projects::Project;
using provider::types::AgentKind;

enum class Theme : uint8_t { Light, Dark, System };

// The UTF-8 locale rule of new terminals (terminal.h).
enum class DetectLocale : uint8_t { Auto, Off, On };

// Interface-only terminal view choices.
enum class CursorStyle : uint8_t { Block, Line, Underline };
enum class RightClickBehavior : uint8_t { Default, CopyPaste, Paste, SelectWord, Nothing };

// A 32-bit float setting. Read from any JSON number (the nearest 32-bit value), written as the
// shortest decimal text that reads back to the same 32-bit value: 1.1 stays "1.1", not the
// "1.100000023841858" that widening it to a double would give; whole values keep ".0" ("14.0").
struct F32 {
  float value = 0;
  constexpr F32() = default;
  constexpr F32(float v) : value(v) {}                // NOLINT: a setting is assigned like a float
  constexpr operator float() const { return value; }  // compared as the float it holds
};

// The section "terminal": four values the terminal launch applies to new terminals, and nineteen
// that only the interface's terminal view reads.
struct TerminalSettings {
  std::map<std::string, std::optional<std::string>> env;  // null removes the variable
  bool inherit_env = true;
  std::optional<std::string> cwd;
  DetectLocale detect_locale = DetectLocale::Auto;
  std::optional<std::string> font_family;
  F32 font_size = 14.0f;
  F32 line_height = 1.1f;
  F32 letter_spacing = 0.0f;
  std::string font_weight = "normal";
  std::string font_weight_bold = "bold";
  CursorStyle cursor_style = CursorStyle::Block;
  bool cursor_blinking = false;
  uint32_t cursor_width = 1;
  uint32_t scrollback = 1000;
  bool copy_on_selection = false;
  RightClickBehavior right_click_behavior = RightClickBehavior::Default;
  bool alt_click_moves_cursor = true;
  bool mac_option_is_meta = false;
  bool draw_bold_text_in_bright_colors = true;
  F32 minimum_contrast_ratio = 4.5f;
  bool smooth_scrolling = false;
  F32 mouse_wheel_scroll_sensitivity = 1.0f;
  F32 fast_scroll_sensitivity = 5.0f;
  bool operator==(const TerminalSettings&) const = default;
};

// The section "tokens": compact windows per agent kind (tokens; 0 leaves compaction to the agent),
// generated titles, and values only the interface uses.
struct TokenSettings {
  bool show_usage = true;
  uint64_t warn_above = 150000;
  bool ask_before_resume = true;
  uint64_t claude_compact_window = 200000;
  bool compact_window_defaulted = true;  // see apply_load_rules
  uint64_t api_compact_window = 128000;
  uint64_t codex_compact_window = 0;
  uint64_t opencode_compact_window = 0;
  uint64_t antigravity_compact_window = 0;
  std::map<AgentKind, std::string> default_models;
  bool generate_titles = true;
  bool operator==(const TokenSettings&) const = default;
};

// The section "checks": whether the project checks run by themselves after a turn.
struct CheckSettings {
  bool after_every_task = false;
  std::map<std::string, bool> projects;  // project id to that project's own choice
  bool operator==(const CheckSettings&) const = default;
};

// The section "updates".
struct UpdateSettings {
  uint32_t check_every_minutes = 10;  // stored as given; see update_interval
  bool operator==(const UpdateSettings&) const = default;
};

// The section "notifications": which desktop notifications are raised.
struct NotificationSettings {
  bool goal_complete = true;
  bool task_complete = true;
  bool operator==(const NotificationSettings&) const = default;
};

// The section "integrations": four switches kept for the interface. All four keys are required.
struct Integrations {
  bool github = false;
  bool terminal = false;
  bool figma = false;
  bool browser = false;
  bool operator==(const Integrations&) const = default;
};

// The record. Twenty-seven fields in this order (the order of the array form too); twenty-five are
// written. `agent` and `import_log_disabled` are read from older settings and never written.
struct Settings {
  bool onboarded = false;
  Theme theme = Theme::Dark;
  std::vector<AgentKind> agents;
  std::optional<AgentKind> agent;  // read only: the single agent kind of older settings
  std::map<AgentKind, std::string> agent_paths;
  std::map<AgentKind, std::string> system_prompts;
  Integrations integrations;
  std::vector<Project> projects;
  std::optional<std::string> active_project_id;
  TokenSettings tokens;
  std::optional<std::string> vision_model;
  std::optional<std::string> skills_dir;
  std::vector<std::string> disabled_skills;
  NotificationSettings notifications;
  UpdateSettings updates;
  std::optional<std::string> logo;
  ChatBackground chat_background;
  bool import_log_disabled = false;  // read only: the older switch that turned the imports log off
  LoggingSettings logging;
  TerminalSettings terminal;
  PermissionSettings permissions;
  bool confirm_answers = false;
  bool steer_while_working = false;
  std::optional<std::string> plugins_dir;
  std::vector<std::string> disabled_plugins;
  bool computer_use = false;
  CheckSettings checks;
};

// ---- rules applied to a copy of the settings --------------------------------------------------

// The first of the agent kinds in use, Claude when none is chosen.
AgentKind default_agent(const Settings& settings);

// The default compact window of an agent kind, in tokens.
uint64_t compact_window(const TokenSettings& tokens, AgentKind kind);

// A chat's effective compact window: its own when it has one, else its agent kind's default.
uint64_t effective_compact_window(const TokenSettings& tokens, AgentKind kind, std::optional<uint64_t> own);

// Whether the checks run by themselves after a turn of a thread in this project: the project's own
// entry when it has one, else "afterEveryTask".
bool checks_enabled(const CheckSettings& checks, std::string_view project_id);

// Minutes between automatic update checks: the stored value bounded to 10..60 (0 means 10).
std::chrono::minutes update_interval(const UpdateSettings& updates);

// The rules the store applies to a record read from its database, in this order: the older imports
// switch turns the imports log off; the built-in permission rules are added once; the one-time
// change of the Claude Code default window (a window of 0 stored before that change becomes
// 200000). Putting the projects back from their table is the store's own step.
void apply_load_rules(Settings& settings);

// The rule of the import of an older settings file: a single "agent" becomes the list of agents
// when that list is empty.
void apply_legacy_rules(Settings& settings);

}  // namespace quorbelin::settings

namespace quorbelin::json {
template <>
struct EnumInfo<settings::Theme> {
  using T = settings::Theme;
  static constexpr std::array<EnumName<T>, 3> names{
      {{T::Light, "light", "Light"}, {T::Dark, "dark", "Dark"}, {T::System, "system", "System"}}};
};
template <>
struct EnumInfo<settings::DetectLocale> {
  using D = settings::DetectLocale;
  static constexpr std::array<EnumName<D>, 3> names{
      {{D::Auto, "auto", "Auto"}, {D::Off, "off", "Off"}, {D::On, "on", "On"}}};
};
template <>
struct EnumInfo<settings::CursorStyle> {
  using C = settings::CursorStyle;
  static constexpr std::array<EnumName<C>, 3> names{
      {{C::Block, "block", "Block"}, {C::Line, "line", "Line"}, {C::Underline, "underline", "Underline"}}};
};
template <>
struct EnumInfo<settings::RightClickBehavior> {
  using R = settings::RightClickBehavior;
  static constexpr std::array<EnumName<R>, 5> names{{{R::Default, "default", "Default"},
                                                     {R::CopyPaste, "copyPaste", "CopyPaste"},
                                                     {R::Paste, "paste", "Paste"},
                                                     {R::SelectWord, "selectWord", "SelectWord"},
                                                     {R::Nothing, "nothing", "Nothing"}}};
};
QUORBELIN_SETTINGS_ENUM_READER(settings::Theme);
QUORBELIN_SETTINGS_ENUM_READER(settings::DetectLocale);
QUORBELIN_SETTINGS_ENUM_READER(settings::CursorStyle);
QUORBELIN_SETTINGS_ENUM_READER(settings::RightClickBehavior);
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::settings::F32);
QUORBELIN_RECORD_DECL(quorbelin::settings::TerminalSettings);
QUORBELIN_RECORD_DECL(quorbelin::settings::TokenSettings);
QUORBELIN_RECORD_DECL(quorbelin::settings::CheckSettings);
QUORBELIN_RECORD_DECL(quorbelin::settings::UpdateSettings);
QUORBELIN_RECORD_DECL(quorbelin::settings::NotificationSettings);
QUORBELIN_RECORD_DECL(quorbelin::settings::Integrations);
QUORBELIN_RECORD_DECL(quorbelin::settings::Settings);
