/*
 * Maps the terminal records to and from JSON by describing them to the generic codec. Three of
 * them are plain field tables pairing a JSON key with a member. A frame has its own write and
 * read: writing emits the tagged object directly, while reading goes through a private variant of
 * two forms and then builds the frame from whichever one matched. The key and tag strings
 * therefore appear twice and must agree.
 */
#include "terminal/records.h"

#include "base/record.h"

namespace quorbelin::terminal {
namespace {
// The two kinds of frame as the tagged form reads them.
struct OutputForm {
  std::string data;
};
struct ExitForm {
  std::optional<uint32_t> code;
};
using FrameForm = std::variant<OutputForm, ExitForm>;
}  // namespace
}  // namespace quorbelin::terminal

namespace quorbelin::json {
using namespace terminal;

template <>
struct RecordInfo<TerminalInfo> {
  static constexpr std::string_view name = "TerminalInfo";
  static constexpr auto fields =
      std::make_tuple(required("id", &TerminalInfo::id), required("name", &TerminalInfo::name),
                      required("cwd", &TerminalInfo::cwd), required("running", &TerminalInfo::running),
                      field("exitCode", &TerminalInfo::exit_code));
};

template <>
struct RecordInfo<AttachedTerminal> {
  static constexpr std::string_view name = "AttachedTerminal";
  static constexpr auto fields =
      std::make_tuple(required("attachment", &AttachedTerminal::attachment), required("info", &AttachedTerminal::info),
                      required("screen", &AttachedTerminal::screen));
};

template <>
struct RecordInfo<TerminalShell> {
  static constexpr std::string_view name = "TerminalShell";
  static constexpr auto fields =
      std::make_tuple(required("path", &TerminalShell::path), required("name", &TerminalShell::name));
};

template <>
struct RecordInfo<OutputForm> {
  static constexpr std::string_view name = "TerminalOutput";
  static constexpr auto fields = std::make_tuple(required("data", &OutputForm::data));
};
template <>
struct RecordInfo<ExitForm> {
  static constexpr std::string_view name = "TerminalExit";
  static constexpr auto fields = std::make_tuple(field("code", &ExitForm::code));
};
template <>
struct UnionInfo<FrameForm> {
  static constexpr std::string_view name = "TerminalFrame";
  static constexpr std::string_view tag_key = "type";
  // In the order of FrameForm's alternatives: "output" beside OutputForm, "exit" beside ExitForm.
  static constexpr std::array<std::string_view, 2> tags{"output", "exit"};
};

// Stays below the FrameForm descriptions, which must be declared before read() uses them.
template <>
struct RecordInfo<TerminalFrame> {
  using form = FrameForm;
  static void write(Sink& s, const TerminalFrame& frame) {
    s.begin_object();
    s.key("type");
    if (frame.kind == TerminalFrame::Kind::Output) {
      s.string("output");
      s.key("data");
      s.string(frame.data);
    } else {
      s.string("exit");
      s.key("code");
      // Tests presence, not value: an exit code of 0 is written as 0, and only a missing one as
      // null.
      if (frame.code) s.u64(*frame.code);
      else s.null();
    }
    s.end_object();
  }
  static bool read(const Json& j, TerminalFrame& out, std::string& err) {
    FrameForm form;
    // Parsed into a local first, so `out` keeps its old value on failure.
    if (!read_union(j, form, err)) return false;
    // The local form is not used again, so its text can be moved out.
    if (auto* o = std::get_if<OutputForm>(&form)) out = TerminalFrame::output(std::move(o->data));
    else out = TerminalFrame::exit(std::get<ExitForm>(form).code);
    return true;
  }
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::terminal::TerminalInfo);
QUORBELIN_RECORD_DEF(quorbelin::terminal::AttachedTerminal);
QUORBELIN_RECORD_DEF(quorbelin::terminal::TerminalShell);
QUORBELIN_RECORD_DEF(quorbelin::terminal::TerminalFrame);
